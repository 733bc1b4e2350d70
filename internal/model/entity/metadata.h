// The identity a driver process gives on every stream: its project, driver type, driver name and service
// (instance) id, as the stream's metadata carries them (internal/grpc/metadata reads them).
#pragma once

#include <string>
#include <string_view>

#include <fmt/format.h>

#include "json/json.h"

namespace internal::entity {

// Made once per stream and never changed; the registry's Service keeps the one of the id's latest stream.
struct MetaData {
  std::string ProjectId;
  std::string DriverId;  // the driver type, not the instance
  std::string DriverName;
  std::string ServiceId;  // the id of the driver instance the process runs as

  bool operator==(const MetaData&) const = default;
};
JSON_FIELDS(MetaData, JF(ProjectId, "projectId"), JF(DriverId, "driverId"), JF(DriverName, "driverName"),
            JF(ServiceId, "serviceId"))

}  // namespace internal::entity

// "{ProjectId:p1 DriverId:modbus DriverName:驱动一 ServiceId:s1}", as the stream logs print it.
template <>
struct fmt::formatter<internal::entity::MetaData> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const internal::entity::MetaData& m, Ctx& c) const {
    return fmt::format_to(c.out(), "{{ProjectId:{} DriverId:{} DriverName:{} ServiceId:{}}}", m.ProjectId, m.DriverId,
                          m.DriverName, m.ServiceId);
  }
};
