#include "internal/bll/driver.h"

#include "errors/codes.h"

namespace internal::bll {

const errors::Error ErrValNil = errors::New400Response(errors::code::kValNil, "原始值为空");

Driver::Driver(DriverParts parts) : DriverInstanceBaseBll(std::move(parts.DriverInstanceBaseBll)) {}

std::shared_ptr<Driver> NewDriver(DriverParts parts) { return std::make_shared<Driver>(std::move(parts)); }

}  // namespace internal::bll
