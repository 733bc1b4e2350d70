// Cron expressions in local time: six fields (second, minute, hour, day of month, month, day of week)
// with ranges, lists, steps, "?" and month and weekday names; or a descriptor ("@every 5s", "@hourly",
// "@daily"/"@midnight", "@weekly", "@monthly", "@yearly"/"@annually").
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "ctx/clock.h"
#include "errors/errors.h"

namespace service::cron {

class Schedule {
 public:
  virtual ~Schedule() = default;
  // The first activation strictly after t; the zero time when there is none within five years.
  virtual ctx::Time Next(ctx::Time t) const = 0;
};

// Fields as bit sets; bit 63 marks a field given as "*" or "?".
struct SpecSchedule final : Schedule {
  uint64_t Second = 0, Minute = 0, Hour = 0, Dom = 0, Month = 0, Dow = 0;
  ctx::Time Next(ctx::Time t) const override;
};

// Every `delay` (whole seconds, at least one), aligned to the second.
struct ConstantDelaySchedule final : Schedule {
  std::chrono::seconds Delay{1};
  ctx::Time Next(ctx::Time t) const override;
};

errors::Result<std::shared_ptr<Schedule>> Parse(std::string_view spec);

}  // namespace service::cron
