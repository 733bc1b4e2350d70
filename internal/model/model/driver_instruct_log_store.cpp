/*
 * Stores instruction logs and, through a second record store over the same database client, the
 * relations that belong to them. Logs get a time filled in where one is missing, while relations
 * pass straight through to their own store. Log queries convert the filter's time texts before
 * searching; relation queries do no such conversion.
 */
#include "internal/model/model/driver_instruct_log_store.h"

#include "errors/codes.h"
#include "internal/model/model/driver_tables.h"

namespace internal::model {

DriverInstructLog::DriverInstructLog(std::shared_ptr<service::ormdb::Client> db, const ctx::Clock& clock)
    : RecordStore(db, DriverInstructLogTable, errors::code::kInstructLogNil, clock),
      relations_(db, DriverInstructRelationTable, errors::code::kInstructRelationNil, clock) {}

errors::Error DriverInstructLog::Create(const ctx::Context& c, const std::string& project,
                                        entity::DriverInstructLog* row) const {
  // The time is written into the caller's row, so the caller can read it back afterwards.
  if (row && !row->Time) row->Time = service::timex::Time(clock().Now());
  return RecordStore::Create(c, project, row);
}

errors::Result<int64_t> DriverInstructLog::Replace(const ctx::Context& c, const std::string& project,
                                                   const std::string& id, entity::DriverInstructLog row) const {
  if (!row.Time) {
    // The stored row is read only when the new one lacks a time. If that read fails, nothing is
    // replaced and its error is returned, so the current time is never used to cover up a failed
    // read.
    auto stored = Get(c, project, id);
    if (!stored) return errors::Fail(stored.error());
    row.Time = stored->Time ? stored->Time : service::timex::Time(clock().Now());
  }
  return RecordStore::Replace(c, project, id, std::move(row));
}

errors::Result<QueryResult<entity::DriverInstructLog>> DriverInstructLog::Query(const ctx::Context& c,
                                                                                const std::string& project,
                                                                                QueryOption& q) const {
  if (auto e = ParseTimeFilter(q.Filter)) return errors::Fail(errors::WrapCoded(e, errors::code::kInstructLogTime));
  ProjectID(q);
  return Find(c, project, DriverInstructLogTable, q);
}

errors::Result<QueryResult<entity::DriverInstructRelation>> DriverInstructLog::QueryRelations(
    const ctx::Context& c, const std::string& project, QueryOption& q) const {
  if (!q.Project.is_object()) q.Project = json::Value::object();
  return Find<entity::DriverInstructRelation>(c, project, DriverInstructRelationTable, q);
}

errors::Error DriverInstructLog::CreateInstructLogRelation(const ctx::Context& c, const std::string& project,
                                                           entity::DriverInstructRelation* row) const {
  return relations_.Create(c, project, row);
}

}  // namespace internal::model
