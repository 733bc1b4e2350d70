// What is connected and where devices run, for the HTTP listings.
#include "internal/bll/driver.h"

namespace internal::bll {

std::vector<entity::Driver> Driver::FindDrivers(const std::string& project) {
  return Service.Lookup(project)->Drivers(project);
}

std::vector<std::shared_ptr<model::Service>> Driver::FindDriverService(const std::string& project) {
  return Service.Lookup(project)->DriverServices(project);
}

model::TablePlacement Driver::FindDriverMapping(const std::string& project) {
  return srvIdConfig.Get(project)->GetAll();
}

}  // namespace internal::bll
