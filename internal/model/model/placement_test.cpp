/*
 * Tests the placement cache and the queue of pending errors, both without a database or a
 * platform. The placement tests check order, repeats and which calls leave an entry behind. The
 * error tests drain lists to see what was kept, and use a fake clock to step just past the
 * interval, so nothing sleeps.
 */
#include "internal/model/model/placement.h"

#include <set>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "internal/model/model/pending_errors.h"

namespace internal::model {
namespace {

TEST(Placement, SetKeepsOrderAndRefusesRepeats) {
  DriverCache cache;
  auto devices = cache.Get("p1")->Get("t1");
  // Asking again must give the same object, or what one caller sets would be lost to the next.
  EXPECT_EQ(cache.Get("p1")->Get("t1"), devices);
  EXPECT_EQ(devices->Set("d", "a"), nullptr);
  EXPECT_EQ(devices->Set("d", "b"), nullptr);
  auto again = devices->Set("d", "a");
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(errors::Text(again), "设备已经运行在该实例");
  // The refusal is a plain error: callers find its text but no response with a code.
  EXPECT_EQ(errors::UnWrapResponse(again), nullptr);
  EXPECT_EQ(devices->Get("d"), (ServiceIds{"a", "b"}));
}

TEST(Placement, ClearLeavesAnEmptyEntryAndGetMakesNone) {
  DriverCache cache;
  auto table = cache.Get("p1");
  EXPECT_TRUE(table->GetAll().empty());
  auto devices = table->Get("t1");
  EXPECT_TRUE(devices->Get("unknown").empty());
  EXPECT_EQ(devices->Set("d1", "a"), nullptr);
  devices->Clear("d1");
  // Clear makes the entry when there is none, unlike the Get of "unknown" above, which must not
  // show up in the result below.
  devices->Clear("never-set");
  EXPECT_TRUE(devices->Get("d1").empty());
  // Taken after t1, yet t0 comes first below: GetAll returns a map sorted by key.
  EXPECT_EQ(table->Get("t0")->Set("x", "s"), nullptr);
  auto all = table->GetAll();
  EXPECT_EQ(all, (TablePlacement{{"t0", {{"x", {"s"}}}}, {"t1", {{"d1", {}}, {"never-set", {}}}}}));
  EXPECT_EQ(devices->Set("d1", "b"), nullptr);
  EXPECT_TRUE(all["t1"]["d1"].empty());  // a copy
  EXPECT_TRUE(cache.Get("p2")->GetAll().empty());
}

::driver::Error Err(::driver::Error::ErrorCode c, const std::string& m) {
  ::driver::Error e;
  e.set_code(c);
  e.set_message(m);
  return e;
}

// Get must keep the queued order within one project, and GetService must empty the service in all
// projects while leaving other services alone.
TEST(PendingErrors, GetDrainsAndGetServiceDrainsEveryProject) {
  ProjectDriverError pending;
  auto p1 = pending.Get("p1");
  p1->Set("s", Err(::driver::Error::Start, "e1"));
  p1->Set("s", Err(::driver::Error::Start, "e2"));
  auto got = p1->Get("s");
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].message(), "e1");
  EXPECT_EQ(got[1].message(), "e2");
  EXPECT_TRUE(p1->Get("s").empty());
  EXPECT_TRUE(p1->Get("unknown").empty());

  p1->Set("s", Err(::driver::Error::Start, "from p1"));
  pending.Get("p2")->Set("s", Err(::driver::Error::Run, "from p2"));
  pending.Get("p2")->Set("other", Err(::driver::Error::Run, "stays"));
  auto all = pending.GetService("s");
  ASSERT_EQ(all.size(), 2u);
  // Compared as a set because the projects are walked in the order of an unordered map.
  std::set<std::string> texts{all[0].message(), all[1].message()};
  EXPECT_EQ(texts, (std::set<std::string>{"from p1", "from p2"}));
  EXPECT_TRUE(pending.GetService("s").empty());
  EXPECT_EQ(pending.Get("p2")->Get("other").size(), 1u);
}

TEST(PendingErrors, ServicesKeepTheirNewestErrorsUpToTheBound) {
  ctx::FakeClock clock;
  DriverError pending(PendingErrorLimits{.Clock = &clock, .PerService = 3});
  for (int i = 0; i < 5; ++i) pending.Set("s", Err(::driver::Error::Start, fmt::format("e{}", i)));
  // The bound counts per service, so t's error pushes out none of s's.
  pending.Set("t", Err(::driver::Error::Start, "t0"));
  auto got = pending.Get("s");
  ASSERT_EQ(got.size(), 3u);
  // Five errors with room for three: e0 and e1 went as e3 and e4 came in.
  EXPECT_EQ(got[0].message(), "e2");
  EXPECT_EQ(got[2].message(), "e4");
  EXPECT_EQ(pending.Get("t").size(), 1u);
  EXPECT_EQ(pending.Size(), 0u);  // drained entries go

  // A repeated error keeps one place, its newest; another code with the same text is another error.
  for (const char* m : {"a", "b", "a", "a", "c", "b"}) pending.Set("s", Err(::driver::Error::Start, m));
  // The loop ends with a, c, b: the repeats moved a and then b to the end. This one has c's text
  // but another code, so it counts as new and pushes out a, leaving c, b, c.
  pending.Set("s", Err(::driver::Error::Run, "c"));
  got = pending.Get("s");
  ASSERT_EQ(got.size(), 3u);  // the bound holds distinct errors: a went
  EXPECT_EQ(got[0].message(), "c");
  EXPECT_EQ(got[1].message(), "b");
  EXPECT_EQ(got[2].code(), ::driver::Error::Run);
}

TEST(PendingErrors, TheErrorsOfAServiceAwayLongerThanTheIntervalGo) {
  ctx::FakeClock clock;
  ProjectDriverError pending(PendingErrorLimits{.Clock = &clock, .Away = std::chrono::seconds(30)});
  auto p1 = pending.Get("p1");
  for (const char* id : {"gone", "back", "stays", "late"}) p1->Set(id, Err(::driver::Error::Start, id));
  pending.Left("p1", "gone");
  pending.Left("p1", "back");
  clock.Advance(std::chrono::seconds(20));
  pending.Back("p1", "back");  // came back within the interval: keeps its errors
  pending.Left("p1", "late");
  clock.Advance(std::chrono::seconds(11));  // "gone" away 31 s, "late" 11 s
  // 31 s is over the limit of 30, so only "gone" is dropped; "back", "stays" and "late" remain.
  // Size prunes by itself, without a Get first.
  EXPECT_EQ(p1->Size(), 3u);
  EXPECT_TRUE(pending.Take("p1", "gone").empty());
  EXPECT_EQ(pending.Take("p1", "back").size(), 1u);
  EXPECT_EQ(pending.Take("p1", "stays").size(), 1u);  // never left
  clock.Advance(std::chrono::seconds(20));
  // "late" left at 20 s and the clock stands at 51 s.
  EXPECT_EQ(p1->Size(), 0u);  // "late" away 31 s
  EXPECT_TRUE(pending.Take("p1", "late").empty());

  // Away, back, away again: the second leave counts.
  p1->Set("flaky", Err(::driver::Error::Start, "x"));
  pending.Left("p1", "flaky");
  clock.Advance(std::chrono::seconds(25));
  pending.Back("p1", "flaky");
  pending.Left("p1", "flaky");
  clock.Advance(std::chrono::seconds(25));
  // The first leave is now 50 s old, but its time no longer matches the entry; the second is 25 s
  // old and decides. Six seconds later it is 31 s old and the errors go.
  EXPECT_EQ(p1->Size(), 1u);
  clock.Advance(std::chrono::seconds(6));
  EXPECT_EQ(p1->Size(), 0u);

  // Nothing is made for projects or services without errors.
  EXPECT_TRUE(pending.Take("p9", "s").empty());
  pending.Left("p9", "s");
  pending.Back("p9", "s");
  EXPECT_TRUE(pending.GetService("s").empty());
}

}  // namespace
}  // namespace internal::model
