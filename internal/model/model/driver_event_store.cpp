#include "internal/model/model/driver_event_store.h"

#include "errors/codes.h"
#include "internal/model/model/driver_tables.h"

namespace internal::model {

DriverEvent::DriverEvent(std::shared_ptr<service::ormdb::Client> db, std::shared_ptr<RecordPlatform> platform,
                         const ctx::Clock& clock)
    : RecordStore(std::move(db), DriverEventTable, errors::code::kDriverEventNil, "数据为空", clock),
      GrpcClient(std::move(platform)) {}

errors::Result<QueryResult<entity::DriverEvent>> DriverEvent::Query(const ctx::Context& c, const std::string& project,
                                                                    QueryOption& q) const {
  if (auto e = ParseTimeFilter(q.Filter)) return errors::Fail(errors::Errorf("时间范围字段格式错误:{}", e));
  if (!q.Project.is_object()) q.Project = json::Value::object();
  return Find(c, project, DriverEventTable, q);
}

}  // namespace internal::model
