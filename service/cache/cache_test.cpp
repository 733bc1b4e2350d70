/*
 * Checks how keys are joined and how entries of the in-memory cache expire, are swept and are torn
 * down. A FakeClock moves the time, so ages are exact to the second. Sweeps run as scheduler
 * tasks, so a test waits with WaitSweeps or WaitIdle before it counts the items that are left.
 */
#include "service/cache/cache.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "service/cache/memory.h"

namespace service::cache {
namespace {

using namespace std::chrono_literals;

TEST(GetKey, JoinsPartsWithColonsKeepingEmptyOnes) {
  EXPECT_EQ(GetKey("p", "t", "1"), "p:t:1");
  EXPECT_EQ(GetKey("", "user"), ":user");
  EXPECT_EQ(GetKey("p", "", "dept", "lock"), "p::dept:lock");
  EXPECT_EQ(GetKey("a:b", "c"), "a:b:c");  // nothing escaped
  EXPECT_EQ(GetKey(std::string("only")), "only");
}

TEST(MemoryCache, EntriesExpireByTheClockBeforeAnySweep) {
  ctx::FakeClock clock;
  MemoryCache<int> c(clock);
  c.Set("k", 7, kEntryExpiration);
  EXPECT_EQ(c.Get("k"), 7);
  clock.Advance(59s);
  EXPECT_EQ(c.Get("k"), 7);
  clock.Advance(1s);
  EXPECT_EQ(c.Get("k"), std::nullopt);  // its moment has come: gone, though not swept yet
  EXPECT_EQ(c.ItemCount(), 1u);
  EXPECT_EQ(c.Get("other"), std::nullopt);
}

TEST(MemoryCache, StoreReplacesAndRestartsTheExpiryAZeroTtlTakesTheDefault) {
  ctx::FakeClock clock;
  MemoryCache<int> c(clock);
  c.Set("k", 1, 60s);
  clock.Advance(50s);
  // Set at 50 s, the second value expires at 110 s, so it is still there at 100 s, when the first
  // would have been gone for 40 s.
  c.Set("k", 2, 60s);
  clock.Advance(50s);
  EXPECT_EQ(c.Get("k"), 2);

  c.Set("d", 3, {});
  clock.Advance(4min + 59s);
  EXPECT_EQ(c.Get("d"), 3);
  clock.Advance(1s);
  EXPECT_EQ(c.Get("d"), std::nullopt);
}

TEST(MemoryCache, JanitorSweepsExpiredEntriesEveryInterval) {
  ctx::FakeClock clock;
  MemoryCache<int> c(clock);
  c.Set("short", 1, 60s);
  c.Set("long", 2, 15min);
  // Nothing happens before the interval is over.
  clock.Advance(9min);
  // The 50 ms are real time: at 9 of 10 fake minutes no sweep is due, so the wait has to run out.
  EXPECT_FALSE(c.WaitSweeps(1, 50ms));
  EXPECT_EQ(c.ItemCount(), 2u);
  clock.Advance(1min);
  ASSERT_TRUE(c.WaitSweeps(1, 5s));
  EXPECT_EQ(c.ItemCount(), 1u);
  EXPECT_EQ(c.Get("long"), 2);
  clock.Advance(10min);
  ASSERT_TRUE(c.WaitSweeps(2, 5s));
  EXPECT_EQ(c.ItemCount(), 0u);
}

TEST(MemoryCache, DestructionStopsAWaitingJanitor) {
  ctx::FakeClock clock;
  {
    MemoryCache<int> c(clock);
    // The one pending timer is the janitor's first sweep, armed by the constructor.
    EXPECT_EQ(clock.PendingTimers(), 1u);
  }
  EXPECT_EQ(clock.PendingTimers(), 0u);
  EXPECT_EQ(clock.Waiters(), 0);
}

TEST(MemoryCache, SweepsOnAGivenScheduler) {
  ctx::FakeClock clock;
  ctx::Scheduler sched(clock);
  MemoryCache<int> c(sched, kDefaultExpiration, 1min);
  c.Set("k", 1, 30s);
  clock.Advance(1min);
  sched.WaitIdle();
  EXPECT_EQ(c.ItemCount(), 0u);
}

}  // namespace
}  // namespace service::cache
