/*
 * Stores driver instructions with the same time rules for reading and writing as a thin layer over
 * the record store. Queries convert the filter's time texts in place, adjust the projection and
 * then search. Writes insist on a time and otherwise leave the work to the base class.
 */
#include "internal/model/model/driver_instruct_store.h"

#include "errors/codes.h"
#include "internal/model/model/driver_tables.h"

namespace internal::model {

DriverInstruct::DriverInstruct(std::shared_ptr<service::ormdb::Client> db, std::shared_ptr<RecordPlatform> platform,
                               const ctx::Clock& clock)
    : RecordStore(std::move(db), DriverInstructTable, errors::code::kInstructNil, clock),
      GrpcClient(std::move(platform)) {}

errors::Result<QueryResult<entity::DriverInstruct>> DriverInstruct::Query(const ctx::Context& c,
                                                                          const std::string& project,
                                                                          QueryOption& q) const {
  // Has to come before Find, which receives the same q and so searches with the converted filter.
  if (auto e = ParseTimeFilter(q.Filter)) return errors::Fail(errors::WrapCoded(e, errors::code::kInstructTime));
  ProjectID(q);
  return Find(c, project, DriverInstructTable, q);
}

errors::Error DriverInstruct::Create(const ctx::Context& c, const std::string& project,
                                     entity::DriverInstruct* row) const {
  if (row) {
    if (auto e = RequireTime(row->Time, errors::code::kDriverInstructField)) return e;
  }
  return RecordStore::Create(c, project, row);
}

errors::Result<int64_t> DriverInstruct::Replace(const ctx::Context& c, const std::string& project,
                                                const std::string& id, entity::DriverInstruct row) const {
  // The stored time is not looked up as a fallback, so a caller that changes other fields must
  // still supply the time.
  if (auto e = RequireTime(row.Time, errors::code::kDriverInstructField)) return errors::Fail(e);
  return RecordStore::Replace(c, project, id, std::move(row));
}

}  // namespace internal::model
