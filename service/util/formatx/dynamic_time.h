// Relative time texts ("今天", "前3天", "now - 1d", "nowinstant M", "2024-05-01") resolved against a
// reference time in the local zone, and their rewriting inside document-style query filters.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "ctx/clock.h"
#include "errors/errors.h"
#include "json/json.h"
#include "service/entitys/excel_col_name_type_ext.h"

namespace service::formatx {

// A point in time inside a filter value: a binary value of this subtype holding the nanoseconds since
// the epoch as 8 bytes, big-endian. Decoded JSON never holds binary values, so it cannot be forged.
inline constexpr std::uint8_t kTimeValueSubtype = 0x74;
json::Value TimeValue(ctx::Time t);
// The point in time a value holds; nullopt for every other value.
std::optional<ctx::Time> ValueTime(const json::Value& v);

// What a time text resolves to: a range {"$gte": start, "$lt": end} (empty when the text names a single
// time or nothing) and a single value (a "YYYY-MM-DD hh:mm:ss" text or null). Callers use the range when
// it has entries, else the single value.
struct DynamicFormatTime {
  json::Value range = json::Value::object();
  json::Value value;
};

// Resolves originTime against timeNow. Fails on a missing, fractional or out-of-range count
// ("时间周期转数字失败:...") and on an absolute time that does not parse.
errors::Result<DynamicFormatTime> GenerateDynamicFormatTime(ctx::Time timeNow, std::string_view originTime);

// Rewrites in place the time values of a query filter: the keys of its top level, of the maps in its
// "$or"/"$and" lists, and of the maps in a "$and" list inside those "$or" elements (or "$or" inside
// "$and"). A key is a time key when its column description has a Format, or, without a description,
// when it is one of the built-in time field names. Texts that do not resolve are logged and kept.
void FormatDynamicTimeRangeMap(
    json::Value& filterMap, const std::map<std::string, service::entitys::ExcelColNameTypeExt>& excelColNameTypeExtMap,
    const ctx::Clock& clock = ctx::SystemClock());

// Rewrites in place the text operands of one operator map ({"$gte": "前3天", ...}).
void FormatDynamicTimeLoopMap(json::Value& innerTimeMap, const ctx::Clock& clock = ctx::SystemClock());

}  // namespace service::formatx
