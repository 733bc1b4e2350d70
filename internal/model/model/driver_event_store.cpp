/*
 * Adds time handling around the shared record store for driver events. A read converts the time
 * texts in the caller's filter and then runs the search; a write checks that the row carries a
 * time and then hands it to the base class. A failed time check returns at once, before the search
 * or the base write is called.
 */
#include "internal/model/model/driver_event_store.h"

#include "errors/codes.h"
#include "internal/model/model/driver_tables.h"

namespace internal::model {

DriverEvent::DriverEvent(std::shared_ptr<service::ormdb::Client> db, std::shared_ptr<RecordPlatform> platform,
                         const ctx::Clock& clock)
    : RecordStore(std::move(db), DriverEventTable, errors::code::kDriverEventNil, clock),
      GrpcClient(std::move(platform)) {}

errors::Result<QueryResult<entity::DriverEvent>> DriverEvent::Query(const ctx::Context& c, const std::string& project,
                                                                    QueryOption& q) const {
  if (auto e = ParseTimeFilter(q.Filter)) return errors::Fail(errors::Errorf("时间范围字段格式错误:{}", e));
  // A projection that is not an object is replaced by an empty one, and the caller's q keeps that
  // change.
  if (!q.Project.is_object()) q.Project = json::Value::object();
  return Find(c, project, DriverEventTable, q);
}

errors::Error DriverEvent::Create(const ctx::Context& c, const std::string& project, entity::DriverEvent* row) const {
  // A null row skips the check, which would dereference it, and goes on to the base Create.
  if (row) {
    if (auto e = RequireTime(row->Time, errors::code::kDriverEventField)) return e;
  }
  return RecordStore::Create(c, project, row);
}

errors::Result<int64_t> DriverEvent::Replace(const ctx::Context& c, const std::string& project, const std::string& id,
                                             entity::DriverEvent row) const {
  if (auto e = RequireTime(row.Time, errors::code::kDriverEventField)) return errors::Fail(e);
  return RecordStore::Replace(c, project, id, std::move(row));
}

}  // namespace internal::model
