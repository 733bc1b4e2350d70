/*
 * Checks the time-text grammar and the filter rewriting against fixed reference times. Grammar
 * cases go through ExpectCases, which resolves a text and compares it with the rendering that Show
 * makes, so one string covers the range, the kind of bound and the single value. Filter cases go
 * through Walk, which rewrites a copy under a fake clock and returns it for comparison. Both
 * fixtures set Asia/Shanghai through a guard, and tests that need another zone put a second guard
 * over it. The last two tests cover the string-list helper and the binary time value.
 */
#include "service/util/formatx/dynamic_time.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "logger/logger.h"
#include "service/util/formatx/formatx.h"
#include "service/util/timex/timex_testing.h"
#include "service/util/timex/timex.h"
#include "logger/logger_testing.h"

namespace service::formatx {
namespace {

namespace timex = service::timex;
using Columns = std::map<std::string, service::entitys::ExcelColNameTypeExt>;
using ZoneGuard = service::timex::testing::ScopedTZ;
using logger::testing::LogCapture;

// Reads the fields in the zone in force at the time of the call, so a ZoneGuard has to be set up
// before it.
ctx::Time Local(int y, int mo, int d, int h = 0, int mi = 0, int s = 0) { return timex::FromLocal(y, mo, d, h, mi, s); }

// Formats through ToLocal on its own instead of calling calendar::Text19, so the expected and the
// tested text do not share that code.
std::string Text19(ctx::Time t) {
  auto l = timex::ToLocal(t);
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", l.year, l.month, l.day, l.hour, l.minute, l.second);
}

// Bounds as texts, points in time marked with "@".
std::string Bound(const json::Value& v) {
  // Tried first, so that a point in time shows up with its "@". Without the mark a case could not
  // tell the binary bounds of the fixed words from the text bounds of the other forms.
  if (auto t = ValueTime(v)) return "@" + Text19(*t);
  if (v.is_null()) return "null";
  if (v.is_string()) return v.get<std::string>();
  // A value of any other kind gets a "?" that no expected text contains, so it fails the
  // comparison with its dump in the message.
  return "?" + v.dump();
}

std::string Show(const DynamicFormatTime& r) {
  std::string range = "{}";
  // An empty range prints as "{}" and a range with null bounds as "[null, null)", which keeps the
  // two outcomes apart. A range with other keys than the two bounds is dumped behind a "?".
  if (!r.range.empty()) {
    range = r.range.size() == 2 && r.range.contains("$gte") && r.range.contains("$lt")
                ? "[" + Bound(r.range["$gte"]) + ", " + Bound(r.range["$lt"]) + ")"
                : "?" + r.range.dump();
  }
  return range + " " + Bound(r.value);
}

struct Case {
  const char* text;
  const char* want;  // Show() of the result
};

// Resolves each text against the same `now` and keeps going after a failure, so one run reports
// every wrong case of the list.
void ExpectCases(ctx::Time now, const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    auto r = GenerateDynamicFormatTime(now, c.text);
    // A failed result has no value to show, so it is reported here and the comparison below is
    // skipped.
    if (!r) {
      ADD_FAILURE() << "「" << c.text << "」 failed: " << errors::Text(r.error());
      continue;
    }
    EXPECT_EQ(Show(*r), c.want) << "「" << c.text << "」";
  }
}

class GrammarTest : public ::testing::Test {
 protected:
  // Declared before now_ because members are initialised in that order and Local reads the zone.
  ZoneGuard zone_{"Asia/Shanghai"};
  // Wednesday, with a fraction that every text drops.
  ctx::Time now_ = Local(2024, 5, 15, 10, 20, 30) + std::chrono::milliseconds(500);
};

// The week words show the step back to Monday: 15 May 2024 is weekday 3, so the week starts on 15
// - 2 = 13 May. The empty text gives neither range nor value.
TEST_F(GrammarTest, FixedWordsArePointsInTime) {
  ExpectCases(now_, {
                        {"今天", "[@2024-05-15 00:00:00, @2024-05-16 00:00:00) null"},
                        {"昨天", "[@2024-05-14 00:00:00, @2024-05-15 00:00:00) null"},
                        {"明天", "[@2024-05-16 00:00:00, @2024-05-17 00:00:00) null"},
                        {"本周", "[@2024-05-13 00:00:00, @2024-05-20 00:00:00) null"},
                        {"上周", "[@2024-05-06 00:00:00, @2024-05-13 00:00:00) null"},
                        {"今年", "[@2024-01-01 00:00:00, @2025-01-01 00:00:00) null"},
                        {"去年", "[@2023-01-01 00:00:00, @2024-01-01 00:00:00) null"},
                        {"明年", "[@2025-01-01 00:00:00, @2026-01-01 00:00:00) null"},
                        {"", "{} null"},
                    });
  auto r = GenerateDynamicFormatTime(now_, "今天");
  ASSERT_TRUE(r);
  // Compares the point in time itself. Show drops fractions, so the half second of now_ would go
  // unnoticed there if it leaked into the bound.
  EXPECT_EQ(ValueTime(r->range["$gte"]), Local(2024, 5, 15));
}

// Instants align to the unit start before they shift. "nowinstant - 2Q" starts at 1 April and goes
// to month 4 - 6 = -2, which is October 2023; "nowinstant + 90m" starts at 10:20:00 and reaches
// 11:50:00. Seconds have no alignment and count from 10:20:30. Two blanks in a row make three
// tokens with an empty one in the middle, so "nowinstant  d" has no operator and gives null.
TEST_F(GrammarTest, InstantForms) {
  ExpectCases(now_, {
                        {"nowinstant s", "{} 2024-05-15 10:20:30"},
                        {"nowinstant m", "{} 2024-05-15 10:20:00"},
                        {"nowinstant h", "{} 2024-05-15 10:00:00"},
                        {"nowinstant d", "{} 2024-05-15 00:00:00"},
                        {"nowinstant w", "{} 2024-05-13 00:00:00"},
                        {"nowinstant M", "{} 2024-05-01 00:00:00"},
                        {"nowinstant Q", "{} 2024-04-01 00:00:00"},
                        {"nowinstant Y", "{} 2024-01-01 00:00:00"},
                        {"nowinstant - 1M", "{} 2024-04-01 00:00:00"},
                        {"nowinstant + 2d", "{} 2024-05-17 00:00:00"},
                        {"nowinstant - 30s", "{} 2024-05-15 10:20:00"},
                        {"nowinstant + 1w", "{} 2024-05-20 00:00:00"},
                        {"nowinstant - 2Q", "{} 2023-10-01 00:00:00"},
                        {"nowinstant + 90m", "{} 2024-05-15 11:50:00"},
                        {"nowinstant - 1Y", "{} 2023-01-01 00:00:00"},
                        {"xnowinstantx d", "{} 2024-05-15 00:00:00"},  // token 1 is not examined
                        // shapes that give null
                        {"nowinstant x", "{} null"},
                        {"nowinstant dd", "{} null"},
                        {"nowinstant + 1x", "{} null"},
                        {"nowinstant * 1d", "{} null"},
                        {"nowinstant + 1d 2", "{} null"},
                        {"nowinstant  d", "{} null"},
                    });
}

// The number of tokens decides how an unusable text ends. "now -1d" has two, and "-1d" is no unit
// letter, so the bounds are null; "now  - 1d" has four, which gives an empty range and a null
// value. In "nowzero - 90m" the minute becomes 20 - 90 = -70 and normalises to 08:50. A negative
// count is accepted and puts the start after the end.
TEST_F(GrammarTest, NowForms) {
  ExpectCases(now_, {
                        {"now s", "[2024-05-15 10:20:30, 2024-05-15 10:20:31) null"},
                        {"now m", "[2024-05-15 10:20:00, 2024-05-15 10:21:00) null"},
                        {"now h", "[2024-05-15 10:00:00, 2024-05-15 11:00:00) null"},
                        {"now d", "[2024-05-15 00:00:00, 2024-05-16 00:00:00) null"},
                        {"now w", "[2024-05-13 00:00:00, 2024-05-20 00:00:00) null"},
                        {"now M", "[2024-05-01 00:00:00, 2024-06-01 00:00:00) null"},
                        {"now Q", "[2024-04-01 00:00:00, 2024-07-01 00:00:00) null"},
                        {"now Y", "[2024-01-01 00:00:00, 2025-01-01 00:00:00) null"},
                        // rolling
                        {"now - 2h", "[2024-05-15 08:20:30, 2024-05-15 10:20:30) null"},
                        {"now + 1M", "[2024-05-15 10:20:30, 2024-06-15 10:20:30) null"},
                        {"now - 1Y", "[2023-05-15 10:20:30, 2024-05-15 10:20:30) null"},
                        {"now + 2w", "[2024-05-15 10:20:30, 2024-05-29 10:20:30) null"},
                        {"now + 1Q", "[2024-05-15 10:20:30, 2024-08-15 10:20:30) null"},
                        {"now - 90m", "[2024-05-15 08:50:30, 2024-05-15 10:20:30) null"},
                        {"now - 30s", "[2024-05-15 10:20:00, 2024-05-15 10:20:30) null"},
                        {"now + 0d", "[2024-05-15 10:20:30, 2024-05-15 10:20:30) null"},
                        {"now + -1d", "[2024-05-15 10:20:30, 2024-05-14 10:20:30) null"},
                        // aligned: any first token but "now"
                        {"nowzero - 2h", "[2024-05-15 08:00:00, 2024-05-15 10:00:00) null"},
                        {"nowzero + 1M", "[2024-05-01 00:00:00, 2024-06-01 00:00:00) null"},
                        {"nowzero - 1w", "[2024-05-06 00:00:00, 2024-05-13 00:00:00) null"},
                        {"nowzero - 90m", "[2024-05-15 08:50:00, 2024-05-15 10:20:00) null"},
                        {"xnow + 1d", "[2024-05-15 00:00:00, 2024-05-16 00:00:00) null"},  // only "now" rolls
                        {"nowzero + 5s", "[2024-05-15 10:20:30, 2024-05-15 10:20:35) null"},
                        {"nowzero - 5s", "[2024-05-15 10:20:25, 2024-05-15 10:20:30) null"},
                        // number and unit from token 3
                        {"now + d1", "[2024-05-15 10:20:30, 2024-05-16 10:20:30) null"},
                        {"now + 10d10", "[2024-05-15 10:20:30, 2024-05-25 10:20:30) null"},
                        // unknown units: null bounds; unknown shapes: empty range
                        {"now + 1x", "[null, null) null"},
                        {"now + 1dd", "[null, null) null"},
                        {"now + 1D", "[null, null) null"},
                        {"now -1d", "[null, null) null"},
                        {"now  - 1d", "{} null"},
                        {"now + 1d extra", "{} null"},
                        {"now * 1d", "{} null"},
                        {"now ", "[null, null) null"},
                    });
}

// The prefix forms align to the unit start unless the text ends in 当前, which makes them roll.
// "前3小时" leaves "小时", which is not in the unit table, and the trailing blank of "前3天 " stays with
// its unit, so both give null bounds. "当前天当前" loses both occurrences and is plain "天".
TEST_F(GrammarTest, BeforeAfterAndCurrentForms) {
  ExpectCases(now_, {
                        {"前3天", "[2024-05-12 00:00:00, 2024-05-15 00:00:00) null"},
                        {"前1月当前", "[2024-04-15 10:20:30, 2024-05-15 10:20:30) null"},
                        {"前3天当前", "[2024-05-12 10:20:30, 2024-05-15 10:20:30) null"},
                        {"前30秒", "[2024-05-15 10:20:00, 2024-05-15 10:20:30) null"},
                        {"前30秒当前", "[2024-05-15 10:20:00, 2024-05-15 10:20:30) null"},
                        {"前2时", "[2024-05-15 08:00:00, 2024-05-15 10:00:00) null"},
                        {"前5分", "[2024-05-15 10:15:00, 2024-05-15 10:20:00) null"},
                        {"前1季度", "[2024-01-01 00:00:00, 2024-04-01 00:00:00) null"},
                        {"前1周", "[2024-05-06 00:00:00, 2024-05-13 00:00:00) null"},
                        {"前1年", "[2023-01-01 00:00:00, 2024-01-01 00:00:00) null"},
                        {"前-2天", "[2024-05-17 00:00:00, 2024-05-15 00:00:00) null"},
                        {"前3小时", "[null, null) null"},
                        {"前3天 ", "[null, null) null"},
                        {"后2周", "[2024-05-13 00:00:00, 2024-05-27 00:00:00) null"},
                        {"后2分", "[2024-05-15 10:20:00, 2024-05-15 10:22:00) null"},
                        {"后2时", "[2024-05-15 10:00:00, 2024-05-15 12:00:00) null"},
                        {"后1天当前", "[2024-05-15 10:20:30, 2024-05-16 10:20:30) null"},
                        {"后10秒", "[2024-05-15 10:20:30, 2024-05-15 10:20:40) null"},
                        {"后1月", "[2024-05-01 00:00:00, 2024-06-01 00:00:00) null"},
                        {"后1年当前", "[2024-05-15 10:20:30, 2025-05-15 10:20:30) null"},
                        {"当前年", "[2024-01-01 00:00:00, 2025-01-01 00:00:00) null"},
                        {"当前季度", "[2024-04-01 00:00:00, 2024-07-01 00:00:00) null"},
                        {"当前月", "[2024-05-01 00:00:00, 2024-06-01 00:00:00) null"},
                        {"当前周", "[2024-05-13 00:00:00, 2024-05-20 00:00:00) null"},
                        {"当前天", "[2024-05-15 00:00:00, 2024-05-16 00:00:00) null"},
                        {"当前时", "[2024-05-15 10:00:00, 2024-05-15 11:00:00) null"},
                        {"当前分", "[2024-05-15 10:20:00, 2024-05-15 10:21:00) null"},
                        {"当前秒", "[2024-05-15 10:20:30, 2024-05-15 10:20:31) null"},
                        {"当前天当前", "[2024-05-15 00:00:00, 2024-05-16 00:00:00) null"},
                        {"当前", "[null, null) null"},
                        {"当前x", "[null, null) null"},
                        {"当前当当前前天", "[null, null) null"},  // a removal is not rescanned
                    });
}

// Absolute times come back as a single value with an empty range. With a zone in the text the
// clock changes: 08:30 at +09:00 is 23:30 UTC on the day before, which is 07:30 in Shanghai. Parts
// that are left out start at their first value, so "2024" is 1 January at midnight.
TEST_F(GrammarTest, AbsoluteTimes) {
  ExpectCases(now_, {
                        {"2024", "{} 2024-01-01 00:00:00"},
                        {"2024-05", "{} 2024-05-01 00:00:00"},
                        {"2024-05-01", "{} 2024-05-01 00:00:00"},
                        {"2024-05-01 08:30:00", "{} 2024-05-01 08:30:00"},
                        {"2024-05-01T08:30:00", "{} 2024-05-01 08:30:00"},
                        {"2024-05-01T08:30:00.123+08:00", "{} 2024-05-01 08:30:00"},
                        // a zone in the text is honoured; the result is local
                        {"2024-05-01T08:30:00Z", "{} 2024-05-01 16:30:00"},
                        {"2024-05-01T08:30:00+09:00", "{} 2024-05-01 07:30:00"},
                        // what date pickers send, and blanks around the text
                        {"2024-05-01 08:30", "{} 2024-05-01 08:30:00"},
                        {"2024-05-01T00:30Z", "{} 2024-05-01 08:30:00"},
                        {" 2024-05-01 08:30:00 ", "{} 2024-05-01 08:30:00"},
                    });
}

// In UTC the clock must come back unchanged, while the same text gives 16:30 under the fixture's
// zone. Together the two cases show that "Z" is read as UTC and the result written in the local
// zone.
TEST_F(GrammarTest, ZoneLetterReadsAsUtc) {
  // A local guard goes out of scope before the fixture's member does, so the zones are put back in
  // reverse order.
  ZoneGuard utc("UTC");
  ExpectCases(Local(2024, 5, 15, 10, 20, 30), {{"2024-05-01T08:30:00Z", "{} 2024-05-01 08:30:00"}});
}

// Each text must fail with an error that contains the given piece: mostly the offending number or
// the whole text, so that a log entry can be traced to its input. "前天" and "后天" look like fixed
// words but are not in the table; they start with a prefix and fail for want of a count.
TEST_F(GrammarTest, Failures) {
  struct Fail {
    const char* text;
    const char* contains;
  } cases[] = {
      {"前天", "时间周期转数字失败:"},
      {"前1.5天", "1.5"},
      {"后天", "时间周期转数字失败:"},
      {"前99999999999999999999天", "99999999999999999999"},
      {"now + d", "时间周期转数字失败:"},
      {"now + 1.5d", "1.5"},
      {"nowinstant + d", "时间周期转数字失败:"},
      {"nowinstant - 99999999999999999999d", "99999999999999999999"},
      {"now", "now"},                // one token: an absolute time that does not parse
      {"now + (1d)", "now + (1d)"},  // "(" rules out the now forms
      {" 今天", " 今天"},            // fixed words are never trimmed
      {"今天 ", "今天 "},
      {"abc", "abc"},
      {"2024-02-30", "2024-02-30"},
      {"2024-13", "2024-13"},
      {"2023-02-29 00:00:00", "2023-02-29 00:00:00"},
      {"2024-05-01 08:30:00abcdef", "2024-05-01 08:30:00abcdef"},  // no zone, no time
  };
  for (const auto& c : cases) {
    auto r = GenerateDynamicFormatTime(now_, c.text);
    // A text that resolves after all is reported with its result, and the loop moves on because
    // there is no error to look into.
    if (r) {
      ADD_FAILURE() << "「" << c.text << "」 gave " << Show(*r);
      continue;
    }
    EXPECT_NE(errors::Text(r.error()).find(c.contains), std::string::npos)
        << "「" << c.text << "」: " << errors::Text(r.error());
  }
  // The loop accepts the message anywhere in the error text; here it has to stand at the very
  // start.
  auto r = GenerateDynamicFormatTime(now_, "前天");
  ASSERT_FALSE(r);
  EXPECT_TRUE(errors::Text(r.error()).starts_with("时间周期转数字失败:")) << errors::Text(r.error());
}

// A resolved text must read as an absolute time that gives the same text again. The repeated pass
// over a whole filter in SecondRunChangesNothing relies on this.
TEST_F(GrammarTest, ResolvedTextsResolveToThemselves) {
  const char* texts[] = {"前3天",        "前1月当前", "后2周",        "now - 2h",
                         "nowzero + 1M", "当前季度",  "nowinstant w", "2024-05"};
  for (const char* t : texts) {
    auto r = GenerateDynamicFormatTime(now_, t);
    ASSERT_TRUE(r) << t;
    std::vector<json::Value> outs;
    // A single value is checked alone, a range through both of its bounds. The fixed words are not
    // in the list because their bounds are points in time and could not be resolved as texts.
    if (r->range.empty()) {
      outs.push_back(r->value);
    } else {
      outs = {r->range["$gte"], r->range["$lt"]};
    }
    for (const auto& o : outs) {
      ASSERT_TRUE(o.is_string()) << t;
      // The reference time is moved by 1000 hours, more than 41 days, so a text that still
      // depended on now would come out different.
      auto again = GenerateDynamicFormatTime(now_ + std::chrono::hours(1000), o.get<std::string>());
      ASSERT_TRUE(again) << o;
      EXPECT_EQ(Show(*again), "{} " + o.get<std::string>());
    }
  }
}

// Sunday counts as weekday 7, so on 19 May the week starts on 19 - 6 = 13 May. With Sunday as day
// 0 it would start on the 19th and these cases would fail.
TEST_F(GrammarTest, WeeksStartOnMonday) {
  // Sunday: the week began six days earlier.
  ExpectCases(Local(2024, 5, 19, 23, 59, 59), {
                                                  {"本周", "[@2024-05-13 00:00:00, @2024-05-20 00:00:00) null"},
                                                  {"上周", "[@2024-05-06 00:00:00, @2024-05-13 00:00:00) null"},
                                                  {"now w", "[2024-05-13 00:00:00, 2024-05-20 00:00:00) null"},
                                                  {"当前周", "[2024-05-13 00:00:00, 2024-05-20 00:00:00) null"},
                                                  {"nowinstant w", "{} 2024-05-13 00:00:00"},
                                              });
  // Monday at midnight is already the new week.
  ExpectCases(Local(2024, 5, 13), {
                                      {"本周", "[@2024-05-13 00:00:00, @2024-05-20 00:00:00) null"},
                                      {"前1周", "[2024-05-06 00:00:00, 2024-05-13 00:00:00) null"},
                                  });
  // A week across the turn of the year.
  ExpectCases(Local(2024, 12, 31, 8), {
                                          {"本周", "[@2024-12-30 00:00:00, @2025-01-06 00:00:00) null"},
                                          {"后1周", "[2024-12-30 00:00:00, 2025-01-06 00:00:00) null"},
                                      });
  // 1 January 2024 is a Monday, so the week start is the day itself and last week lies wholly in
  // December. A month back gives month 0 and a quarter back month -2, which normalise to December
  // and October 2023.
  ExpectCases(Local(2024, 1, 1), {
                                     {"上周", "[@2023-12-25 00:00:00, @2024-01-01 00:00:00) null"},
                                     {"昨天", "[@2023-12-31 00:00:00, @2024-01-01 00:00:00) null"},
                                     {"前1月", "[2023-12-01 00:00:00, 2024-01-01 00:00:00) null"},
                                     {"前1季度", "[2023-10-01 00:00:00, 2024-01-01 00:00:00) null"},
                                 });
}

// Rolling shifts keep the day number and let normalising carry the surplus into the next month, so
// a result may skip a short month. Aligned shifts start from day 1 and are not affected: "前3月" in
// February goes to month 2 - 3 = -1, November 2023.
TEST_F(GrammarTest, MonthAndYearEnds) {
  ExpectCases(Local(2024, 2, 10, 9), {{"前3月", "[2023-11-01 00:00:00, 2024-02-01 00:00:00) null"}});
  // 31 March minus a month rolls over the short February.
  ExpectCases(Local(2024, 3, 31, 10), {
                                          {"now - 1M", "[2024-03-02 10:00:00, 2024-03-31 10:00:00) null"},
                                          {"前1月当前", "[2024-03-02 10:00:00, 2024-03-31 10:00:00) null"},
                                          {"now + 1M", "[2024-03-31 10:00:00, 2024-05-01 10:00:00) null"},
                                      });
  // February 2023 has 28 days, so its 31st is 3 March, a day later than in the leap year above.
  ExpectCases(Local(2023, 3, 31, 10), {{"now - 1M", "[2023-03-03 10:00:00, 2023-03-31 10:00:00) null"}});
  // 29 February plus a year is 1 March.
  ExpectCases(Local(2024, 2, 29, 12), {
                                          {"now + 1Y", "[2024-02-29 12:00:00, 2025-03-01 12:00:00) null"},
                                          {"前1年当前", "[2023-03-01 12:00:00, 2024-02-29 12:00:00) null"},
                                          {"后1天", "[2024-02-29 00:00:00, 2024-03-01 00:00:00) null"},
                                      });
  // One second before the new year, each shift has to carry through to the next year: second 59 +
  // 1 runs through minute, hour, day and month into 2025.
  ExpectCases(Local(2024, 12, 31, 23, 59, 59), {
                                                   {"明天", "[@2025-01-01 00:00:00, @2025-01-02 00:00:00) null"},
                                                   {"明年", "[@2025-01-01 00:00:00, @2026-01-01 00:00:00) null"},
                                                   {"now + 1s", "[2024-12-31 23:59:59, 2025-01-01 00:00:00) null"},
                                                   {"后1月", "[2024-12-01 00:00:00, 2025-01-01 00:00:00) null"},
                                                   {"nowinstant + 1M", "{} 2025-01-01 00:00:00"},
                                                   {"nowzero + 1m", "[2024-12-31 23:59:00, 2025-01-01 00:00:00) null"},
                                                   {"当前季度", "[2024-10-01 00:00:00, 2025-01-01 00:00:00) null"},
                                               });
}

// Runs through the year so that each month of a quarter gives the same start. May and June must
// both report 1 April, just as April does.
TEST_F(GrammarTest, QuartersInEveryMonth) {
  for (int m = 1; m <= 12; ++m) {
    const int first = (m - 1) / 3 * 3 + 1;
    const std::string start = fmt::format("2024-{:02}-01 00:00:00", first);
    // The quarters at the edges of the year have their neighbour in another year, so those two
    // dates are written out instead of computed.
    const std::string end = first == 10 ? "2025-01-01 00:00:00" : fmt::format("2024-{:02}-01 00:00:00", first + 3);
    const std::string prev = first == 1 ? "2023-10-01 00:00:00" : fmt::format("2024-{:02}-01 00:00:00", first - 3);
    // Day 28 exists in each month, so Local gets a real date in February too.
    const auto now = Local(2024, m, 28, 13, 14, 15);
    // The texts are the same for each month, so a failure needs the month number to be told apart.
    SCOPED_TRACE(m);
    // The c_str() pointers belong to temporaries that live until the end of this statement. The
    // list has to be built inside the call; kept in a variable, it would hold dangling pointers.
    ExpectCases(now, {
                         {"当前季度", ("[" + start + ", " + end + ") null").c_str()},
                         {"now Q", ("[" + start + ", " + end + ") null").c_str()},
                         {"nowinstant Q", ("{} " + start).c_str()},
                         {"前1季度", ("[" + prev + ", " + start + ") null").c_str()},
                     });
  }
}

// Day bounds must come from local midnights and not from adding 24 hours, which shows on a day
// when the clocks change.
TEST_F(GrammarTest, DayBoundariesFollowTheLocalZone) {
  ZoneGuard berlin("Europe/Berlin");
  // The day clocks move forward has 23 hours.
  const auto now = Local(2024, 3, 31, 12);
  // now was built after the guard above, so it is noon in Berlin, on the far side of the clock
  // change from the day's midnight.
  auto r = GenerateDynamicFormatTime(now, "今天");
  ASSERT_TRUE(r);
  auto start = ValueTime(r->range["$gte"]);
  auto end = ValueTime(r->range["$lt"]);
  ASSERT_TRUE(start && end);
  // Midnight to midnight is 23 hours here; a start plus a fixed 24 hours would end at 01:00 on 1
  // April.
  EXPECT_EQ(*end - *start, std::chrono::hours(23));
  EXPECT_EQ(Text19(*start), "2024-03-31 00:00:00");
  // Shifts work on the clock fields: "now - 12h" goes from 12:00 to 00:00 on the clock although 11
  // hours have passed.
  ExpectCases(now, {
                       {"前1天当前", "[2024-03-30 12:00:00, 2024-03-31 12:00:00) null"},
                       {"now - 12h", "[2024-03-31 00:00:00, 2024-03-31 12:00:00) null"},  // clock hours
                   });
}

// Calendar arithmetic and absolute texts reach far beyond the range of a nanosecond clock.
TEST_F(GrammarTest, FarTimesKeepTheirCalendarDates) {
  // Text bounds are made through Fields::Seconds, whereas Fields::Time would stop at the ends of
  // ctx::Time. The counts can be followed by hand: 1200 months are 100 years, 100 quarters are 25
  // years from April 2024 to April 2049, and 2024 - 700 is 1324.
  ExpectCases(now_, {
                        {"前500年", "[1524-01-01 00:00:00, 2024-01-01 00:00:00) null"},
                        {"后300年", "[2024-01-01 00:00:00, 2324-01-01 00:00:00) null"},
                        {"前400年当前", "[1624-05-15 10:20:30, 2024-05-15 10:20:30) null"},
                        {"now - 1200M", "[1924-05-15 10:20:30, 2024-05-15 10:20:30) null"},
                        {"nowzero + 100Q", "[2024-04-01 00:00:00, 2049-04-01 00:00:00) null"},
                        {"nowinstant - 700Y", "{} 1324-01-01 00:00:00"},
                        {"前40000周", "[1257-10-01 00:00:00, 2024-05-13 00:00:00) null"},
                        {"1600-01-01", "{} 1600-01-01 00:00:00"},
                        {"9999-12-31", "{} 9999-12-31 00:00:00"},
                        {"2300-06-30 23:59:59", "{} 2300-06-30 23:59:59"},
                    });
}

// The counts sit at the ends of int64_t, so weeks and quarters pass 64 bits when multiplied by 7
// or 3, which Shift does in 128 bits. The last text has the smallest count, whose negation also
// needs the wider type.
TEST_F(GrammarTest, HugeCountsSaturateInsteadOfOverflowing) {
  for (const char* t : {"前9223372036854775807天", "后9223372036854775807年", "now + 9223372036854775807s",
                        "nowinstant - 9223372036854775807w", "前-9223372036854775808季度"}) {
    auto r = GenerateDynamicFormatTime(now_, t);
    // Checks that a result comes back and leaves its text open.
    EXPECT_TRUE(r) << t;
  }
}

class WalkTest : public ::testing::Test {
 protected:
  // The filter comes in by value, so the rewriting works on a copy and a test can compare the
  // result with what it passed in.
  json::Value Walk(json::Value filter, const Columns& cols = {}) {
    FormatDynamicTimeRangeMap(filter, cols, clock_);
    return filter;
  }
  // The operand texts as a range object, the form in which a resolved range ends up in the filter.
  static json::Value Texts(const char* gte, const char* lt) { return {{"$gte", gte}, {"$lt", lt}}; }

  // Has to stay first: the clock and the expected bounds below are built with FromLocal and depend
  // on the zone.
  ZoneGuard zone_{"Asia/Shanghai"};
  ctx::FakeClock clock_{timex::FromLocal(2024, 5, 15, 10, 20, 30)};
  // "前3天" seen from 15 May, the text that most of the filter tests use as their marker for a
  // rewritten value.
  const json::Value last3_ = Texts("2024-05-12 00:00:00", "2024-05-15 00:00:00");
  const json::Value today_ = {{"$gte", TimeValue(timex::FromLocal(2024, 5, 15, 0, 0, 0))},
                              {"$lt", TimeValue(timex::FromLocal(2024, 5, 16, 0, 0, 0))}};
};

// Covers one value of each kind: a range, points in time, a single text, nulls, and values that
// are neither text nor map and stay as they are. "name" and "CreateTime" hold a text that would
// resolve but are no time keys.
TEST_F(WalkTest, TimeKeysOfTheTopLevel) {
  // A list under a time key is neither a string nor an object, so ValueRule passes over it and the
  // text inside stays.
  const json::Value list = json::Value::array({"前3天"});
  auto out = Walk({{"createTime", "前3天"},
                   {"time", "今天"},
                   {"updateTime", "nowinstant d"},
                   {"endTime", ""},
                   {"startTime", "nowinstant x"},
                   {"modifyTime", 5},
                   {"handleTime", list},
                   {"printTime", TimeValue(clock_.Now())},
                   {"confirmTime", true},
                   {"createTime_default", "2024-05"},
                   {"name", "前3天"},
                   {"CreateTime", "前3天"}});
  EXPECT_EQ(out["createTime"], last3_);
  EXPECT_EQ(out["time"], today_);
  EXPECT_EQ(out["updateTime"], "2024-05-15 00:00:00");
  // Null comes from two different texts here: the empty one, and a nowinstant form with an unknown
  // unit.
  EXPECT_TRUE(out["endTime"].is_null());
  EXPECT_TRUE(out["startTime"].is_null());
  EXPECT_EQ(out["modifyTime"], 5);
  EXPECT_EQ(out["handleTime"], list);
  // A point in time already in the filter is a binary value, not a text, and so survives the walk.
  EXPECT_EQ(ValueTime(out["printTime"]), clock_.Now());
  EXPECT_EQ(out["confirmTime"], true);
  EXPECT_EQ(out["createTime_default"], "2024-05-01 00:00:00");
  EXPECT_EQ(out["name"], "前3天");
  // Key names are compared exactly, so a capital first letter makes it another key.
  EXPECT_EQ(out["CreateTime"], "前3天");
}

TEST_F(WalkTest, EveryBuiltInNameIsATimeKey) {
  // The names are spelled out a second time on purpose of comparison: one that is dropped or
  // altered in kTimeNames fails here.
  for (const char* k :
       {"time", "endTime", "printTime", "startTime", "createTime", "exportTime", "handleTime", "modifyTime",
        "updateTime", "confirmTime", "connectTime", "processTime", "timeoutTime", "createTime_default"}) {
    EXPECT_EQ(Walk({{k, "前3天"}})[k], last3_) << k;
  }
}

TEST_F(WalkTest, ColumnDescriptionsDecideOverNames) {
  Columns cols;
  // Assigning Name creates the entry, and an entry without a Format takes the built-in name out of
  // the time keys.
  cols["createTime"].Name = "createTime";  // no Format: no time column
  cols["dueDate"].Format = "date";
  // A DataType of "datetime" does not make a time column; the Format is what counts.
  cols["plain"].DataType = "datetime";
  auto out = Walk({{"createTime", "前3天"}, {"dueDate", "前3天"}, {"plain", "前3天"}, {"endTime", "前3天"}}, cols);
  EXPECT_EQ(out["createTime"], "前3天");
  EXPECT_EQ(out["dueDate"], last3_);
  EXPECT_EQ(out["plain"], "前3天");
  EXPECT_EQ(out["endTime"], last3_);  // no description: the built-in names still count
}

// The same text stands at each depth, so what was rewritten shows how far the walk went. Elements
// that are not maps and operators that are not lists sit in between and must be stepped over
// without stopping the walk.
TEST_F(WalkTest, ThreeLevelsOfOrAndNothingDeeper) {
  auto out = Walk(json::Value::parse(R"({
    "$or": [
      {"createTime": "前3天", "name": "前3天",
       "$and": [{"startTime": "前3天", "$or": [{"endTime": "前3天"}], "$and": [{"endTime": "前3天"}]}, "x"],
       "$or": [{"endTime": "前3天"}]},
      "not a map",
      {"$and": "not a list", "time": "前3天"}
    ],
    "$not": {"createTime": "前3天"}
  })"));
  const auto& e0 = out["$or"][0];
  EXPECT_EQ(e0["createTime"], last3_);
  EXPECT_EQ(e0["name"], "前3天");
  EXPECT_EQ(e0["$and"][0]["startTime"], last3_);
  // Level 3 is the last one: its own "$or" and "$and" are looked up as ordinary keys, which are
  // not time keys, and keep their content.
  EXPECT_EQ(e0["$and"][0]["$or"][0]["endTime"], "前3天");
  EXPECT_EQ(e0["$and"][0]["$and"][0]["endTime"], "前3天");
  EXPECT_EQ(e0["$and"][1], "x");
  EXPECT_EQ(e0["$or"][0]["endTime"], "前3天");  // under "$or" only "$and" leads deeper
  EXPECT_EQ(out["$or"][1], "not a map");
  EXPECT_EQ(out["$or"][2]["$and"], "not a list");
  EXPECT_EQ(out["$or"][2]["time"], last3_);
  // "$not" is not one of the walked operators, so the time key inside it is not reached.
  EXPECT_EQ(out["$not"]["createTime"], "前3天");

  // The mirrored case: "$and" at the top leads through "$or" to level 3, and a "$and" directly
  // inside a "$and" is left alone.
  auto and_first = Walk(json::Value::parse(R"({
    "$and": [{"time": "前3天", "$or": [{"endTime": "前3天", "$and": [{"time": "前3天"}]}],
              "$and": [{"time": "前3天"}]}]
  })"));
  const auto& a0 = and_first["$and"][0];
  EXPECT_EQ(a0["time"], last3_);
  EXPECT_EQ(a0["$or"][0]["endTime"], last3_);
  EXPECT_EQ(a0["$or"][0]["$and"][0]["time"], "前3天");
  EXPECT_EQ(a0["$and"][0]["time"], "前3天");
}

// Lists are required under both operators; a map or null there is skipped and does not count as a
// level of its own.
TEST_F(WalkTest, OrAsAMapIsNotWalked) {
  auto out = Walk({{"$or", {{"createTime", "前3天"}}}, {"$and", nullptr}});
  EXPECT_EQ(out["$or"]["createTime"], "前3天");
  EXPECT_TRUE(out["$and"].is_null());
}

// Operands are handled one by one: a text that resolves is replaced, one that fails is kept, and a
// list or null is passed over. The failing "now" must not keep its neighbour "$gte" from being
// rewritten.
TEST_F(WalkTest, OperatorMapsConvertTheirTexts) {
  auto out = Walk({{"createTime", {{"$gte", "前3天"}, {"$lt", "now"}, {"$in", {"前3天"}}, {"$ne", nullptr}}},
                   {"$or", json::Value::array({{{"time", {{"$lte", "nowinstant d"}, {"$gt", "今天"}}}}})}});
  // The range takes the place of the operand, so it ends up nested as an object under "$gte".
  EXPECT_EQ(out["createTime"]["$gte"], last3_);
  EXPECT_EQ(out["createTime"]["$lt"], "now");
  EXPECT_EQ(out["createTime"]["$in"], json::Value::array({"前3天"}));
  EXPECT_TRUE(out["createTime"]["$ne"].is_null());
  EXPECT_EQ(out["$or"][0]["time"]["$lte"], "2024-05-15 00:00:00");
  EXPECT_EQ(out["$or"][0]["time"]["$gt"], today_);
}

// The first result holds each kind of output: text ranges, points in time, single texts, null and
// converted operators. A second pass meets absolute texts that resolve to themselves, and skips
// binary values and nulls.
TEST_F(WalkTest, SecondRunChangesNothing) {
  Columns cols;
  cols["dueDate"].Format = "date";
  auto once = Walk(json::Value::parse(R"({
    "createTime": "前3天", "time": "今天", "endTime": "nowinstant w", "startTime": "", "dueDate": "后1月当前",
    "updateTime": {"$gte": "前1周", "$lt": "2024-05-01T08:30:00Z"},
    "$or": [{"time": "now - 2h", "$and": [{"modifyTime": "当前季度"}]}]
  })"),
                   cols);
  // Moving the clock by 40 days makes a relative text that was left behind resolve to other dates
  // and break the comparison.
  clock_.Advance(std::chrono::hours(24 * 40));
  EXPECT_EQ(Walk(once, cols), once);
  // Without the descriptions "dueDate" is an unknown key, and its resolved range must stay as it
  // is in that case too.
  EXPECT_EQ(Walk(once), once);
}

// A filter that is not an object is returned untouched, null included, and an empty object stays
// empty.
TEST_F(WalkTest, AbsentAndEmptyFilters) {
  EXPECT_TRUE(Walk(nullptr).is_null());
  EXPECT_EQ(Walk(json::Value::object()), json::Value::object());
}

// The loop form takes the operator map directly, with no key name or column description involved.
// Each text operand is converted and the number is kept.
TEST_F(WalkTest, LoopMapConvertsOneOperatorMap) {
  json::Value m = {{"$gte", "前3天"}, {"$lt", 7}, {"$lte", "今天"}};
  FormatDynamicTimeLoopMap(m, clock_);
  EXPECT_EQ(m["$gte"], last3_);
  EXPECT_EQ(m["$lt"], 7);
  EXPECT_EQ(m["$lte"], today_);
}

// Has to match the message in LogWalkError letter for letter, since the tests compare the whole
// log message with it.
constexpr const char* kFixed = "FormatDynamicTimeRangeMap: 格式化时间错误";

// Both failures are direct values of a time key, one at level 1 and one at level 2. That path logs
// the fixed message with the cause in "detail", unlike an operand of an operator map.
TEST_F(WalkTest, FailedTextsAreLoggedAndKept) {
  // Has to exist before Walk runs, because the records are written during the walk.
  LogCapture cap;
  auto out = Walk({{"createTime", "abc"}, {"$or", json::Value::array({{{"time", "前天"}}})}});
  EXPECT_EQ(out["createTime"], "abc");
  EXPECT_EQ(out["$or"][0]["time"], "前天");
  auto recs = cap.Records();
  ASSERT_EQ(recs.size(), 2u);
  for (const auto& r : recs) {
    EXPECT_EQ(r["level"], "ERROR");
    EXPECT_EQ(r["msg"], kFixed);
  }
  std::vector<std::string> details{recs[0]["detail"].get<std::string>(), recs[1]["detail"].get<std::string>()};
  // Sorted so that the checks below do not depend on the order in which the walk reaches the two
  // keys.
  std::sort(details.begin(), details.end());
  EXPECT_NE(details[0].find("abc"), std::string::npos) << details[0];
  EXPECT_TRUE(details[1].starts_with("时间周期转数字失败:")) << details[1];
}

// Covers the combinations of level and key kind that ValueRule tells apart. At levels 1 and 2 a
// built-in key gives the error's own text and a described key the fixed message; at level 3 the
// two are exchanged. The operand "now" is a single token, so it is read as an absolute time and
// fails each time.
TEST_F(WalkTest, FailedOperandsPickTheirRecordByLevelAndKeyKind) {
  Columns cols;
  cols["dueDate"].Format = "date";
  struct Case {
    const char* name;
    json::Value filter;
    bool own_text;
  } cases[] = {
      {"level 1, built-in", {{"createTime", {{"$lt", "now"}}}}, true},
      {"level 1, described", {{"dueDate", {{"$lt", "now"}}}}, false},
      {"level 2, built-in", {{"$and", json::Value::array({{{"time", {{"$lt", "now"}}}}})}}, true},
      {"level 2, described", {{"$or", json::Value::array({{{"dueDate", {{"$lt", "now"}}}}})}}, false},
      {"level 3, built-in", json::Value::parse(R"({"$or":[{"$and":[{"time":{"$lt":"now"}}]}]})"), false},
      {"level 3, described", json::Value::parse(R"({"$and":[{"$or":[{"dueDate":{"$lt":"now"}}]}]})"), true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new capture for each case, so that the count below sees the records of this walk alone.
    LogCapture cap;
    auto out = Walk(c.filter, cols);
    EXPECT_EQ(out, c.filter);  // the failed operand is kept
    auto recs = cap.Records();
    ASSERT_EQ(recs.size(), 1u);
    const auto& r = recs[0];
    EXPECT_EQ(r["level"], "ERROR");
    if (c.own_text) {
      // The own-text form puts the cause in the message and has no "detail" field; the fixed form
      // has the cause in "detail". Checking both fields tells a wrong choice of logger from a
      // changed message.
      EXPECT_NE(r["msg"].get<std::string>().find("now"), std::string::npos) << r.dump();
      EXPECT_NE(r["msg"], kFixed);
      EXPECT_FALSE(r.contains("detail")) << r.dump();
    } else {
      EXPECT_EQ(r["msg"], kFixed);
      EXPECT_NE(r["detail"].get<std::string>().find("now"), std::string::npos) << r.dump();
    }
  }
}

// An empty string is kept as an element, while null, the object, the inner list and the binary
// time value vanish from the output. The others become text in their original order.
TEST(InterfaceListToStringList, TextsKeptOtherValuesAsTextEmptyOnesDropped) {
  json::Value list = json::Value::parse(R"([1, "", null, "a", 2.5, true, {"k": 1}, [1], -3, 1e21, false])");
  // The largest uint64_t does not fit a signed 64-bit integer, so it would come out as -1 if it
  // were converted through one.
  list.push_back(uint64_t{18446744073709551615u});
  list.push_back(TimeValue(ctx::Time{}));
  EXPECT_EQ(InterfaceListToStringList(list),
            (std::vector<std::string>{"1", "", "a", "2.5", "true", "-3", "1000000000000000000000", "false",
                                      "18446744073709551615"}));
  json::Value decoded;
  // The same check on a list from json::Unmarshal: 0.1 must come out as "0.1", without digits from
  // its binary form.
  ASSERT_EQ(json::Unmarshal("[1, 0.1]", decoded), nullptr);
  EXPECT_EQ(InterfaceListToStringList(decoded), (std::vector<std::string>{"1", "0.1"}));
  EXPECT_TRUE(InterfaceListToStringList(nullptr).empty());
  EXPECT_TRUE(InterfaceListToStringList(json::Value::array()).empty());
}

// Encoding and decoding must give back the same instant to the nanosecond, and a value that lacks
// the subtype or the length must not pass for a time.
TEST(TimeValue, RoundTripsAndIsNoOtherValue) {
  const auto t = ctx::Time(std::chrono::nanoseconds(1715739630123456789));
  EXPECT_EQ(ValueTime(TimeValue(t)), t);
  // A time before 1970 has a negative count, so this checks that the sign survives the way through
  // the unsigned bytes.
  EXPECT_EQ(ValueTime(TimeValue(ctx::Time(std::chrono::seconds(-1000)))), ctx::Time(std::chrono::seconds(-1000)));
  EXPECT_FALSE(ValueTime(json::Value("2024-05-15 10:20:30")));
  // Eight bytes without the subtype: the right length is not enough.
  EXPECT_FALSE(ValueTime(json::Value::binary({1, 2, 3, 4, 5, 6, 7, 8})));
  // The right subtype with two bytes: the subtype is not enough either.
  EXPECT_FALSE(ValueTime(json::Value::binary({1, 2}, kTimeValueSubtype)));
  // As a string a time value is empty, which agrees with the list test above, where it drops out.
  EXPECT_TRUE(InterfaceTypeToString(TimeValue(t)).empty());
}

}  // namespace
}  // namespace service::formatx
