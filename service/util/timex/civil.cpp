#include "service/util/timex/civil.h"

#include <cerrno>
#include <chrono>
#include <ctime>

namespace service::timex {

namespace {
constexpr int64_t kMinSec = -9223372036;  // INT64_MIN nanoseconds, rounded toward zero
constexpr int64_t kMaxSec = 9223372035;   // leaves room for a fraction below INT64_MAX
}  // namespace

void CivilFromDays(int64_t z, int64_t& y, int& m, int& d) {
  z += 719468;
  const int64_t era = FloorDiv<int64_t>(z, 146097);
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  y = yoe + era * 400 + (m <= 2);
}

int DaysInMonth(int64_t year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month == 2) {
    bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return leap ? 29 : 28;
  }
  return kDays[month - 1];
}

bool InRange(int64_t secs) { return secs >= kMinSec && secs <= kMaxSec; }

ctx::Time FromUnix(int64_t secs, int64_t nanos) {
  auto ns = std::chrono::nanoseconds(secs * 1000000000 + nanos);
  return ctx::Time(std::chrono::duration_cast<ctx::Time::duration>(ns));
}

std::pair<int64_t, int64_t> ToUnix(ctx::Time t) {
  int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  int64_t secs = FloorDiv<int64_t>(ns, 1000000000);
  return {secs, ns - secs * 1000000000};
}

std::optional<int64_t> LocalToUnix(int64_t y, int m, int d, int hh, int mm, int ss) {
  std::tm tm{};
  tm.tm_year = static_cast<int>(y - 1900);
  tm.tm_mon = m - 1;
  tm.tm_mday = d;
  tm.tm_hour = hh;
  tm.tm_min = mm;
  tm.tm_sec = ss;
  tm.tm_isdst = -1;  // let the zone's rules decide
  errno = 0;
  std::time_t r = std::mktime(&tm);
  if (r == static_cast<std::time_t>(-1) && errno != 0) return std::nullopt;
  return static_cast<int64_t>(r);
}

LocalFields LocalFromUnix(int64_t secs) {
  std::time_t tt = static_cast<std::time_t>(secs);
  std::tm tm{};
  localtime_r(&tt, &tm);
  return {
      tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(tm.tm_gmtoff)};
}

namespace {
constexpr int64_t kMinYear = -999'999'999;
constexpr int64_t kMaxYear = 999'999'999;
}  // namespace

int64_t NormalisedLocalSeconds(__int128 year, __int128 month, __int128 day, __int128 hour, __int128 minute,
                               __int128 second) {
  const __int128 months = year * 12 + (month - 1);
  const __int128 y = FloorDiv<__int128>(months, 12);
  const int mo = static_cast<int>(months - y * 12) + 1;
  const __int128 secs = (day - 1) * 86400 + hour * 3600 + minute * 60 + second;
  const __int128 extra_days = FloorDiv<__int128>(secs, 86400);
  const int rem = static_cast<int>(secs - extra_days * 86400);
  const __int128 days = DaysFromCivil<__int128>(y, mo, 1) + extra_days;
  // Saturate before the C library sees the fields: its years are ints.
  static const int64_t kMinDays = DaysFromCivil<int64_t>(kMinYear, 1, 1);
  static const int64_t kMaxDays = DaysFromCivil<int64_t>(kMaxYear, 12, 31);
  if (days < kMinDays) return LocalToUnix(kMinYear, 1, 1, 0, 0, 0).value_or(kMinDays * 86400);
  if (days > kMaxDays) return LocalToUnix(kMaxYear, 12, 31, 23, 59, 59).value_or(kMaxDays * 86400 + 86399);
  int64_t cy = 0;
  int cm = 0, cd = 0;
  CivilFromDays(static_cast<int64_t>(days), cy, cm, cd);
  auto r = LocalToUnix(cy, cm, cd, rem / 3600, rem / 60 % 60, rem % 60);
  // mktime cannot fail inside these years; should it, the day at midnight UTC is close enough
  if (!r) return static_cast<int64_t>(days) * 86400 + rem;
  return *r;
}

ctx::Time NormalisedLocal(__int128 year, __int128 month, __int128 day, __int128 hour, __int128 minute,
                          __int128 second) {
  const int64_t secs = NormalisedLocalSeconds(year, month, day, hour, minute, second);
  if (!InRange(secs)) return FromUnix(secs < 0 ? kMinSec : kMaxSec, 0);
  return FromUnix(secs, 0);
}

}  // namespace service::timex
