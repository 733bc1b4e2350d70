// Timed auto reload: a driver group whose last "one" or "cluster" instance asks for it is reloaded on a
// cron schedule, but only when its device settings or its tables changed since the job was armed (or
// since the job's last successful reload). Every reload of the group re-arms the job from the instance
// list it read; one job at most is armed per (project, group).
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "ctx/clock.h"
#include "ctx/context.h"
#include "errors/errors.h"
#include "internal/model/entity/device.h"
#include "internal/model/entity/driver_instance.h"
#include "service/cron/cron.h"

namespace internal::bll {

class DriverReload;

// One group's armed job.
struct AutoReloadRunning {
  std::mutex lock;                     // held while the group's job is re-armed
  service::cron::EntryID EntryID = 0;  // 0 until a job is armed
};

class AutoReload {
 public:
  AutoReload(std::shared_ptr<service::cron::CustomCron> cron, std::chrono::seconds timeout, ctx::Clock& clock);
  // Removes the jobs still armed.
  ~AutoReload();
  AutoReload(const AutoReload&) = delete;
  AutoReload& operator=(const AutoReload&) = delete;

  // Re-arms the group's job from the instance list and the tables a reload of `owner` just read. An
  // arming failure (the setting or the device settings do not decode, the scheduler refuses the
  // expression) is returned; the group is then left without a job.
  errors::Error autoReload(const ctx::Context& c, std::weak_ptr<DriverReload> owner, const std::string& project,
                           const std::string& group, const std::vector<entity::DriverInstanceSchema>& instances,
                           const std::vector<entity::TableSchema>& tables);

  // The armed entry of the group, 0 when none.
  service::cron::EntryID EntryOf(const std::string& project, const std::string& group);

 private:
  std::shared_ptr<AutoReloadRunning> Running(const std::string& project, const std::string& group);

  std::shared_ptr<service::cron::CustomCron> cron_;
  std::chrono::seconds timeout_;
  ctx::Clock& clock_;
  std::mutex mu_;
  std::map<std::pair<std::string, std::string>, std::shared_ptr<AutoReloadRunning>> AutoReloadConfig;
};

// True when the two settings differ in what a driver reads: the "settings", the "tags" by id and the
// "commands" by name ("driver", "groupId" and "events" are not compared).
bool diffDevice(const entity::DeviceSchema& old_device, const entity::DeviceSchema& new_device);
// True when the table lists differ: in length, in their table ids, a table's settings, its devices'
// ids, names or settings (the order of tables and of devices does not count).
bool diff(const std::vector<entity::TableSchema>& old_tables, const std::vector<entity::TableSchema>& new_tables);

// The device settings of an instance's "device" object; an absent object gives empty ones.
errors::Result<entity::DeviceSchema> DeviceOf(const entity::Object& device);

}  // namespace internal::bll
