// The store of instruction records (table "driver_instruct").
#pragma once

#include "internal/model/entity/driver_instruct.h"
#include "internal/model/model/record_platform.h"
#include "internal/model/model/record_store.h"

namespace internal::model {

class DriverInstruct : public RecordStore<entity::DriverInstruct> {
 public:
  DriverInstruct(std::shared_ptr<service::ormdb::Client> db, std::shared_ptr<RecordPlatform> platform,
                 const ctx::Clock& clock = ctx::SystemClock());

  // Texts of a "time" object in the filter are read as local "YYYY-MM-DD hh:mm:ss" in place (failure:
  // 130040009); without a grouping the id is always read, so a query without projection reads ids only.
  errors::Result<QueryResult<entity::DriverInstruct>> Query(const ctx::Context& c, const std::string& project,
                                                            QueryOption& q) const;

  // The time column takes no empty time: a row without one is refused with an error that names the
  // field (130040010) before the database refuses it in its own words.
  errors::Error Create(const ctx::Context& c, const std::string& project, entity::DriverInstruct* row) const;
  errors::Result<int64_t> Replace(const ctx::Context& c, const std::string& project, const std::string& id,
                                  entity::DriverInstruct row) const;

  // The platform the record logic reads tables, records and users from.
  std::shared_ptr<RecordPlatform> GrpcClient;
};

}  // namespace internal::model
