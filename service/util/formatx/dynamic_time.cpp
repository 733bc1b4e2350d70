/*
 * Resolves relative time texts by trying one form after another, and rewrites the matching values
 * of a query filter with the results. GenerateDynamicFormatTime tries the fixed words, the empty
 * text, the now forms and the Chinese prefixes before it parses an absolute time; ranges counted
 * from a unit go through Span. FormatDynamicTimeRangeMap reads the clock once, picks time keys
 * with Classify and passes their values to ValueRule, which converts a text or the operands of an
 * operator map through Convert. Resolved texts are absolute and points in time are not strings, so
 * a repeated pass keeps ordinary results.
 */
#include "service/util/formatx/dynamic_time.h"

#include "service/util/formatx/calendar.h"

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <chrono>
#include <limits>
#include <system_error>
#include <vector>

#include "ctx/context.h"
#include "logger/logger.h"
#include "service/util/numberx/numberx.h"
#include "service/util/timex/civil.h"
#include "service/util/timex/timex.h"

namespace service::formatx {

namespace timex = service::timex;

json::Value TimeValue(ctx::Time t) {
  // Going through uint64_t lets the shifts below work on the plain bits of a negative count, so
  // times before 1970 are stored too.
  const auto ns =
      static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count());
  std::vector<std::uint8_t> bytes(8);
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<std::uint8_t>(ns >> (8 * (7 - i)));
  return json::Value::binary(std::move(bytes), kTimeValueSubtype);
}

std::optional<ctx::Time> ValueTime(const json::Value& v) {
  if (!v.is_binary()) return std::nullopt;
  const auto& b = v.get_binary();
  // The size is checked along with the subtype because the loop below would fold a shorter or
  // longer binary into some other number.
  if (!b.has_subtype() || b.subtype() != kTimeValueSubtype || b.size() != 8) return std::nullopt;
  uint64_t ns = 0;
  for (auto byte : b) ns = (ns << 8) | byte;
  return ctx::Time(std::chrono::duration_cast<ctx::Time::duration>(std::chrono::nanoseconds(static_cast<int64_t>(ns))));
}

namespace {

using namespace calendar;

// now moved by k seconds, as whole seconds since the epoch; the fields carry shifts of any size.
int64_t AddSeconds(ctx::Time now, __int128 k) {
  Fields f = FieldsOf(now);
  f.s += k;
  return f.Seconds();
}

json::Value Range(json::Value gte, json::Value lt) {
  json::Value r = json::Value::object();
  r["$gte"] = std::move(gte);
  r["$lt"] = std::move(lt);
  return r;
}

DynamicFormatTime RangeResult(int64_t start, int64_t end) { return {Range(Text19(start), Text19(end)), nullptr}; }

// Not the same as an empty range: the two entries make Convert choose the range, so an unknown
// unit becomes {"$gte": null, "$lt": null} rather than a plain null.
DynamicFormatTime NullBounds() { return {Range(nullptr, nullptr), nullptr}; }

DynamicFormatTime Single(json::Value v) { return {json::Value::object(), std::move(v)}; }

errors::Error NumberError(std::string_view text, std::string_view why) {
  return errors::Plain(fmt::format("时间周期转数字失败:parsing \"{}\": {}", text, why));
}

// The count of an expression: the leftmost number of the text as a whole 64-bit integer.
errors::Result<std::pair<int64_t, std::string>> Count(std::string_view text) {
  std::string num = service::numberx::GetNumberExp(text);
  int64_t n = 0;
  auto [p, ec] = std::from_chars(num.data(), num.data() + num.size(), n);
  if (ec == std::errc::result_out_of_range) return errors::Fail(NumberError(num, "value out of range"));
  // from_chars stops at the dot of "1.5" and reports success, so p must also have reached the end
  // for the count to be whole.
  if (num.empty() || ec != std::errc() || p != num.data() + num.size()) {
    return errors::Fail(NumberError(num, "invalid syntax"));
  }
  // The number's own spelling goes back with it because callers cut exactly that out of the text
  // to find the unit.
  return std::pair{n, std::move(num)};
}

// [start, end) of n units backwards (ahead == false) or forwards from now or from the unit start.
DynamicFormatTime Span(ctx::Time now, const Fields& nf, char unit, int64_t n, bool ahead, bool rolling) {
  // Seconds have no unit start to align to, so `rolling` makes no difference here.
  if (unit == 's') {
    return ahead ? RangeResult(AddSeconds(now, 0), AddSeconds(now, n))
                 : RangeResult(AddSeconds(now, -n), AddSeconds(now, 0));
  }
  const Fields base = rolling ? nf : UnitStart(unit, nf);
  // n is widened before it is negated, since the smallest int64_t has no positive counterpart in
  // 64 bits.
  const Fields other = Shift(base, unit, ahead ? __int128(n) : -__int128(n));
  // The bounds follow `ahead`, not their size: with a negative n the start lies after the end, as
  // in "now + -1d".
  return ahead ? RangeResult(base.Seconds(), other.Seconds()) : RangeResult(other.Seconds(), base.Seconds());
}

// "前..." and "后..." texts: lead is the leading word.
errors::Result<DynamicFormatTime> Relative(ctx::Time now, const Fields& nf, std::string_view text,
                                           std::string_view lead, bool ahead) {
  std::string rest(text);
  const bool rolling = rest.ends_with("当前");
  if (rolling) rest = RemoveAll(rest, "当前");
  auto count = Count(rest);
  if (!count) return errors::Fail(count.error());
  // The lead and the number are removed as one piece: "前3天" loses "前3" and leaves "天". Anything
  // more than a bare unit word left over gives null bounds.
  const char unit = ChineseUnit(RemoveAll(rest, std::string(lead) + count->second));
  if (!unit) return NullBounds();
  return Span(now, nf, unit, count->first, ahead, rolling);
}

}  // namespace

errors::Result<DynamicFormatTime> GenerateDynamicFormatTime(ctx::Time timeNow, std::string_view originTime) {
  const std::string_view text = originTime;
  const Fields nf = FieldsOf(timeNow);

  for (const auto& w : kFixedWords) {
    if (text != w.text) continue;
    // On 15 May the day starts at the 15th, and 昨天 with from -1 and to 0 becomes [14 May, 15 May).
    // These bounds are points in time, unlike the texts that Span gives.
    const Fields s = UnitStart(w.unit, nf);
    return DynamicFormatTime{
        Range(TimeValue(Shift(s, w.unit, w.from).Time()), TimeValue(Shift(s, w.unit, w.to).Time())), nullptr};
  }
  if (text.empty()) return Single(nullptr);

  const auto tokens = SplitBlanks(text);
  const bool no_paren = !Contains(text, "(");
  const bool plus_minus = tokens.size() == 3 && (tokens[1] == "+" || tokens[1] == "-");

  // Must come before the "now" branch, which would match as well because "nowinstant" contains
  // "now". The word may stand anywhere in the text; the first token is not compared.
  if (tokens.size() >= 2 && no_paren && Contains(text, "nowinstant")) {
    if (tokens.size() == 2) {
      if (!IsUnitLetter(tokens[1])) return Single(nullptr);
      const char unit = tokens[1][0];
      return Single(unit == 's' ? Text19(timeNow) : Text19(UnitStart(unit, nf).Seconds()));
    }
    if (!plus_minus) return Single(nullptr);
    auto count = Count(tokens[2]);
    if (!count) return errors::Fail(count.error());
    // Each occurrence of the number goes, so "10d10" leaves "d" and passes as a unit.
    const std::string unit = RemoveAll(tokens[2], count->second);
    if (!IsUnitLetter(unit)) return Single(nullptr);
    const int64_t n = count->first;
    const bool ahead = tokens[1] == "+";
    const __int128 k = ahead ? __int128(n) : -__int128(n);
    if (unit[0] == 's') return Single(Text19(AddSeconds(timeNow, k)));
    // Instants count from the unit start: "nowinstant - 1M" on 15 May gives 1 April at midnight.
    return Single(Text19(Shift(UnitStart(unit[0], nf), unit[0], k).Seconds()));
  }

  if (tokens.size() >= 2 && no_paren && Contains(text, "now")) {
    if (tokens.size() == 2) {
      if (!IsUnitLetter(tokens[1])) return NullBounds();
      // One unit ahead of the unit start is the whole period that holds now.
      return Span(timeNow, nf, tokens[1][0], 1, true, false);
    }
    if (!plus_minus) return Single(nullptr);
    auto count = Count(tokens[2]);
    if (!count) return errors::Fail(count.error());
    const std::string unit = RemoveAll(tokens[2], count->second);
    if (!IsUnitLetter(unit)) return NullBounds();
    // The first token picks the base: exactly "now" counts from the clock fields, another such as
    // "nowzero" from the unit start.
    return Span(timeNow, nf, unit[0], count->first, tokens[1] == "+", tokens[0] == "now");
  }

  if (text.starts_with("前")) return Relative(timeNow, nf, text, "前", false);
  if (text.starts_with("后")) return Relative(timeNow, nf, text, "后", true);

  if (text.starts_with("当前")) {
    const char unit = ChineseUnit(RemoveAll(text, "当前"));
    if (!unit) return NullBounds();
    return Span(timeNow, nf, unit, 1, true, false);
  }

  // What is left must be an absolute time; a lone "now" also ends up here and fails. A zone in the
  // text is converted, since Text19 writes local time.
  auto t = timex::ParseTimeUnix(text, timex::Zone::Local());
  if (!t) return errors::Fail(t.error());
  return Single(Text19(t->first));
}

namespace {

constexpr std::array<std::string_view, 14> kTimeNames{
    "time",       "endTime",    "printTime",   "startTime",   "createTime",  "exportTime",  "handleTime",
    "modifyTime", "updateTime", "confirmTime", "connectTime", "processTime", "timeoutTime", "createTime_default",
};

enum class KeyKind { kNone, kDescribed, kBuiltIn };

using Columns = std::map<std::string, service::entitys::ExcelColNameTypeExt>;

KeyKind Classify(const std::string& key, const Columns& cols) {
  // A description settles the matter alone: a built-in name whose column is no time column gives
  // kNone and is not looked up below.
  if (auto it = cols.find(key); it != cols.end())
    return it->second.IsTimeColumn() ? KeyKind::kDescribed : KeyKind::kNone;
  for (auto n : kTimeNames) {
    if (key == n) return KeyKind::kBuiltIn;
  }
  return KeyKind::kNone;
}

void LogWalkError(const errors::Error& err) {
  logger::WithContext(logger::NewErrorContext(ctx::Context::Background(), err))
      .Errorf("FormatDynamicTimeRangeMap: 格式化时间错误");
}

void LogOwnText(const errors::Error& err) { logger::Errorf("{}", errors::Text(err)); }

// Replaces a text in place by what it resolves to; on an error v is left as it was.
errors::Error Convert(ctx::Time now, json::Value& v) {
  // v must hold a string, which both callers check first.
  auto r = GenerateDynamicFormatTime(now, v.get_ref<const std::string&>());
  if (!r) return r.error();
  // The new value replaces the text only after a success, when nothing reads the old text any
  // more.
  v = r->range.empty() ? std::move(r->value) : std::move(r->range);
  return nullptr;
}

void LoopMap(ctx::Time now, json::Value& m, void (*log)(const errors::Error&)) {
  for (auto& [op, operand] : m.items()) {
    if (!operand.is_string()) continue;
    if (auto err = Convert(now, operand)) log(err);
  }
}

void ValueRule(ctx::Time now, json::Value& v, KeyKind kind, int level) {
  if (v.is_string()) {
    if (auto err = Convert(now, v)) LogWalkError(err);
  } else if (v.is_object()) {
    // Which record a failed operand gets depends on the level and on what made the key a time key.
    const bool own_text = (level < 3) == (kind == KeyKind::kBuiltIn);
    // Built-in keys log the error's own text at levels 1 and 2, described keys at level 3; the
    // other combinations log the fixed message with the error attached.
    LoopMap(now, v, own_text ? LogOwnText : LogWalkError);
  }
}

// `inner` is the one operator that leads from level 2 to level 3. The recursion passes level 3,
// where the check for it is off, so the walk stops there.
void WalkLevel(ctx::Time now, json::Value& m, const Columns& cols, int level, std::string_view inner) {
  for (auto& [key, value] : m.items()) {
    if (level == 2 && key == inner) {
      if (!value.is_array()) continue;
      for (auto& e : value) {
        if (e.is_object()) WalkLevel(now, e, cols, 3, {});
      }
      continue;
    }
    const KeyKind kind = Classify(key, cols);
    if (kind != KeyKind::kNone) ValueRule(now, value, kind, level);
  }
}

}  // namespace

void FormatDynamicTimeRangeMap(json::Value& filterMap, const Columns& excelColNameTypeExtMap, const ctx::Clock& clock) {
  if (!filterMap.is_object()) return;
  // Read once, so that every relative text in the filter counts from the same instant.
  const ctx::Time now = clock.Now();
  for (auto& [key, value] : filterMap.items()) {
    if (key == "$or" || key == "$and") {
      if (!value.is_array()) continue;
      // The operators must alternate: under "$or" only "$and" leads deeper, and the other way
      // round.
      const std::string_view inner = key == "$or" ? "$and" : "$or";
      for (auto& e : value) {
        if (e.is_object()) WalkLevel(now, e, excelColNameTypeExtMap, 2, inner);
      }
      continue;
    }
    const KeyKind kind = Classify(key, excelColNameTypeExtMap);
    if (kind != KeyKind::kNone) ValueRule(now, value, kind, 1);
  }
}

void FormatDynamicTimeLoopMap(json::Value& innerTimeMap, const ctx::Clock& clock) {
  if (!innerTimeMap.is_object()) return;
  // The operand keys are not classified here: each text in the map is converted, whatever its key.
  LoopMap(clock.Now(), innerTimeMap, LogOwnText);
}

}  // namespace service::formatx
