// The identity a driver process gives on every stream: four metadata keys whose values are the
// hex-encoded texts of its project, driver type, driver name and service (instance) id. Not the
// platform client's request metadata (apiclient/metadata), which carries a caller's token and project.
#pragma once

#include <string>
#include <string_view>

#include <fmt/format.h>

#include "ctx/context.h"
#include "errors/errors.h"
#include "json/json.h"

namespace internal::grpc::metadata {

inline constexpr const char* kProjectId = "projectId";
inline constexpr const char* kDriverId = "driverId";
inline constexpr const char* kDriverName = "driverName";
inline constexpr const char* kServiceId = "serviceId";

// Made once per stream and never changed; the registry's Service keeps the one of its first stream.
struct MetaData {
  std::string ProjectId;
  std::string DriverId;  // the driver type, not the instance
  std::string DriverName;
  std::string ServiceId;  // the id of the driver instance the process runs as

  bool operator==(const MetaData&) const = default;
};
JSON_FIELDS(MetaData, JF(ProjectId, "projectId"), JF(DriverId, "driverId"), JF(DriverName, "driverName"),
            JF(ServiceId, "serviceId"))

// Reads the identity from the incoming metadata of a stream's context. Keys are matched without regard to
// case, the first of several values is taken. A refusal is a gRPC status error (apiclient::driver's
// StatusError): 15 without metadata, 5 for a missing value, 14 for a value that is no valid hex.
errors::Result<MetaData> GetMetaData(const ctx::Context& c);

// The bytes that hex text stands for (either letter case); an error names the first character that is
// no hex digit, or an odd number of digits.
errors::Result<std::string> DecodeHex(std::string_view hex);

}  // namespace internal::grpc::metadata

// "{ProjectId:p1 DriverId:modbus DriverName:驱动一 ServiceId:s1}", as the stream logs print it.
template <>
struct fmt::formatter<internal::grpc::metadata::MetaData> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const internal::grpc::metadata::MetaData& m, Ctx& c) const {
    return fmt::format_to(c.out(), "{{ProjectId:{} DriverId:{} DriverName:{} ServiceId:{}}}", m.ProjectId, m.DriverId,
                          m.DriverName, m.ServiceId);
  }
};
