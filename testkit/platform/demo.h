// The sample of a local run (demo.json beside this file): one project, driver type and group, whose
// tables list their devices, each device with its command definitions and each table with its schema.
// The platform stand-in serves it; the simulated driver's program connects as a driver of its group.
#pragma once

#include <string>

#include "errors/errors.h"
#include "json/json.h"

namespace testkit::platform {

struct Demo {
  std::string project, driverType, group;
  json::Value tables;  // [{"id", "schema", "devices": [{"id", "name", "device", "commands"}]}]
};

errors::Result<Demo> LoadDemo(const std::string& path);

}  // namespace testkit::platform
