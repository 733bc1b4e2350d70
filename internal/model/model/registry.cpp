/*
 * Answers questions about the connected driver services, numbers stream calls and renders a
 * Service as JSON. A query starts at ProjectService, which picks a project's DriverService; that
 * one reads its map under its own lock and hands back copies or shared pointers, so a result stays
 * usable after the lock is released, even if the id leaves meanwhile. The lookups read services_
 * alone, so an id parked in away_ is not found.
 */
#include "internal/model/model/registry.h"

#include <optional>

#include "errors/codes.h"
#include "logger/logger.h"
#include "service/util/timex/json_time.h"

namespace internal::model {

namespace {

// The rendered form of a Service.
struct ServiceView {
  std::optional<service::timex::Time> HealthTime;
  MetaData Meta;
};
JSON_FIELDS(ServiceView, JF(HealthTime, "HealthTime"), JF(Meta, "Meta"))

}  // namespace

errors::Error ErrServiceNotFound() { return errors::Coded(errors::code::kServiceNotFound); }

uint64_t NextArrival() {
  // The first call returns 1, which leaves 0 free to mean "none yet" in Service's group_arrival_
  // and latest_. Relaxed order is enough: the counter's own sequence matters, and no other data is
  // published through it.
  static std::atomic<uint64_t> next{0};
  return next.fetch_add(1, std::memory_order_relaxed) + 1;
}

bool DriverService::Empty() const {
  std::lock_guard lk(mu_);
  // away_ counts too: RemoveStream erases a project that is Empty, which would otherwise lose a
  // Service whose other streams are still open.
  return services_.empty() && away_.empty();
}

DriverService::ServiceMapT DriverService::ServiceMap() const {
  std::lock_guard lk(mu_);
  return services_;
}

std::vector<std::string> DriverService::Services() const {
  std::lock_guard lk(mu_);
  std::vector<std::string> out;
  out.reserve(services_.size());
  for (const auto& [id, s] : services_) out.push_back(id);
  return out;
}

std::vector<entity::Driver> DriverService::Drivers(const std::string& project) const {
  std::lock_guard lk(mu_);
  std::vector<entity::Driver> out;
  for (const auto& [id, s] : services_) {
    // A rename happens in Add under this same lock, so the id and name pushed here belong to one
    // identity.
    if (s->Meta().ProjectId == project) out.push_back({s->Meta().DriverId, s->Meta().DriverName});
  }
  return out;
}

std::vector<std::shared_ptr<Service>> DriverService::DriverServices(const std::string& project) const {
  logger::Debugf("查询驱动服务,项目:{}", project);
  std::lock_guard lk(mu_);
  std::vector<std::shared_ptr<Service>> out;
  out.reserve(services_.size());
  for (const auto& [id, s] : services_) out.push_back(s);
  return out;
}

errors::Result<std::shared_ptr<Service>> DriverService::GetServiceById(const std::string& id) const {
  std::lock_guard lk(mu_);
  auto it = services_.find(id);
  if (it == services_.end()) return errors::Fail(ErrServiceNotFound());
  return it->second;
}

errors::Result<std::shared_ptr<Service>> DriverService::GetService(const std::string& project,
                                                                   const std::string& driver) const {
  logger::Debugf("查询驱动服务,项目:{},驱动:{}", project, driver);
  std::lock_guard lk(mu_);
  for (const auto& [id, s] : services_) {
    if (s->Meta().ProjectId == project && s->Meta().DriverId == driver) return s;
  }
  return errors::Fail(ErrServiceNotFound());
}

std::shared_ptr<const DriverService> ProjectService::Lookup(const std::string& project) const {
  // One shared empty instance, const so that no caller can fill it. Whoever holds it must call
  // Lookup again to see a project registered later.
  static const auto none = std::make_shared<const DriverService>();
  std::lock_guard lk(mu_);
  auto it = driverServices_.find(project);
  return it == driverServices_.end() ? none : it->second;
}

size_t ProjectService::Size() const {
  std::lock_guard lk(mu_);
  return driverServices_.size();
}

std::vector<std::shared_ptr<Service>> ProjectService::GetService(const std::string& service_id) const {
  std::lock_guard lk(mu_);
  std::vector<std::shared_ptr<Service>> out;
  for (const auto& [project, ds] : driverServices_) {
    // Takes each DriverService's lock while holding mu_, in the order AddStream and RemoveStream
    // also follow.
    if (auto s = ds->GetServiceById(service_id)) out.push_back(std::move(*s));
  }
  return out;
}

}  // namespace internal::model

void json::Codec<internal::model::Service>::Encode(json::Writer& w, const internal::model::Service& s) {
  internal::model::ServiceView v;
  if (auto t = s.HealthTime()) v.HealthTime = service::timex::Time(*t);
  // Copies the identity, so the writing below runs without the Service's lock.
  v.Meta = s.Meta();
  w.Write(v);
}
