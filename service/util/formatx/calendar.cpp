/*
 * Turns points in time into local clock fields and back, with unit arithmetic on the fields in
 * between. The usual path is FieldsOf, then UnitStart to align, Shift to move, and Time or Seconds
 * to read the result. UnitStart and Shift may leave a month of 0 or a negative day in the fields;
 * the timex normalising calls carry these over at that last step. The string helpers cut unit
 * words and tokens out of a text for the same callers.
 */
#include "service/util/formatx/calendar.h"

#include <fmt/format.h>

#include <utility>

#include "service/util/timex/civil.h"
#include "service/util/timex/timex.h"

namespace service::formatx::calendar {

namespace timex = service::timex;

ctx::Time Fields::Time() const { return timex::NormalisedLocal(y, mo, d, h, mi, s); }

int64_t Fields::Seconds() const { return timex::NormalisedLocalSeconds(y, mo, d, h, mi, s); }

Fields FieldsOf(ctx::Time t) {
  const auto l = timex::ToLocal(t);
  return {l.year, l.month, l.day, l.hour, l.minute, l.second};
}

std::string Text19(ctx::Time t) { return Text19(UnixSeconds(t)); }

std::string Text19(int64_t unix_seconds) {
  const auto l = timex::LocalFromUnix(unix_seconds);
  // a negative year is written with its sign before at least four digits
  const std::string year =
      l.year < 0 ? fmt::format("-{:04}", -static_cast<int64_t>(l.year)) : fmt::format("{:04}", l.year);
  return fmt::format("{}-{:02}-{:02} {:02}:{:02}:{:02}", year, l.month, l.day, l.hour, l.minute, l.second);
}

int64_t UnixSeconds(ctx::Time t) { return timex::ToUnix(t).first; }

int IsoWeekday(const Fields& f) {
  // The fields are narrowed and handed on without normalising, so pass them as FieldsOf gives
  // them, not after a Shift.
  const int64_t days =
      timex::DaysFromCivil<int64_t>(static_cast<int64_t>(f.y), static_cast<int>(f.mo), static_cast<int>(f.d));
  // 1970-01-01 was a Thursday.
  const int64_t w = timex::FloorDiv<int64_t>(days + 3, 7);
  // FloorDiv keeps the remainder in 0 to 6 before 1970 too: day 0 gives 3 + 1 = 4, Thursday, and
  // day -4 gives -1 + 7 + 1 = 7, Sunday.
  return static_cast<int>(days + 3 - w * 7) + 1;
}

bool IsUnitLetter(std::string_view u) {
  return u.size() == 1 && std::string_view("smhdwMQY").find(u[0]) != std::string_view::npos;
}

char ChineseUnit(std::string_view u) {
  static constexpr std::array<std::pair<std::string_view, char>, 8> kUnits{{
      {"秒", 's'},
      {"分", 'm'},
      {"时", 'h'},
      {"天", 'd'},
      {"周", 'w'},
      {"月", 'M'},
      {"季度", 'Q'},
      {"年", 'Y'},
  }};
  for (const auto& [name, letter] : kUnits) {
    if (u == name) return letter;
  }
  return 0;
}

// A letter without a case of its own, 's' included, is handled as a year, so callers branch off
// seconds first. Shift does the same.
Fields UnitStart(char unit, const Fields& now) {
  switch (unit) {
    case 'm':
      return {now.y, now.mo, now.d, now.h, now.mi, 0};
    case 'h':
      return {now.y, now.mo, now.d, now.h, 0, 0};
    case 'd':
      return {now.y, now.mo, now.d, 0, 0, 0};
    case 'w':
      // Wednesday the 15th gives 15 - 2 = 13. Wednesday the 1st gives -1, which normalising
      // carries into the month before.
      return {now.y, now.mo, now.d - (IsoWeekday(now) - 1), 0, 0, 0};
    case 'M':
      return {now.y, now.mo, 1, 0, 0, 0};
    case 'Q':
      // Integer division groups the months by three: May gives (5 - 1) / 3 * 3 + 1 = 4.
      return {now.y, (now.mo - 1) / 3 * 3 + 1, 1, 0, 0, 0};
    default:
      return {now.y, 1, 1, 0, 0, 0};  // 'Y'
  }
}

// A 128-bit k leaves room for 7 * k and 3 * k with any 64-bit count.
Fields Shift(Fields f, char unit, __int128 k) {
  switch (unit) {
    case 'm':
      f.mi += k;
      break;
    case 'h':
      f.h += k;
      break;
    case 'd':
      f.d += k;
      break;
    case 'w':
      f.d += 7 * k;
      break;
    case 'M':
      f.mo += k;
      break;
    case 'Q':
      f.mo += 3 * k;
      break;
    default:
      f.y += k;  // 'Y'
      break;
  }
  return f;
}

std::string RemoveAll(std::string_view s, std::string_view what) {
  // An empty `what` matches without advancing, so the loop below would not end.
  if (what.empty()) return std::string(s);
  std::string out;
  size_t start = 0;
  for (size_t at = s.find(what); at != std::string_view::npos; at = s.find(what, start)) {
    out.append(s.substr(start, at - start));
    start = at + what.size();
  }
  out.append(s.substr(start));
  return out;
}

bool Contains(std::string_view s, std::string_view what) { return s.find(what) != std::string_view::npos; }

// Neighbouring blanks give empty pieces and an empty text gives one: "now  - 1d" splits into four.
// The views point into s and must not outlive it.
std::vector<std::string_view> SplitBlanks(std::string_view s) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    const size_t at = s.find(' ', start);
    if (at == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, at - start));
    start = at + 1;
  }
}

}  // namespace service::formatx::calendar
