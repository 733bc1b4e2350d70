// The identity a driver process gives on every stream: four metadata keys whose values are the
// hex-encoded texts of its project, driver type, driver name and service (instance) id. Not the
// platform client's request metadata (apiclient/metadata), which carries a caller's token and project.
#pragma once

#include <string>
#include <string_view>

#include "ctx/context.h"
#include "errors/errors.h"
#include "internal/model/entity/metadata.h"

namespace internal::grpc::metadata {

inline constexpr const char* kProjectId = "projectId";
inline constexpr const char* kDriverId = "driverId";
inline constexpr const char* kDriverName = "driverName";
inline constexpr const char* kServiceId = "serviceId";

using entity::MetaData;

// Reads the identity from the incoming metadata of a stream's context. Keys are matched without regard to
// case, the first of several values is taken. A refusal is a gRPC status error (apiclient::driver's
// StatusError): 15 without metadata, 5 for a missing value, 14 for a value that is no valid hex.
errors::Result<MetaData> GetMetaData(const ctx::Context& c);

// The bytes that hex text stands for (either letter case); an error names the first character that is
// no hex digit, or an odd number of digits.
errors::Result<std::string> DecodeHex(std::string_view hex);

}  // namespace internal::grpc::metadata
