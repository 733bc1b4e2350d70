// Resolution of the relative times in a command flow's filter before it is sent as a records query.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "ctx/clock.h"
#include "ctx/context.h"
#include "json/json.h"
#include "service/entitys/excel_col_name_type_ext.h"

namespace service::flow {

using ExcelColNameTypeExt = service::entitys::ExcelColNameTypeExt;

// Rewrites in place the time values of filterM: its own keys, the keys of the maps in its "$or" list
// (and of the maps in a "$and" list inside them), and likewise for "$and" with "$or". A key is a time key
// when its column has a Format or, with no column, when it is one of the built-in time names. Texts
// resolve against one reading of the clock; those that do not resolve are kept. Never fails.
void FormatTableDataFilterInMap(const ctx::Context& ctx, json::Value& filterM,
                                const std::map<std::string, ExcelColNameTypeExt>& excelColNameTypeExtMap,
                                std::string_view flowID, const ctx::Clock& clock = ctx::SystemClock());

}  // namespace service::flow
