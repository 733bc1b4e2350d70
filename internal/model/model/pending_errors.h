// Errors queued for connected driver services (for example the Start errors of a failed reload),
// handed to each service with its next health check: project -> service id -> the pending errors in the
// order they were queued. Lock order ProjectDriverError, then DriverError. Taking a list drains it.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "driver/driver.pb.h"

namespace internal::model {

using DriverErrors = std::vector<::driver::Error>;

class DriverError {
 public:
  // Appends; there is no limit.
  void Set(const std::string& service, ::driver::Error e);
  // Takes the service's list, leaving it empty; an unknown id gives an empty list and makes no entry.
  DriverErrors Get(const std::string& service);

 private:
  std::mutex Lock;
  std::unordered_map<std::string, DriverErrors> Errors;
};

class ProjectDriverError {
 public:
  std::shared_ptr<DriverError> Get(const std::string& project);
  // Takes the service id's pending errors out of every project, projects in the map's order.
  DriverErrors GetService(const std::string& service);

 private:
  std::mutex Lock;
  std::unordered_map<std::string, std::shared_ptr<DriverError>> Errors;
};

}  // namespace internal::model
