/*
 * Binds the generic read-through to departments. One shared Kind names the Redis hash and the
 * platform table, and both Get overloads end in ReadThrough, the shorter one by way of the
 * process-wide cache.
 */
#include "service/cache/department/department.h"

namespace service::cache::department {

Cache& DefaultCache() {
  // Allocated once and never deleted, so threads still using it while the process exits do not
  // meet a destroyed cache.
  static Cache* c = new Cache(ctx::SystemClock(), kDefaultExpiration, kCleanupInterval);
  return *c;
}

namespace {
const Kind<service::entitys::DeptSchema>& TheKind() {
  // The write-back ignores the decoded record and the replace flag, since HMSET overwrites the
  // field either way. With a null prepare, records are handed out just as they were decoded.
  static const Kind<service::entitys::DeptSchema> k{
      "dept", "dept",
      [](const ctx::Context& c, redisdb::Client& cli, const std::string& project, const std::string& id,
         const std::string& bytes, const service::entitys::DeptSchema&,
         bool) { return Update(c, cli, project, "dept", id, bytes); },
      nullptr};
  return k;
}
}  // namespace

errors::Result<std::shared_ptr<const service::entitys::DeptSchema>> Get(Cache& mc, const ctx::Context& c,
                                                                        redisdb::Client& cli, const DataClient& dc,
                                                                        const std::string& project,
                                                                        const std::string& id) {
  return ReadThrough(mc, TheKind(), c, cli, dc, project, id);
}

errors::Result<std::shared_ptr<const service::entitys::DeptSchema>> Get(const ctx::Context& c, redisdb::Client& cli,
                                                                        const DataClient& dc,
                                                                        const std::string& project,
                                                                        const std::string& id) {
  return Get(DefaultCache(), c, cli, dc, project, id);
}

}  // namespace service::cache::department
