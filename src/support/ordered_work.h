// The ordered pipeline of the walks: the calling thread hands in jobs in order, worker threads
// run them in any order, and each job's finish runs on the calling thread in the order the jobs
// were handed in. What a job produces waits for its finish in memory, so the jobs in flight are
// capped in number and in the bytes they announce.
//
// Small jobs handed in one after another go to the workers together, as one batch, so that a
// worker is woken and the lock taken once for many small files rather than once for each.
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
#include <vector>

#include "support/channels.h"
#include "support/threads.h"

namespace vorc {

class OrderedWork {
 public:
  // A job runs on a worker or on the calling thread, given the number of the thread (0 to
  // workers() - 1 for a worker, workers() for the calling thread), so that a job can use state
  // of its thread's own; its finish runs on the calling thread.
  using Job = std::function<void(unsigned worker)>;
  using Finish = std::function<void()>;

  // Starts up to workers threads (fewer when the system refuses more; support/threads.h): jobs
  // then run on them and on the calling thread while it waits.
  OrderedWork(unsigned workers, std::size_t max_jobs, std::size_t max_bytes);
  OrderedWork(const OrderedWork&) = delete;
  OrderedWork& operator=(const OrderedWork&) = delete;
  // Stops the workers (its last member); the finishes of jobs not finished yet are not run.
  ~OrderedWork() = default;

  // The workers running; 0 when every job runs on the calling thread as it is handed in.
  unsigned workers() const { return threads_.count(); }

  // The work of jobs that go to the workers together: a batch is handed over once its jobs'
  // work reaches this, or before the calling thread waits. A job of more work than this is a
  // batch of its own, so that the jobs before it are not held up by it.
  static constexpr std::size_t kBatchWork = std::size_t{256} << 10;
  static constexpr std::size_t kBatchJobs = 64;

  // Hands in a job that holds up to bytes in memory until its finish, and whose work (the bytes
  // it codes, say) tells how many jobs are handed to a worker with it: the default, a job of
  // its own. Before that it finishes the jobs done at the front and, while max_jobs are in
  // flight or bytes would pass max_bytes with another job in flight, waits for the front one
  // and finishes it. An interrupt while waiting is acted on (check_interrupt).
  void submit(Job job, Finish finish, std::size_t bytes = 0, std::size_t work = kBatchWork);
  // Finishes the jobs handed in first and not finished yet (a batch of them), waiting for them
  // as drain does; false when none is in flight.
  bool finish_next() { return finish_front(true); }
  // Waits for every job handed in and runs the finishes still due, in order.
  void drain();
  // Runs job and its finish on the calling thread, after every job handed in before it is
  // finished: in the order of the walk, as with no workers.
  void run_in_order(const Job& job, const Finish& finish);

 private:
  // Jobs run one after another by one thread; their finishes in the same order.
  struct Batch {
    std::vector<Job> jobs;
    std::vector<Finish> finishes;
    std::vector<std::exception_ptr> errors;  // what each job threw, thrown again at its finish
    std::size_t bytes = 0;
    std::size_t work = 0;
    std::size_t largest = 0;   // the most work of one of its jobs
    std::size_t finished = 0;  // finishes run so far
    bool done = false;
  };

  void serve(unsigned worker);
  static void run(Batch& batch, unsigned worker);
  // Hands the batch being gathered to the workers; true when one of them should be woken.
  bool publish();
  // Finishes the front batch once it is done; with wait, waits for it first. False when nothing
  // was finished.
  bool finish_front(bool wait);
  void ask_stop();

  std::mutex mutex_;
  std::condition_variable work_ready_, job_done_;
  std::deque<std::shared_ptr<Batch>> items_;  // handed to the workers, in the order handed in
  std::size_t next_ = 0;                      // items_[next_] is the first one no worker took
  std::shared_ptr<Batch> gathering_;          // the jobs handed in since, not the workers' yet
  std::size_t jobs_ = 0;                      // in flight, gathered ones included
  std::size_t bytes_ = 0;
  const std::size_t max_jobs_;
  const std::size_t max_bytes_;
  std::size_t idle_ = 0;  // workers waiting for a job
  bool waiting_ = false;  // the calling thread waits for the front job
  bool stopping_ = false;
  WorkerThreads threads_;  // last: stopped before anything above is destroyed
};

}  // namespace vorc
