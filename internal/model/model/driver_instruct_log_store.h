// The store of instruction status logs (table "driver_instruct_log") and of the relations that tie an
// instruction record to the serial numbers its logs are written under ("driver_instruct_relations").
#pragma once

#include "internal/model/entity/driver_instruct.h"
#include "internal/model/model/record_store.h"

namespace internal::model {

class DriverInstructLog : public RecordStore<entity::DriverInstructLog> {
 public:
  explicit DriverInstructLog(std::shared_ptr<service::ormdb::Client> db, const ctx::Clock& clock = ctx::SystemClock());

  // A log without a time (a text that did not parse leaves none) is stored at the current time: the
  // column takes no empty time.
  errors::Error Create(const ctx::Context& c, const std::string& project, entity::DriverInstructLog* row) const;
  // A log without a time keeps the stored one (the current time when there is none).
  errors::Result<int64_t> Replace(const ctx::Context& c, const std::string& project, const std::string& id,
                                  entity::DriverInstructLog row) const;
  // As the instruction store's query (failure of a time text: 130050009).
  errors::Result<QueryResult<entity::DriverInstructLog>> Query(const ctx::Context& c, const std::string& project,
                                                               QueryOption& q) const;

  // Every column of the relations the query selects (an absent projection reads them all).
  errors::Result<QueryResult<entity::DriverInstructRelation>> QueryRelations(const ctx::Context& c,
                                                                             const std::string& project,
                                                                             QueryOption& q) const;
  errors::Error CreateInstructLogRelation(const ctx::Context& c, const std::string& project,
                                          entity::DriverInstructRelation* row) const;

 private:
  RecordStore<entity::DriverInstructRelation> relations_;
};

}  // namespace internal::model
