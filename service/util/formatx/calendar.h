// Calendar arithmetic shared by the relative-time readers: local clock fields that any shift fits in,
// unit starts and shifts by unit letter ("smhdwMQY"), and the words of the grammar.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "ctx/clock.h"

namespace service::formatx::calendar {

// Local clock fields wide enough for any shift; normalised the calendar way only when read as a time.
struct Fields {
  __int128 y, mo, d, h, mi, s;
  // As a point in time; saturates at the ends of ctx::Time (years 1678 to 2261).
  ctx::Time Time() const;
  // As whole seconds since the epoch: far enough for any calendar text.
  int64_t Seconds() const;
};

Fields FieldsOf(ctx::Time t);
// "YYYY-MM-DD hh:mm:ss" in local time; the fraction of a second is dropped. A year outside 0 to 9999
// keeps all its digits and its sign.
std::string Text19(ctx::Time t);
std::string Text19(int64_t unix_seconds);
// Whole seconds since the epoch, rounded down.
int64_t UnixSeconds(ctx::Time t);
// Monday 1 ... Sunday 7.
int IsoWeekday(const Fields& f);
bool IsUnitLetter(std::string_view u);
// The unit letter of a Chinese unit word ("天" → 'd'), 0 for none.
char ChineseUnit(std::string_view u);
// The start of the unit `unit` (a letter other than 's') that holds `now`.
Fields UnitStart(char unit, const Fields& now);
// f moved by k units of a letter other than 's', the smaller fields kept. Applied to a unit start this is
// the aligned shift, applied to the clock fields of now the rolling one.
Fields Shift(Fields f, char unit, __int128 k);

// Every occurrence in the original text, left to right; pieces joined by a removal are not rescanned.
std::string RemoveAll(std::string_view s, std::string_view what);
bool Contains(std::string_view s, std::string_view what);
std::vector<std::string_view> SplitBlanks(std::string_view s);

// The fixed words: [from, to) units of `unit` counted from the unit start of now.
struct FixedWord {
  std::string_view text;
  char unit;  // d, w or Y
  int from, to;
};
inline constexpr std::array<FixedWord, 8> kFixedWords{{
    {"今天", 'd', 0, 1},
    {"昨天", 'd', -1, 0},
    {"明天", 'd', 1, 2},
    {"本周", 'w', 0, 1},
    {"上周", 'w', -1, 0},
    {"今年", 'Y', 0, 1},
    {"去年", 'Y', -1, 0},
    {"明年", 'Y', 1, 2},
}};

}  // namespace service::formatx::calendar
