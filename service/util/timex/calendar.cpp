#include "service/util/timex/civil.h"
#include "service/util/timex/timex.h"

namespace service::timex {

// The clock is read once per call, so the fields of one result never straddle a boundary.

ctx::Time GetLastServeralHoursFromZero(int64_t i, const ctx::Clock& clock) {
  auto n = ToLocal(clock.Now());
  return NormalisedLocal(n.year, n.month, n.day, static_cast<__int128>(n.hour) - i, 0, 0);
}

ctx::Time GetLastServeralMinuteFromZero(int64_t i, const ctx::Clock& clock) {
  auto n = ToLocal(clock.Now());
  return NormalisedLocal(n.year, n.month, n.day, n.hour, static_cast<__int128>(n.minute) - i, 0);
}

ctx::Time GetUnixToNewTimeDay(int64_t i, const ctx::Clock& clock) {
  auto n = ToLocal(clock.Now());
  return NormalisedLocal(n.year, n.month, static_cast<__int128>(n.day) + i, 0, 0, 0);
}

ctx::Time GetUnixToOldYearTime(int64_t i, int64_t month, const ctx::Clock& clock) {
  auto n = ToLocal(clock.Now());
  return NormalisedLocal(static_cast<__int128>(n.year) - i, static_cast<__int128>(n.month) - month, 1, 0, 0, 0);
}

ctx::Time GetFutureDayTimeSpecific(ctx::Time t, int64_t i, int64_t hour, int64_t minute, int64_t second) {
  auto f = ToLocal(t);
  return NormalisedLocal(f.year, f.month, static_cast<__int128>(f.day) + i, hour, minute, second);
}

ctx::Time GetFutureMinuteTimeSpecific(ctx::Time t, int64_t i, int64_t second) {
  auto f = ToLocal(t);
  return NormalisedLocal(f.year, f.month, f.day, f.hour, static_cast<__int128>(f.minute) + i, second);
}

ctx::Time GetFutureHourTimeSpecific(ctx::Time t, int64_t i, int64_t minute, int64_t second) {
  auto f = ToLocal(t);
  return NormalisedLocal(f.year, f.month, f.day, static_cast<__int128>(f.hour) + i, minute, second);
}

ctx::Time GetFutureMonthTimeSpecific(ctx::Time t, int64_t i, int64_t day, int64_t hour, int64_t minute,
                                     int64_t second) {
  auto f = ToLocal(t);
  return NormalisedLocal(f.year, static_cast<__int128>(f.month) + i, day, hour, minute, second);
}

ctx::Time GetFutureYearTimeSpecific(ctx::Time t, int64_t i, int64_t month, int64_t day, int64_t hour, int64_t minute,
                                    int64_t second) {
  auto f = ToLocal(t);
  return NormalisedLocal(static_cast<__int128>(f.year) + i, month, day, hour, minute, second);
}

ctx::Time GetFutureDayTime(ctx::Time t, int64_t i) { return GetFutureDayTimeSpecific(t, i, 0, 0, 0); }

ctx::Time GetFutureMinuteTime(ctx::Time t, int64_t i) { return GetFutureMinuteTimeSpecific(t, i, 0); }

ctx::Time GetFutureHourTime(ctx::Time t, int64_t i) { return GetFutureHourTimeSpecific(t, i, 0, 0); }

ctx::Time GetFutureMonthTime(ctx::Time t, int64_t i) { return GetFutureMonthTimeSpecific(t, i, 1, 0, 0, 0); }

ctx::Time GetFutureYearTime(ctx::Time t, int64_t i) { return GetFutureYearTimeSpecific(t, i, 1, 1, 0, 0, 0); }

ctx::Time GetLastDayOfMonth(ctx::Time t) {
  auto f = ToLocal(t);
  // Day 0 of the next month: the calendar's "minus one day", unaffected by daylight saving.
  return NormalisedLocal(f.year, f.month + 1, 0, 0, 0, 0);
}

}  // namespace service::timex
