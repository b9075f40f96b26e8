// Thread count and worker threads. The signal mask is set on the calling thread around the
// start of a worker, which inherits it, so no signal can reach the worker before it is blocked.
#include "support/threads.h"

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <system_error>
#include <utility>

#include "support/channels.h"

namespace vorc {
namespace {
// One copy per thread, false until a worker sets its own, so reading it needs no lock.
thread_local bool worker_thread = false;
}

std::size_t open_file_limit() {
  struct rlimit limit {};
  // A failed query counts as no limit: 1048576, well above kFewDescriptors, so workers_beside
  // still allows threads.
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return std::size_t{1} << 20;
  return static_cast<std::size_t>(limit.rlim_cur);
}

unsigned workers_beside(unsigned threads) {
  // For 8 threads, a limit of 1024 gives 7 workers and a limit of 255 gives none.
  if (threads <= 1 || open_file_limit() < kFewDescriptors) return 0;
  return threads - 1;
}

unsigned available_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<unsigned>(n);
  }
  // Reached when the affinity mask can't be read or is empty; hardware_concurrency may itself
  // return 0, hence the floor of 1.
  const unsigned n = std::thread::hardware_concurrency();
  return n > 0 ? n : 1;
}

ThreadSetting thread_setting(const char* value, unsigned fallback) {
  ThreadSetting setting{fallback, {}};
  if (value == nullptr) return setting;
  const std::string_view text(value);
  unsigned n = 0;
  bool whole = !text.empty();
  for (const char c : text) {
    if (c < '0' || c > '9') whole = false;
    // Capping at 1025 keeps a long number out of range instead of wrapping into it: "99999" goes
    // 9, 99, 999, 1025, 1025.
    if (whole) n = std::min(n * 10 + static_cast<unsigned>(c - '0'), kMaxThreads + 1);  // no overflow
  }
  if (whole && n >= 1 && n <= kMaxThreads) {
    setting.count = n;
    return setting;
  }
  setting.problem = "VORCASTRINE_THREADS=\"" + shown_on_err(text) + "\" is not a whole number from 1 to " +
                    std::to_string(kMaxThreads) + ": " + std::to_string(fallback) + " threads are used\n";
  return setting;
}

ThreadSetting process_thread_setting() { return thread_setting(std::getenv("VORCASTRINE_THREADS"), available_cpus()); }

unsigned WorkerThreads::start(unsigned count, const std::function<void(unsigned)>& body) {
  sigset_t blocked, previous;
  sigemptyset(&blocked);
  for (const int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&blocked, sig);
  ::pthread_sigmask(SIG_BLOCK, &blocked, &previous);
  for (unsigned i = 0; i < count; ++i) {
    try {
      // body and i are captured by value, since the thread may outlive this call and the loop goes
      // on changing i.
      threads_.emplace_back([body, i] {
        worker_thread = true;
        body(i);
      });
    } catch (const std::system_error&) {
      break;  // the threads started so far do the work
    }
  }
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  // cleanup_ is 0 while no action is registered, so a second start adds none, nor does a start
  // that got no thread.
  if (!threads_.empty() && cleanup_ == 0) cleanup_ = add_cleanup([this] { stop(); });
  return static_cast<unsigned>(threads_.size());
}

void WorkerThreads::stop() {
  // The request must come before the joins, which would otherwise wait on bodies not yet told to
  // return.
  if (!threads_.empty()) ask_stop_();
  for (auto& thread : threads_) {
    // Joined threads stay in the vector, so a repeated stop, such as the destructor's, asks again
    // but skips every join.
    if (thread.joinable()) thread.join();
  }
  if (cleanup_ != 0) {
    remove_cleanup(cleanup_);
    cleanup_ = 0;
  }
}

bool on_worker_thread() { return worker_thread; }

}  // namespace vorc
