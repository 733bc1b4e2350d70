#include "ctx/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "ctx/clock.h"

namespace ctx {
namespace {

using namespace std::chrono_literals;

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

  auto [past, c2] = WithDeadline(Context(), std::chrono::steady_clock::now() - 1s);
  EXPECT_EQ(past.Err(), DeadlineExceeded);

  // a child cannot outlive its parent's deadline
  auto [outer, c3] = WithTimeout(Context(), 1h);
  auto [inner, c4] = WithTimeout(outer, 2h);
  EXPECT_EQ(*inner.Deadline(), *outer.Deadline());
}

TEST(Context, CancelCauseAndWithoutCancel) {
  auto [c, cancel] = WithCancelCause(Context());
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
  Key<std::string> same_name("name");
  EXPECT_EQ(*a.Value(kName), "a");
  EXPECT_EQ(*b.Value(kName), "b");
  EXPECT_EQ(b.Value(same_name), nullptr);
  EXPECT_EQ(b.Value(kNumber), nullptr);
}

TEST(Context, OnDoneRunsOnceAndUnsubscribes) {
  auto [c, cancel] = WithCancel(Context());
  std::atomic<int> runs{0}, dropped{0};
  auto keep = c.OnDone([&] { ++runs; });
  {
    auto gone = c.OnDone([&] { ++dropped; });
  }
  std::thread t([cancel = cancel] { cancel(); });
  t.join();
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
    clock.WaitUntil(lk, cv, until, [] { return false; });
    returned = true;
  });
  while (clock.Waiters() == 0) std::this_thread::yield();
  clock.Advance(5s);
  EXPECT_FALSE(returned);
  clock.Advance(5s);
  t.join();
  EXPECT_TRUE(returned);
}

}  // namespace
}  // namespace ctx
