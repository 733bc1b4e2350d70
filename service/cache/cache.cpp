/*
 * Stores one record's bytes in a project's Redis hash with a single HMSET and prefixes a failure
 * with text of its own.
 */
#include "service/cache/cache.h"

namespace service::cache {

errors::Error Update(const ctx::Context& c, redisdb::Client& cli, const std::string& project,
                     const std::string& tableName, const std::string& id, const std::string& dataBytes) {
  auto r = cli.HMSet(c, GetKey(project, tableName), std::vector<std::string>{id, dataBytes});
  if (!r) return errors::Errorf("更新缓存数据错误, {}", errors::Text(r.error()));
  return nullptr;
}

}  // namespace service::cache
