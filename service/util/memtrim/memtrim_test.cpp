#include "service/util/memtrim/memtrim.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include "ctx/clock.h"
#include "ctx/scheduler.h"

namespace service::util::memtrim {
namespace {

using namespace std::chrono_literals;

TEST(Trimmer, OneTrimPerBurstAfterItsDelayAndNoneOnceGone) {
  ctx::FakeClock clock;
  ctx::Scheduler s(clock);
  std::atomic<int> trims{0};
  auto t = std::make_unique<Trimmer>(s, Trimmer::Options{.Delay = 1000ms, .Trim = [&] { ++trims; }});

  for (int i = 0; i < 100; ++i) t->Soon();
  clock.Advance(999ms);
  s.WaitIdle();
  EXPECT_EQ(trims, 0) << "not before its delay";
  clock.Advance(1ms);
  s.WaitIdle();
  EXPECT_EQ(trims, 1) << "one trim for the whole burst";

  // frees after a trim get a trim of their own
  t->Soon();
  clock.Advance(1s);
  s.WaitIdle();
  EXPECT_EQ(trims, 2);

  t->Soon();
  t.reset();
  clock.Advance(1s);
  s.WaitIdle();
  EXPECT_EQ(trims, 2) << "a trim pending when its Trimmer went does not run";
}

}  // namespace
}  // namespace service::util::memtrim
