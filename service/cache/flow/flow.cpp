/*
 * Answers a request for a project's flows of one type from memory, or queries the platform and
 * caches the list before returning it. The public GetByType looks in the cache and adds the outer
 * error prefix, while the inner getByType runs the query and stores what it brings.
 */
#include "service/cache/flow/flow.h"

#include "service/cache/cache.h"
#include "service/ormdb/query.h"

namespace service::cache::flow {

namespace {

// Every flow of the type, each with all of its columns; no limit, no order.
service::ormdb::QueryOption FlowsQuery(const std::string& flowType) {
  service::ormdb::QueryOption q;
  q.Filter = json::Value{{"type", flowType}};
  q.Project = json::Value::object();
  // The projection comes from the entity's own column list and takes the form
  // {"id":1,"name":1,...}, so it follows that list without a change here.
  for (const auto& col : service::ormdb::GetColumns<service::entitys::Flow>()) q.Project[col] = 1;
  return q;
}

errors::Result<FlowsPtr> getByType(Cache& mc, const DataClient& dc, const std::string& project,
                                   const std::string& flowType, std::chrono::seconds timeout) {
  auto flows = std::make_shared<Flows>();
  const auto query = FlowsQuery(flowType);
  ctx::Context c = ctx::Context::Background();
  ctx::CancelFunc cancel;
  if (timeout.count() > 0) std::tie(c, cancel) = ctx::WithTimeout(c, timeout);
  auto r = dc.Query(c, "flow", project, query, flows.get());
  // Called before the result is checked, so that success and failure both release the timed
  // context; without a timeout, cancel is empty and must not be called.
  if (cancel) cancel();
  if (!r) return errors::Fail(errors::Errorf("查询接口错误,{}", errors::Text(r.error())));
  FlowsPtr out = std::move(flows);
  // Reached only after a successful query, so an error is not remembered and the next call asks
  // again.
  mc.Set(GetKey(project, flowType), out, kEntryExpiration);
  return out;
}

}  // namespace

Cache& DefaultCache() {
  // Never destroyed: readers and the janitor may run until the process ends.
  static Cache* c = new Cache(ctx::SystemClock(), kDefaultExpiration, kCleanupInterval);
  return *c;
}

errors::Result<FlowsPtr> GetByType(Cache& mc, const DataClient& dc, const std::string& project,
                                   const std::string& flowType, std::chrono::seconds timeout) {
  // An empty list is still a non-null pointer and counts as a hit.
  if (auto hit = mc.Get(GetKey(project, flowType)); hit && *hit) return *hit;
  auto r = getByType(mc, dc, project, flowType, timeout);
  if (!r) return errors::Fail(errors::Errorf("按类型查询流程错误,{}", errors::Text(r.error())));
  return r;
}

errors::Result<FlowsPtr> GetByType(const DataClient& dc, const std::string& project, const std::string& flowType,
                                   std::chrono::seconds timeout) {
  return GetByType(DefaultCache(), dc, project, flowType, timeout);
}

}  // namespace service::cache::flow
