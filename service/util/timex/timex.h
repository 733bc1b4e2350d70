// Time texts and calendar arithmetic in local time.
//
// Layouts are texts in this notation: YYYY four-digit year, MM two-digit month, DD two-digit day,
// hh two-digit hour (24-hour clock), mm two-digit minute, ss two-digit second, f one digit of a fraction
// of a second (consecutive f's form one fraction). A backslash makes the next character literal; every
// other character is literal and must match exactly. Example: "YYYY-MM-DDThh:mm:ss.fffZ".
//
// Zones: a layout whose final literal text ends in "Z" reads the text as UTC, one whose final literal
// text ends in a numeric offset (+hh:mm or -hh:mm, written out in digits, as FormatTimeFormat copies
// it from the text) reads it at that offset. Every other layout reads the text in the zone the caller
// passes, normally the local zone.
//
// Calendar results are local times normalised the calendar way: month 13 is January of the next year,
// day 0 the last day of the month before, hour -1 23:00 of the day before, minute 60 the next hour.
//
// The namespace is service::timex: glibc's <time.h> declares a global `struct timex`, which rules out a
// global namespace of that name. Code in its own namespace may alias it: namespace timex = service::timex;
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "ctx/clock.h"
#include "errors/errors.h"

namespace service::timex {

// Where clock readings live: the process's local zone (TZ), UTC, or a fixed offset east of UTC.
struct Zone {
  enum class Kind { kLocal, kUTC, kFixed };
  Kind kind = Kind::kLocal;
  int offset_seconds = 0;  // for kFixed

  static constexpr Zone Local() { return {}; }
  static constexpr Zone UTC() { return {Kind::kUTC, 0}; }
  static constexpr Zone Fixed(int offset_seconds) { return {Kind::kFixed, offset_seconds}; }
  bool operator==(const Zone&) const = default;
};

// Go-style duration text: "300ms", "-1.5h", "2h45m", "0"; units ns, us (or µs, μs), ms, s, m, h.
// Fractions of a nanosecond are dropped. Errors read as Go's ("time: invalid duration \"x\"").
errors::Result<std::chrono::nanoseconds> ParseDuration(std::string_view text);

// The layout to read a time text with, chosen by the text's length and by whether it holds "T" or "Z".
// Never fails; a text of no known shape gets a layout that it does not match.
std::string FormatTimeFormat(std::string_view text);

// Reads `text` with `layout`; fields out of range (month 13, 30 February, hour 24) are errors.
errors::Result<ctx::Time> ConvertStringToTime(std::string_view layout, std::string_view text,
                                              Zone zone = Zone::Local());
// The same as whole seconds since the epoch (the fraction dropped), for any four-digit year: calendar
// texts reach beyond the range of ctx::Time.
errors::Result<int64_t> ConvertStringToUnix(std::string_view layout, std::string_view text, Zone zone = Zone::Local());

// Reads a time text as the instant it names: a date (2024-05-01; 2024 and 2024-05 name the first
// day), optionally followed by a blank or "T" and a clock reading (08:00, 08:00:00 or 08:00:00.5), then
// optionally "Z" or an offset (+08, +0800, +08:00, +08:00:00); blanks around the text are ignored. A text
// without a zone is read in `zone`. Fields out of range (month 13, 30 February, hour 24) and every other
// text are errors. ParseTimeUnix gives the whole seconds since the epoch and the fraction in
// nanoseconds, for any four-digit year.
errors::Result<ctx::Time> ParseTime(std::string_view text, Zone zone = Zone::Local());
errors::Result<std::pair<int64_t, int64_t>> ParseTimeUnix(std::string_view text, Zone zone = Zone::Local());

// RFC 3339 text to the second ("2024-03-01T10:20:30+08:00", "Z" for a zero offset), and with the
// fraction of a second without trailing zeros ("2024-03-01T10:20:30.5+08:00").
std::string FormatRFC3339(ctx::Time t, Zone zone = Zone::Local());
std::string FormatRFC3339Nano(ctx::Time t, Zone zone = Zone::Local());
// Reads RFC 3339 text: date "T" time, an optional fraction of 1 to 9 digits, then "Z" or an offset.
errors::Result<ctx::Time> ParseRFC3339(std::string_view text);

// The local zone's name in the system's zone database ("Asia/Shanghai"), from TZ or, when TZ is unset, from
// the link /etc/localtime; empty when the zone has no such name (a POSIX rule in TZ, a copied zone file).
std::string LocalZoneName();

// Clock fields of a time in the local zone.
struct LocalFields {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  int offset_seconds = 0;  // east of UTC
};
LocalFields ToLocal(ctx::Time t);
// The local time with these fields, each normalised the calendar way; no fraction of a second.
// Results beyond the range of ctx::Time (years 1678 to 2261) saturate at its ends.
ctx::Time FromLocal(int64_t year, int64_t month, int64_t day, int64_t hour, int64_t minute, int64_t second);

// Relative to the clock's current local time (read once per call).
ctx::Time GetLastServeralHoursFromZero(int64_t i, const ctx::Clock& clock = ctx::SystemClock());
ctx::Time GetLastServeralMinuteFromZero(int64_t i, const ctx::Clock& clock = ctx::SystemClock());
ctx::Time GetUnixToNewTimeDay(int64_t i, const ctx::Clock& clock = ctx::SystemClock());
ctx::Time GetUnixToOldYearTime(int64_t i, int64_t month, const ctx::Clock& clock = ctx::SystemClock());

// Relative to t's local fields.
ctx::Time GetFutureDayTimeSpecific(ctx::Time t, int64_t i, int64_t hour, int64_t minute, int64_t second);
ctx::Time GetFutureMinuteTimeSpecific(ctx::Time t, int64_t i, int64_t second);
ctx::Time GetFutureHourTimeSpecific(ctx::Time t, int64_t i, int64_t minute, int64_t second);
ctx::Time GetFutureMonthTimeSpecific(ctx::Time t, int64_t i, int64_t day, int64_t hour, int64_t minute, int64_t second);
ctx::Time GetFutureYearTimeSpecific(ctx::Time t, int64_t i, int64_t month, int64_t day, int64_t hour, int64_t minute,
                                    int64_t second);
ctx::Time GetFutureDayTime(ctx::Time t, int64_t i);
ctx::Time GetFutureMinuteTime(ctx::Time t, int64_t i);
ctx::Time GetFutureHourTime(ctx::Time t, int64_t i);
ctx::Time GetFutureMonthTime(ctx::Time t, int64_t i);
ctx::Time GetFutureYearTime(ctx::Time t, int64_t i);
ctx::Time GetLastDayOfMonth(ctx::Time t);

}  // namespace service::timex
