// How many threads a run codes on, and the threads themselves: a worker thread never takes an
// interrupt signal (the calling thread does) and never acts on one (check_interrupt returns at
// once there), so the calling thread can stop its workers before it cleans up.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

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

// The worker threads a run of threads threads starts beside the calling one: threads - 1, or
// none with one thread or with few descriptors to spare. Decided once for the run.
unsigned workers_beside(unsigned threads);

// True on a thread of a WorkerThreads.
bool on_worker_thread();

// The one way the program runs threads of its own. Each thread has SIGINT, SIGTERM and SIGHUP
// blocked and is marked as a worker, so the calling thread takes every interrupt and acts on it.
// A thread the system will not start (no memory for its stack, too many threads) is not started:
// its owner goes on with the ones that did, or with none. Until stop, a cleanup action stops
// them, so an interrupt or a fatal frame stops the threads before any other cleanup runs.
//
// The owner declares its WorkerThreads as its last member: it is destroyed first, so whatever
// the threads use is destroyed only after they have stopped, on every path out of the owner
// (its destructor, or an exception that unwinds it).
class WorkerThreads {
 public:
  // ask_stop tells the bodies to return (under the owner's own lock); it is called by stop.
  explicit WorkerThreads(std::function<void()> ask_stop) : ask_stop_(std::move(ask_stop)) {}
  WorkerThreads(const WorkerThreads&) = delete;
  WorkerThreads& operator=(const WorkerThreads&) = delete;
  ~WorkerThreads() { stop(); }

  // Starts up to count threads, thread i running body(i); returns how many run.
  unsigned start(unsigned count, const std::function<void(unsigned)>& body);
  // The threads running.
  unsigned count() const { return static_cast<unsigned>(threads_.size()); }
  // Asks the threads to stop and waits for them; once stopped, stays so.
  void stop();

 private:
  std::function<void()> ask_stop_;
  std::vector<std::thread> threads_;
  int cleanup_ = 0;
};

}  // namespace vorc
