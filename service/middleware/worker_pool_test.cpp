#include "service/middleware/worker_pool.h"

#include <sched.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include <gtest/gtest.h>

namespace service::middleware {
namespace {

// Handlers that block hold their workers: the pool wakes more of them rather than leave the queue
// waiting behind them, also beyond one worker per core.
TEST(WorkerPool, BlockedWorkersDoNotHoldTheQueue) {
  cpu_set_t set;
  CPU_ZERO(&set);
  ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
  const int n = CPU_COUNT(&set) + 2;
  std::mutex mu;
  std::condition_variable cv;
  int started = 0;
  bool release = false;
  {
    WorkerPool pool(static_cast<size_t>(n), 1024);
    for (int i = 0; i < n; ++i) {
      pool.Post([&] {
        std::unique_lock lk(mu);
        ++started;
        cv.notify_all();
        cv.wait(lk, [&] { return release; });
      });
    }
    std::unique_lock lk(mu);
    EXPECT_TRUE(cv.wait_for(lk, std::chrono::seconds(20), [&] { return started == n; })) << started << " of " << n;
    release = true;
    cv.notify_all();
  }
  EXPECT_EQ(started, n);
}

// Past its bound the queue refuses tasks, and runs none of them; what it took runs.
TEST(WorkerPool, AFullQueueRefusesTasks) {
  std::mutex mu;
  std::condition_variable cv;
  bool started = false, release = false;
  std::atomic<int> ran{0};
  {
    WorkerPool pool(1, 2);
    ASSERT_TRUE(pool.Post([&] {
      std::unique_lock lk(mu);
      started = true;
      cv.notify_all();
      cv.wait(lk, [&] { return release; });
    }));
    {
      std::unique_lock lk(mu);
      ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(20), [&] { return started; }));
    }
    EXPECT_TRUE(pool.Post([&] { ++ran; }));
    EXPECT_TRUE(pool.Post([&] { ++ran; }));
    EXPECT_FALSE(pool.Post([&] { ran += 100; }));
    {
      std::lock_guard lk(mu);
      release = true;
    }
    cv.notify_all();
  }
  EXPECT_EQ(ran.load(), 2);
}

// A task that does not end holds no Stop with a time limit: its worker is left to finish alone, and it
// finishes after the pool is gone.
TEST(WorkerPool, StopWithinATimeLeavesABusyWorkerBehind) {
  std::mutex mu;
  std::condition_variable cv;
  bool started = false, release = false, finished = false;
  auto pool = std::make_unique<WorkerPool>(2, 16);
  ASSERT_TRUE(pool->Post([&] {
    std::unique_lock lk(mu);
    started = true;
    cv.notify_all();
    cv.wait(lk, [&] { return release; });
    finished = true;
    cv.notify_all();
  }));
  {
    std::unique_lock lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(20), [&] { return started; }));
  }
  EXPECT_EQ(pool->Stop(std::chrono::steady_clock::now() + std::chrono::milliseconds(100)), 1u);
  pool.reset();
  std::unique_lock lk(mu);
  release = true;
  cv.notify_all();
  EXPECT_TRUE(cv.wait_for(lk, std::chrono::seconds(20), [&] { return finished; }));
}

}  // namespace
}  // namespace service::middleware
