#include "service/cache/table_data/table_data.h"

namespace service::cache::table_data {

Cache& DefaultCache() {
  // Never destroyed: readers and the janitor may run until the process ends.
  static Cache* c = new Cache(ctx::SystemClock(), kDefaultExpiration, kCleanupInterval);
  return *c;
}

errors::Error set(const ctx::Context& c, redisdb::Client& cli, const std::string& project, const std::string& tableName,
                  const std::string& id, const std::string& dataBytes) {
  auto r = cli.HMSet(c, GetKey(project, tableName), std::vector<std::string>{id, dataBytes});
  if (!r) return errors::Errorf("更新缓存数据错误, {}", errors::Text(r.error()));
  if (!*r) return errors::Plain("保存数据未成功");
  return nullptr;
}

namespace detail {

errors::Result<std::string> Fetch(const ctx::Context& c, redisdb::Client& cli, const DataClient& dc,
                                  const std::string& project, const std::string& tableName, const std::string& id,
                                  const Decode& decode) {
  auto got = cli.HGet(c, GetKey(project, tableName), id);
  if (got) {
    // A stored value that does not decode is read again from the platform and replaced.
    if (!decode(*got)) return std::move(*got);
  } else if (!IsMiss(got.error())) {
    return errors::Fail(errors::Errorf("查询内存数据库错误,{}", errors::Text(got.error())));
  }

  auto bytes = dc.GetData(c, project, tableName, id, nullptr);
  if (!bytes) return errors::Fail(errors::Errorf("查询接口错误,{}", errors::Text(bytes.error())));
  // Decoded before the write-back, so a record that cannot be read never reaches Redis.
  if (auto err = decode(*bytes)) {
    return errors::Fail(errors::Errorf("解序列化工作表记录错误,{}", errors::Text(err)));
  }
  if (auto err = set(c, cli, project, tableName, id, *bytes)) {
    return errors::Fail(errors::Errorf("更新内存数据库错误,{}", errors::Text(err)));
  }
  return std::move(*bytes);
}

}  // namespace detail
}  // namespace service::cache::table_data
