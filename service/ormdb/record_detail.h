// Helpers shared by the record and the query operations of the store.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "ctx/clock.h"
#include "service/ormdb/schema.h"

namespace service::ormdb::detail {

// The columns and values record i writes: all of them, or for a partial update the non-empty ones
// (every key of a map); automatic times filled from `now`.
std::pair<std::vector<std::string>, std::vector<Value>> RecordColumns(const Record& rec, size_t i, bool partial,
                                                                      bool for_insert, ctx::Time now);

}  // namespace service::ormdb::detail
