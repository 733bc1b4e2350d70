/*
 * Checks FakeClock timers, context deadlines set on a clock, and the scheduler built on such
 * timers. Moving a FakeClock runs due timers on the calling thread, but a scheduler's timer merely
 * queues its task and the body runs on a scheduler thread. The tests therefore call Advance and
 * then WaitIdle before they read a counter, and keep the counters atomic. The overlap test uses
 * the system clock and holds a run open with a flag instead.
 */
#include "ctx/scheduler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "ctx/context.h"

namespace ctx {
namespace {

using namespace std::chrono_literals;

TEST(FakeClockTimers, RunInTimeOrderWhenTimeMovesAndStopKeepsThemFromRunning) {
  FakeClock clock;
  std::vector<int> ran;
  // Added before the 1s timer, so the expected {1, 2} shows order by time and not by insertion.
  auto t2 = clock.AddTimer(clock.Now() + 2s, [&] { ran.push_back(2); });
  auto t1 = clock.AddTimer(clock.Now() + 1s, [&] { ran.push_back(1); });
  auto t3 = clock.AddTimer(clock.Now() + 3s, [&] { ran.push_back(3); });
  EXPECT_TRUE(t3.Stop());
  EXPECT_FALSE(t3.Stop());
  clock.Advance(500ms);
  EXPECT_TRUE(ran.empty());
  clock.Advance(10s);
  EXPECT_EQ(ran, (std::vector<int>{1, 2}));
  EXPECT_FALSE(t1.Stop());  // already ran
  EXPECT_EQ(clock.PendingTimers(), 0u);
  // The callback runs inside AddTimer. Scheduler arming meets the same case, which is why it calls
  // AddTimer without holding the mutex that the callback takes.
  auto past = clock.AddTimer(clock.Now() - 1s, [&] { ran.push_back(0); });  // due: runs at once
  EXPECT_EQ(ran.back(), 0);
}

TEST(ClockDeadlines, FakeClockEndsTheContextOnlyWhenMoved) {
  FakeClock clock;
  auto [c, cancel] = WithTimeout(Context(), clock, 60s);
  // A plain bool is enough, since the callback runs on this thread, inside Advance.
  bool notified = false;
  auto sub = c.OnDone([&] { notified = true; });
  ASSERT_TRUE(c.Deadline());
  clock.Advance(59s);
  EXPECT_EQ(c.Err(), nullptr);
  clock.Advance(1s);
  EXPECT_EQ(c.Err(), DeadlineExceeded);
  EXPECT_TRUE(notified);

  // children end with it; cancel stops the timer
  auto [p, cancel_p] = WithTimeout(Context(), clock, 10s);
  auto [child, cc] = WithCancel(p);
  cancel_p();
  EXPECT_EQ(child.Err(), Canceled);
  // The 60s timer has fired and the 10s one was stopped by the cancel, so none is left.
  EXPECT_EQ(clock.PendingTimers(), 0u);

  auto [past, c2] = WithDeadline(Context(), clock, clock.Now() - 1s);
  EXPECT_EQ(past.Err(), DeadlineExceeded);

  // a waiter blocked on the context wakes when the test moves time
  auto [w, c3] = WithTimeout(Context(), clock, 5s);
  std::thread waiter([&] { w.Wait(); });
  clock.Advance(5s);
  waiter.join();
  EXPECT_EQ(w.Err(), DeadlineExceeded);
}

TEST(ClockDeadlines, SystemClockBehavesLikeSteadyDeadlines) {
  auto [c, cancel] = WithTimeout(Context(), SystemClock(), 20ms);
  EXPECT_TRUE(c.WaitFor(5s));
  EXPECT_EQ(c.Err(), DeadlineExceeded);
}

TEST(Scheduler, OneTimeAndPeriodicTasksFollowTheClock) {
  FakeClock clock;
  Scheduler s(clock);
  std::atomic<int> once{0}, every{0};
  auto a = s.After(10s, [&] { ++once; });
  auto b = s.Every(1min, [&] { ++every; });
  clock.Advance(9s);
  s.WaitIdle();
  EXPECT_EQ(once, 0);
  clock.Advance(1s);
  s.WaitIdle();
  EXPECT_EQ(once, 1);
  // The clock stands at 10s and the first run is due at 60s. The first step reaches 70s; that run
  // began no later than this, so the next is due by 130s, which the second step reaches. WaitIdle
  // lets the task be armed again before time moves on.
  for (int i = 0; i < 3; ++i) {
    clock.Advance(1min);
    s.WaitIdle();
  }
  EXPECT_EQ(every, 3);
  b.Cancel();
  clock.Advance(10min);
  s.WaitIdle();
  EXPECT_EQ(every, 3);
  EXPECT_EQ(once, 1);
}

TEST(Scheduler, CancelWaitsForARunInProgressAndRunsNeverOverlap) {
  Scheduler s(SystemClock(), {2, "test"});
  std::atomic<int> inside{0}, max_inside{0}, runs{0};
  std::atomic<bool> release{false};
  auto h = s.Every(1ms, [&] {
    int n = ++inside;
    int m = max_inside;
    // Keeps the highest count seen: a failed exchange reloads m, and the loop ends once m is no
    // smaller than n.
    while (n > m && !max_inside.compare_exchange_weak(m, n)) {
    }
    ++runs;
    while (runs == 1 && !release) std::this_thread::yield();
    --inside;
  });
  while (runs == 0) std::this_thread::yield();
  std::thread canceller([&] { h.Cancel(); });
  // Gives the other thread time to enter Cancel while the first run is still held by release.
  std::this_thread::sleep_for(5ms);
  release = true;
  canceller.join();
  int after = runs;
  EXPECT_EQ(inside, 0);  // Cancel returned only after the run
  // Several 1ms periods pass, so a task still armed would show up in runs.
  std::this_thread::sleep_for(5ms);
  EXPECT_EQ(runs, after);
  EXPECT_EQ(max_inside, 1);
}

TEST(Scheduler, ThreadsStartWhenWorkComesUpToTheLimit) {
  FakeClock clock;
  Scheduler s(clock, {2, "test"});
  // Two runs that each wait for the other finish only when both threads exist at once.
  std::atomic<int> arrived{0};
  // With a single thread the first body would spin forever. The second task finds no idle thread
  // and so starts another, up to the limit of 2.
  auto wait_for_both = [&] {
    ++arrived;
    while (arrived < 2) std::this_thread::yield();
  };
  auto a = s.After(1s, wait_for_both);
  auto b = s.After(1s, wait_for_both);
  clock.Advance(1s);
  s.WaitIdle();
  EXPECT_EQ(arrived, 2);
}

TEST(Scheduler, TimeMovedDuringARunIsNotLost) {
  FakeClock clock;
  Scheduler s(clock);
  std::atomic<int> runs{0};
  std::atomic<bool> release{false};
  auto h = s.Every(1min, [&] {
    ++runs;
    while (runs == 1 && !release) std::this_thread::yield();
  });
  clock.Advance(1min);
  while (runs == 0) std::this_thread::yield();
  // The first run began at minute 1, so the next is due at minute 2, which is already now when the
  // run ends. Counting from the run's end would put it at minute 3 and leave runs at 1.
  clock.Advance(1min);  // the next run's time comes while the first still runs
  release = true;
  s.WaitIdle();
  EXPECT_EQ(runs, 2);
}

TEST(Scheduler, TaskMayCancelItselfAndStopDropsPendingWork) {
  FakeClock clock;
  auto s = std::make_unique<Scheduler>(clock);
  std::atomic<int> runs{0};
  TaskHandle self;
  // The body uses self by reference; this is sound because nothing runs before the Advance below,
  // when self is already assigned.
  self = s->Every(1s, [&] {
    ++runs;
    // Cancel sees that it is on the thread running the task and skips the wait, which would
    // otherwise never end.
    self.Cancel();
  });
  clock.Advance(1s);
  s->WaitIdle();
  clock.Advance(1s);
  s->WaitIdle();
  EXPECT_EQ(runs, 1);
  auto pending = s->After(1h, [&] { ++runs; });
  s->Stop();
  clock.Advance(2h);
  EXPECT_EQ(runs, 1);
  // Stop has already dropped the task and it is not running, so Cancel finds nothing to wait for.
  pending.Cancel();  // harmless after Stop
  s.reset();
}

}  // namespace
}  // namespace ctx
