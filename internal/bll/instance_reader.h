// What the driver link reads of the driver instances: one instance by id and the instances of a driver
// group. Group lists come sorted by creation time, then id, because the first and the last instance of
// a group decide its distribution mode, driver type and device settings.
#pragma once

#include <string>
#include <vector>

#include "ctx/context.h"
#include "errors/errors.h"
#include "internal/model/entity/driver_instance.h"

namespace internal::bll {

class InstanceReader {
 public:
  virtual ~InstanceReader() = default;

  // The stored row; an empty row when none has the id (a missing database or table: 100030002).
  virtual errors::Result<entity::DriverInstance> GetRow(const ctx::Context& c, const std::string& project,
                                                        const std::string& id) const = 0;
  // The record with its creator; an empty record when none has the id.
  virtual errors::Result<entity::DriverInstanceSchema> Get(const ctx::Context& c, const std::string& project,
                                                           const std::string& id) const = 0;
  // The group's instances (id, name, device, runMode, driverType, groupId, distributed, disable, debug,
  // autoReload); none is 130030027.
  virtual errors::Result<std::vector<entity::DriverInstanceSchema>> QueryInstance(const ctx::Context& c,
                                                                                  const std::string& project,
                                                                                  const std::string& group) const = 0;
  // The same without the "node" instances (and without runMode); none is 130030027.
  virtual errors::Result<std::vector<entity::DriverInstanceSchema>> QueryOneOrClusterInstance(
      const ctx::Context& c, const std::string& project, const std::string& group) const = 0;
};

}  // namespace internal::bll
