/*
 * Tests the expression parser, the cron scheduler with its extended form, and the interval
 * scheduler, all on a fake clock that moves only when a test moves it. Scheduler and worker
 * threads are real, so a test moves the clock and then polls with Eventually until the effect
 * shows. Stop().Wait() marks the point after which no run is left, and final counts are read only
 * then. Expected times are local times in the zone fixed below.
 */
#include "service/cron/cron.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "service/cron/interval.h"
#include "service/util/timex/timex.h"
#include "testkit/wait.h"

namespace service::cron {
namespace {

using namespace std::chrono_literals;
namespace timex = service::timex;
using testkit::Eventually;

// A zone without daylight saving, so that every expected time below exists exactly once.
const bool kZone = [] {
  ::setenv("TZ", "CST-8", 1);
  ::tzset();
  return true;
}();

ctx::Time L(int y, int mo, int d, int h = 0, int mi = 0, int s = 0) { return timex::FromLocal(y, mo, d, h, mi, s); }

// The zero time gets a word of its own, since as a date it would look like a real result.
std::string Text(ctx::Time t) {
  if (t == ctx::Time{}) return "zero";
  auto f = timex::ToLocal(t);
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", f.year, f.month, f.day, f.hour, f.minute, f.second);
}

TEST(Schedule, NextTimes) {
  // Next is strictly later than `from`: the every-second expression at 10:00:07 gives 10:00:08. A
  // start with a step runs to the end of the field, so "7/20" means 7, 27 and 47, and from second
  // 8 the answer is 27.
  struct Case {
    const char* spec;
    ctx::Time from;
    ctx::Time want;
  } cases[] = {
      {"* * * * * *", L(2024, 5, 1, 10, 0, 7), L(2024, 5, 1, 10, 0, 8)},
      {"*/15 * * * * *", L(2024, 5, 1, 10, 0, 7), L(2024, 5, 1, 10, 0, 15)},
      {"5-10/5 * * * * *", L(2024, 5, 1, 10, 0, 7), L(2024, 5, 1, 10, 0, 10)},
      {"7/20 * * * * *", L(2024, 5, 1, 10, 0, 8), L(2024, 5, 1, 10, 0, 27)},
      {"0 0,30 * * * *", L(2024, 5, 1, 10, 10), L(2024, 5, 1, 10, 30)},
      {"0 30 9 * * MON-FRI", L(2024, 5, 3, 10), L(2024, 5, 6, 9, 30)},  // Friday after 9:30: Monday
      {"0 0 12 ? * sun", L(2024, 5, 1), L(2024, 5, 5, 12)},
      {"0 0 0 1 Jan ?", L(2024, 5, 1), L(2025, 1, 1)},
      {"0 0 0 29 2 *", L(2025, 1, 1), L(2028, 2, 29)},
      {"0 0 0 31 * *", L(2024, 4, 1), L(2024, 5, 31)},
      // Day of month and day of week: both restricted means either; one restricted means that one.
      {"0 0 0 13 * FRI", L(2024, 9, 1), L(2024, 9, 6)},
      {"0 0 0 13 * FRI", L(2024, 9, 7), L(2024, 9, 13)},
      {"0 0 0 13 * *", L(2024, 9, 1), L(2024, 9, 13)},
      {"0 0 0 * * FRI", L(2024, 9, 7), L(2024, 9, 13)},
      {"0 0 0 13 * ?", L(2024, 9, 14), L(2024, 10, 13)},
      {"@hourly", L(2024, 5, 1, 10, 0, 1), L(2024, 5, 1, 11)},
      {"@daily", L(2024, 5, 1, 10), L(2024, 5, 2)},
      {"@midnight", L(2024, 5, 1, 10), L(2024, 5, 2)},
      {"@weekly", L(2024, 5, 1, 10), L(2024, 5, 5)},
      {"@monthly", L(2024, 5, 1, 10), L(2024, 6, 1)},
      {"@yearly", L(2024, 5, 1), L(2025, 1, 1)},
      {"@annually", L(2024, 5, 1), L(2025, 1, 1)},
      {"@every 5s", L(2024, 5, 1, 10, 0, 0) + 300ms, L(2024, 5, 1, 10, 0, 5)},
      {"@every 1m30s", L(2024, 5, 1, 10), L(2024, 5, 1, 10, 1, 30)},
      {"@every 100ms", L(2024, 5, 1, 10), L(2024, 5, 1, 10, 0, 1)},  // at least a second
      {"0 0 0 30 2 *", L(2024, 1, 1), ctx::Time{}},                  // never
      // past the last time the clock can hold (2262): never, rather than a time before the start
      {"@every 5000000001s", L(2200, 1, 1), ctx::Time{}},
      {"@every 2500000h", L(2024, 5, 1), ctx::Time{}},
      {"@every 2000000h", L(2024, 5, 1), L(2252, 6, 28, 8)},
  };
  for (const auto& c : cases) {
    auto s = Parse(c.spec);
    ASSERT_TRUE(s) << c.spec << ": " << errors::Text(s.error());
    // Compared as texts, which makes failures readable and stops at whole seconds.
    EXPECT_EQ(Text((*s)->Next(c.from)), Text(c.want)) << c.spec << " from " << Text(c.from);
  }
}

TEST(Schedule, Refused) {
  // Covers wrong field counts, values just out of range (second 60, hour 24, day 0, month 13,
  // weekday 7), a backward range, a zero step and descriptors that are unknown or incomplete.
  for (const char* spec : {"0 0 8 * *", "0 0 8 * * * *", "60 * * * * *", "* * 24 * * *", "* * * 0 * *", "* * * * 13 *",
                           "* * * * * 7", "* * * * FOO *", "5-1 * * * * *", "1-2-3 * * * * *", "*/0 * * * * *",
                           "a * * * * *", "@bogus", "@every", "@every 5x", ""}) {
    EXPECT_FALSE(Parse(spec)) << spec;
  }
  EXPECT_EQ(errors::Text(Parse("0 0 8 * *").error()), "expected exactly 6 fields, found 5: [0 0 8 * *]");
}

TEST(Schedule, Durations) {
  EXPECT_EQ(*service::timex::ParseDuration("1h2m3.5s"), 1h + 2min + 3500ms);
  EXPECT_EQ(*service::timex::ParseDuration(".5s"), 500ms);
  // Digits may be missing on one side of the point, as here and in ".5s", but not on both, as in
  // "..s" below.
  EXPECT_EQ(*service::timex::ParseDuration("-1.s"), -1s);
  // a malformed or too large count is an error, never an exception
  for (const char* bad : {"..s", "1..5s", "1.2.3s", "101............h..ms", "1.5", "2562048h",
                          "9999999999999999999999999999999999999999h"}) {
    EXPECT_FALSE(service::timex::ParseDuration(bad)) << bad;
  }
  // Length alone must not break the parser either: 6,000 digits are refused like any other count
  // that is too large.
  EXPECT_FALSE(service::timex::ParseDuration(std::string(6000, '9').append("s")));
  EXPECT_FALSE(Parse("@every 1..5s"));
}

// The clock is declared before the scheduler that refers to it, so it is destroyed after it. It
// starts one second before noon, which makes the first one-second step land on 12:00:00.
class CronTest : public ::testing::Test {
 protected:
  CronTest() : clock_(L(2024, 1, 10, 11, 59, 59)), cron_(std::make_shared<Cron>(clock_)), custom_(cron_) {}
  // Runs still going must end before the members they use are destroyed.
  ~CronTest() override { cron_->Stop().Wait(); }

  // Moves the clock to t, waits until the entry's run at or before t has been handed out, and until
  // every run has finished (by a stop and a start, which keeps the entries).
  void RunAt(EntryID id, ctx::Time t) {
    // Read before the clock moves; read afterwards, it could already hold the new run and the wait
    // below would never see a change.
    auto before = cron_->Entry(id).Prev;
    clock_.Set(t);
    // Prev moves whenever the entry falls due, even if AddFuncExt's wrapper then decides not to
    // call the function, so this also works for steps that expect no run. A failed ASSERT here
    // leaves only this helper, not the calling test.
    ASSERT_TRUE(Eventually([&] { return cron_->Entry(id).Prev != before; })) << "no run at " << Text(t);
    cron_->Stop().Wait();
    // Starting again works out Next from the clock's new time, ready for the following step.
    cron_->Start();
    Settle();
  }
  // Waits until the scheduler has read the clock and waits for its next run.
  void Settle() {
    ASSERT_TRUE(Eventually([&] { return clock_.PendingTimers() > 0; }));
  }

  ctx::FakeClock clock_;
  std::shared_ptr<Cron> cron_;
  CustomCron custom_;
};

TEST_F(CronTest, RunsDueJobsAndRemoves) {
  std::atomic<int> runs{0};
  auto id = cron_->AddFunc("*/2 * * * * *", [&] { ++runs; });
  ASSERT_TRUE(id);
  EXPECT_GT(*id, 0);
  cron_->Start();
  ASSERT_TRUE(Eventually([&] { return cron_->Entry(*id).Next == L(2024, 1, 10, 12, 0, 0); }));
  clock_.Advance(1s);
  ASSERT_TRUE(Eventually([&] { return runs == 1; }));
  // Fire hands over the run before it sets Prev and Next, but does all of it under the lock that
  // Entry takes. Once the run has been seen, both new times are therefore visible.
  EXPECT_EQ(Text(cron_->Entry(*id).Prev), "2024-01-10 12:00:00");
  EXPECT_EQ(Text(cron_->Entry(*id).Next), "2024-01-10 12:00:02");
  clock_.Advance(2s);
  ASSERT_TRUE(Eventually([&] { return runs == 2; }));

  // A job added while running gets its next time at once; removing stops it.
  auto second = cron_->AddFunc("@every 10s", [] {});
  ASSERT_TRUE(second);
  // The clock stands at 12:00:02, so ten seconds later is 12:00:12.
  EXPECT_EQ(Text(cron_->Entry(*second).Next), "2024-01-10 12:00:12");
  EXPECT_EQ(cron_->Entries().size(), 2u);
  cron_->Remove(*id);
  cron_->Remove(12345);  // nothing
  EXPECT_FALSE(cron_->Entry(*id).Valid());
  clock_.Advance(10s);
  ASSERT_TRUE(Eventually([&] { return cron_->Entry(*second).Prev != ctx::Time{}; }));
  cron_->Stop().Wait();
  // The removed entry would have been due again at 12:00:04, so a third run would show here.
  EXPECT_EQ(runs, 2);
}

TEST_F(CronTest, StopPreventsFurtherRuns) {
  auto [c, cleanup] = *InitCron(clock_);
  std::atomic<int> runs{0};
  ASSERT_TRUE(c->AddFunc("* * * * * *", [&] { ++runs; }));
  Settle();
  clock_.Advance(1s);
  ASSERT_TRUE(Eventually([&] { return runs == 1; }));
  cleanup();
  clock_.Advance(5s);
  // Stopping a second time is allowed; waiting on it lets a run that had slipped through finish
  // and be counted.
  c->Stop().Wait();
  EXPECT_EQ(runs, 1);
}

TEST_F(CronTest, SkipsWhileThePreviousRunGoes) {
  // `started` tells the test that the first run is on a worker, and `release` keeps it there until
  // the second due time has passed.
  std::promise<void> started, release;
  auto release_f = release.get_future().share();
  std::atomic<int> runs{0};
  auto id = cron_->AddFunc("* * * * * *", [&] {
    // Only the first run may signal and block, because setting a promise twice throws.
    if (runs++ == 0) {
      started.set_value();
      release_f.wait();
    }
  });
  ASSERT_TRUE(id);
  cron_->Start();
  ASSERT_TRUE(Eventually([&] { return cron_->Entry(*id).Next != ctx::Time{}; }));
  clock_.Advance(1s);
  started.get_future().wait();
  auto first = cron_->Entry(*id).Prev;
  clock_.Advance(1s);  // due again while the first run still goes
  // Prev changes although the run is skipped, which proves that the entry did fall due a second
  // time.
  ASSERT_TRUE(Eventually([&] { return cron_->Entry(*id).Prev != first; }));
  release.set_value();
  cron_->Stop().Wait();
  EXPECT_EQ(runs, 1);
  // With the first run finished the entry must be free again, so the next due time runs as usual.
  cron_->Start();
  Settle();
  clock_.Advance(1s);
  ASSERT_TRUE(Eventually([&] { return runs == 2; }));
}

TEST_F(CronTest, ExtendedExpressions) {
  struct Step {
    ctx::Time at;
    bool runs;
  };
  // Each step names a moment at which the expression falls due and whether the function may run
  // then. A year field that cannot be read, or a range of three years, sets no limit, so those
  // rows expect runs in any year.
  struct Case {
    const char* spec;
    std::vector<Step> steps;
  } cases[] = {
      {"0 0 12 L * ?",
       {{L(2024, 2, 28, 12), false},
        {L(2024, 2, 29, 12), true},
        {L(2024, 4, 30, 12), true},
        {L(2024, 5, 30, 12), false},
        {L(2025, 2, 28, 12), true}}},
      {"0 0 12 L * ? 2030",
       {{L(2029, 12, 31, 12), false},
        {L(2030, 1, 31, 12), true},
        {L(2030, 2, 27, 12), false},
        {L(2031, 1, 31, 12), false}}},
      {"0 0 8 * * ? 2025-2027",
       {{L(2024, 6, 1, 8), false}, {L(2025, 6, 1, 8), true}, {L(2027, 12, 31, 8), true}, {L(2028, 1, 1, 8), false}}},
      {"0 0 8 * * ? 2025,2027", {{L(2025, 6, 1, 8), true}, {L(2026, 6, 1, 8), false}, {L(2027, 6, 1, 8), true}}},
      {"0 0 8 * * ? 2025", {{L(2025, 6, 1, 8), true}, {L(2026, 6, 1, 8), false}}},
      {"0 0 8 * * ? 2025-2026-2027", {{L(2024, 6, 1, 8), true}, {L(2030, 6, 1, 8), true}}},
      {"0 0 8 * * ? abc", {{L(2024, 6, 1, 8), true}}},
      {"0 0 8 * * ? *", {{L(2024, 6, 1, 8), true}, {L(2031, 6, 1, 8), true}}},
      {"0 0 8 * * ?", {{L(2024, 6, 1, 8), true}}},
  };
  for (const auto& c : cases) {
    // All cases share one scheduler, so it is stopped and emptied before the clock is moved,
    // possibly backwards. The start further down then works out Next from the new time.
    cron_->Stop().Wait();
    for (const auto& e : cron_->Entries()) cron_->Remove(e.ID);
    clock_.Set(c.steps.front().at - 48h);
    std::vector<std::string> ran;
    std::mutex mu;
    auto id = custom_.AddFuncExt(c.spec, [&] {
      // The job runs on a pool thread while the test thread owns the list.
      std::lock_guard lk(mu);
      ran.push_back(Text(clock_.Now()));
    });
    ASSERT_TRUE(id) << c.spec << ": " << errors::Text(id.error());
    cron_->Start();
    Settle();
    std::vector<std::string> want;
    for (const auto& s : c.steps) {
      // One jump may pass many due times, for example from 29 February to 30 April, yet it gives a
      // single run. That run reads the clock at the step's own time, so the date checks see the
      // intended day.
      RunAt(*id, s.at);
      if (s.runs) want.push_back(Text(s.at));
    }
    std::lock_guard lk(mu);
    EXPECT_EQ(ran, want) << c.spec;
  }
}

TEST_F(CronTest, ExtendedParseErrorArmsNothing) {
  auto r = custom_.AddFuncExt("0 0 8 * *", [] {});
  ASSERT_FALSE(r);
  EXPECT_EQ(errors::Text(r.error()), "expected exactly 6 fields, found 5: [0 0 8 * *]");
  // "L" and the year are taken out first, and the remaining hour 99 is still refused by the
  // parser.
  EXPECT_FALSE(custom_.AddFuncExt("0 0 99 L * ? 2025", [] {}));
  EXPECT_TRUE(custom_.Entries().empty());
  // The scheduler's own operations work through the wrapper.
  auto id = custom_.AddFunc("@daily", [] {});
  ASSERT_TRUE(id);
  EXPECT_TRUE(custom_.Entry(*id).Valid());
  custom_.Remove(*id);
  EXPECT_TRUE(custom_.Entries().empty());
}

namespace iv = interval;

TEST(TimeOfDay, Texts) {
  EXPECT_EQ(iv::ParseTimeOfDay("10:30:05")->second, 5);
  // The seconds may be left out, and the hour may have a single digit.
  EXPECT_EQ(iv::ParseTimeOfDay("7:05")->minute, 5);
  for (const char* bad : {"25:00:00", "10:60:00", "10:00:60", "10", "10:00:00:00", "10::00", "ab:cd", ""}) {
    EXPECT_FALSE(iv::ParseTimeOfDay(bad)) << bad;
  }
}

class IntervalTest : public ::testing::Test {
 protected:
  IntervalTest() : clock_(L(2024, 1, 10, 9, 0, 0)) {}  // a Wednesday
  // Moves the clock and waits for the job's run there.
  void StepTo(const iv::JobPtr& j, ctx::Time t, int64_t runs) {
    // The count must match exactly, so a job that ran twice for one jump fails here.
    clock_.Set(t);
    ASSERT_TRUE(Eventually([&] { return j->RunCount() == runs; })) << Text(t);
  }
  ctx::FakeClock clock_;
};

TEST_F(IntervalTest, DaysWeeksMonthsAndCron) {
  auto [s, cleanup] = *iv::InitScheduler(clock_);
  EXPECT_TRUE(s->IsRunning());
  std::atomic<int> calls{0};
  auto fn = [&] { ++calls; };

  // Four of the five jobs get tags, which the lookups below use: two carry "p1" and two carry
  // "p2".
  auto days = s->EveryDays(2, "10:30:00", fn, {"p1", "clean"}).value();
  EXPECT_EQ(Text(days->NextRun()), "2024-01-10 10:30:00");  // still ahead today
  auto late = s->EveryDays(1, "08:00:00", fn).value();
  EXPECT_EQ(Text(late->NextRun()), "2024-01-11 08:00:00");  // passed today: one interval later
  // Weekdays count from Sunday as 0, so 5 is Friday. The first run is the nearest Friday, and the
  // interval of two weeks applies from there.
  auto weeks = s->EveryWeeks(2, 5, "06:00:00", fn, {"p1"}).value();
  EXPECT_EQ(Text(weeks->NextRun()), "2024-01-12 06:00:00");  // the coming Friday
  // The same holds for months: the 28th of this month comes first, and three months are added only
  // after that run.
  auto months = s->EveryMonths(3, 28, "23:59:59", fn, {"p2"}).value();
  EXPECT_EQ(Text(months->NextRun()), "2024-01-28 23:59:59");
  auto yearly = s->Cron("00 30 10 15 3 *", fn, {"p2"}).value();
  EXPECT_EQ(Text(yearly->NextRun()), "2024-03-15 10:30:00");

  StepTo(days, L(2024, 1, 10, 10, 30), 1);
  EXPECT_EQ(Text(days->LastRun()), "2024-01-10 10:30:00");
  EXPECT_EQ(Text(days->NextRun()), "2024-01-12 10:30:00");
  StepTo(weeks, L(2024, 1, 12, 6), 1);
  // 12 January plus 14 days.
  EXPECT_EQ(Text(weeks->NextRun()), "2024-01-26 06:00:00");
  StepTo(months, L(2024, 1, 28, 23, 59, 59), 1);
  EXPECT_EQ(Text(months->NextRun()), "2024-04-28 23:59:59");
  StepTo(yearly, L(2024, 3, 15, 10, 30), 1);
  EXPECT_EQ(Text(yearly->NextRun()), "2025-03-15 10:30:00");
  // The four steps account for at least one call each. The jumps into later weeks also let other
  // jobs run again, so only a lower bound is certain.
  ASSERT_TRUE(Eventually([&] { return calls >= 4 + static_cast<int>(late->RunCount()); }));

  // Tags find and remove jobs.
  EXPECT_EQ(s->FindJobsByTag("p1").size(), 2u);
  EXPECT_EQ(s->RemoveByTag("p1"), nullptr);
  EXPECT_TRUE(s->FindJobsByTag("p1").empty());
  // No job carries the tag any more, and removing nothing counts as an error.
  EXPECT_NE(s->RemoveByTag("p1"), nullptr);
  s->RemoveJob(yearly);
  EXPECT_EQ(s->Jobs().size(), 2u);  // late, months

  // Refused jobs.
  EXPECT_FALSE(s->EveryDays(1, "25:00:00", fn));
  // An interval of 0, weekday 7, day 31 and a five-field expression are all refused, while weekday
  // 5 and day 28 were accepted above.
  EXPECT_FALSE(s->EveryDays(0, "10:00:00", fn));
  EXPECT_FALSE(s->EveryWeeks(1, 7, "10:00:00", fn));
  EXPECT_FALSE(s->EveryMonths(1, 31, "10:00:00", fn));
  EXPECT_FALSE(s->Cron("0 0 8 * *", fn));

  // The clean-up removes every job and stops.
  cleanup();
  EXPECT_FALSE(s->IsRunning());
  EXPECT_TRUE(s->Jobs().empty());
}

TEST_F(IntervalTest, ClockJumpRunsOnceAndKeepsThePhase) {
  iv::Scheduler s(clock_);
  s.StartAsync();
  std::atomic<int> calls{0};
  auto j = s.EveryDays(1, "09:30:00", [&] { ++calls; }).value();
  StepTo(j, L(2024, 1, 20, 12), 1);  // ten days late: one run, not ten
  // The next run returns to 09:30 on the following day; it is not 24 hours after the late run at
  // 12:00.
  EXPECT_EQ(Text(j->NextRun()), "2024-01-21 09:30:00");
  ASSERT_TRUE(Eventually([&] { return calls == 1; }));
  // `calls` is declared after the scheduler and so destroyed before it; stopping here keeps a
  // later run from touching it.
  s.Stop();
}

// Stop lets a run under way finish and release what it holds, so a run that holds the last reference
// to its owner does not end the scheduler from one of the scheduler's own threads.
TEST_F(IntervalTest, StopWaitsForTheRunUnderWay) {
  auto s = std::make_shared<iv::Scheduler>(clock_);
  s->StartAsync();
  std::promise<void> started, release;
  auto go = release.get_future().share();
  struct Owner {};
  auto owner = std::make_shared<Owner>();
  std::weak_ptr<Owner> watch = owner;
  // The function holds the owner by value, so the owner lives exactly as long as some copy of the
  // function does.
  auto j = s->EveryDays(1, "09:30:00", [&started, go, owner] {
              started.set_value();
              go.wait();
            }).value();
  owner.reset();  // the job holds the last reference
  clock_.Set(L(2024, 1, 10, 9, 30));
  // Stop must find a run already under way, otherwise it would have nothing to wait for.
  started.get_future().wait();
  // Stop blocks until the run ends, and this thread is the one that has to release it.
  auto stopped = std::async(std::launch::async, [&] { s->Stop(); });
  // A timeout is the expected result: Stop is still waiting after 50 ms.
  EXPECT_EQ(stopped.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  release.set_value();
  stopped.get();
  // The scheduler's list and the handle `j` both keep the job alive, so both must go before the
  // owner can expire.
  s->Clear();
  j.reset();
  // Fails if a scheduler thread still holds a copy of the function after Stop has returned.
  EXPECT_TRUE(watch.expired());
  s.reset();  // on this thread: nothing of the job is left on the scheduler's
}

}  // namespace
}  // namespace service::cron
