// Departments by project and id: memory, the Redis hash {project}:dept, then the platform.
#pragma once

#include <memory>
#include <string>

#include "service/cache/read_through.h"
#include "service/entitys/dept.h"

namespace service::cache::department {

using Cache = RecordCache<service::entitys::DeptSchema>;
// The process-wide cache (system clock), made on first use.
Cache& DefaultCache();

errors::Result<std::shared_ptr<const service::entitys::DeptSchema>> Get(Cache& mc, const ctx::Context& c,
                                                                        redisdb::Client& cli, const DataClient& dc,
                                                                        const std::string& project,
                                                                        const std::string& id);
errors::Result<std::shared_ptr<const service::entitys::DeptSchema>> Get(const ctx::Context& c, redisdb::Client& cli,
                                                                        const DataClient& dc,
                                                                        const std::string& project,
                                                                        const std::string& id);

}  // namespace service::cache::department
