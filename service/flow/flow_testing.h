// Helpers shared by this folder's tests: a fixed local zone and a captured process logger.
#pragma once

#include "logger/logger_testing.h"
#include "service/util/timex/timex_testing.h"

namespace service::flow::testing {

using ZoneGuard = service::timex::testing::ScopedTZ;
// Debug records included.
class LogCapture : public logger::testing::LogCapture {
 public:
  LogCapture() : logger::testing::LogCapture(5) {}
};

}  // namespace service::flow::testing
