/*
 * Turns one time text into a range or a single time text by trying its possible forms in a fixed
 * order: fixed words, the empty text, "nowinstant", "now", the Chinese prefixes and last an
 * absolute time. The forms share the calendar fields of timeNow, which UnitStart cuts down to the
 * start of a unit and Shift moves by a count. A known form with a bad unit gives empty texts,
 * which replace the value, whereas nullopt leaves it alone.
 */
#include "service/flow/relative_time.h"

#include "service/util/formatx/calendar.h"

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <chrono>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "errors/errors.h"
#include "logger/logger.h"
#include "service/util/numberx/numberx.h"
#include "service/util/timex/civil.h"
#include "service/util/timex/timex.h"

namespace service::flow {

namespace timex = service::timex;

namespace {

using namespace service::formatx::calendar;

// timeNow plus k seconds, as whole seconds since the epoch; the fields carry shifts of any size.
int64_t AddSeconds(ctx::Time now, __int128 k) {
  Fields f = FieldsOf(now);
  f.s += k;
  return f.Seconds();
}

json::Value Range(std::string start, std::string end) {
  json::Value r = json::Value::object();
  r["$gte"] = std::move(start);
  r["$lt"] = std::move(end);
  return r;
}

json::Value Range(int64_t start, int64_t end) { return Range(Text19(start), Text19(end)); }

json::Value EmptyRange() { return Range(std::string(), std::string()); }

json::Value EmptyText() { return json::Value(std::string()); }

// [start(u), aligned(start(u), 1, u)), for "s" [timeNow, timeNow + 1s).
json::Value CurrentUnit(ctx::Time now, const Fields& nf, char u) {
  if (u == 's') return Range(UnixSeconds(now), AddSeconds(now, 1));
  const Fields s = UnitStart(u, nf);
  return Range(s.Seconds(), Shift(s, u, 1).Seconds());
}

// n units back (forward == false) or ahead, counted from the unit start (aligned) or from timeNow
// (rolling); the second counts from timeNow either way.
json::Value Span(ctx::Time now, const Fields& nf, char u, int64_t n, bool forward, bool rolling) {
  // Widened before the sign changes, because the negative of the smallest 64-bit count does not
  // fit in 64 bits.
  const __int128 k = forward ? __int128(n) : -__int128(n);
  const int64_t at = UnixSeconds(now);
  if (u == 's') return forward ? Range(at, AddSeconds(now, k)) : Range(AddSeconds(now, k), at);
  // At 2024-05-15 10:20:30, three days back is 05-12 10:20:30 to 05-15 10:20:30 when rolling, and
  // 05-12 00:00:00 to 05-15 00:00:00 when aligned. Three aligned days ahead start at today's
  // midnight, so they include today.
  if (rolling) {
    const int64_t other = Shift(nf, u, k).Seconds();
    return forward ? Range(at, other) : Range(other, at);
  }
  const Fields s = UnitStart(u, nf);
  const int64_t other = Shift(s, u, k).Seconds();
  return forward ? Range(s.Seconds(), other) : Range(other, s.Seconds());
}

struct Count {
  int64_t n = 0;
  std::string text;  // the number as written, cut out of the unit
};

// The leftmost number of `searched` as a whole signed 64-bit count. A failure is logged against the
// flow and gives nullopt, so the value stays as it was.
std::optional<Count> ReadCount(std::string_view searched, std::string_view flowID, const ctx::Context& c) {
  std::string num = service::numberx::GetNumberExp(searched);
  int64_t n = 0;
  // p must reach the end of the number: for "1.5" it would stop at the point, and the text is
  // refused, not cut to 1.
  const auto [p, ec] = std::from_chars(num.data(), num.data() + num.size(), n);
  errors::Error err;
  if (ec == std::errc::result_out_of_range) {
    err = errors::Plain(fmt::format("parsing \"{}\": value out of range", num));
  } else if (num.empty() || ec != std::errc() || p != num.data() + num.size()) {
    err = errors::Plain(fmt::format("parsing \"{}\": invalid syntax", num));
  }
  if (err) {
    logger::WithContext(logger::NewErrorContext(c, err))
        .Errorf("FormatTableDataFilterInMap: 流程={},时间={}. 时间转数字失败", flowID, searched);
    return std::nullopt;
  }
  return Count{n, std::move(num)};
}

// "前..." (forward == false) and "后..." texts.
std::optional<json::Value> BeforeAfter(ctx::Time now, const Fields& nf, std::string_view text, std::string_view lead,
                                       bool forward, std::string_view flowID, const ctx::Context& c) {
  std::string rest(text);
  // "当前" at the end asks for a span counted from this moment. It is removed first, or it would
  // remain stuck to the unit.
  const bool rolling = rest.ends_with("当前");
  if (rolling) rest = RemoveAll(rest, "当前");
  auto count = ReadCount(rest, flowID, c);
  if (!count) return std::nullopt;
  // For "前3天" this removes "前3" and leaves "天" as the unit.
  const char u = ChineseUnit(RemoveAll(rest, std::string(lead) + count->text));
  if (!u) return EmptyRange();
  return Span(now, nf, u, count->n, forward, rolling);
}

}  // namespace

std::optional<json::Value> ResolveRelativeTime(std::string_view text, ctx::Time timeNow, std::string_view flowID,
                                               const ctx::Context& ctx) {
  const Fields nf = FieldsOf(timeNow);

  // The whole text must equal the word. A word running from -1 to 0 days gives yesterday: on
  // 2024-05-15, from 05-14 00:00:00 up to 05-15 00:00:00.
  for (const auto& w : kFixedWords) {
    if (text != w.text) continue;
    const Fields s = UnitStart(w.unit, nf);
    return Range(Shift(s, w.unit, w.from).Seconds(), Shift(s, w.unit, w.to).Seconds());
  }
  if (text.empty()) return EmptyText();

  const auto tokens = SplitBlanks(text);
  // A text with "(" takes neither of the two "now" branches and goes on to the checks after them.
  const bool no_paren = !Contains(text, "(");
  const bool signed_three = tokens.size() == 3 && (tokens[1] == "+" || tokens[1] == "-");

  // Must come before the "now" branch, since "nowinstant" contains "now" and would otherwise give
  // a range in place of one time.
  if (tokens.size() >= 2 && no_paren && Contains(text, "nowinstant")) {
    if (tokens.size() == 2) {
      if (!IsUnitLetter(tokens[1])) return EmptyText();
      const char u = tokens[1][0];
      return json::Value(u == 's' ? Text19(timeNow) : Text19(UnitStart(u, nf).Seconds()));
    }
    if (!signed_three) return EmptyText();
    auto count = ReadCount(tokens[2], flowID, ctx);
    if (!count) return std::nullopt;
    // The third word holds count and unit together: "1d" without "1" leaves "d".
    const std::string unit = RemoveAll(tokens[2], count->text);
    if (!IsUnitLetter(unit)) return EmptyText();
    const char u = unit[0];
    const __int128 k = tokens[1] == "+" ? __int128(count->n) : -__int128(count->n);
    // Seconds count from timeNow itself, larger units from their start: at 2024-05-15 10:20:30,
    // "nowinstant - 1d" gives 2024-05-14 00:00:00.
    if (u == 's') return json::Value(Text19(AddSeconds(timeNow, k)));
    return json::Value(Text19(Shift(UnitStart(u, nf), u, k).Seconds()));
  }

  if (tokens.size() >= 2 && no_paren && Contains(text, "now")) {
    if (tokens.size() == 2) {
      if (!IsUnitLetter(tokens[1])) return EmptyRange();
      // "now d" is the whole current day, from its midnight to the next.
      return CurrentUnit(timeNow, nf, tokens[1][0]);
    }
    if (!signed_three) return EmptyText();
    auto count = ReadCount(tokens[2], flowID, ctx);
    if (!count) return std::nullopt;
    const std::string unit = RemoveAll(tokens[2], count->text);
    if (!IsUnitLetter(unit)) return EmptyRange();
    // The span rolls from this moment when the first word is exactly "now"; any other first word
    // gets whole units.
    return Span(timeNow, nf, unit[0], count->n, tokens[1] == "+", tokens[0] == "now");
  }

  if (text.starts_with("前")) return BeforeAfter(timeNow, nf, text, "前", false, flowID, ctx);
  if (text.starts_with("后")) return BeforeAfter(timeNow, nf, text, "后", true, flowID, ctx);

  if (text.starts_with("当前")) {
    // No number is read here: "当前" is removed and the rest must be a unit.
    const char u = ChineseUnit(RemoveAll(text, "当前"));
    if (!u) return EmptyRange();
    return CurrentUnit(timeNow, nf, u);
  }

  // The layout is worked out from the text itself and the time is read in the local zone, so
  // "2024-03-05" becomes "2024-03-05 00:00:00".
  auto t = timex::ConvertStringToUnix(timex::FormatTimeFormat(text), text, timex::Zone::Local());
  if (!t) return std::nullopt;
  return json::Value(Text19(*t));
}

}  // namespace service::flow
