#include "internal/bll/driver.h"

#include "errors/codes.h"

namespace internal::bll {

const errors::Error ErrValNil = errors::New400Response(errors::code::kValNil, "原始值为空");

namespace {

ReloadParts PartsOfReload(Driver& d, DriverParts& parts) {
  ReloadParts r;
  r.Instances = parts.DriverInstanceBaseBll;
  r.Platform = std::move(parts.Platform);
  r.Services = &d.Service;
  r.Errors = &d.Error;
  r.Placement = &d.Placement();
  r.Start = [&d](const ctx::Context& c, const std::string& project, const std::string& service,
                 const std::string& config, std::function<void(errors::Error)> done) {
    d.GrpcStart(c, project, service, config, std::move(done));
  };
  r.Cron = std::move(parts.Cron);
  r.Timeout = parts.ReloadTimeout;
  r.Clock = parts.Clock;
  return r;
}

}  // namespace

Driver::Driver(DriverParts parts)
    : DriverInstanceBaseBll(parts.DriverInstanceBaseBll),
      Reloads(std::make_shared<DriverReload>(PartsOfReload(*this, parts))) {}

std::shared_ptr<Driver> NewDriver(DriverParts parts) { return std::make_shared<Driver>(std::move(parts)); }

}  // namespace internal::bll
