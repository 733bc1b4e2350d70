#include "service/flow/engine/uu_time/uu_time.h"

#include <gtest/gtest.h>

#include <unordered_set>

namespace service::flow::engine::uu_time {
namespace {

TEST(Stamp, KeepsTheMillisecondAndAppendsProcessAndCounterDigits) {
  Stamper s(201, 41);  // 201 % 99 = 3
  const ctx::Time t{std::chrono::nanoseconds(1700000000123456789)};
  EXPECT_EQ(s.GetFromTimestamp(t), 1700000000123000000 + 3 * 10000 + 42);

  Stamper wrap(0, 4294967295u);
  EXPECT_EQ(wrap.GetFromTimestamp(t) % 1000000, 0);  // the counter wraps to 0 before the modulo
  EXPECT_EQ(wrap.GetFromTimestamp(t) % 1000000, 1);
}

TEST(Stamp, AMillionStampsOfOneMillisecondAreUniqueWithinEachCycleOfTheCounter) {
  Stamper s(98, 0);
  const ctx::Time t{std::chrono::milliseconds(1700000000500)};
  std::unordered_set<int64_t> seen;
  for (int i = 0; i < 1000000; ++i) {
    const int64_t v = s.GetFromTimestamp(t);
    ASSERT_EQ(v / 1000000, 1700000000500);
    ASSERT_EQ(v / 10000 % 100, 98);
    seen.insert(v);
  }
  EXPECT_EQ(seen.size(), 9999u);  // every counter digit, no more: 9999 stamps a millisecond at most

  // Real stamps of the process: one per call, in the millisecond of the clock reading.
  std::unordered_set<int64_t> real;
  int64_t last_ms = 0, in_ms = 0;
  for (int i = 0; i < 1000000; ++i) {
    const int64_t v = GetTime();
    if (v / 1000000 != last_ms) {
      last_ms = v / 1000000;
      in_ms = 0;
    }
    if (++in_ms < 9999) {
      ASSERT_TRUE(real.insert(v).second) << v;
    }
  }
}

}  // namespace
}  // namespace service::flow::engine::uu_time
