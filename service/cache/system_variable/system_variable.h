// System variables by project and id: memory, the Redis hash {project}:system_variable, then the
// platform (where the object is named "systemVariable").
#pragma once

#include <memory>
#include <string>

#include "service/cache/read_through.h"
#include "service/entitys/table.h"

namespace service::cache::system_variable {

using Cache = RecordCache<service::entitys::SystemVariableSchema>;
// The process-wide cache (system clock), made on first use.
Cache& DefaultCache();

errors::Result<std::shared_ptr<const service::entitys::SystemVariableSchema>> Get(Cache& mc, const ctx::Context& c,
                                                                                  redisdb::Client& cli,
                                                                                  const DataClient& dc,
                                                                                  const std::string& project,
                                                                                  const std::string& id);
errors::Result<std::shared_ptr<const service::entitys::SystemVariableSchema>> Get(const ctx::Context& c,
                                                                                  redisdb::Client& cli,
                                                                                  const DataClient& dc,
                                                                                  const std::string& project,
                                                                                  const std::string& id);

}  // namespace service::cache::system_variable
