// The store of driver instances (table "driver_instance"), with the id and name checks of new and
// renamed instances and the user lookup an instance query may ask for.
#pragma once

#include <memory>

#include "internal/model/entity/driver_instance.h"
#include "internal/model/model/record_platform.h"
#include "internal/model/model/record_store.h"

namespace internal::model {

class DriverInstance : public RecordStore<entity::DriverInstance> {
 public:
  DriverInstance(std::shared_ptr<service::ormdb::Client> db, std::shared_ptr<RecordPlatform> platform,
                 const ctx::Clock& clock = ctx::SystemClock());

  // An instance without distribution mode (a "node" instance may have none) is stored with an empty
  // one: the column takes no empty value.
  errors::Error Create(const ctx::Context& c, const std::string& project, entity::DriverInstance* row) const;
  errors::Result<int64_t> Replace(const ctx::Context& c, const std::string& project, const std::string& id,
                                  entity::DriverInstance row) const;

  // Instance records, not rows. The query is changed in place: its projection always reads id and name;
  // a projection key "user" or "user.<name>" reads the user id instead and joins the users through the
  // platform (failures: 130030019 reading, 130030020 the users).
  errors::Result<QueryResult<entity::DriverInstanceSchema>> Query(const ctx::Context& c, const std::string& project,
                                                                  QueryOption& q) const;

  // The id must be non-blank and not yet taken.
  errors::Error CheckID(const ctx::Context& c, const std::string& project, const std::string& id) const;
  // The name must be non-blank and not used by an instance with another id.
  errors::Error CheckName(const ctx::Context& c, const std::string& project, const std::string& id,
                          const std::string& name) const;

  std::shared_ptr<RecordPlatform> GrpcClient;
};

}  // namespace internal::model
