// Calendar arithmetic shared by the time texts and the calendar family.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>

#include "ctx/clock.h"
#include "service/util/timex/timex.h"

namespace service::timex {

template <class T>
constexpr T FloorDiv(T a, T b) {
  T q = a / b;
  return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}

// Days since 1970-01-01 of a proleptic Gregorian date (month 1..12).
template <class T>
constexpr T DaysFromCivil(T y, int m, int d) {
  y -= m <= 2;
  const T era = FloorDiv<T>(y, 400);
  const T yoe = y - era * 400;
  const T doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const T doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

void CivilFromDays(int64_t days, int64_t& y, int& m, int& d);
int DaysInMonth(int64_t year, int month);

// Whole seconds that ctx::Time can hold with any fraction.
bool InRange(int64_t secs);
ctx::Time FromUnix(int64_t secs, int64_t nanos);
// Seconds (rounded down) and the fraction in nanoseconds.
std::pair<int64_t, int64_t> ToUnix(ctx::Time t);

// In-range local clock fields to seconds since the epoch; nullopt when the C library cannot.
std::optional<int64_t> LocalToUnix(int64_t y, int m, int d, int hh, int mm, int ss);
LocalFields LocalFromUnix(int64_t secs);
// Fields in any range, normalised the calendar way, read as local time, as whole seconds since the
// epoch. Wide enough for any calendar text; saturates only beyond years -999999999 and 999999999.
int64_t NormalisedLocalSeconds(__int128 year, __int128 month, __int128 day, __int128 hour, __int128 minute,
                               __int128 second);
// The same as a ctx::Time; saturates at the ends of its range (years 1678 to 2261).
ctx::Time NormalisedLocal(__int128 year, __int128 month, __int128 day, __int128 hour, __int128 minute, __int128 second);

}  // namespace service::timex
