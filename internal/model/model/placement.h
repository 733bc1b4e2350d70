// The placement cache: project -> table -> device -> the ordered service ids (driver instances) that run
// the device. Requests for a device go to the first id listed. Reloads clear and fill it; a driver's own
// device lookup may add to it. Each level has its own lock; lock order DriverCacheTable, then
// DriverCacheDevice. Entries are made on first use and never removed; lookups hand out copies.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "errors/errors.h"

namespace internal::model {

using ServiceIds = std::vector<std::string>;
// device id -> service ids, keys in ascending order (the JSON form of a placement).
using DevicePlacement = std::map<std::string, ServiceIds>;
// table id -> device placement.
using TablePlacement = std::map<std::string, DevicePlacement>;

class DriverCacheDevice {
 public:
  // A copy of the device's list; empty when the device has none (no entry is made).
  ServiceIds Get(const std::string& device) const;
  DevicePlacement GetAll() const;
  // Appends the service id; "设备已经运行在该实例" (no business code) when it is listed already.
  errors::Error Set(const std::string& device, const std::string& service);
  // The device's list becomes empty; the entry stays, or is made empty.
  void Clear(const std::string& device);
  // Each listed device's list becomes the one given, all under one lock, so a reader sees the table's
  // devices either all before or all after.
  void Assign(DevicePlacement lists);

 private:
  mutable std::mutex mu_;
  std::unordered_map<std::string, ServiceIds> data_;
};

class DriverCacheTable {
 public:
  std::shared_ptr<DriverCacheDevice> Get(const std::string& table);
  TablePlacement GetAll() const;

 private:
  mutable std::mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<DriverCacheDevice>> data_;
};

class DriverCache {
 public:
  std::shared_ptr<DriverCacheTable> Get(const std::string& project);

 private:
  mutable std::mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<DriverCacheTable>> data_;
};

}  // namespace internal::model
