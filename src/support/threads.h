// How many threads a run codes on, and the threads themselves: a worker thread never takes an
// interrupt signal (the calling thread does) and never acts on one (check_interrupt returns at
// once there), so the calling thread can stop its workers before it cleans up.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

namespace vorc {

// The most threads VORCASTRINE_THREADS may ask for.
inline constexpr unsigned kMaxThreads = 1024;

struct ThreadSetting {
  unsigned count = 1;
  // Empty, or the line that says why the value of the variable was not taken (newline included).
  std::string problem;
};

// The CPUs this process may run on (sched_getaffinity), at least 1.
unsigned available_cpus();

// The threads a run codes on: value (the text of VORCASTRINE_THREADS, none when it is not set)
// when it is a whole number from 1 to kMaxThreads in decimal digits alone, else the default,
// fallback, with a problem line naming the value.
ThreadSetting thread_setting(const char* value, unsigned fallback);

// The setting of this process: VORCASTRINE_THREADS, falling back to available_cpus().
ThreadSetting process_thread_setting();

// The soft limit on open files; a large number when there is none.
std::size_t open_file_limit();
// With fewer open files allowed than this, work whose threads each hold descriptors runs on the
// calling thread alone, so that the first thing that cannot be opened is the one of one thread.
inline constexpr std::size_t kFewDescriptors = 256;

// Starts a thread running body with SIGINT, SIGTERM and SIGHUP blocked and marked as a worker.
std::thread start_worker(std::function<void()> body);

// True on a thread started by start_worker.
bool on_worker_thread();

}  // namespace vorc
