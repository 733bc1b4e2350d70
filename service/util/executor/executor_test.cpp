#include "service/util/executor/executor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <stdexcept>
#include <thread>

#include "logger/logger.h"
#include "logger/logger_testing.h"
#include "service/util/executor/stop.h"
#include "testkit/wait.h"

namespace service::executor {
namespace {

using namespace std::chrono_literals;

// A job that holds its worker until the test lets it go.
struct Gate {
  std::promise<void> open;
  std::shared_future<void> wait{open.get_future().share()};
  std::atomic<int> entered{0};
  std::function<void()> Job() {
    return [this] {
      ++entered;
      wait.wait();
    };
  }
};

TEST(Bounded, DropsWhatDoesNotFitWithAnErrorRecordAndACount) {
  logger::testing::LogCapture logs;
  Bounded pool({"test-pool", 2, 1});
  Gate gate;
  auto c = logger::NewTDContext(ctx::Context::Background(), "t1", "d1");
  EXPECT_TRUE(pool.TrySubmit(c, gate.Job()));
  EXPECT_TRUE(pool.TrySubmit(c, gate.Job()));
  EXPECT_TRUE(pool.TrySubmit(c, gate.Job()));  // waits in the queue
  EXPECT_FALSE(pool.TrySubmit(c, gate.Job()));
  EXPECT_FALSE(pool.TrySubmit(c, gate.Job()));
  EXPECT_EQ(pool.Dropped(), 2u);

  gate.open.set_value();
  ASSERT_TRUE(pool.WaitIdle(10s));
  EXPECT_EQ(gate.entered.load(), 3);
  EXPECT_EQ(pool.Done(), 3u);
  EXPECT_TRUE(pool.TrySubmit(c, [] {}));  // room again

  int drops = 0;
  for (const auto& r : logs.Records()) {
    if (r.value("msg", "").find("任务池=test-pool队列已满") != std::string::npos) {
      ++drops;
      EXPECT_EQ(r.value("level", ""), "ERROR");
      EXPECT_EQ(r.value("tableData", ""), "d1");
    }
  }
  EXPECT_EQ(drops, 2);
}

TEST(Bounded, AThrowingJobEndsAloneAndShutdownRunsWhatIsQueued) {
  Bounded pool({"p", 1, 8});
  std::atomic<int> ran{0};
  auto bg = ctx::Context::Background();
  ASSERT_TRUE(pool.TrySubmit(bg, [] { throw std::runtime_error("boom"); }));
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(pool.TrySubmit(bg, [&] { ++ran; }));
  pool.Shutdown();
  EXPECT_EQ(ran.load(), 5);
  EXPECT_EQ(pool.Done(), 6u);
  EXPECT_FALSE(pool.TrySubmit(bg, [&] { ++ran; }));
  EXPECT_EQ(pool.Dropped(), 1u);
  pool.Shutdown();  // again: nothing happens
}

TEST(Bounded, AFullRunHerePoolRunsTheJobOnTheSubmittingThread) {
  logger::testing::LogCapture logs;
  Bounded pool({.name = "here", .workers = 1, .queue = 1, .full = Bounded::Full::kRunHere});
  Gate gate;
  auto bg = ctx::Context::Background();
  ASSERT_TRUE(pool.TrySubmit(bg, gate.Job()));
  ASSERT_TRUE(pool.TrySubmit(bg, [] {}));  // queued behind the held worker
  std::thread::id ranOn;
  EXPECT_TRUE(pool.TrySubmit(bg, [&] { ranOn = std::this_thread::get_id(); }));
  EXPECT_EQ(ranOn, std::this_thread::get_id());                               // ran before TrySubmit returned
  EXPECT_TRUE(pool.TrySubmit(bg, [] { throw std::runtime_error("boom"); }));  // logged, not thrown here
  EXPECT_EQ(pool.Dropped(), 0u);
  EXPECT_EQ(pool.Threads(), 1u);  // never more threads than workers
  gate.open.set_value();
  pool.Shutdown();
  bool late = false;
  EXPECT_TRUE(pool.TrySubmit(bg, [&] { late = true; }));  // after shutdown too: nothing is lost
  EXPECT_TRUE(late);
  for (const auto& r : logs.Records()) EXPECT_EQ(r.value("msg", "").find("丢弃"), std::string::npos);
}

TEST(Bounded, QuietDropsAreLeftToTheSubmitter) {
  logger::testing::LogCapture logs;
  Gate gate;  // outlives the pool, whose worker may still be leaving its wait
  Bounded pool({.name = "quiet", .workers = 1, .queue = 0, .log_drops = false});
  auto bg = ctx::Context::Background();
  ASSERT_TRUE(pool.TrySubmit(bg, gate.Job()));
  EXPECT_FALSE(pool.TrySubmit(bg, [] {}));
  EXPECT_EQ(pool.Dropped(), 1u);
  EXPECT_TRUE(logs.Records().empty());
  gate.open.set_value();
}

TEST(Bounded, WhenIdleRunsOnceTheLastJobEnds) {
  Bounded pool({"idle", 2, 8});
  auto bg = ctx::Context::Background();
  bool now = false;
  pool.WhenIdle([&] { now = true; });
  EXPECT_TRUE(now);  // idle already

  Gate gate;
  std::atomic<bool> onWorker{false};
  ASSERT_TRUE(pool.TrySubmit(bg, [&] {
    onWorker = pool.OnWorkerThread();
    gate.wait.wait();
  }));
  std::promise<std::thread::id> idle;
  pool.WhenIdle([&] { idle.set_value(std::this_thread::get_id()); });
  auto when = idle.get_future();
  EXPECT_EQ(when.wait_for(0s), std::future_status::timeout);
  gate.open.set_value();
  EXPECT_NE(when.get(), std::this_thread::get_id());  // on the worker that ended the last job
  EXPECT_TRUE(onWorker.load());
  EXPECT_FALSE(pool.OnWorkerThread());
}

// A job that does not end holds no Shutdown with a time limit: its worker is left to finish alone, and
// finishes after the pool is gone.
TEST(Bounded, ShutdownWithinATimeLeavesABusyWorkerBehind) {
  auto pool = std::make_unique<Bounded>(Bounded::Options{"left", 2, 8});
  Gate gate;
  std::promise<void> finished;
  auto bg = ctx::Context::Background();
  ASSERT_TRUE(pool->TrySubmit(bg, [&] {
    gate.Job()();
    finished.set_value();
  }));
  ASSERT_TRUE(pool->TrySubmit(bg, [] {}));
  ASSERT_TRUE(testkit::Eventually([&] { return gate.entered.load() == 1; }, 20s));
  EXPECT_EQ(pool->Shutdown(std::chrono::steady_clock::now() + 100ms), 1u);
  EXPECT_FALSE(pool->TrySubmit(bg, [] {}));
  pool.reset();
  gate.open.set_value();
  EXPECT_EQ(finished.get_future().wait_for(20s), std::future_status::ready);
}

// During the process's stop a pool's join waits until the stop's deadline; then it names the pool and
// its busy workers, has what it gives up named by what it was, tells the runner, and never returns: what
// the job uses is not destroyed under it.
TEST(Bounded, AtTheStopsDeadlineAJoinGivesUpAndTellsTheRunner) {
  logger::testing::LogCapture logs;
  auto named_work = std::make_shared<std::atomic<bool>>(false);
  OnAbandon([named_work] { *named_work = true; });
  auto told = std::make_shared<std::promise<bool>>();
  BeginStop(std::chrono::steady_clock::now() + 200ms, [told, named_work] { told->set_value(named_work->load()); });
  // the pool, its job's gate and the thread that joins it are left to the process's end
  auto* pool = new Bounded({"stuck", 2, 8});
  auto* gate = new Gate;
  ASSERT_TRUE(pool->TrySubmit(ctx::Context::Background(), gate->Job()));
  ASSERT_TRUE(testkit::Eventually([&] { return gate->entered.load() == 1; }, 20s));
  auto returned = std::make_shared<std::atomic<bool>>(false);
  std::thread([pool, returned] {
    pool->Shutdown();
    *returned = true;
  }).detach();
  auto f = told->get_future();
  ASSERT_EQ(f.wait_for(20s), std::future_status::ready);
  EXPECT_TRUE(f.get()) << "the runner was told before the work was named";
  EXPECT_FALSE(returned->load());
  bool named = false;
  for (const auto& r : logs.Records()) {
    named |= r.value("level", "") == "WARN" && r.value("msg", "").find("任务池=stuck,线程数=1") != std::string::npos;
  }
  EXPECT_TRUE(named);
}

// What is registered is named once, by the first that gives up; what was taken back is not. Outside
// the process's stop nothing is given up: Abandon only warns.
TEST(Bounded, WhatAStopGivesUpIsNamedOnce) {
  EndStop();
  int kept = 0, forgotten = 0;
  const uint64_t a = OnAbandon([&] { ++kept; });
  const uint64_t b = OnAbandon([&] { ++forgotten; });
  ForgetOnAbandon(b);
  Abandon("测试线程池,线程数=1");
  EXPECT_EQ(kept, 0);
  NameAbandoned();
  NameAbandoned();
  EXPECT_EQ(kept, 1);
  EXPECT_EQ(forgotten, 0);
  ForgetOnAbandon(a);
}

}  // namespace
}  // namespace service::executor
