// Users by project and id: memory, the Redis hash {project}:user, then the platform. A user read from
// the platform is also filed under each of its departments ({project}:{dept}:dept) and roles
// ({project}:{role}:role); each of those writes is guarded by a set-once field of a lock hash beside it.
#pragma once

#include <memory>
#include <string>

#include "service/cache/read_through.h"
#include "service/entitys/dept.h"
#include "service/entitys/user.h"

namespace service::cache::user {

using Cache = RecordCache<service::entitys::UserSchema>;
// The process-wide cache (system clock), made on first use.
Cache& DefaultCache();

errors::Result<std::shared_ptr<const service::entitys::UserSchema>> Get(Cache& mc, const ctx::Context& c,
                                                                        redisdb::Client& cli, const DataClient& dc,
                                                                        const std::string& project,
                                                                        const std::string& id);
errors::Result<std::shared_ptr<const service::entitys::UserSchema>> Get(const ctx::Context& c, redisdb::Client& cli,
                                                                        const DataClient& dc,
                                                                        const std::string& project,
                                                                        const std::string& id);

// Writes the user under {project}:{tableName} and under its departments and roles, each hash only when
// this call created the user's field in the lock hash beside it.
errors::Error Set(const ctx::Context& c, redisdb::Client& cli, const std::string& project, const std::string& tableName,
                  const std::string& id, const service::entitys::UserSchema& userInfo);

}  // namespace service::cache::user
