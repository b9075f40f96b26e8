// The ordered pipeline. Workers take the jobs in the order they were handed in and mark them
// done; only the calling thread removes jobs, always the front one, and runs its finish outside
// the lock, so a finish may itself end the run (a fatal frame), which stops the workers through
// the cleanup action first. Waiting for the front job, the calling thread runs the next job no
// worker took instead (a wake-up per job costs more than a small job on a busy machine), and
// with none left it waits in slices of 50 ms, looking for an interrupt between them: the
// workers have the interrupt signals blocked.
#include "support/ordered_work.h"

#include <chrono>
#include <exception>
#include <system_error>
#include <utility>

#include "support/threads.h"

namespace vorc {

OrderedWork::OrderedWork(unsigned workers, std::size_t max_jobs, std::size_t max_bytes)
    : max_jobs_(max_jobs > 0 ? max_jobs : 1), max_bytes_(max_bytes) {
  for (unsigned w = 0; w < workers; ++w) {
    try {
      threads_.push_back(start_worker([this, w] { serve(w); }));
    } catch (const std::system_error&) {
      break;  // the threads started so far do the work
    }
  }
  if (!threads_.empty()) cleanup_ = add_cleanup([this] { stop(); });
}

OrderedWork::~OrderedWork() {
  stop();
  if (cleanup_ != 0) remove_cleanup(cleanup_);
}

void OrderedWork::stop() {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  work_ready_.notify_all();
  for (auto& thread : threads_) {
    if (thread.joinable()) thread.join();
  }
}

void OrderedWork::serve(unsigned worker) {
  for (;;) {
    std::shared_ptr<Item> item;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      ++idle_;
      work_ready_.wait(lock, [this] { return stopping_ || next_ < items_.size(); });
      --idle_;
      if (stopping_) return;
      item = items_[next_++];
    }
    run(*item, worker);
    bool front = false;
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      item->done = true;
      front = waiting_ && items_.front() == item;  // the calling thread waits for the front job only
    }
    if (front) job_done_.notify_one();
  }
}

void OrderedWork::run(Item& item, unsigned worker) {
  try {
    item.job(worker);
  } catch (...) {
    item.error = std::current_exception();
  }
}

bool OrderedWork::finish_front(bool wait) {
  std::shared_ptr<Item> item;
  {
    std::unique_lock<std::mutex> lock(mutex_);
    if (items_.empty()) return false;
    while (!items_.front()->done) {
      if (!wait) return false;
      if (next_ < items_.size()) {
        // Rather than wait, the calling thread runs the first job no worker took.
        const std::shared_ptr<Item> job = items_[next_++];
        lock.unlock();
        run(*job, workers());
        lock.lock();
        job->done = true;
        continue;
      }
      waiting_ = true;
      const bool done =
          job_done_.wait_for(lock, std::chrono::milliseconds(50), [this] { return items_.front()->done; });
      waiting_ = false;
      if (!done) {
        lock.unlock();
        check_interrupt();
        lock.lock();
      }
    }
    item = std::move(items_.front());
    items_.pop_front();
    --next_;
    bytes_ -= item->bytes;
  }
  if (item->error) std::rethrow_exception(item->error);
  if (item->finish) item->finish();
  return true;
}

void OrderedWork::submit(Job job, Finish finish, std::size_t bytes) {
  if (threads_.empty()) {
    job(0);
    if (finish) finish();
    return;
  }
  while (finish_front(false)) {
  }
  bool wake = false;
  for (;;) {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      wake = idle_ > 0;
      if (items_.size() < max_jobs_ && (items_.empty() || bytes_ + bytes <= max_bytes_)) {
        auto item = std::make_shared<Item>();
        item->job = std::move(job);
        item->finish = std::move(finish);
        item->bytes = bytes;
        items_.push_back(std::move(item));
        bytes_ += bytes;
        break;
      }
    }
    finish_front(true);
  }
  if (wake) work_ready_.notify_one();
}

void OrderedWork::drain() {
  while (finish_front(true)) {
  }
}

}  // namespace vorc
