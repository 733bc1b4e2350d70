/*
 * Pins down how cycle plans and one-time configurations behave from input to log text. Validation
 * rewrites the time configuration in place and remembers success in a flag, which a merge or a
 * load from a row clears again, so the order of these calls matters throughout. Further tests
 * follow a plan from JSON to a stored row and back, turn a yearly plan into a cron text, and
 * compare the log texts of cleans and archives. The last one reads the time bounds of a one-time
 * run under a fixed time zone.
 */
#include "internal/model/entity/plan.h"

#include <gtest/gtest.h>

#include "errors/codes.h"
#include "internal/model/entity/entity_testing.h"

namespace internal::entity {
namespace {

using testing::Decode;
using testing::JSONOf;

// Builds a plan with only the name, cycle, type and time set; the other fields keep their
// defaults. The default cycle of 1 is the lowest that validation accepts, so a test that does not
// care about it passes that check.
CycleConfig Plan(std::string cycleType, ExecTimeConfig t, int64_t cycle = 1) {
  CycleConfig p;
  p.Input.PlanName = "p1";
  p.Input.Cycle = cycle;
  p.Input.CycleType = std::move(cycleType);
  p.Input.TimeConfig = std::move(t);
  return p;
}

TEST(PlanValidate, NormalisesTheTimeConfiguration) {
  struct Case {
    const char* name;
    CycleConfig plan;
    std::string month, weekday;
    int64_t day;
    int timeMonth, timeWeek;
  };
  // Days are clamped to 1..28, which every month has: 31 and 40 become 28, 0 becomes 1. Fields the
  // cycle type does not use are cleared, so a weekly plan loses its month and day. Names are
  // accepted short or full and kept as written, while their numbers go to TimeMonth and TimeWeek:
  // "December" gives 12, "Friday" gives 5.
  Case cases[] = {
      {"monthly day 31 runs on the 28th", Plan("month", {.Day = 31, .HMS = "10:00:00"}), "", "", 28, 0, 0},
      {"monthly without day runs on the 1st", Plan("month", {.Month = "MAY", .HMS = "10:00:00"}), "", "", 1, 0, 0},
      {"weekly", Plan("week", {.Month = "MAY", .Weekday = "Friday", .Day = 9, .HMS = "10:00:00"}), "", "Friday", 0, 0,
       5},
      {"daily", Plan("day", {.Month = "MAY", .Weekday = "SUN", .Day = 9, .HMS = "10:00:00"}), "", "", 0, 0, 0},
      {"yearly short month", Plan("year", {.Month = "MAY", .Weekday = "SUN", .Day = 15}), "MAY", "", 15, 5, 0},
      {"yearly full month", Plan("year", {.Month = "May", .Day = 0}), "May", "", 1, 5, 0},
      {"yearly December", Plan("year", {.Month = "December", .Day = 40}), "December", "", 28, 12, 0},
  };
  // Taken by non-const reference because Validate changes the plan it is called on.
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(c.plan.Validate(), nullptr);
    EXPECT_TRUE(c.plan.Valid);
    const auto& t = c.plan.Input.TimeConfig;
    EXPECT_EQ(t.Month, c.month);
    EXPECT_EQ(t.Weekday, c.weekday);
    EXPECT_EQ(t.Day, c.day);
    EXPECT_EQ(t.TimeMonth, c.timeMonth);
    EXPECT_EQ(t.TimeWeek, c.timeWeek);
  }
}

TEST(PlanValidate, Refusals) {
  struct Case {
    CycleConfig plan;
    std::string text;
  };
  // The base plan is valid apart from the one field changed after it, so the expected text can
  // only come from that field.
  auto noName = Plan("day", {.HMS = "10:00:00"});
  noName.Input.PlanName.clear();
  auto longKeep = Plan("day", {.HMS = "10:00:00"});
  longKeep.Input.Duration = 365;
  Case cases[] = {
      {Plan("day", {.HMS = "10:00:00"}, 0), "cycle must be greater than 0"},
      {Plan("day", {.HMS = "10:00:00"}, 128), "cycle must not be greater than 127"},
      {longKeep, "duration must not be greater than 127"},
      {noName, "计划名称为空"},
      {Plan("year", {.Month = "may", .Day = 40}), "不支持的月份: may"},
      {Plan("year", {.Month = "MARCH"}), "不支持的月份: MARCH"},
      {Plan("week", {.Weekday = "fri"}), "不支持的星期: fri"},
  };
  for (auto& c : cases) {
    EXPECT_EQ(errors::Text(c.plan.Validate()), c.text);
    EXPECT_FALSE(c.plan.Valid);
  }
  // the clamping done before a refusal stays
  auto year = Plan("year", {.Month = "may", .Day = 40});
  // Day 40 is already cut to 28 when the unknown month "may" is refused, so a refused plan is not
  // left as it was given.
  EXPECT_NE(year.Validate(), nullptr);
  EXPECT_EQ(year.Input.TimeConfig.Day, 28);
}

TEST(PlanValidate, CachedUntilTheNextMerge) {
  auto p = Plan("week", {.Weekday = "MON", .HMS = "10:00:00"});
  ASSERT_EQ(p.Validate(), nullptr);
  p.Input.Cycle = 0;  // changed behind its back: still valid
  EXPECT_EQ(p.Validate(), nullptr);
  // Only the weekday is set here, so the cycle of 0 written above survives the merge.
  CycleConfig change;
  change.Input.TimeConfig.Weekday = "Funday";
  p.UpdateNonNil(change);
  EXPECT_FALSE(p.Valid);
  // With the flag cleared, the checks run again and now find the cycle of 0. It is reported ahead
  // of anything about the weekday.
  EXPECT_EQ(errors::Text(p.Validate()), "cycle must be greater than 0");
}

TEST(PlanMerge, TakesOnlyWhatTheChangeSets) {
  auto p = Plan("month", {.Day = 10, .HMS = "10:00:00"}, 3);
  p.Input.Id = "id1";
  p.Input.Disabled = true;
  p.Input.Duration = 7;
  p.Input.CleanArchive = true;
  p.Input.Condition.Users = {{"u1", "", ""}};
  p.User = {"owner", "10.0.0.1"};
  p.TaskType = kTaskClean;

  auto merged = p;
  CycleConfig empty;
  // The id, the duration and the condition are set in this change and still must not be taken
  // over: a merge leaves these three as they were.
  empty.Input.Id = "other";
  empty.Input.Duration = 1;
  empty.Input.Condition.Users = {{"u2", "", ""}};
  merged.UpdateNonNil(empty);
  EXPECT_EQ(merged.Input.Cycle, 3);
  EXPECT_EQ(merged.Input.Disabled, std::optional(true));
  EXPECT_EQ(merged.Input.Id, "id1");
  EXPECT_EQ(merged.Input.Duration, 7);
  EXPECT_EQ(merged.Input.Condition.Users[0].Id, "u1");
  EXPECT_EQ(merged.User.UserName, "owner");

  CycleConfig change;
  change.Input.PlanName = "p2";
  // Disabled is an optional, so an explicit false replaces true, whereas the unset value in the
  // merge above left true in place.
  change.Input.Disabled = false;
  change.Input.Cycle = 2;
  change.Input.TimeConfig = {.Day = 5, .HMS = "11:00:00"};
  // The user is merged field by field: the empty name keeps "owner" while the address is replaced.
  change.User = {"", "10.0.0.2"};
  merged.UpdateNonNil(change);
  EXPECT_EQ(merged.Input.PlanName, "p2");
  EXPECT_EQ(merged.Input.Disabled, std::optional(false));
  EXPECT_EQ(merged.Input.Cycle, 2);
  EXPECT_EQ(merged.Input.TimeConfig.Day, 5);
  EXPECT_EQ(merged.Input.TimeConfig.HMS, "11:00:00");
  EXPECT_EQ(merged.User.UserName, "owner");
  EXPECT_EQ(merged.User.RemoteAddr, "10.0.0.2");
}

TEST(PlanCronExpression, YearlyOnly) {
  auto p = Plan("year", {.Month = "MAR", .Day = 15, .HMS = "10:30:00"});
  ASSERT_EQ(p.Validate(), nullptr);
  // The fields run second, minute, hour, day, month, weekday: 10:30:00 on 15 MAR becomes "00 30 10
  // 15 3 *".
  EXPECT_EQ(p.ToCronExp(), "00 30 10 15 3 *");
  EXPECT_EQ(errors::Text(p.Input.TimeConfig.toCronExp("month").error()), "不支持的周期类型: month");
  // A time without seconds makes toCronExp fail. ToCronExp has no error to return and answers with
  // an empty text, which callers must check for.
  p.Input.TimeConfig.HMS = "10:30";
  EXPECT_FALSE(p.Input.TimeConfig.toCronExp("year"));
  EXPECT_EQ(p.ToCronExp(), "");
}

TEST(PlanJSON, KeysAndRowRoundTrip) {
  // "cycle_tyle" and "cycle_type" are two separate keys with values of their own; both must
  // survive the round trip under exactly these spellings.
  auto p = Decode<CycleConfig>(R"({"id":"a1","name":"n","tableData":{"id":"r1","name":"dev","table":{"id":"t1"}},
      "tables":[{"id":"t1"}],"users":[{"id":"u1","name":"U"}],"commands":[{"name":"open"}],"cycle":2,
      "cycle_tyle":"free","cycle_type":"week","time_config":{"weekday":"MON","hms":"01:02:03"},"duration":0,
      "clean_archive":true,"user":{"user":"u9","remoteAddr":"1.2.3.4"},"task_type":"clean"})");
  EXPECT_EQ(p.Input.Condition.TableRecord->Table.ID, "t1");
  EXPECT_EQ(p.Input.Condition.Commands[0].Name, "open");
  EXPECT_EQ(p.Input.CycleTyle, "free");

  // The row holds the nested parts as JSON texts, one per column, which is why the checks below
  // compare strings.
  auto row = p.ToEntity();
  ASSERT_TRUE(row) << errors::Text(row.error());
  EXPECT_FALSE(row->Duration);  // 0 is kept as null
  EXPECT_FALSE(row->Disabled);
  EXPECT_EQ(row->Users, R"([{"id":"u1","name":"U","value":""}])");
  EXPECT_EQ(row->TimeConfig, R"({"weekday":"MON","hms":"01:02:03"})");
  EXPECT_EQ(row->User, R"({"user":"u9","remoteAddr":"1.2.3.4"})");

  CycleConfig back;
  // Set beforehand to show that loading a row clears it, so that a loaded plan is validated
  // afresh.
  back.Valid = true;
  ASSERT_TRUE(back.FromEntity(&*row));
  EXPECT_FALSE(back.Valid);
  EXPECT_EQ(JSONOf(back), JSONOf(p));
  // The full text fixes the key order and what is left out: a duration of 0 disappears, an unset
  // Disabled is written as null, and unset times appear as the first day of year 1.
  EXPECT_EQ(JSONOf(back),
            R"({"id":"a1","disabled":null,"name":"n","tableData":{"id":"r1","name":"dev","table":{"id":"t1"}},)"
            R"("tables":[{"id":"t1"}],"users":[{"id":"u1","name":"U","value":""}],)"
            R"("commands":[{"id":"","name":"open","value":""}],"cycle":2,"cycle_tyle":"free","cycle_type":"week",)"
            R"("time_config":{"weekday":"MON","hms":"01:02:03"},"clean_archive":true,)"
            R"("user":{"user":"u9","remoteAddr":"1.2.3.4"},"task_type":"clean",)"
            R"("last_edit":"0001-01-01T00:00:00Z","create_time":"0001-01-01T00:00:00Z"})");

  // a stored duration comes back; an empty plan stores no condition
  CycleEntity bare;
  bare.Duration = 30;
  ASSERT_TRUE(back.FromEntity(&bare));
  EXPECT_EQ(back.Input.Duration, 30);
  auto bareRow = CycleConfig{}.ToEntity();
  EXPECT_FALSE(bareRow->Tables || bareRow->Users || bareRow->Commands || bareRow->TableRecord);
}

TEST(PlanJSON, RowFailures) {
  CycleConfig p;
  testing::ExpectFailure(p.FromEntity(nullptr).error(), {errors::code::kDriverInstructNil, "", "数据为空"});
  CycleEntity bad;
  // A column that does not parse fails the whole load, and the error names that column's key in
  // Field.
  bad.Users = "{not json";
  auto r = p.FromEntity(&bad);
  ASSERT_FALSE(r);
  EXPECT_EQ(errors::UnWrapResponse(r.error())->Code, errors::code::kDriverInstructField);
  EXPECT_EQ(errors::UnWrapResponse(r.error())->Field, "users");
}

TEST(PlanLogs, Texts) {
  auto p = Plan("day", {.HMS = "10:00:00"});
  p.User = {"u1", "10.0.0.5"};
  p.TaskType = kTaskClean;
  // The second number counts archived records. CleanArchive is not set yet, so the 99 does not
  // show up in the text.
  auto l = p.GenerateLog(12, 99);
  EXPECT_EQ(l.Type, "定时清除指令状态");
  EXPECT_EQ(l.Message, "定时清除指令状态: p1");
  EXPECT_EQ(l.Diff, "定时清除指令状态计划p1执行,清除指令状态12条");
  EXPECT_EQ(JSONOf(l.User), R"({"id":"u1","name":"u1","value":""})");
  EXPECT_EQ(l.RemoteAddr, "10.0.0.5");
  p.Input.CleanArchive = true;
  EXPECT_EQ(p.GenerateLog(12, 3).Diff, "定时清除指令状态计划p1执行,清除指令状态12条,清除归档指令状态3条");
  // CleanArchive is still true here, yet an archive run reports only the 12 records it archived.
  p.TaskType = kTaskArchive;
  EXPECT_EQ(p.GenerateLog(12, 3).Diff, "定时归档指令状态计划p1执行,归档指令状态12条");

  OnetimeConfig o;
  o.User = {"u2", "10.0.0.6"};
  EXPECT_EQ(o.GenerateLog(kTaskClean, 4, 2).Diff, "执行一次性清除指令状态,清除4条");
  o.CleanArchive = true;
  auto ol = o.GenerateLog(kTaskClean, 4, 2);
  EXPECT_EQ(ol.Message, "一次性清除指令状态");
  EXPECT_EQ(ol.Diff, "执行一次性清除指令状态,清除4条,清除同范围归档指令记录2条");
  EXPECT_EQ(o.GenerateLog(kTaskArchive, 4, 2).Diff, "执行一次性归档指令状态,归档4条");
  EXPECT_EQ(o.GenerateLog(kTaskArchive, 4, 2).User.Id, "u2");
}

TEST(PlanOnetimeBounds, GteBeforeGtAndBadTextsRefused) {
  // The bounds carry no zone and are read as local time, so the zone is fixed before any is
  // parsed; otherwise the expected +08:00 would depend on the machine.
  testing::ScopedTZ tz(testing::kEast8);
  auto o = Decode<OnetimeConfig>(R"({"time":{"$gt":"2024-03-01 10:00:00"}})");
  auto start = o.Time.GetStartTime();
  ASSERT_TRUE(start);
  EXPECT_EQ(service::timex::FormatRFC3339(start->Point()), "2024-03-01T10:00:00+08:00");
  // A missing upper bound is a zero time, not an error.
  EXPECT_TRUE(o.Time.GetEndTime()->IsZero());

  o.Time.Gte = "2024-03-01T10:00";  // no fallback to "$gt"
  auto bad = o.Time.GetStartTime();
  ASSERT_FALSE(bad);
  EXPECT_TRUE(errors::Text(bad.error()).starts_with("[2024-03-01T10:00] 转换为时间格式错误: "))
      << errors::Text(bad.error());
  // February 2024 ends on the 29th: a day that does not exist is refused and not carried over into
  // March.
  o.Time.Lt = "2024-02-30 00:00:00";
  EXPECT_FALSE(o.Time.GetEndTime());
}

}  // namespace
}  // namespace internal::entity
