// A project's flows of one type, kept in memory for 60 seconds after each query of the platform's flow
// service (the empty list too). There is no Redis layer. The list is shared by every reader, read only.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "apiclient/dataaccess/dataaccess.h"
#include "errors/errors.h"
#include "service/cache/memory.h"
#include "service/entitys/flow.h"

namespace service::cache::flow {

using DataClient = apiclient::dataaccess::DataAquisitionClient;
using Flows = std::vector<service::entitys::FlowSchema>;
using FlowsPtr = std::shared_ptr<const Flows>;

using Cache = MemoryCache<FlowsPtr>;
// The process-wide cache (system clock), made on first use.
Cache& DefaultCache();

// The flows of `flowType` in `project`. The query runs in a context of its own, so that the caller's
// request does not cut it short; `timeout` bounds it (zero: no limit).
errors::Result<FlowsPtr> GetByType(Cache& mc, const DataClient& dc, const std::string& project,
                                   const std::string& flowType, std::chrono::seconds timeout = {});
errors::Result<FlowsPtr> GetByType(const DataClient& dc, const std::string& project, const std::string& flowType,
                                   std::chrono::seconds timeout = {});

}  // namespace service::cache::flow
