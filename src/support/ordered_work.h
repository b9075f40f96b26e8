// The ordered pipeline of the walks: the calling thread hands in jobs in order, worker threads
// run them in any order, and each job's finish runs on the calling thread in the order the jobs
// were handed in. What a job produces waits for its finish in memory, so the jobs in flight are
// capped in number and in the bytes they announce.
//
// With no workers every job runs on the calling thread as it is handed in, its finish right
// after it: the order of a run on one thread.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "support/channels.h"

namespace vorc {

class OrderedWork {
 public:
  // A job runs on a worker or on the calling thread, given the number of the thread (0 to
  // workers() - 1 for a worker, workers() for the calling thread), so that a job can use state
  // of its thread's own; its finish runs on the calling thread.
  using Job = std::function<void(unsigned worker)>;
  using Finish = std::function<void()>;

  // Starts up to workers threads (fewer when the system refuses more): jobs then run on them and
  // on the calling thread while it waits. Until it is destroyed,
  // a cleanup action stops the workers, so an interrupt or a fatal frame that ends the run
  // stops them before any other cleanup runs.
  OrderedWork(unsigned workers, std::size_t max_jobs, std::size_t max_bytes);
  OrderedWork(const OrderedWork&) = delete;
  OrderedWork& operator=(const OrderedWork&) = delete;
  // Stops the workers; the finishes of jobs not finished yet are not run.
  ~OrderedWork();

  // The workers running; 0 when every job runs on the calling thread as it is handed in.
  unsigned workers() const { return static_cast<unsigned>(threads_.size()); }

  // Hands in a job that holds up to bytes in memory until its finish. Before that it finishes
  // the jobs done at the front and, while max_jobs are in flight or bytes would pass max_bytes
  // with another job in flight, waits for the front one and finishes it. An interrupt while
  // waiting is acted on (check_interrupt).
  void submit(Job job, Finish finish, std::size_t bytes = 0);
  // Waits for every job handed in and runs the finishes still due, in order.
  void drain();

 private:
  struct Item {
    Job job;
    Finish finish;
    std::size_t bytes = 0;
    bool done = false;
    std::exception_ptr error;  // what the job threw, thrown again at its finish
  };

  void serve(unsigned worker);
  static void run(Item& item, unsigned worker);
  // Finishes the front job once it is done; with wait, waits for it first. False when nothing
  // was finished.
  bool finish_front(bool wait);
  void stop();

  std::vector<std::thread> threads_;
  std::mutex mutex_;
  std::condition_variable work_ready_, job_done_;
  std::deque<std::shared_ptr<Item>> items_;  // in flight, in the order handed in
  std::size_t next_ = 0;                     // items_[next_] is the first one no worker took
  std::size_t bytes_ = 0;
  const std::size_t max_jobs_;
  const std::size_t max_bytes_;
  std::size_t idle_ = 0;  // workers waiting for a job
  bool waiting_ = false;  // the calling thread waits for the front job
  bool stopping_ = false;
  CleanupId cleanup_ = 0;
};

}  // namespace vorc
