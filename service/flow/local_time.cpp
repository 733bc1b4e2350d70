/*
 * Writes a count of seconds as local date and time text, with its own calendar arithmetic in UTC
 * for counts the C library cannot convert.
 */
#include "service/flow/local_time.h"

#include <ctime>

#include <fmt/format.h>

#include "service/util/timex/civil.h"

namespace service::flow {

std::string LocalDateTimeText(int64_t unixSeconds) {
  std::time_t tt = static_cast<std::time_t>(unixSeconds);
  std::tm tm{};
  if (localtime_r(&tt, &tm) != nullptr) {
    // The year is widened before 1900 is added, since tm_year may be close to the limit of int.
    return fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}", int64_t{tm.tm_year} + 1900, tm.tm_mon + 1,
                       tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  }
  // Rounding down keeps rem within 0 to 86399 before 1970 too: -1 gives day -1 and rem 86399,
  // which is 23:59:59.
  const int64_t days = service::timex::FloorDiv<int64_t>(unixSeconds, 86400);
  const int64_t rem = unixSeconds - days * 86400;
  int64_t y = 0;
  int m = 0, d = 0;
  service::timex::CivilFromDays(days, y, m, d);
  return fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}", y, m, d, rem / 3600, rem / 60 % 60, rem % 60);
}

std::string LocalDateTimeText(ctx::Time t) {
  // Floor, not truncation, so half a second before the epoch belongs to second -1.
  return LocalDateTimeText(std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count());
}

}  // namespace service::flow
