#include "service/cache/table/table.h"

namespace service::cache::table {

Cache& DefaultCache() {
  // Never destroyed: readers and the janitor may run until the process ends.
  static Cache* c = new Cache(ctx::SystemClock(), kDefaultExpiration, kCleanupInterval);
  return *c;
}

namespace detail {

errors::Result<std::string> Fetch(const ctx::Context& c, redisdb::Client& cli, const DataClient& dc,
                                  const std::string& project, const std::string& id, const Decode& decode) {
  auto got = cli.HGet(c, GetKey(project, "table"), id);
  if (got) {
    if (*got != "null" && !decode(*got)) return std::move(*got);
  } else if (!IsMiss(got.error())) {
    return errors::Fail(errors::Errorf("查询内存数据库错误,{}", errors::Text(got.error())));
  }

  auto bytes = dc.Get(c, "table", project, id, nullptr);
  if (!bytes) return errors::Fail(errors::Errorf("查询接口错误,{}", errors::Text(bytes.error())));
  // Decoded before the write-back, so a definition that cannot be read never reaches Redis.
  if (auto err = decode(*bytes)) return errors::Fail(errors::Errorf("解序列化工作表详情错误,{}", errors::Text(err)));
  if (auto err = Update(c, cli, project, "table", id, *bytes)) {
    return errors::Fail(errors::Errorf("更新内存数据库错误,{}", errors::Text(err)));
  }
  return std::move(*bytes);
}

}  // namespace detail
}  // namespace service::cache::table
