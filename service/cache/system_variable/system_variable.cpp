/*
 * Looks up system variables by project and id. The lookup itself is left to the ReadThrough
 * template; the code here supplies the process-wide cache and a Kind holding the names and the
 * Redis write-back. The Get without a cache argument adds DefaultCache() and forwards to the
 * other, so both take the same path.
 */
#include "service/cache/system_variable/system_variable.h"

namespace service::cache::system_variable {

Cache& DefaultCache() {
  // Allocated once and never deleted, so destructors run at process exit cannot take the cache
  // from a thread still reading it.
  static Cache* c = new Cache(ctx::SystemClock(), kDefaultExpiration, kCleanupInterval);
  return *c;
}

namespace {
const Kind<service::entitys::SystemVariableSchema>& TheKind() {
  // The write-back stores the bytes as received and ignores the decoded record. Its hash name
  // repeats the first string, since reads and writes must meet in {project}:system_variable.
  static const Kind<service::entitys::SystemVariableSchema> k{
      "system_variable", "systemVariable",
      [](const ctx::Context& c, redisdb::Client& cli, const std::string& project, const std::string& id,
         const std::string& bytes, const service::entitys::SystemVariableSchema&,
         bool) { return Update(c, cli, project, "system_variable", id, bytes); },
      nullptr};
  return k;
}
}  // namespace

errors::Result<std::shared_ptr<const service::entitys::SystemVariableSchema>> Get(Cache& mc, const ctx::Context& c,
                                                                                  redisdb::Client& cli,
                                                                                  const DataClient& dc,
                                                                                  const std::string& project,
                                                                                  const std::string& id) {
  return ReadThrough(mc, TheKind(), c, cli, dc, project, id);
}

errors::Result<std::shared_ptr<const service::entitys::SystemVariableSchema>> Get(const ctx::Context& c,
                                                                                  redisdb::Client& cli,
                                                                                  const DataClient& dc,
                                                                                  const std::string& project,
                                                                                  const std::string& id) {
  return Get(DefaultCache(), c, cli, dc, project, id);
}

}  // namespace service::cache::system_variable
