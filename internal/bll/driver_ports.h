// What the driver control object and the stream endpoints need of their collaborators, as narrow
// interfaces (the instances through InstanceReader): the wiring adapts the logic objects onto them, tests
// give stand-ins.
#pragma once

#include <string>
#include <vector>

#include "ctx/context.h"
#include "errors/errors.h"
#include "internal/bll/instance_reader.h"

namespace internal::bll {

// Redistributes a driver group among its connected instances. `loc` "grpc" marks a reload started by a
// start stream.
class Reloader {
 public:
  virtual ~Reloader() = default;
  virtual errors::Error Reload(const ctx::Context& c, const std::string& loc, const std::string& project,
                               const std::string& group) = 0;
};

}  // namespace internal::bll
