// Ids of new records: 12-byte object ids written as 24 lower-case hex characters (4 bytes of the
// creation second, 5 random bytes fixed per process, a 3-byte counter), so ids made later sort later.
#pragma once

#include <string>
#include <string_view>

#include "ctx/clock.h"

namespace internal::model {

std::string NewObjectID(ctx::Time now);
std::string NewObjectID(const ctx::Clock& clock = ctx::SystemClock());
// The id of the record a report describes: the same form, with the second of the report's time and 8
// bytes of the SHA-256 of `key` (what identifies the report), so that a report sent again names the
// record the first one made.
std::string ReportObjectID(ctx::Time at, std::string_view key);

}  // namespace internal::model
