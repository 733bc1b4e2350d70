/*
 * Checks how contexts end and what they carry, through the public functions alone. A typical test
 * derives a chain from Context(), ends one link with its cancel function or a deadline, then reads
 * Err() on the links above and below it. Deadlines run on the steady clock, except where a
 * FakeClock that stays still separates a passed deadline from a fired timer. The threaded tests
 * block real threads and join them before reading what they counted.
 */
#include "ctx/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "ctx/clock.h"
#include "ctx/ctx_testing.h"

namespace ctx {
namespace {

using namespace std::chrono_literals;

// Lookup goes by the address of these objects, so each must outlive the contexts that hold a value
// under it.
const Key<std::string> kName("name");
const Key<int> kNumber("number");

TEST(Context, BackgroundNeverEnds) {
  Context c;
  EXPECT_EQ(c.Err(), nullptr);
  EXPECT_FALSE(c.Deadline());
  EXPECT_FALSE(c.WaitFor(1ms));
}

TEST(Context, CancelReachesChildrenNotParents) {
  auto [parent, cancel_parent] = WithCancel(Context());
  auto [child, cancel_child] = WithCancel(parent);
  auto valued = WithValue(child, kName, std::string("x"));
  cancel_child();
  EXPECT_EQ(child.Err(), Canceled);
  // The valued context has no cancel function of its own; it ends because child, its parent,
  // ended.
  EXPECT_EQ(valued.Err(), Canceled);
  EXPECT_EQ(parent.Err(), nullptr);

  auto [other, cancel_other] = WithCancel(parent);
  cancel_parent();
  EXPECT_EQ(other.Err(), Canceled);
  cancel_parent();  // twice is harmless
  auto [late, c3] = WithCancel(parent);
  EXPECT_EQ(late.Err(), Canceled);  // made under an ended parent
}

TEST(Context, DeadlineEndsWithDeadlineExceeded) {
  auto [c, cancel] = WithTimeout(Context(), 20ms);
  EXPECT_TRUE(c.Deadline());
  EXPECT_TRUE(c.WaitFor(5s));
  EXPECT_EQ(c.Err(), DeadlineExceeded);
  cancel();
  EXPECT_EQ(c.Err(), DeadlineExceeded);  // the first end stays

  // A deadline already behind the clock ends the context before WithDeadline returns, so Err() is
  // read with no wait.
  auto [past, c2] = WithDeadline(Context(), std::chrono::steady_clock::now() - 1s);
  EXPECT_EQ(past.Err(), DeadlineExceeded);

  // a child cannot outlive its parent's deadline
  auto [outer, c3] = WithTimeout(Context(), 1h);
  // The inner context asks for 2h but reports the outer one's 1h: the earlier deadline wins.
  auto [inner, c4] = WithTimeout(outer, 2h);
  EXPECT_EQ(*inner.Deadline(), *outer.Deadline());
}

// The deadline is told by the clock: the steps that wait on a request (a Redis read, a gRPC call) end
// at its deadline, before its timer may have ended it. A failure is the deadline's only when the
// deadline has passed and the failure is, or wraps, DeadlineExceeded.
TEST(Context, TheDeadlineIsToldByTheClock) {
  FakeClock clock;
  // Its deadline lies 1ms ahead on a clock that never moves, while Remaining() counts down in
  // steady time; the helper returns once that reaches zero.
  auto unfired = testing::PassedUnfired(clock);
  auto [fired, c1] = WithDeadline(Context(), std::chrono::steady_clock::now() - 1s);
  auto [running, c2] = WithTimeout(Context(), 1h);
  auto [gone, cancel] = WithCancel(Context());
  cancel();
  auto [caused, end] = WithCancelCause(Context());
  // This context has no deadline, so what Expired says of it rests on the cause alone.
  end(errors::WrapText(DeadlineExceeded, "the caller's deadline"));
  const errors::Error wrapped = errors::WithStack(errors::WrapText(DeadlineExceeded, "statement cancelled"));
  struct Case {
    const char* name;
    Context c;
    bool expired;
    errors::Error ended;
  } cases[] = {
      {"no deadline", Context(), false, nullptr},
      {"passed by the clock, the timer not fired", unfired, true, DeadlineExceeded},
      {"passed, the timer fired", fired, true, DeadlineExceeded},
      {"a deadline still ahead", running, false, nullptr},
      {"cancelled", gone, false, Canceled},
  };
  for (const auto& k : cases) {
    EXPECT_EQ(Expired(k.c), k.expired) << k.name;
    EXPECT_EQ(Ended(k.c), k.ended) << k.name;
    // The same wrapped error gets different answers: it counts as the deadline's in the two passed
    // rows, but not for the context with an hour left, where a step's own limit would have
    // produced it.
    EXPECT_EQ(IsDeadline(k.c, wrapped), k.expired) << k.name;
    EXPECT_FALSE(IsDeadline(k.c, errors::Plain("boom"))) << k.name;  // not what the deadline did
    EXPECT_FALSE(IsDeadline(k.c, nullptr)) << k.name;
  }
  // Guards the premise of the unfired row: had the timer ended this context, the row would repeat
  // the fired one.
  EXPECT_EQ(unfired.Err(), nullptr);
  EXPECT_TRUE(Expired(caused));  // ended with a cause that wraps the deadline
  EXPECT_TRUE(IsDeadline(caused, DeadlineExceeded));
}

TEST(Context, CancelCauseAndWithoutCancel) {
  auto [c, cancel] = WithCancelCause(Context());
  // The value is added on top of c and the cancellation cut off after that, so kept must still
  // find 3 once c has ended with boom.
  auto kept = WithoutCancel(WithValue(c, kNumber, 3));
  auto boom = errors::Plain("boom");
  cancel(boom);
  EXPECT_EQ(c.Err(), boom);
  EXPECT_EQ(kept.Err(), nullptr);
  ASSERT_NE(kept.Value(kNumber), nullptr);
  EXPECT_EQ(*kept.Value(kNumber), 3);
}

TEST(Context, ValuesByKeyIdentityNearestWins) {
  auto a = WithValue(Context(), kName, std::string("a"));
  auto b = WithValue(a, kName, std::string("b"));
  // Same type and same text as kName but another address, so the lookup with it finds nothing.
  Key<std::string> same_name("name");
  EXPECT_EQ(*a.Value(kName), "a");
  EXPECT_EQ(*b.Value(kName), "b");
  EXPECT_EQ(b.Value(same_name), nullptr);
  EXPECT_EQ(b.Value(kNumber), nullptr);
}

TEST(Context, OnDoneRunsOnceAndUnsubscribes) {
  auto [c, cancel] = WithCancel(Context());
  // Atomic because the callback runs on the thread that cancels, not on this one.
  std::atomic<int> runs{0}, dropped{0};
  auto keep = c.OnDone([&] { ++runs; });
  {
    // Destroyed at the end of this block, before the cancel, which removes the callback; keep
    // stays in scope and so still fires.
    auto gone = c.OnDone([&] { ++dropped; });
  }
  std::thread t([cancel = cancel] { cancel(); });
  t.join();
  // A second cancel must not run the callback again: runs stays 1 until the late OnDone makes it
  // 2.
  cancel();
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(dropped, 0);
  auto after = c.OnDone([&] { ++runs; });  // already ended: runs at once
  EXPECT_EQ(runs, 2);
}

TEST(Context, ManyWaitersWake) {
  auto [c, cancel] = WithCancel(Context());
  std::vector<std::thread> ts;
  std::atomic<int> woke{0};
  // Some threads may reach Wait() before the cancel and others after it; both must return, so the
  // count is 8 whatever the interleaving.
  for (int i = 0; i < 8; ++i)
    ts.emplace_back([&, c = c] {
      c.Wait();
      ++woke;
    });
  cancel();
  for (auto& t : ts) t.join();
  EXPECT_EQ(woke, 8);
}

TEST(FakeClock, WaitUntilWakesWhenTimeMoves) {
  FakeClock clock;
  std::mutex mu;
  std::condition_variable cv;
  auto until = clock.Now() + 10s;
  std::atomic<bool> returned{false};
  std::thread t([&] {
    std::unique_lock lk(mu);
    // The predicate never holds, so reaching the time is what lets this wait return.
    clock.WaitUntil(lk, cv, until, [] { return false; });
    returned = true;
  });
  while (clock.Waiters() == 0) std::this_thread::yield();
  // The loop above has seen the thread waiting on the clock, so this move meets a blocked waiter.
  // It covers 5s of the 10s; the next one reaches the deadline exactly.
  clock.Advance(5s);
  EXPECT_FALSE(returned);
  clock.Advance(5s);
  t.join();
  EXPECT_TRUE(returned);
}

}  // namespace
}  // namespace ctx
