// The column descriptions of a worksheet, by column key, made from its definition's "properties".
#pragma once

#include <map>
#include <string>

#include "apiclient/dataaccess/dataaccess.h"
#include "ctx/context.h"
#include "errors/errors.h"
#include "service/cache/table/table.h"
#include "service/entitys/table.h"
#include "service/flow/flow_filter.h"
#include "service/redisdb/redisdb.h"

namespace service::flow {

using ColsNameMap = std::map<std::string, ExcelColNameTypeExt>;

// Reads the definition of worksheet `id` through the worksheet cache (`tables`, or the process-wide
// one) and describes its top-level columns. Only the lookup fails, and its error comes back as it is.
errors::Result<ColsNameMap> GetTableSchemaColsNameMap(const ctx::Context& ctx, service::redisdb::Client& redisClient,
                                                      const apiclient::dataaccess::DataAquisitionClient& dataClient,
                                                      const std::string& projecId, const std::string& id,
                                                      service::cache::table::Cache* tables = nullptr);

// The descriptions of one definition; a schema of another shape gives fewer (or no) entries, never an
// error. Columns are visited in key order, so of two columns with the same "key" the later one stays.
ColsNameMap TableSchemaColsNameMap(const service::entitys::TableSchema& schema);

}  // namespace service::flow
