// What the driver control object and the stream endpoints need of their collaborators, as narrow
// interfaces (the instances through InstanceReader): the wiring adapts the logic objects onto them, tests
// give stand-ins.
#pragma once

#include <string>
#include <vector>

#include "ctx/context.h"
#include "errors/errors.h"
#include "internal/model/entity/device.h"
#include "internal/bll/instance_reader.h"
#include "internal/model/entity/driver_instance.h"
#include "json/json.h"
#include "service/entitys/log.h"

namespace internal::bll {

// Redistributes a driver group among its connected instances. `loc` "grpc" marks a reload started by a
// start stream.
class Reloader {
 public:
  virtual ~Reloader() = default;
  virtual errors::Error Reload(const ctx::Context& c, const std::string& loc, const std::string& project,
                               const std::string& group) = 0;
};

// The platform calls of the command road, the tag write and the batch run. Errors are the platform
// client's own.
class CommandPlatform {
 public:
  virtual ~CommandPlatform() = default;
  // The command definitions of one device record, in the platform's order.
  virtual errors::Result<std::vector<json::Value>> FindTableDataCommandById(const ctx::Context& c,
                                                                            const std::string& project,
                                                                            const std::string& table,
                                                                            const std::string& id) = 0;
  // One worksheet definition as the platform gives it.
  virtual errors::Result<json::Value> GetTableSchema(const ctx::Context& c, const std::string& project,
                                                     const std::string& table) = 0;
  // The worksheet's records that the query selects.
  virtual errors::Result<std::vector<json::Value>> QueryTableDataByTableId(const ctx::Context& c,
                                                                           const std::string& project,
                                                                           const std::string& table,
                                                                           const json::Value& query) = 0;
  virtual errors::Error CreateLog(const ctx::Context& c, const std::string& project,
                                  const service::entitys::LogSchema& entry) = 0;
  // A partial update of one record; the platform's reply object.
  virtual errors::Result<json::Value> UpdateTableData(const ctx::Context& c, const std::string& project,
                                                      const std::string& table, const std::string& id,
                                                      const json::Value& data) = 0;
};

// A driver's lookup of one device: its configuration, with the device placed on the asking instance.
class DeviceFinder {
 public:
  virtual ~DeviceFinder() = default;
  virtual errors::Result<entity::TableDataSchemaConfig> FindDevice(const ctx::Context& c, const std::string& project,
                                                                   const std::string& driver,
                                                                   const std::string& instance,
                                                                   const std::string& table,
                                                                   const std::string& device) = 0;
};

}  // namespace internal::bll
