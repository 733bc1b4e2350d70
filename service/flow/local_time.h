// "YYYY-MM-DD hh:mm:ss" in the local zone, the time form of the triggers' variables.
#pragma once

#include <cstdint>
#include <string>

#include "ctx/clock.h"

namespace service::flow {

// Any second a 64-bit count can hold; far outside the C library's calendar it is written in UTC.
std::string LocalDateTimeText(int64_t unixSeconds);
std::string LocalDateTimeText(ctx::Time t);

}  // namespace service::flow
