/*
 * Holds the lists of services that run each device, in three nested levels. Get on the two upper
 * levels makes a missing child and returns a shared pointer, so callers work on the same live
 * object, while reads of the lowest level return copies taken under its lock.
 */
#include "internal/model/model/placement.h"

#include <algorithm>

namespace internal::model {

ServiceIds DriverCacheDevice::Get(const std::string& device) const {
  std::lock_guard lk(mu_);
  auto it = data_.find(device);
  return it == data_.end() ? ServiceIds{} : it->second;
}

DevicePlacement DriverCacheDevice::GetAll() const {
  std::lock_guard lk(mu_);
  return DevicePlacement(data_.begin(), data_.end());
}

errors::Error DriverCacheDevice::Set(const std::string& device, const std::string& service) {
  std::lock_guard lk(mu_);
  auto& ids = data_[device];
  // The list keeps its order because requests go to its first id; a repeat is refused and leaves
  // the list as it was.
  if (std::find(ids.begin(), ids.end(), service) != ids.end()) return errors::New("设备已经运行在该实例");
  ids.push_back(service);
  return nullptr;
}

void DriverCacheDevice::Clear(const std::string& device) {
  std::lock_guard lk(mu_);
  data_[device].clear();
}

void DriverCacheDevice::Assign(DevicePlacement lists) {
  std::lock_guard lk(mu_);
  // Devices not named in `lists` keep what they had.
  for (auto& [device, ids] : lists) data_[device] = std::move(ids);
}

std::shared_ptr<DriverCacheDevice> DriverCacheTable::Get(const std::string& table) {
  std::lock_guard lk(mu_);
  auto& d = data_[table];
  if (!d) d = std::make_shared<DriverCacheDevice>();
  return d;
}

TablePlacement DriverCacheTable::GetAll() const {
  std::lock_guard lk(mu_);
  TablePlacement out;
  // Each table is copied under its own lock, one after another, so two tables may show different
  // moments.
  for (const auto& [table, devices] : data_) out.emplace(table, devices->GetAll());
  return out;
}

std::shared_ptr<DriverCacheTable> DriverCache::Get(const std::string& project) {
  std::lock_guard lk(mu_);
  auto& t = data_[project];
  if (!t) t = std::make_shared<DriverCacheTable>();
  return t;
}

}  // namespace internal::model
