// Reload: hands every connected instance of a driver group its share of the group's tables and devices,
// places each device on the instance that serves it and sends each instance its start configuration.
// Also the drivers' own device lookup, which places the device on the asking instance.
//
// Reloads of one (project, group) run one at a time. The new placement of a reload's devices is built
// aside and swapped in whole before the start configurations go out, so a command for a device that
// stays placed never finds it unplaced while its group reloads.
#pragma once

#include <chrono>
#include <condition_variable>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ctx/clock.h"
#include "ctx/context.h"
#include "errors/errors.h"
#include "internal/bll/driver_ports.h"
#include "internal/bll/instance_reader.h"
#include "internal/model/entity/device.h"
#include "internal/model/entity/driver_instance.h"
#include "internal/model/model/pending_errors.h"
#include "internal/model/model/placement.h"
#include "internal/model/model/registry.h"

namespace apiclient::facade {
class Client;
}
namespace service::cron {
class CustomCron;
}

namespace internal::bll {

class AutoReload;

// The platform's tables and devices of a driver type and group.
class DevicePlatform {
 public:
  virtual ~DevicePlatform() = default;
  // The tables with their devices.
  virtual errors::Result<std::vector<entity::TableSchema>> QueryTableSchemaDeviceByDriverAndGroup(
      const ctx::Context& c, const std::string& project, const std::string& driver, const std::string& group) const = 0;
  // The tables with their table-level settings (the "lazy" mode).
  virtual errors::Result<std::vector<entity::TableSchema>> QueryOnlyTableSchemaDeviceByDriverAndGroup(
      const ctx::Context& c, const std::string& project, const std::string& driver, const std::string& group) const = 0;
  // One device's configuration.
  virtual errors::Result<entity::TableDataSchemaConfig> FindDevice(const ctx::Context& c, const std::string& project,
                                                                   const std::string& driver, const std::string& group,
                                                                   const std::string& table,
                                                                   const std::string& device) const = 0;
};

// The calls through the platform client.
std::shared_ptr<const DevicePlatform> NewDevicePlatform(std::shared_ptr<const apiclient::facade::Client> client);

// Sends one start configuration on a connected instance's start stream; `done` runs once with the
// outcome, possibly before this returns.
using StartFunc = std::function<void(const ctx::Context& c, const std::string& project, const std::string& service,
                                     const std::string& config, std::function<void(errors::Error)> done)>;

// What a reload works with. The registries belong to the driver control object and outlive the reload.
struct ReloadParts {
  std::shared_ptr<const InstanceReader> Instances;
  std::shared_ptr<const DevicePlatform> Platform;
  model::ProjectService* Services = nullptr;    // connected services
  model::ProjectDriverError* Errors = nullptr;  // start errors for the next health check
  model::DriverCache* Placement = nullptr;      // which instance serves which device
  StartFunc Start;
  // Timed auto reload: jobs on this scheduler, each run bounded by Timeout.
  std::shared_ptr<service::cron::CustomCron> Cron;
  std::chrono::seconds Timeout{60};
  ctx::Clock* Clock = &ctx::SystemClock();
};

class DriverReload final : public Reloader, public DeviceFinder, public std::enable_shared_from_this<DriverReload> {
 public:
  explicit DriverReload(ReloadParts parts);
  ~DriverReload() override;
  DriverReload(const DriverReload&) = delete;
  DriverReload& operator=(const DriverReload&) = delete;

  // Reloads the group. `loc` "grpc" (a start stream opened or ended) also queues a failure as a Start
  // error for the group's connected services, handed over with their next health check.
  errors::Error Reload(const ctx::Context& c, const std::string& loc, const std::string& project,
                       const std::string& group) override;

  // A driver's lookup of one device it serves: the device's configuration, with the device placed on
  // the asking instance. "驱动实例组id为空" for an instance without group, "设备禁用或断电" for a device
  // that is disabled or switched off (not placed).
  errors::Result<entity::TableDataSchemaConfig> FindDevice(const ctx::Context& c, const std::string& project,
                                                           const std::string& driver, const std::string& instance,
                                                           const std::string& table,
                                                           const std::string& device) override;

  // --- the steps the timed auto reload reuses
  // The group's tables: in the "lazy" mode as the platform answers them, else without disabled and
  // switched-off devices. Failures are 130010019.
  errors::Result<std::vector<entity::TableSchema>> query(const ctx::Context& c, const std::string& project,
                                                         const std::string& driver, const std::string& group,
                                                         const std::string& mode) const;
  // Distributes `tables` over the connected ones of `instances`, each sent `device` as its group device.
  errors::Error reload(const ctx::Context& c, const std::string& project,
                       const std::vector<entity::DriverInstanceSchema>& instances, const entity::Object& device,
                       const std::vector<entity::TableSchema>& tables);

  // Runs `f` while no other reload of the group runs. A caller whose context ends before its turn gets
  // an error that says so, wrapping the context's.
  errors::Error Serialized(const ctx::Context& c, const std::string& project, const std::string& group,
                           const std::function<errors::Error()>& f);

  const std::shared_ptr<const InstanceReader>& Instances() const { return parts_.Instances; }
  const std::shared_ptr<AutoReload>& AutoReloads() const { return auto_; }

 private:
  using Distribution = std::map<std::string, entity::DriverInstanceSchema>;  // instance id -> its record
  errors::Error reloadData(const ctx::Context& c, const std::string& project, const Distribution& distribution);
  // A Start error for each connected one of the instances (ids).
  void QueueStartErrors(const std::string& project, const std::vector<std::string>& instances,
                        const errors::Error& err);

  // The turns of the groups: whether a reload of the group runs, how many wait for it, and the ids of
  // the group's instances as the running reload read them (for the errors of those that give up).
  using GroupKey = std::pair<std::string, std::string>;
  struct Turn {
    bool busy = false;
    size_t waiting = 0;
    std::vector<std::string> members;
  };
  class TurnGuard;
  struct TurnRefused {
    errors::Error err;
    std::vector<std::string> members;
  };
  std::expected<TurnGuard, TurnRefused> takeTurn(const ctx::Context& c, const GroupKey& key);
  void setMembers(const GroupKey& key, std::vector<std::string> ids);

  ReloadParts parts_;
  std::shared_ptr<AutoReload> auto_;

  // Entries live while a reload of the group runs or waits.
  std::mutex busy_mu_;
  std::condition_variable busy_cv_;
  std::map<GroupKey, Turn> busy_;
};

// The group-wide values of an instance list in the store's order.
// The "device" of the last "one" or "cluster" instance (none when there is no such instance).
entity::Object GroupDevice(const std::vector<entity::DriverInstanceSchema>& instances);
// The last "one" or "cluster" instance, or an empty record.
entity::DriverInstanceSchema LastOneOrCluster(const std::vector<entity::DriverInstanceSchema>& instances);

}  // namespace internal::bll
