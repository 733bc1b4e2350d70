// Relative time texts of flow filters ("今天", "前3天", "now - 1d", "nowinstant M", "2024-05-01 08:00:00")
// turned into concrete local times written "YYYY-MM-DD hh:mm:ss".
#pragma once

#include <optional>
#include <string_view>

#include "ctx/clock.h"
#include "ctx/context.h"
#include "json/json.h"

namespace service::flow {

// What takes the place of `text`: a range {"$gte": start, "$lt": end}, or one time text (possibly
// empty). nullopt means the value stays as it was: a count that is no whole 64-bit number (logged at
// error level under flowID through ctx) or an absolute time that does not read (not logged).
std::optional<json::Value> ResolveRelativeTime(std::string_view text, ctx::Time timeNow, std::string_view flowID,
                                               const ctx::Context& ctx);

}  // namespace service::flow
