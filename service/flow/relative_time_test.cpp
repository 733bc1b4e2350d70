/*
 * Pins down what ResolveRelativeTime makes of a filter's time text at a given instant. Show
 * flattens the optional JSON result into one string, so most tests are tables of input and
 * expected text run through the fixture's Expect. The fixture fixes the local zone and one
 * reference time; the calendar test brings its own reference time per row. The last tests leave
 * the tables and check that extreme counts still give a well-formed result and which failures
 * write a log record.
 */
#include "service/flow/relative_time.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "service/flow/flow_testing.h"
#include "service/util/timex/timex.h"

namespace service::flow {
namespace {

namespace timex = service::timex;
using testing::LogCapture;
using testing::ZoneGuard;

// "unchanged", 'text' for a single text, [start, end) for a range.
std::string Show(const std::optional<json::Value>& r) {
  // No value and an empty text are different outcomes: the first prints as this word, the second
  // as ''. The tables rely on that to tell a text left alone from one resolved to nothing.
  if (!r) return "unchanged";
  if (r->is_string()) return "'" + r->get<std::string>() + "'";
  // Only an object with exactly these two keys, both holding strings, counts as a range. The
  // contains checks come before the lookups, so a bound is not read from an object that lacks it.
  if (r->is_object() && r->size() == 2 && r->contains("$gte") && r->contains("$lt") && (*r)["$gte"].is_string() &&
      (*r)["$lt"].is_string()) {
    // Two empty bounds print as "[, )", the form the tables use for a range whose unit was not
    // recognised.
    return fmt::format("[{}, {})", (*r)["$gte"].get<std::string>(), (*r)["$lt"].get<std::string>());
  }
  // No expected text starts with "?", so a result of another shape fails its row and shows its
  // JSON in the message. HugeCountsDoNotOverflow looks for this prefix directly.
  return "?" + r->dump();
}

// One row of a table: the input text and the exact output of Show for it at the reference time the
// test passes to Expect.
struct Case {
  const char* text;
  const char* want;
};

// GoogleTest builds a new fixture for each test, so the zone is set before a test body runs and
// put back after it, and no test sees a zone left by another.
class ResolveTest : public ::testing::Test {
 protected:
  // The flow id and the context are fixed because these tests compare only the returned value. The
  // tests of log records call the resolver themselves.
  std::string Resolve(std::string_view text, ctx::Time now) {
    return Show(ResolveRelativeTime(text, now, "flow-1", ctx::Context::Background()));
  }
  void Expect(ctx::Time now, const std::vector<Case>& cases) {
    // EXPECT rather than ASSERT lets the remaining rows run after a failure. The brackets around
    // the text make a trailing space visible in the message.
    for (const auto& c : cases) EXPECT_EQ(Resolve(c.text, now), c.want) << "「" << c.text << "」";
  }
  // Reads the fields as local time in the zone in force at the call, so it needs zone_ to be set
  // already. Omitted time fields give midnight.
  static ctx::Time At(int y, int mo, int d, int h = 0, int mi = 0, int s = 0) {
    return timex::FromLocal(y, mo, d, h, mi, s);
  }

  // Must stay declared before now_: members are initialised in declaration order, and now_ is
  // computed from local fields. The other way round it would be an instant in the machine's own
  // zone and the expected hours would shift.
  ZoneGuard zone_{"Asia/Shanghai"};
  // A Wednesday; the fraction of a second must never show.
  ctx::Time now_ = At(2024, 5, 15, 10, 20, 30) + std::chrono::milliseconds(900);
};

// Whole words resolve to half-open ranges that end where the next day, week or year starts. Weeks
// start on Monday, so from Wednesday the 15th this week is the 13th up to the 20th. The match is
// exact: one trailing space is enough to leave the word list.
TEST_F(ResolveTest, WordsAndEmptyText) {
  Expect(now_, {
                   {"今天", "[2024-05-15 00:00:00, 2024-05-16 00:00:00)"},
                   {"昨天", "[2024-05-14 00:00:00, 2024-05-15 00:00:00)"},
                   {"明天", "[2024-05-16 00:00:00, 2024-05-17 00:00:00)"},
                   {"本周", "[2024-05-13 00:00:00, 2024-05-20 00:00:00)"},
                   {"上周", "[2024-05-06 00:00:00, 2024-05-13 00:00:00)"},
                   {"今年", "[2024-01-01 00:00:00, 2025-01-01 00:00:00)"},
                   {"去年", "[2023-01-01 00:00:00, 2024-01-01 00:00:00)"},
                   {"明年", "[2025-01-01 00:00:00, 2026-01-01 00:00:00)"},
                   {"", "''"},
                   {"今天 ", "unchanged"},  // not a word: an absolute text that does not read
               });
}

// The result is a single text: the time is cut to the start of the unit, then moved by the count.
// With "+ 2d", 10:20:30 on the 15th becomes midnight and then the 17th; with "- -1M" the signs
// cancel and 1 May becomes 1 June. The count may stand before or after the unit. A bad unit, sign
// or number of tokens gives an empty text, while a count that cannot be read leaves the text
// unchanged.
TEST_F(ResolveTest, InstantForms) {
  Expect(now_, {
                   {"nowinstant s", "'2024-05-15 10:20:30'"},
                   {"nowinstant m", "'2024-05-15 10:20:00'"},
                   {"nowinstant h", "'2024-05-15 10:00:00'"},
                   {"nowinstant d", "'2024-05-15 00:00:00'"},
                   {"nowinstant w", "'2024-05-13 00:00:00'"},
                   {"nowinstant M", "'2024-05-01 00:00:00'"},
                   {"nowinstant Q", "'2024-04-01 00:00:00'"},
                   {"nowinstant Y", "'2024-01-01 00:00:00'"},
                   {"xnowinstanty d", "'2024-05-15 00:00:00'"},  // the first token is not examined
                   {"nowinstant x", "''"},
                   {"nowinstant dd", "''"},
                   {"nowinstant ", "''"},
                   {"nowinstant + 2d", "'2024-05-17 00:00:00'"},
                   {"nowinstant - 2d", "'2024-05-13 00:00:00'"},
                   {"nowinstant - 90s", "'2024-05-15 10:19:00'"},
                   {"nowinstant + 5m", "'2024-05-15 10:25:00'"},
                   {"nowinstant - 1w", "'2024-05-06 00:00:00'"},
                   {"nowinstant + 1Q", "'2024-07-01 00:00:00'"},
                   {"nowinstant - 1Y", "'2023-01-01 00:00:00'"},
                   {"nowinstant - -1M", "'2024-06-01 00:00:00'"},
                   {"nowinstant + M2", "'2024-07-01 00:00:00'"},
                   {"nowinstant * 2d", "''"},
                   {"nowinstant + 2x", "''"},
                   {"nowinstant + 2dd", "''"},
                   {"nowinstant + 2d x", "''"},
                   {"nowinstant  d", "''"},  // three tokens, the second empty
                   {"nowinstant + 1.5d", "unchanged"},
                   {"nowinstant + d", "unchanged"},
                   {"nowinstant d (x)", "unchanged"},
                   {"nowinstant", "unchanged"},
               });
}

// With a unit alone the range is the current unit. With a sign, minus makes the anchor the end of
// the range and plus makes it the start. The anchor is the reference second for "now" and the
// start of the unit for other first tokens: "now - 2h" ends at 10:20:30, "nowzero - 2h" at
// 10:00:00. A negative count turns the bounds round and they are not swapped back, so "now - -2d"
// runs from the 17th to the 15th. Here an unknown unit gives empty bounds, but a bad sign or token
// count gives an empty text.
TEST_F(ResolveTest, NowForms) {
  Expect(now_, {
                   {"now s", "[2024-05-15 10:20:30, 2024-05-15 10:20:31)"},
                   {"now m", "[2024-05-15 10:20:00, 2024-05-15 10:21:00)"},
                   {"now h", "[2024-05-15 10:00:00, 2024-05-15 11:00:00)"},
                   {"now d", "[2024-05-15 00:00:00, 2024-05-16 00:00:00)"},
                   {"now w", "[2024-05-13 00:00:00, 2024-05-20 00:00:00)"},
                   {"now M", "[2024-05-01 00:00:00, 2024-06-01 00:00:00)"},
                   {"now Q", "[2024-04-01 00:00:00, 2024-07-01 00:00:00)"},
                   {"now Y", "[2024-01-01 00:00:00, 2025-01-01 00:00:00)"},
                   {"snow d", "[2024-05-15 00:00:00, 2024-05-16 00:00:00)"},
                   {"now -1d", "[, )"},
                   {"now x", "[, )"},
                   // rolling ("now") against aligned (any other first token)
                   {"now - 1d", "[2024-05-14 10:20:30, 2024-05-15 10:20:30)"},
                   {"now + 1d", "[2024-05-15 10:20:30, 2024-05-16 10:20:30)"},
                   {"nowzero - 1d", "[2024-05-14 00:00:00, 2024-05-15 00:00:00)"},
                   {"nowzero + 1d", "[2024-05-15 00:00:00, 2024-05-16 00:00:00)"},
                   {"now - 2h", "[2024-05-15 08:20:30, 2024-05-15 10:20:30)"},
                   {"nowzero - 2h", "[2024-05-15 08:00:00, 2024-05-15 10:00:00)"},
                   {"now + 3m", "[2024-05-15 10:20:30, 2024-05-15 10:23:30)"},
                   {"nowzero + 3m", "[2024-05-15 10:20:00, 2024-05-15 10:23:00)"},
                   {"now - 1w", "[2024-05-08 10:20:30, 2024-05-15 10:20:30)"},
                   {"nowzero - 1w", "[2024-05-06 00:00:00, 2024-05-13 00:00:00)"},
                   {"now - 1M", "[2024-04-15 10:20:30, 2024-05-15 10:20:30)"},
                   {"nowzero + 1M", "[2024-05-01 00:00:00, 2024-06-01 00:00:00)"},
                   {"now - 1Q", "[2024-02-15 10:20:30, 2024-05-15 10:20:30)"},
                   {"nowzero - 1Q", "[2024-01-01 00:00:00, 2024-04-01 00:00:00)"},
                   {"now + 1Y", "[2024-05-15 10:20:30, 2025-05-15 10:20:30)"},
                   {"nowzero + 2Y", "[2024-01-01 00:00:00, 2026-01-01 00:00:00)"},
                   {"now - 30s", "[2024-05-15 10:20:00, 2024-05-15 10:20:30)"},
                   {"nowzero + 30s", "[2024-05-15 10:20:30, 2024-05-15 10:21:00)"},
                   {"now + d3", "[2024-05-15 10:20:30, 2024-05-18 10:20:30)"},
                   {"now - -2d", "[2024-05-17 10:20:30, 2024-05-15 10:20:30)"},
                   {"now + 1x", "[, )"},
                   {"now + 1", "[, )"},
                   {"now ~ 1d", "''"},
                   {"now  - 1d", "''"},
                   {"now - 1d x", "''"},
                   {"now - 1.5d", "unchanged"},
                   {"now - d", "unchanged"},
                   {"now - 99999999999999999999d", "unchanged"},
                   {"now - 1d (x)", "unchanged"},
                   {"now", "unchanged"},
               });
}

// Without the suffix 当前 the anchor is the start of the unit; with it, the reference second. So 前5分
// ends at 10:20:00 and 前5分当前 at 10:20:30, while for seconds both agree. The 后 forms start at the
// anchor, which makes 后1天 cover today and not tomorrow. A text that starts with 当前 is the current
// unit, and a further suffix changes nothing. An unknown unit such as 日 gives empty bounds; a
// missing or fractional count leaves the text unchanged.
TEST_F(ResolveTest, BeforeAfterAndCurrentForms) {
  Expect(now_, {
                   {"前3天", "[2024-05-12 00:00:00, 2024-05-15 00:00:00)"},
                   {"前1天", "[2024-05-14 00:00:00, 2024-05-15 00:00:00)"},
                   {"前10秒", "[2024-05-15 10:20:20, 2024-05-15 10:20:30)"},
                   {"前10秒当前", "[2024-05-15 10:20:20, 2024-05-15 10:20:30)"},
                   {"前5分", "[2024-05-15 10:15:00, 2024-05-15 10:20:00)"},
                   {"前5分当前", "[2024-05-15 10:15:30, 2024-05-15 10:20:30)"},
                   {"前2时", "[2024-05-15 08:00:00, 2024-05-15 10:00:00)"},
                   {"前1周", "[2024-05-06 00:00:00, 2024-05-13 00:00:00)"},
                   {"前1月", "[2024-04-01 00:00:00, 2024-05-01 00:00:00)"},
                   {"前1季度", "[2024-01-01 00:00:00, 2024-04-01 00:00:00)"},
                   {"前1年", "[2023-01-01 00:00:00, 2024-01-01 00:00:00)"},
                   {"前3天当前", "[2024-05-12 10:20:30, 2024-05-15 10:20:30)"},
                   {"前1月当前", "[2024-04-15 10:20:30, 2024-05-15 10:20:30)"},
                   {"前-2天", "[2024-05-17 00:00:00, 2024-05-15 00:00:00)"},
                   {"前3日", "[, )"},
                   {"前3", "[, )"},
                   {"前天", "unchanged"},
                   {"前1.5天", "unchanged"},
                   {"后1天", "[2024-05-15 00:00:00, 2024-05-16 00:00:00)"},
                   {"后10秒", "[2024-05-15 10:20:30, 2024-05-15 10:20:40)"},
                   {"后5分", "[2024-05-15 10:20:00, 2024-05-15 10:25:00)"},
                   {"后5分当前", "[2024-05-15 10:20:30, 2024-05-15 10:25:30)"},
                   {"后2周", "[2024-05-13 00:00:00, 2024-05-27 00:00:00)"},
                   {"后1季度当前", "[2024-05-15 10:20:30, 2024-08-15 10:20:30)"},
                   {"后1年", "[2024-01-01 00:00:00, 2025-01-01 00:00:00)"},
                   {"后3x", "[, )"},
                   {"后天", "unchanged"},
                   {"当前秒", "[2024-05-15 10:20:30, 2024-05-15 10:20:31)"},
                   {"当前分", "[2024-05-15 10:20:00, 2024-05-15 10:21:00)"},
                   {"当前时", "[2024-05-15 10:00:00, 2024-05-15 11:00:00)"},
                   {"当前天当前", "[2024-05-15 00:00:00, 2024-05-16 00:00:00)"},
                   {"当前周", "[2024-05-13 00:00:00, 2024-05-20 00:00:00)"},
                   {"当前月", "[2024-05-01 00:00:00, 2024-06-01 00:00:00)"},
                   {"当前季度", "[2024-04-01 00:00:00, 2024-07-01 00:00:00)"},
                   {"当前年", "[2024-01-01 00:00:00, 2025-01-01 00:00:00)"},
                   {"当前", "[, )"},
                   {"当前日", "[, )"},
               });
}

// Missing parts of a date become the first month, the first day and midnight. A time without an
// offset is local; one with an offset is converted, so 10:00:09+09:00 is 01:00:09 UTC and 09:00:09
// in Shanghai. A time needs its seconds, and 30 February is refused rather than carried into
// March.
TEST_F(ResolveTest, AbsoluteTimes) {
  Expect(now_, {
                   {"2024-03-05", "'2024-03-05 00:00:00'"},
                   {"2024-03", "'2024-03-01 00:00:00'"},
                   {"2024", "'2024-01-01 00:00:00'"},
                   {"2024-03-05 10:00:09", "'2024-03-05 10:00:09'"},
                   {"2024-03-05T10:00:09", "'2024-03-05 10:00:09'"},
                   {"2024-03-05T10:00:09Z", "'2024-03-05 18:00:09'"},  // a zone in the text is applied
                   {"2024-03-05T10:00:09+09:00", "'2024-03-05 09:00:09'"},
                   {"2024-03-05 10:00", "unchanged"},
                   {"2024-02-30", "unchanged"},
                   {"abc", "unchanged"},
               });
}

// Calendar carries and the start of weeks and quarters, each at its own reference time.
TEST_F(ResolveTest, CalendarAtOtherTimes) {
  // A day that the target month lacks carries into the next month instead of being clamped. One
  // month before 31 March 2023 is 31 February, three days past the 28th, hence 3 March; in the
  // leap year 2024 it is 2 March. A year after 29 February 2024 becomes 1 March 2025 in the same
  // way. A Sunday belongs to the week that began on the Monday before it.
  struct AtCase {
    ctx::Time now;
    const char* text;
    const char* want;
  } cases[] = {
      {At(2024, 2, 10, 12), "当前季度", "[2024-01-01 00:00:00, 2024-04-01 00:00:00)"},
      {At(2024, 2, 10, 12), "nowinstant Q", "'2024-01-01 00:00:00'"},
      {At(2024, 11, 20, 12), "当前季度", "[2024-10-01 00:00:00, 2025-01-01 00:00:00)"},
      {At(2024, 11, 20, 12), "nowinstant Q", "'2024-10-01 00:00:00'"},
      {At(2024, 12, 31, 23, 59, 59), "今年", "[2024-01-01 00:00:00, 2025-01-01 00:00:00)"},
      {At(2024, 1, 1), "今年", "[2024-01-01 00:00:00, 2025-01-01 00:00:00)"},
      {At(2024, 5, 10, 10, 17, 42), "后5分", "[2024-05-10 10:17:00, 2024-05-10 10:22:00)"},
      {At(2024, 5, 10, 10, 17, 42), "前5分", "[2024-05-10 10:12:00, 2024-05-10 10:17:00)"},
      {At(2024, 5, 10, 10, 17, 42), "后5分当前", "[2024-05-10 10:17:42, 2024-05-10 10:22:42)"},
      {At(2024, 5, 19, 8), "本周", "[2024-05-13 00:00:00, 2024-05-20 00:00:00)"},  // a Sunday
      {At(2024, 5, 19, 8), "上周", "[2024-05-06 00:00:00, 2024-05-13 00:00:00)"},
      {At(2024, 5, 13), "本周", "[2024-05-13 00:00:00, 2024-05-20 00:00:00)"},  // a Monday
      {At(2023, 3, 31, 10), "前1月当前", "[2023-03-03 10:00:00, 2023-03-31 10:00:00)"},
      {At(2024, 3, 31, 10), "前1月当前", "[2024-03-02 10:00:00, 2024-03-31 10:00:00)"},
      {At(2024, 2, 29, 9), "now + 1Y", "[2024-02-29 09:00:00, 2025-03-01 09:00:00)"},
      {At(2024, 1, 1, 5), "前1天", "[2023-12-31 00:00:00, 2024-01-01 00:00:00)"},
      {At(2024, 12, 31, 23, 59, 30), "后2分", "[2024-12-31 23:59:00, 2025-01-01 00:01:00)"},
      {At(2024, 12, 31, 23, 30), "now + 1h", "[2024-12-31 23:30:00, 2025-01-01 00:30:00)"},
      {At(2024, 1, 1, 0, 0, 30), "nowinstant - 1m", "'2023-12-31 23:59:00'"},
      {At(2024, 12, 20), "后1季度当前", "[2024-12-20 00:00:00, 2025-03-20 00:00:00)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Resolve(c.text, c.now), c.want) << "「" << c.text << "」";
  }
}

// Calendar arithmetic and absolute texts reach far beyond the range of a nanosecond clock.
TEST_F(ResolveTest, FarTimesKeepTheirCalendarDates) {
  // A signed 64-bit count of nanoseconds from 1970 covers roughly the years 1677 to 2262, so dates
  // such as 1257, 2324 and 9999 would wrap if they passed through one. The rows with 1924 and 2049
  // lie inside that span and check large month and quarter counts.
  Expect(now_, {
                   {"前500年", "[1524-01-01 00:00:00, 2024-01-01 00:00:00)"},
                   {"后300年", "[2024-01-01 00:00:00, 2324-01-01 00:00:00)"},
                   {"前400年当前", "[1624-05-15 10:20:30, 2024-05-15 10:20:30)"},
                   {"now - 1200M", "[1924-05-15 10:20:30, 2024-05-15 10:20:30)"},
                   {"nowzero + 100Q", "[2024-04-01 00:00:00, 2049-04-01 00:00:00)"},
                   {"nowinstant - 700Y", "'1324-01-01 00:00:00'"},
                   {"前40000周", "[1257-10-01 00:00:00, 2024-05-13 00:00:00)"},
                   {"1600-01-01", "'1600-01-01 00:00:00'"},
                   {"9999-12-31", "'9999-12-31 00:00:00'"},
                   {"2300-06-30 23:59:59", "'2300-06-30 23:59:59'"},
               });
}

// The counts are the two ends of the signed 64-bit range, which still read as numbers. The lowest
// one after a minus sign is the hard case, since its negation does not fit the type. No dates are
// pinned, only that a value comes back as a text or a range.
TEST_F(ResolveTest, HugeCountsDoNotOverflow) {
  for (const char* t :
       {"前9223372036854775807天", "后9223372036854775807年", "now + 9223372036854775807s",
        "now - -9223372036854775808s", "nowinstant - -9223372036854775808w", "前-9223372036854775808季度当前"}) {
    auto r = ResolveRelativeTime(t, now_, "f", ctx::Context::Background());
    // ASSERT, because the next check reads the value of r.
    ASSERT_TRUE(r) << t;
    EXPECT_FALSE(Show(r).starts_with("?")) << t << " " << r->dump();
  }
}

// The placeholders take the flow id and then the part of the text in which a number was sought.
// The message is compared whole, so a change of wording in the resolver has to be made here too.
constexpr const char* kNumberFailure = "FormatTableDataFilterInMap: 流程={},时间={}. 时间转数字失败";

// The logged text is not always the full input. The suffix 当前 is cut off first, so 后1.5天当前 is
// logged as 后1.5天, and in the forms with a sign only the last token is logged, so "now - 1.5d"
// gives "1.5d".
TEST_F(ResolveTest, NumberFailuresAreLoggedWithTheSearchedText) {
  struct LogCase {
    const char* text;
    const char* searched;
  } cases[] = {
      {"前天", "前天"},       {"前天当前", "前天"}, {"后1.5天当前", "后1.5天"},
      {"now - 1.5d", "1.5d"}, {"nowzero + d", "d"}, {"nowinstant - 99999999999999999999d", "99999999999999999999d"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // One capture per case, so that the count below covers this case alone.
    LogCapture cap;
    // The project id is put in the context and looked for in the record below, which shows that
    // the resolver logs through the context it was given.
    const auto base = logger::NewPMContext(ctx::Context::Background(), "proj-7", "执行流程");
    EXPECT_FALSE(ResolveRelativeTime(c.text, now_, "flow-9", base));
    auto recs = cap.Records();
    // Stops the case when there is no record, since recs[0] is read from here on.
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0]["level"], "ERROR");
    EXPECT_EQ(recs[0]["msg"], fmt::format(kNumberFailure, "flow-9", c.searched));
    EXPECT_EQ(recs[0]["projectId"], "proj-7") << recs[0].dump();
    ASSERT_TRUE(recs[0].contains("detail")) << recs[0].dump();
    // Only the presence of a detail is required; its wording is left open.
    EXPECT_FALSE(recs[0]["detail"].get<std::string>().empty());
  }
}

// Only an unreadable count is an error worth a record. Unreadable dates, unknown units, bad signs,
// empty text and plain successes stay silent, even where the result is empty.
TEST_F(ResolveTest, OtherOutcomesLogNothing) {
  LogCapture cap;
  for (const char* t : {"abc", "2024-03-05 10:00", "前3日", "now x", "nowinstant x", "now ~ 1d", "当前", "", "今天"}) {
    (void)ResolveRelativeTime(t, now_, "f", ctx::Context::Background());
  }
  EXPECT_TRUE(cap.Records().empty());
}

}  // namespace
}  // namespace service::flow
