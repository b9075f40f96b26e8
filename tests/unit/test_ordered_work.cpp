// The ordered pipeline and the thread setting: finishes in the order jobs were handed in
// whatever order the workers end them in, no more jobs or bytes in flight than the caps, the
// calling thread alone with no workers, a job's exception thrown at its finish; and the values
// VORCASTRINE_THREADS takes or refuses; the worker threads started, numbered and stopped.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "support/ordered_work.h"
#include "support/threads.h"

namespace vorc {
namespace {

TEST(OrderedWork, FinishesRunInOrderOnTheCallingThread) {
  for (const unsigned workers : {0u, 1u, 2u, 8u}) {
    SCOPED_TRACE(workers);
    const auto caller = std::this_thread::get_id();
    std::vector<int> produced(200, -1), finished;
    std::atomic<int> in_flight{0}, most_in_flight{0};
    {
      OrderedWork work(workers, 6, 1000);
      EXPECT_EQ(work.workers(), workers);
      for (int i = 0; i < 200; ++i) {
        work.submit(
            [&, i](unsigned worker) {
              EXPECT_LE(worker, workers);
              EXPECT_EQ(on_worker_thread(), worker < workers);
              const int now = ++in_flight;
              for (int m = most_in_flight; now > m && !most_in_flight.compare_exchange_weak(m, now);) {
              }
              // Later jobs often end first.
              std::this_thread::sleep_for(std::chrono::microseconds((200 - i) % 7 * 50));
              produced[i] = i * 3;
              --in_flight;
            },
            [&, i] {
              EXPECT_EQ(std::this_thread::get_id(), caller);
              EXPECT_EQ(produced[i], i * 3);
              finished.push_back(i);
            });
      }
      work.drain();
    }
    ASSERT_EQ(finished.size(), 200u);
    for (int i = 0; i < 200; ++i) EXPECT_EQ(finished[i], i);
    EXPECT_LE(most_in_flight.load(), workers > 0 ? std::min(6u, workers + 1) : 1);
  }
}

TEST(OrderedWork, BytesInFlightStayUnderTheCapButAHeavyJobStillRuns) {
  OrderedWork work(4, 100, 1000);
  std::atomic<std::size_t> held{0}, most{0};
  std::size_t finished = 0;
  for (const std::size_t bytes : {400, 400, 400, 5000, 300, 300, 300, 300}) {
    work.submit(
        [&, bytes](unsigned) {
          const std::size_t now = held += bytes;
          for (std::size_t m = most; now > m && !most.compare_exchange_weak(m, now);) {
          }
          std::this_thread::sleep_for(std::chrono::milliseconds(2));
        },
        [&, bytes] {
          held -= bytes;
          ++finished;
        },
        bytes);
  }
  work.drain();
  EXPECT_EQ(finished, 8u);
  EXPECT_LE(most.load(), 5000u);  // the heavy job alone, never beside another
}

TEST(OrderedWork, AJobsExceptionIsThrownAtItsFinish) {
  OrderedWork work(2, 4, 100);
  std::vector<int> finished;
  work.submit([](unsigned) {}, [&] { finished.push_back(0); });
  work.submit([](unsigned) { throw std::runtime_error("job"); }, [&] { finished.push_back(1); });
  EXPECT_THROW(work.drain(), std::runtime_error);
  EXPECT_EQ(finished, std::vector<int>{0});
}

TEST(OrderedWork, SmallJobsGoTogetherAndAThrowLeavesTheRestOfItsBatchToFinish) {
  OrderedWork work(3, 1000, 1000);
  std::vector<int> finished;
  for (int i = 0; i < 5; ++i) {
    work.submit(
        [i](unsigned) {
          if (i == 2) throw std::runtime_error("job");
        },
        [&, i] { finished.push_back(i); }, 0, 1);
  }
  EXPECT_THROW(work.drain(), std::runtime_error);
  EXPECT_EQ(finished, (std::vector<int>{0, 1}));
  work.drain();
  EXPECT_EQ(finished, (std::vector<int>{0, 1, 3, 4}));
}

// Waiting for the front job, the calling thread codes a small job no worker took, never a large
// one: while it coded a file of megabytes no finish could run.
TEST(OrderedWork, TheWaitingCallingThreadTakesSmallJobsOnly) {
  for (const std::size_t work_of_next : {OrderedWork::kBatchWork, 4 * OrderedWork::kBatchWork}) {
    SCOPED_TRACE(work_of_next);
    OrderedWork work(1, 100, 0);
    std::atomic<bool> front_started{false}, release{false};
    std::atomic<unsigned> ran_on{99};
    work.submit(
        [&](unsigned) {
          front_started = true;
          while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        },
        nullptr, 0, OrderedWork::kBatchWork);
    while (!front_started) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    work.submit([&](unsigned thread) { ran_on = thread; }, nullptr, 0, work_of_next);
    std::thread releaser([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      release = true;
    });
    work.drain();
    releaser.join();
    // Thread 1 is the calling thread, 0 the one worker, busy with the front job meanwhile.
    EXPECT_EQ(ran_on.load(), work_of_next <= OrderedWork::kBatchWork ? 1u : 0u);
  }
}

// A large job goes to the workers on its own: the small jobs handed in before it are finished
// while it still runs, not held in one batch with it.
TEST(OrderedWork, SmallJobsBeforeALargeOneDoNotWaitForIt) {
  OrderedWork work(2, 100, 0);
  std::atomic<bool> release{false};
  bool small_finished_before_release = false;
  work.submit([](unsigned) {}, [&] { small_finished_before_release = !release; }, 0, 1);
  work.submit(
      [&](unsigned) {
        while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      },
      nullptr, 0, 4 * OrderedWork::kBatchWork);
  std::thread releaser([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    release = true;
  });
  EXPECT_TRUE(work.finish_next());
  EXPECT_TRUE(small_finished_before_release);
  work.drain();
  releaser.join();
}

// Each thread runs its body with its own number, as a worker; stop asks them once and joins
// them, and the owner's destruction does the same for threads still running.
TEST(WorkerThreads, RunNumberedWorkersAndStopThemOnEveryWayOut) {
  std::mutex mutex;
  std::condition_variable wake;
  bool stopping = false;
  std::vector<int> seen(4, 0);
  std::atomic<int> workers_marked{0};
  auto body = [&](unsigned i) {
    if (on_worker_thread()) ++workers_marked;
    std::unique_lock<std::mutex> lock(mutex);
    ++seen[i];
    wake.wait(lock, [&] { return stopping; });
  };
  auto ask_stop = [&] {
    const std::lock_guard<std::mutex> lock(mutex);
    stopping = true;
    wake.notify_all();
  };
  {
    WorkerThreads threads(ask_stop);
    EXPECT_EQ(threads.start(4, body), 4u);
    EXPECT_EQ(threads.count(), 4u);
  }  // destroyed while the threads wait: stopped and joined
  EXPECT_EQ(seen, (std::vector<int>{1, 1, 1, 1}));
  EXPECT_EQ(workers_marked.load(), 4);
  EXPECT_FALSE(on_worker_thread());

  stopping = false;
  WorkerThreads again(ask_stop);
  again.start(2, body);
  again.stop();
  again.stop();  // stopped once, stays so
  EXPECT_EQ(seen, (std::vector<int>{2, 2, 1, 1}));
}

TEST(ThreadSetting, TakesAWholeNumberFrom1To1024AndOtherwiseTheDefault) {
  struct Case {
    const char* value;
    unsigned count;
    bool problem;
  };
  for (const Case& c : std::vector<Case>{{nullptr, 6, false},
                                         {"1", 1, false},
                                         {"8", 8, false},
                                         {"1024", 1024, false},
                                         {"0008", 8, false},
                                         {"000000001024", 1024, false},
                                         {"0", 6, true},
                                         {"1025", 6, true},
                                         {"99999999999", 6, true},
                                         {"", 6, true},
                                         {"-2", 6, true},
                                         {"+2", 6, true},
                                         {" 2", 6, true},
                                         {"2x", 6, true},
                                         {"2.0", 6, true}}) {
    SCOPED_TRACE(c.value == nullptr ? "(unset)" : c.value);
    const ThreadSetting s = thread_setting(c.value, 6);
    EXPECT_EQ(s.count, c.count);
    EXPECT_EQ(!s.problem.empty(), c.problem);
    if (c.problem) {
      EXPECT_EQ(s.problem, std::string("VORCASTRINE_THREADS=\"") + c.value +
                               "\" is not a whole number from 1 to 1024: 6 threads are used\n");
    }
  }
  EXPECT_GE(available_cpus(), 1u);
}

}  // namespace
}  // namespace vorc
