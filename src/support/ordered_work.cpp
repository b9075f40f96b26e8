// The ordered pipeline. Workers take the jobs in the order they were handed in and mark them
// done; only the calling thread removes jobs, always the front one, and runs its finish outside
// the lock, so a finish may itself end the run (a fatal frame), which stops the workers through
// the cleanup action first. Waiting for the front job, the calling thread runs the next job no
// worker took instead when it is small (a wake-up per job costs more than a small job on a busy
// machine), and
// with none left it waits in slices of 50 ms, looking for an interrupt between them: the
// workers have the interrupt signals blocked.
#include "support/ordered_work.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <utility>

#include "support/threads.h"

namespace vorc {

OrderedWork::OrderedWork(unsigned workers, std::size_t max_jobs, std::size_t max_bytes)
    : max_jobs_(max_jobs > 0 ? max_jobs : 1), max_bytes_(max_bytes), threads_([this] { ask_stop(); }) {
  threads_.start(workers, [this](unsigned w) { serve(w); });
}

void OrderedWork::ask_stop() {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  work_ready_.notify_all();
}

void OrderedWork::serve(unsigned worker) {
  for (;;) {
    std::shared_ptr<Batch> batch;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      ++idle_;
      work_ready_.wait(lock, [this] { return stopping_ || next_ < items_.size(); });
      --idle_;
      if (stopping_) return;
      batch = items_[next_++];
    }
    run(*batch, worker);
    bool front = false;
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      batch->done = true;
      front = waiting_ && items_.front() == batch;  // the calling thread waits for the front batch only
    }
    if (front) job_done_.notify_one();
  }
}

void OrderedWork::run(Batch& batch, unsigned worker) {
  for (std::size_t i = 0; i < batch.jobs.size(); ++i) {
    try {
      batch.jobs[i](worker);
    } catch (...) {
      batch.errors[i] = std::current_exception();
    }
    batch.jobs[i] = nullptr;  // what the job held goes now, not at its finish
  }
}

bool OrderedWork::publish() {
  if (!gathering_) return false;
  items_.push_back(std::move(gathering_));
  gathering_.reset();
  return idle_ > 0;
}

bool OrderedWork::finish_front(bool wait) {
  std::shared_ptr<Batch> batch;
  {
    std::unique_lock<std::mutex> lock(mutex_);
    if (items_.empty()) {
      if (!wait || !gathering_) return false;
      publish();  // the calling thread runs it below: no worker is woken
    }
    while (!items_.front()->done) {
      if (!wait) return false;
      if (next_ == items_.size() && gathering_) publish();
      if (next_ < items_.size() && items_[next_]->largest <= kBatchWork) {
        // Rather than wait, the calling thread runs the first batch no worker took, unless it
        // is one large job: that would hold up the finishes, and with them every job behind it.
        const std::shared_ptr<Batch> job = items_[next_++];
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
    batch = items_.front();
  }
  // The finishes run outside the lock; one that throws leaves the rest of its batch at the
  // front, finished by the next call.
  while (batch->finished < batch->finishes.size()) {
    const std::size_t i = batch->finished++;
    if (batch->errors[i]) std::rethrow_exception(batch->errors[i]);
    if (batch->finishes[i]) batch->finishes[i]();
    batch->finishes[i] = nullptr;
  }
  const std::lock_guard<std::mutex> lock(mutex_);
  if (!items_.empty() && items_.front() == batch) {
    items_.pop_front();
    --next_;
    jobs_ -= batch->jobs.size();
    bytes_ -= batch->bytes;
  }
  return true;
}

void OrderedWork::run_in_order(const Job& job, const Finish& finish) {
  drain();
  job(workers());
  if (finish) finish();
}

void OrderedWork::submit(Job job, Finish finish, std::size_t bytes, std::size_t work) {
  if (threads_.count() == 0) return run_in_order(job, finish);
  while (finish_front(false)) {
  }
  bool wake = false;
  bool wake_before = false;
  for (;;) {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      if (jobs_ < max_jobs_ && (jobs_ == 0 || bytes_ + bytes <= max_bytes_)) {
        if (work > kBatchWork && publish()) wake_before = true;  // a large job goes alone
        if (!gathering_) gathering_ = std::make_shared<Batch>();
        Batch& batch = *gathering_;
        batch.jobs.push_back(std::move(job));
        batch.finishes.push_back(std::move(finish));
        batch.errors.emplace_back();
        batch.bytes += bytes;
        batch.work += work;
        batch.largest = std::max(batch.largest, work);
        ++jobs_;
        bytes_ += bytes;
        if (batch.work >= kBatchWork || batch.jobs.size() >= kBatchJobs) wake = publish();
        break;
      }
    }
    finish_front(true);
  }
  if (wake_before) work_ready_.notify_one();
  if (wake) work_ready_.notify_one();
}

void OrderedWork::drain() {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (publish()) work_ready_.notify_one();
  }
  while (finish_front(true)) {
  }
}

}  // namespace vorc
