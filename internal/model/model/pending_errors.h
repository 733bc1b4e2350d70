// Errors queued for connected driver services (for example the Start errors of a failed reload),
// handed to each service with its next health check: project -> service id -> the pending errors in the
// order they were queued. Lock order ProjectDriverError, then DriverError. Taking a list drains it.
//
// Both are bounded: a service keeps its newest errors only (Limits::PerService), and the errors of a
// service that left the registry go once it has been away longer than the drivers' health-check interval
// (Limits::Away), so a driver that comes back soon still hears them and one that comes back later hears
// nothing stale.
#pragma once

#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "ctx/clock.h"
#include "driver/driver.pb.h"

namespace internal::model {

using DriverErrors = std::vector<::driver::Error>;

struct PendingErrorLimits {
  ctx::Clock* Clock = &ctx::SystemClock();
  std::chrono::seconds Away{60};  // the health-check interval of the drivers, with room to spare
  size_t PerService = 32;
};

class DriverError {
 public:
  explicit DriverError(PendingErrorLimits limits = {}) : limits_(limits) {}

  // Appends; an equal error already queued moves to the end instead, and beyond the bound the oldest
  // error of the service goes.
  void Set(const std::string& service, ::driver::Error e);
  // Takes the service's list, leaving none; an unknown id gives an empty list and makes no entry.
  DriverErrors Get(const std::string& service);
  // The service left the registry: its errors go once it has been away longer than Away.
  void Left(const std::string& service);
  // The service is registered again: its errors stay.
  void Back(const std::string& service);
  // The services with errors queued.
  size_t Size();

 private:
  struct Pending {
    DriverErrors errors;
    std::optional<ctx::Time> left;  // when the service left the registry; none while it is there
  };
  // Drops the errors of the services away for longer than Away, in the order they left.
  void PruneLocked(ctx::Time now);

  const PendingErrorLimits limits_;
  std::mutex Lock;
  std::unordered_map<std::string, Pending> Errors;
  std::deque<std::pair<ctx::Time, std::string>> leaving_;  // (when, service), oldest first
};

class ProjectDriverError {
 public:
  explicit ProjectDriverError(PendingErrorLimits limits = {}) : limits_(limits) {}

  // The project's errors, made empty when missing.
  std::shared_ptr<DriverError> Get(const std::string& project);
  // Takes the service's errors in the project; makes nothing for a project without errors.
  DriverErrors Take(const std::string& project, const std::string& service);
  // Takes the service id's pending errors out of every project, projects in the map's order.
  DriverErrors GetService(const std::string& service);
  // DriverError::Left and Back in the project, if it has errors.
  void Left(const std::string& project, const std::string& service);
  void Back(const std::string& project, const std::string& service);

 private:
  std::shared_ptr<DriverError> Find(const std::string& project);

  const PendingErrorLimits limits_;
  std::mutex Lock;
  std::unordered_map<std::string, std::shared_ptr<DriverError>> Errors;
};

}  // namespace internal::model
