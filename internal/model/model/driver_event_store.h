// The store of driver events (table "driver_event").
#pragma once

#include "internal/model/entity/driver_event.h"
#include "internal/model/model/record_platform.h"
#include "internal/model/model/record_store.h"

namespace internal::model {

class DriverEvent : public RecordStore<entity::DriverEvent> {
 public:
  DriverEvent(std::shared_ptr<service::ormdb::Client> db, std::shared_ptr<RecordPlatform> platform,
              const ctx::Clock& clock = ctx::SystemClock());

  // The texts of a "time" object in the filter must be local "YYYY-MM-DD hh:mm:ss" readings; they are
  // turned into points in time in the caller's filter.
  errors::Result<QueryResult<entity::DriverEvent>> Query(const ctx::Context& c, const std::string& project,
                                                         QueryOption& q) const;

  // The time column takes no empty time: a row without one is refused with an error that names the
  // field (130020010) before the database refuses it in its own words.
  errors::Error Create(const ctx::Context& c, const std::string& project, entity::DriverEvent* row) const;
  errors::Result<int64_t> Replace(const ctx::Context& c, const std::string& project, const std::string& id,
                                  entity::DriverEvent row) const;

  // The platform the record logic reads tables, records and users from.
  std::shared_ptr<RecordPlatform> GrpcClient;
};

}  // namespace internal::model
