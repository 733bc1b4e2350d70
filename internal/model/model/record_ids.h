// Ids of new records: 12-byte object ids written as 24 lower-case hex characters (4 bytes of the
// creation second, 5 random bytes fixed per process, a 3-byte counter), so ids made later sort later.
#pragma once

#include <string>

#include "ctx/clock.h"

namespace internal::model {

std::string NewObjectID(ctx::Time now);
std::string NewObjectID(const ctx::Clock& clock = ctx::SystemClock());

}  // namespace internal::model
