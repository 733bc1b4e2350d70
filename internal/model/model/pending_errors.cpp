#include "internal/model/model/pending_errors.h"

namespace internal::model {

void DriverError::Set(const std::string& service, ::driver::Error e) {
  std::lock_guard lk(Lock);
  Errors[service].push_back(std::move(e));
}

DriverErrors DriverError::Get(const std::string& service) {
  std::lock_guard lk(Lock);
  auto it = Errors.find(service);
  if (it == Errors.end()) return {};
  DriverErrors out;
  out.swap(it->second);
  return out;
}

std::shared_ptr<DriverError> ProjectDriverError::Get(const std::string& project) {
  std::lock_guard lk(Lock);
  auto& e = Errors[project];
  if (!e) e = std::make_shared<DriverError>();
  return e;
}

DriverErrors ProjectDriverError::GetService(const std::string& service) {
  std::lock_guard lk(Lock);
  DriverErrors out;
  for (auto& [project, errs] : Errors) {
    DriverErrors part = errs->Get(service);
    out.insert(out.end(), std::make_move_iterator(part.begin()), std::make_move_iterator(part.end()));
  }
  return out;
}

}  // namespace internal::model
