// Instruction records and their status logs: reads join the records' tables, table records, users and
// status logs; a driver's status report becomes a status log.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "ctx/clock.h"
#include "ctx/context.h"
#include "errors/errors.h"
#include "internal/model/entity/command_log.h"
#include "internal/model/entity/driver_instruct.h"
#include "internal/model/model/driver_instruct_log_store.h"
#include "internal/model/model/driver_instruct_store.h"

namespace internal::bll {

using service::ormdb::QueryOption;

class DriverInstruct {
 public:
  DriverInstruct(std::shared_ptr<model::DriverInstruct> instructs, std::shared_ptr<model::DriverInstructLog> logs);

  errors::Error Create(const ctx::Context& c, const std::string& project,
                       const entity::DriverInstructSchema& record) const;
  errors::Error Update(const ctx::Context& c, const std::string& project, const std::string& id,
                       const entity::DriverInstructSchema& record) const;
  errors::Error Replace(const ctx::Context& c, const std::string& project, const std::string& id,
                        const entity::DriverInstructSchema& record) const;
  // The record with its table definition, the whole record of its first device and its user.
  errors::Result<entity::DriverInstructSchema> Get(const ctx::Context& c, const std::string& project,
                                                   const std::string& id) const;
  // A page of records with their users, tables, devices (id and name) and status logs. The filter may
  // name a device by "tableData" or "tableDataId": the records whose device list holds that whole id.
  errors::Result<model::QueryResult<entity::DriverInstructSchema>> Query(const ctx::Context& c,
                                                                         const std::string& project,
                                                                         QueryOption& q) const;
  errors::Error Delete(const ctx::Context& c, const std::string& project, const std::string& id) const;

  std::shared_ptr<model::DriverInstruct> DriverInstructModel;
  std::shared_ptr<model::DriverInstructLog> DriverInstructLogModel;
};

class DriverInstructLog {
 public:
  // `closed` tells at each report whether status reports are to be stored at all (CloseDriverInstruct).
  DriverInstructLog(std::shared_ptr<model::DriverInstructLog> logs, std::function<bool()> closed,
                    const ctx::Clock& clock = ctx::SystemClock());

  // Stores a driver's status report as a log of type "驱动" at the report's time (now when it has none
  // above 0); nothing while reports are closed.
  errors::Error Handler(const ctx::Context& c, const std::string& project, const entity::Log& report) const;

  errors::Error Create(const ctx::Context& c, const std::string& project,
                       const entity::DriverInstructLogSchema& record) const;
  errors::Error Update(const ctx::Context& c, const std::string& project, const std::string& id,
                       const entity::DriverInstructLogSchema& record) const;
  errors::Error Replace(const ctx::Context& c, const std::string& project, const std::string& id,
                        const entity::DriverInstructLogSchema& record) const;
  errors::Result<entity::DriverInstructLogSchema> Get(const ctx::Context& c, const std::string& project,
                                                      const std::string& id) const;
  errors::Result<model::QueryResult<entity::DriverInstructLogSchema>> Query(const ctx::Context& c,
                                                                            const std::string& project,
                                                                            QueryOption& q) const;
  errors::Error Delete(const ctx::Context& c, const std::string& project, const std::string& id) const;

  std::shared_ptr<model::DriverInstructLog> DriverInstructLogModel;

 private:
  std::function<bool()> closed_;
  const ctx::Clock* clock_;
};

// The filter value that finds the instructions whose stored device list holds `id` as a whole id (so
// "12" does not find "123"): a contains match on the id's quoted JSON text, with the match's own
// wildcards escaped.
json::Value WholeIDMatch(const json::Value& id);

}  // namespace internal::bll
