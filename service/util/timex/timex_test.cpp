/*
 * Checks the time texts, durations and calendar steps against instants and clock readings worked
 * out by the C library rather than by the code under test. Local and Utc build the inputs,
 * LocalText turns a result back into a local clock reading, and the cases sit in tables that one
 * loop walks. Tests on ZoneTest run once per listed zone; others set a zone themselves where the
 * outcome depends on it. Local and LocalText read the process's zone at the moment of the call, so
 * a zone scope must be in place before either is used.
 */
#include "service/util/timex/timex.h"

#include <climits>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "service/util/timex/timex_testing.h"

namespace service::timex {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;

using TzScope = testing::ScopedTZ;

// Runs a test body once under each zone named at the instantiation below. Expected values must
// therefore be local clock readings, or instants that do not depend on the zone.
class ZoneTest : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    // The C library does not report an unknown zone name but falls back to UTC, so a missing zone
    // file would otherwise show up as puzzling time differences.
    ASSERT_TRUE(std::filesystem::exists(std::string("/usr/share/zoneinfo/") + GetParam()))
        << "tzdata is missing: install the tzdata package";
    tz_.emplace(GetParam());
  }
  void TearDown() override { tz_.reset(); }
  // Stays empty when SetUp stops at its assertion; the reset in TearDown then does nothing.
  std::optional<TzScope> tz_;
};

// Local clock text of t from the C library, with the fraction when there is one.
std::string LocalText(ctx::Time t) {
  auto ns = std::chrono::duration_cast<nanoseconds>(t.time_since_epoch()).count();
  std::time_t secs = ns / 1000000000;
  long frac = ns % 1000000000;
  // Division in C++ rounds toward zero. Half a second before the epoch gives secs 0 and frac
  // -500000000; moving one second over makes that -1 and 500000000, which localtime_r and the
  // printed fraction can use.
  if (frac < 0) {
    frac += 1000000000;
    --secs;
  }
  std::tm tm{};
  localtime_r(&secs, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  std::string out = buf;
  if (frac) out += fmt::format(".{:09d}", frac);
  return out;
}

ctx::Time Local(int y, int mo, int d, int h = 0, int mi = 0, int s = 0, long ns = 0) {
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  // A negative value makes mktime work out whether daylight saving applies on that date. With 0
  // the New York summer readings would come out an hour off.
  tm.tm_isdst = -1;
  return ctx::Time(std::chrono::seconds(std::mktime(&tm))) + nanoseconds(ns);
}

// timegm reads the fields as UTC whatever TZ says, so these instants are the same in each zone a
// test runs under.
ctx::Time Utc(int y, int mo, int d, int h = 0, int mi = 0, int s = 0, long ns = 0) {
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  return ctx::Time(std::chrono::seconds(timegm(&tm))) + nanoseconds(ns);
}

TEST(ParseDuration, GoTextsAndErrors) {
  using namespace std::chrono_literals;
  // The bytes C2 B5 are the micro sign in UTF-8. The last two rows cover a number with no digit
  // before its dot and a fraction of a nanosecond, which is cut off rather than rounded.
  struct Case {
    const char* text;
    nanoseconds want;
  } cases[] = {{"0", 0ns},        {"30s", 30s},   {"1m30s", 90s}, {"300ms", 300ms},    {"1.5h", 90min},
               {"-2s", -2s},      {"+5m", 5min},  {"10us", 10us}, {"3\xC2\xB5s", 3us}, {"7ns", 7ns},
               {"2h45m", 165min}, {".5s", 500ms}, {"1.5ns", 1ns}};
  for (const auto& c : cases) {
    auto got = ParseDuration(c.text);
    ASSERT_TRUE(got.has_value()) << c.text;
    EXPECT_EQ(*got, c.want) << c.text;
  }
  // The kind of error depends on how far reading gets. "1..5s" has a valid number "1." followed by
  // an empty unit, so it lacks a unit, while "." has no digits and is invalid. "3000000h" parses
  // but exceeds the int64_t nanoseconds.
  struct Bad {
    const char* text;
    const char* error;
  } bad[] = {{"", "time: invalid duration \"\""},
             {"s", "time: invalid duration \"s\""},
             {".", "time: invalid duration \".\""},
             {"--1s", "time: invalid duration \"--1s\""},
             {"10", "time: missing unit in duration \"10\""},
             {"1..5s", "time: missing unit in duration \"1..5s\""},
             {"1x", "time: unknown unit \"x\" in duration \"1x\""},
             {"3000000h", "time: invalid duration \"3000000h\""}};
  for (const auto& b : bad) {
    auto got = ParseDuration(b.text);
    ASSERT_FALSE(got.has_value()) << b.text;
    EXPECT_EQ(errors::Text(got.error()), b.error);
  }
}

TEST(FormatTimeFormat, ShapesByLengthAndContent) {
  // The rows walk through the length limits on both sides. With 'Z' 20 characters mean no fraction
  // and 22 one digit; with an offset those lengths are 25 and 27. The lengths between them leave
  // no room for a digit after the dot and get the base layout.
  struct Case {
    const char* text;
    const char* layout;
  } cases[] = {
      {"2024", "YYYY"},
      {"2024-03", "YYYY-MM"},
      {"2024-03-01", "YYYY-MM-DD"},
      {"2024-03-01 10:20:30", "YYYY-MM-DD hh:mm:ss"},
      {"2024-03-01T10:20:30", "YYYY-MM-DDThh:mm:ss"},
      {"2024-03-01T10:20:30Z", "YYYY-MM-DDThh:mm:ssZ"},
      {"2024-03-01 10:20:30Z", "YYYY-MM-DD hh:mm:ssZ"},
      {"2024-03-01T10:20:30.1Z", "YYYY-MM-DDThh:mm:ss.fZ"},
      {"2024-03-01T10:20:30.123Z", "YYYY-MM-DDThh:mm:ss.fffZ"},
      {"2024-03-01T10:20:30.123456789Z", "YYYY-MM-DDThh:mm:ss.fffffffffZ"},
      {"2024-03-01T10:20:30+08:00", "YYYY-MM-DDThh:mm:ss+08:00"},
      {"2024-03-01T10:20:30.1+08:00", "YYYY-MM-DDThh:mm:ss.f+08:00"},
      {"2024-03-01T10:20:30.123456+05:30", "YYYY-MM-DDThh:mm:ss.ffffff+05:30"},
      // Shapes that fit no layout keep the base one, which the text then fails to match.
      {"2024-03-01T10:20:30.123456", "YYYY-MM-DDThh:mm:ss"},  // 26 characters
      {"2024-03-01T10:20:3Z", "YYYY-MM-DDThh:mm:ss"},         // 19 with a Z
      {"2024-03-01T10:20:30ZZ", "YYYY-MM-DDThh:mm:ss"},       // 21 with a Z
      {"2024-3-1", "YYYY-MM-DD hh:mm:ss"},
      {"", "YYYY-MM-DD hh:mm:ss"},
      // Copied characters that are layout letters stay literal.
      {"2024-03-01 10:20:30+hh:mm", "YYYY-MM-DD hh:mm:ss+\\h\\h:\\m\\m"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatTimeFormat(c.text), c.layout) << c.text;
}

// Reading texts with the layout FormatTimeFormat picks: zone-less texts are local clock readings,
// "Z" is UTC and a numeric offset applies.
TEST_P(ZoneTest, ReadsTextsWithTheChosenLayout) {
  // Rows with a local reading must show the same clock in each zone, since their texts name none.
  // Rows with an instant must give the same point in each zone. " local" is six characters long,
  // so it is copied into the layout like an offset, matches itself and leaves the zone alone.
  struct Case {
    const char* text;
    const char* local;  // expected local clock text, or
    ctx::Time instant;  // the expected instant when local is null
  } cases[] = {
      {"2024", "2024-01-01 00:00:00", {}},
      {"2024-03", "2024-03-01 00:00:00", {}},
      {"2024-02-29", "2024-02-29 00:00:00", {}},
      {"2024-03-01 10:20:30", "2024-03-01 10:20:30", {}},
      {"2024-03-01T10:20:30", "2024-03-01 10:20:30", {}},
      {"2024-03-01 10:20:30+hh:mm", "2024-03-01 10:20:30", {}},
      {"2024-03-01 10:20:30 local", "2024-03-01 10:20:30", {}},
      {"2024-03-01T10:20:30Z", nullptr, Utc(2024, 3, 1, 10, 20, 30)},
      {"2024-03-01 10:20:30Z", nullptr, Utc(2024, 3, 1, 10, 20, 30)},
      {"2024-03-01T10:20:30.123Z", nullptr, Utc(2024, 3, 1, 10, 20, 30, 123000000)},
      {"2024-03-01T10:20:30.123456789Z", nullptr, Utc(2024, 3, 1, 10, 20, 30, 123456789)},
      {"2024-03-01T10:20:30+08:00", nullptr, Utc(2024, 3, 1, 2, 20, 30)},
      {"2024-03-01T10:20:30.123456+05:30", nullptr, Utc(2024, 3, 1, 4, 50, 30, 123456000)},
      {"2024-03-01T01:20:30-03:00", nullptr, Utc(2024, 3, 1, 4, 20, 30)},
      {"2024-03-01T10:20:30+00:00", nullptr, Utc(2024, 3, 1, 10, 20, 30)},
  };
  for (const auto& c : cases) {
    auto t = ConvertStringToTime(FormatTimeFormat(c.text), c.text);
    // Stops the test before *t is read below when there is no value.
    ASSERT_TRUE(t.has_value()) << c.text << ": " << errors::Text(t.error());
    if (c.local) {
      EXPECT_EQ(LocalText(*t), c.local) << c.text;
    } else {
      EXPECT_EQ(*t, c.instant) << c.text << " read as " << LocalText(*t);
    }
  }
}

TEST_P(ZoneTest, RefusesTextsOfNoShapeAndFieldsOutOfRange) {
  // The first five rows have a shape that fits no layout, so matching fails. Those after them, up
  // to the last, match their layout and fail on a field: month 13 or 0, a day the month lacks,
  // hour 24, minute or second 60. "20x4" has the length of a year but not the digits.
  const char* texts[] = {
      "2024-03-01T10:20:30.123456",  // 26 characters
      "2024-03-01T10:20:3Z",         // 19 with a Z
      "2024-03-01T10:20:30ZZ",
      "2024-3-1",
      "",
      "2024-13-01",
      "2024-00",
      "2023-02-29",
      "2024-04-31",
      "2024-03-01 24:00:00",
      "2024-03-01 10:60:00",
      "2024-03-01 10:20:60",
      "20x4",
  };
  for (const char* text : texts) {
    auto t = ConvertStringToTime(FormatTimeFormat(text), text);
    // The streamed message is evaluated only when the expectation fails, and only then does t hold
    // a value to print.
    EXPECT_FALSE(t.has_value()) << text << " read as " << LocalText(*t);
  }
}

TEST(ConvertStringToTime, ErrorTexts) {
  auto t = ConvertStringToTime("YYYY-MM-DD", "2024-13-01");
  ASSERT_FALSE(t);
  EXPECT_EQ(errors::Text(t.error()), "parsing time \"2024-13-01\": month out of range");
  // Four digits are consumed before the slash meets the literal '-', so the message quotes the
  // text from there on.
  t = ConvertStringToTime("YYYY-MM-DD", "2024/03/01");
  ASSERT_FALSE(t);
  EXPECT_EQ(errors::Text(t.error()), "parsing time \"2024/03/01\" as \"YYYY-MM-DD\": cannot parse \"/03/01\" as \"-\"");
  // The layout is used up after the year; what remains is reported as extra text, not as a
  // mismatch.
  t = ConvertStringToTime("YYYY", "2024-03");
  ASSERT_FALSE(t);
  EXPECT_EQ(errors::Text(t.error()), "parsing time \"2024-03\": extra text: \"-03\"");
}

TEST(ConvertStringToTime, ZoneArgumentAppliesToZoneLessTextsOnly) {
  const char* layout = "YYYY-MM-DD hh:mm:ss";
  EXPECT_EQ(*ConvertStringToTime(layout, "2024-03-01 10:20:30", Zone::UTC()), Utc(2024, 3, 1, 10, 20, 30));
  // An offset of -3600 puts the clock an hour behind UTC, so 10:20:30 there is 11:20:30 UTC.
  EXPECT_EQ(*ConvertStringToTime(layout, "2024-03-01 10:20:30", Zone::Fixed(-3600)), Utc(2024, 3, 1, 11, 20, 30));
  // The zone in the text wins over the argument: at +08:00 the result is 02:20:30 UTC, although
  // UTC is passed.
  EXPECT_EQ(*ConvertStringToTime("YYYY-MM-DDThh:mm:ss+08:00", "2024-03-01T10:20:30+08:00", Zone::UTC()),
            Utc(2024, 3, 1, 2, 20, 30));
  EXPECT_EQ(*ConvertStringToTime("YYYY-MM-DDThh:mm:ssZ", "2024-03-01T10:20:30Z", Zone::Fixed(7200)),
            Utc(2024, 3, 1, 10, 20, 30));
  // Outside the clock's range (years 1678 to 2261) is an error, not a wrapped time.
  EXPECT_FALSE(ConvertStringToTime("YYYY", "0001", Zone::UTC()));
  EXPECT_FALSE(ConvertStringToTime("YYYY", "9999", Zone::UTC()));
}

TEST_P(ZoneTest, RFC3339RoundTrip) {
  ctx::Time t = Utc(2024, 3, 1, 2, 20, 30, 500000000);
  std::string local = FormatRFC3339(t);
  std::string nano = FormatRFC3339Nano(t);
  // GetParam returns a const char*; the std::string on the right makes this compare the characters
  // and not the addresses.
  std::string zone = GetParam() == std::string("UTC") ? "Z" : "+08:00";
  std::string clock = GetParam() == std::string("UTC") ? "2024-03-01T02:20:30" : "2024-03-01T10:20:30";
  EXPECT_EQ(local, clock + zone);
  EXPECT_EQ(nano, clock + ".5" + zone);
  EXPECT_EQ(*ParseRFC3339(nano), t);
  // The text to the second has lost the half second, so it reads back 500 ms earlier.
  EXPECT_EQ(*ParseRFC3339(local), t - milliseconds(500));
}

TEST(RFC3339, FormatInGivenZones) {
  ctx::Time t = Utc(2024, 3, 1, 2, 20, 30, 123456789);
  EXPECT_EQ(FormatRFC3339(t, Zone::UTC()), "2024-03-01T02:20:30Z");
  EXPECT_EQ(FormatRFC3339Nano(t, Zone::UTC()), "2024-03-01T02:20:30.123456789Z");
  // 19800 seconds are 5:30 hours, taking 02:20:30 to 07:50:30. The next line goes 2:30 hours back
  // across midnight, into 29 February of the leap year.
  EXPECT_EQ(FormatRFC3339Nano(t, Zone::Fixed(19800)), "2024-03-01T07:50:30.123456789+05:30");
  EXPECT_EQ(FormatRFC3339(t, Zone::Fixed(-9000)), "2024-02-29T23:50:30-02:30");
  EXPECT_EQ(FormatRFC3339Nano(Utc(2024, 3, 1, 0, 0, 0, 120000000), Zone::UTC()), "2024-03-01T00:00:00.12Z");
  EXPECT_EQ(FormatRFC3339Nano(Utc(2024, 3, 1), Zone::UTC()), "2024-03-01T00:00:00Z");
  // Before the epoch the fraction still counts forward from the second.
  ctx::Time before = ctx::Time{} - milliseconds(500);
  // The instant is second -1 plus 500 ms, so the text shows 23:59:59 and ".5".
  EXPECT_EQ(FormatRFC3339Nano(before, Zone::UTC()), "1969-12-31T23:59:59.5Z");
  EXPECT_EQ(*ParseRFC3339("1969-12-31T23:59:59.5Z"), before);
}

TEST(RFC3339, ParseAcceptsOnlyRFC3339) {
  // The tenth digit is accepted but dropped. On the next line a negative offset of under an hour
  // must keep its sign, which moves 10:20:30 on to 10:50:30 UTC.
  EXPECT_EQ(*ParseRFC3339("2024-03-01T10:20:30.1234567891+08:00"), Utc(2024, 3, 1, 2, 20, 30, 123456789));
  EXPECT_EQ(*ParseRFC3339("2024-03-01T10:20:30-00:30"), Utc(2024, 3, 1, 10, 50, 30));
  // Most rows break the form; "+0800" without a colon is among them, although ParseTime takes it.
  // 30 February and an offset of 24 hours have the form but not the range. The last row is a valid
  // date too early for ctx::Time.
  const char* bad[] = {
      "2024-03-01T10:20:30",      "2024-03-01 10:20:30Z", "2024-03-01T10:20:30.Z",    "2024-03-01T10:20:30+24:00",
      "2024-03-01T10:20:30+0800", "2024-02-30T10:20:30Z", "2024-03-01T10:20:30Zjunk", "",
      "0001-01-01T00:00:00Z"};
  for (const char* text : bad) EXPECT_FALSE(ParseRFC3339(text)) << text;
}

// Every way a filter may write an instant names that instant, and a text that names none is refused.
TEST(ParseTime, ReadsEachFormAsTheInstantItNames) {
  TzScope tz("Asia/Shanghai");
  const ctx::Time at = Utc(2024, 5, 1, 0, 0, 0);  // 08:00 in Shanghai
  // The rows differ in separator, precision, blanks and zone, yet most name the same instant. In
  // the row at +08:05:43 the clock equals the offset, which leaves midnight UTC. Date-only rows
  // mean midnight in Shanghai, 16:00 UTC on the day before.
  struct Case {
    const char* text;
    ctx::Time want;
  } cases[] = {
      {"2024-05-01 08:00:00", at},
      {"2024-05-01 08:00", at},
      {"2024-05-01T08:00", at},
      {"2024-05-01T00:00Z", at},
      {"2024-05-01T00:00:00Z", at},
      {" 2024-05-01 08:00:00", at},
      {"2024-05-01 08:00:00 \t", at},
      {"2024-05-01 08:00:00+08", at},
      {"2024-05-01 08:00:00+0800", at},
      {"2024-05-01T05:30:00+05:30", at},
      {"2024-05-01 08:05:43+08:05:43", at},
      {"2024-04-30T20:00:00-04:00", at},
      {"2024-05-01T00:00:00.5Z", at + milliseconds(500)},
      {"2024-05-01 08:00:00.123456789", at + nanoseconds(123456789)},
      {"2024-05-01T00:00:00.1234567891Z", at + nanoseconds(123456789)},
      {"2024-05-01", Utc(2024, 4, 30, 16)},
      {"2024-05", Utc(2024, 4, 30, 16)},
      {"2024", Utc(2023, 12, 31, 16)},
      {"2024-02-29 00:00:00", Utc(2024, 2, 28, 16)},
  };
  for (const auto& c : cases) {
    auto t = ParseTime(c.text);
    ASSERT_TRUE(t) << c.text << ": " << errors::Text(t.error());
    EXPECT_EQ(*t, c.want) << c.text;
    // The second reader shares the parsing but not the final step, so its seconds and nanoseconds
    // are put together again and held against the same instant.
    auto u = ParseTimeUnix(c.text);
    ASSERT_TRUE(u) << c.text;
    EXPECT_EQ(ctx::Time(std::chrono::seconds(u->first)) + nanoseconds(u->second), c.want) << c.text;
  }
  // Near misses of accepted forms: a fraction without seconds, a zone straight after a date, a
  // blank before the offset, two blanks before the clock, an hour without minutes, and one-digit
  // fields.
  for (const char* bad :
       {"", "today", "now", "0x10", "abc", "2024-02-30 00:00:00", "2023-02-29 00:00:00", "2024-13-01 00:00:00",
        "2024-05-01 24:00:00", "2024-05-01 08:60", "2024-05-01 08:00:60", "2024-05-01 8:00", "2024-5-01",
        "2024-05-01 08", "2024-05-01 08:00:00.", "2024-05-01 08:00.5", "2024-05-01Z", "2024-05-01 08:00:00 +08",
        "2024-05-01 08:00:00+8", "2024-05-01 08:00:00+24:00", "2024-05-01 08:00:00Zjunk", "2024-05-01 08:00:00abcdef",
        "2024-05-01  08:00:00", "20240501", "2024-05-01 08:00:00 CST"}) {
    EXPECT_FALSE(ParseTime(bad)) << bad;
  }
  // the seconds of a year beyond what a time point holds
  auto far = ParseTimeUnix("9999-12-31 23:59:59Z");
  ASSERT_TRUE(far);
  // The last second of the year 9999 in UTC. It fits the seconds, while ParseTime must refuse the
  // same text.
  EXPECT_EQ(far->first, 253402300799);
  EXPECT_FALSE(ParseTime("9999-12-31 23:59:59Z"));
}

TEST_P(ZoneTest, CalendarFamilyNormalises) {
  // Every field is away from its start and a fraction is set, so a step that failed to clear the
  // smaller fields would show in the text.
  const ctx::Time t = Local(2024, 11, 15, 13, 45, 30, 250000000);
  // Each step changes one field, resets the smaller ones and then carries. November plus 3 is
  // February 2025, which has 28 days, so day 31 becomes 3 March. Month 11 - 23 = -12 is December
  // 2022. In 2023 month 13 is January 2024.
  struct Case {
    const char* what;
    ctx::Time got;
    const char* want;
  } cases[] = {
      {"month +3", GetFutureMonthTime(t, 3), "2025-02-01 00:00:00"},
      {"month -11", GetFutureMonthTime(t, -11), "2023-12-01 00:00:00"},
      {"month -23", GetFutureMonthTime(t, -23), "2022-12-01 00:00:00"},
      {"day +20", GetFutureDayTime(t, 20), "2024-12-05 00:00:00"},
      {"day -15", GetFutureDayTime(t, -15), "2024-10-31 00:00:00"},
      {"hour +11", GetFutureHourTime(t, 11), "2024-11-16 00:00:00"},
      {"hour -14", GetFutureHourTime(t, -14), "2024-11-14 23:00:00"},
      {"minute +15", GetFutureMinuteTime(t, 15), "2024-11-15 14:00:00"},
      {"minute -46", GetFutureMinuteTime(t, -46), "2024-11-15 12:59:00"},
      {"year +1", GetFutureYearTime(t, 1), "2025-01-01 00:00:00"},
      {"year -4", GetFutureYearTime(t, -4), "2020-01-01 00:00:00"},
      {"day spec hour 25", GetFutureDayTimeSpecific(t, 1, 25, 0, 0), "2024-11-17 01:00:00"},
      {"day spec hour -1", GetFutureDayTimeSpecific(t, 0, -1, 30, 0), "2024-11-14 23:30:00"},
      {"minute spec second 60", GetFutureMinuteTimeSpecific(t, 0, 60), "2024-11-15 13:46:00"},
      {"hour spec minute 60", GetFutureHourTimeSpecific(t, 0, 60, 5), "2024-11-15 14:00:05"},
      {"month spec 31 Feb", GetFutureMonthTimeSpecific(t, 3, 31, 8, 0, 0), "2025-03-03 08:00:00"},
      {"month spec day 0", GetFutureMonthTimeSpecific(t, 2, 0, 0, 0, 0), "2024-12-31 00:00:00"},
      {"year spec month 13", GetFutureYearTimeSpecific(t, -1, 13, 1, 0, 0, 0), "2024-01-01 00:00:00"},
      {"year spec leap day", GetFutureYearTimeSpecific(t, 0, 2, 29, 12, 0, 0), "2024-02-29 12:00:00"},
      {"year spec 29 Feb 2025", GetFutureYearTimeSpecific(t, 1, 2, 29, 0, 0, 0), "2025-03-01 00:00:00"},
      {"last day Feb 2024", GetLastDayOfMonth(Local(2024, 2, 1)), "2024-02-29 00:00:00"},
      {"last day Feb 2024 late", GetLastDayOfMonth(Local(2024, 2, 29, 23, 59, 59)), "2024-02-29 00:00:00"},
      {"last day Feb 2023", GetLastDayOfMonth(Local(2023, 2, 14)), "2023-02-28 00:00:00"},
      {"last day Dec", GetLastDayOfMonth(Local(2024, 12, 31, 12)), "2024-12-31 00:00:00"},
      {"last day Nov", GetLastDayOfMonth(t), "2024-11-30 00:00:00"},
  };
  for (const auto& c : cases) EXPECT_EQ(LocalText(c.got), c.want) << c.what;
}

TEST_P(ZoneTest, ClockReadingFamily) {
  // Half past midnight early in January, so that small steps back cross an hour, a day and a year.
  // The seconds and the fraction must vanish from the results.
  ctx::FakeClock clock(Local(2024, 1, 10, 0, 30, 15, 999000000));
  // The direction differs between the functions: the hour, minute and old-year counts go back,
  // while the day count goes forward. Minute 30 - 31 = -1 is 23:59 of the day before, month 1 - 13
  // = -12 is December 2022, and day 10 + 22 = 32 is 1 February.
  struct Case {
    const char* what;
    ctx::Time got;
    const char* want;
  } cases[] = {
      {"old year 0,1 in January", GetUnixToOldYearTime(0, 1, clock), "2023-12-01 00:00:00"},
      {"old year 1,0", GetUnixToOldYearTime(1, 0, clock), "2023-01-01 00:00:00"},
      {"old year 0,-1", GetUnixToOldYearTime(0, -1, clock), "2024-02-01 00:00:00"},
      {"old year 0,13", GetUnixToOldYearTime(0, 13, clock), "2022-12-01 00:00:00"},
      {"new day 0", GetUnixToNewTimeDay(0, clock), "2024-01-10 00:00:00"},
      {"new day -10", GetUnixToNewTimeDay(-10, clock), "2023-12-31 00:00:00"},
      {"new day 22", GetUnixToNewTimeDay(22, clock), "2024-02-01 00:00:00"},
      {"hours 0", GetLastServeralHoursFromZero(0, clock), "2024-01-10 00:00:00"},
      {"hours 1", GetLastServeralHoursFromZero(1, clock), "2024-01-09 23:00:00"},
      {"hours -24", GetLastServeralHoursFromZero(-24, clock), "2024-01-11 00:00:00"},
      {"minutes 0", GetLastServeralMinuteFromZero(0, clock), "2024-01-10 00:30:00"},
      {"minutes 31", GetLastServeralMinuteFromZero(31, clock), "2024-01-09 23:59:00"},
      {"minutes -30", GetLastServeralMinuteFromZero(-30, clock), "2024-01-10 01:00:00"},
  };
  for (const auto& c : cases) EXPECT_EQ(LocalText(c.got), c.want) << c.what;
}

// Adding such counts in int64_t would overflow and could land on the wrong side of t. The bounds
// are loose on purpose of the check: the result has to be near the right end of the range or at
// least on the right side of t.
TEST_P(ZoneTest, HugeCountsSaturateInsteadOfOverflowing) {
  const ctx::Time t = Local(2024, 11, 15, 13, 45, 30);
  EXPECT_GT(GetFutureYearTime(t, INT64_MAX), Local(2261, 1, 1));
  EXPECT_LT(GetFutureDayTime(t, INT64_MIN), Local(1679, 1, 1));
  EXPECT_GT(GetFutureMonthTimeSpecific(t, INT64_MAX, INT64_MAX, INT64_MAX, INT64_MAX, INT64_MAX), t);
  EXPECT_LT(GetFutureMinuteTime(t, INT64_MIN), t);
  ctx::FakeClock clock(t);
  // These counts are subtracted, so the largest one lands in the past and the smallest in the
  // future. Negating INT64_MIN has no int64_t result, which makes the second line the harder case.
  EXPECT_LT(GetUnixToOldYearTime(INT64_MAX, INT64_MAX, clock), t);
  EXPECT_GT(GetUnixToOldYearTime(INT64_MIN, INT64_MIN, clock), t);
}

// Test names may not contain a slash, so the suffix is the first four characters of the zone:
// "Asia" and "UTC". A further zone needs a different beginning, since names must be unique.
INSTANTIATE_TEST_SUITE_P(Zones, ZoneTest, ::testing::Values("Asia/Shanghai", "UTC"),
                         [](const auto& info) { return std::string(info.param).substr(0, 4); });

// Daylight saving: calendar steps land on the clock time asked for, not a fixed number of hours.
TEST(DaylightSaving, NewYork) {
  ASSERT_TRUE(std::filesystem::exists("/usr/share/zoneinfo/America/New_York"));
  TzScope tz("America/New_York");
  // Noon on the day before the clocks go forward: on 10 March 2024 New York skips from 02:00 to
  // 03:00.
  ctx::Time before = Local(2024, 3, 9, 12);
  EXPECT_EQ(LocalText(GetFutureDayTime(before, 1)), "2024-03-10 00:00:00");
  EXPECT_EQ(LocalText(GetFutureDayTime(before, 2)), "2024-03-11 00:00:00");
  // Both ends are local midnights and the day between them lacks an hour. Steps of 86400 seconds
  // would give 24 hours.
  EXPECT_EQ(GetFutureDayTime(before, 2) - GetFutureDayTime(before, 1), std::chrono::hours(23));
  EXPECT_EQ(LocalText(GetLastDayOfMonth(Local(2024, 11, 15))), "2024-11-30 00:00:00");
  // The step adds to the hour field, 0 + 3 = 3, and clears the minutes. Only two hours pass
  // between midnight and that reading.
  EXPECT_EQ(LocalText(GetFutureHourTime(Local(2024, 3, 10, 0, 30), 3)), "2024-03-10 03:00:00");
  // The offset follows the date of the instant, not the present one: -04:00 in July and -05:00 in
  // January.
  EXPECT_EQ(FormatRFC3339(Utc(2024, 7, 1, 12)), "2024-07-01T08:00:00-04:00");
  EXPECT_EQ(FormatRFC3339(Utc(2024, 1, 1, 12)), "2024-01-01T07:00:00-05:00");
  EXPECT_EQ(*ConvertStringToTime("YYYY-MM-DD hh:mm:ss", "2024-07-01 08:00:00"), Utc(2024, 7, 1, 12));
}

// What the database sessions are told the local zone is.
TEST(LocalZoneName, NamesFromTZ) {
  // LocalZoneName returns a name only when its zone file exists, so without the files the named
  // rows would come back empty.
  ASSERT_TRUE(std::filesystem::exists("/usr/share/zoneinfo/Asia/Shanghai"));
  // A leading colon and the path up to zoneinfo/ are stripped, and an empty TZ means UTC. The last
  // row is refused for its "..", whether or not such a file exists.
  struct {
    const char* tz;
    const char* want;
  } cases[] = {
      {"Asia/Shanghai", "Asia/Shanghai"},
      {":Europe/Berlin", "Europe/Berlin"},
      {"/usr/share/zoneinfo/Asia/Tokyo", "Asia/Tokyo"},
      {"", "UTC"},
      {"XST-8", ""},         // a POSIX rule has no name
      {"Nowhere/City", ""},  // nor a name the zone files do not know
      {"../../etc/passwd", ""},
  };
  for (const auto& c : cases) {
    // Set anew in each round and before the call, because LocalZoneName reads TZ every time.
    TzScope tz(c.tz);
    EXPECT_EQ(LocalZoneName(), c.want) << c.tz;
  }
}

// Calendar texts reach beyond the range of ctx::Time.
TEST(ConvertStringToUnix, FarYearsInTheLocalZone) {
  TzScope tz("Asia/Shanghai");
  // 253402214400 is midnight UTC at the start of that day; midnight in Shanghai comes eight hours
  // sooner.
  EXPECT_EQ(*ConvertStringToUnix("YYYY-MM-DD", "9999-12-31"), 253402214400 - 8 * 3600);
  EXPECT_EQ(*ConvertStringToUnix("YYYY-MM-DDThh:mm:ssZ", "1600-01-01T00:00:00Z"), -11676096000);
  // The year just read as seconds is out of reach for ctx::Time. The line after shows that the
  // wider range does not relax the field checks: 1600 is a leap year, but February still has no
  // day 30.
  EXPECT_FALSE(ConvertStringToTime("YYYY-MM-DD", "1600-01-01"));
  EXPECT_FALSE(ConvertStringToUnix("YYYY-MM-DD", "1600-02-30"));
}

}  // namespace
}  // namespace service::timex
