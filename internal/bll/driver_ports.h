// What the driver control object and the stream endpoints need of their collaborators, as narrow
// interfaces: the wiring adapts the stores and the logic objects onto them, tests give stand-ins.
#pragma once

#include <string>
#include <vector>

#include "ctx/context.h"
#include "errors/errors.h"
#include "internal/model/entity/driver_instance.h"

namespace internal::bll {

// Driver instances as the link reads them.
class InstanceReader {
 public:
  virtual ~InstanceReader() = default;
  // The stored row of the instance; an empty row, and no error, when no row has the id. Errors are the
  // store's own (a missing database or table among them).
  virtual errors::Result<entity::DriverInstance> Get(const ctx::Context& c, const std::string& project,
                                                     const std::string& id) = 0;
  // The group's instances whose run mode is not "node", in the store's order; 130030027 when there is none.
  virtual errors::Result<std::vector<entity::DriverInstanceSchema>> QueryOneOrClusterInstance(
      const ctx::Context& c, const std::string& project, const std::string& group) = 0;
};

// Redistributes a driver group among its connected instances. `loc` "grpc" marks a reload started by a
// start stream.
class Reloader {
 public:
  virtual ~Reloader() = default;
  virtual errors::Error Reload(const ctx::Context& c, const std::string& loc, const std::string& project,
                               const std::string& group) = 0;
};

}  // namespace internal::bll
