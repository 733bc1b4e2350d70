// The tables of the driver records, one of each per project.
#pragma once

namespace internal::model {

inline constexpr const char* DriverEventTable = "driver_event";
inline constexpr const char* DriverInstanceTable = "driver_instance";
inline constexpr const char* DriverInstructTable = "driver_instruct";
inline constexpr const char* DriverInstructRelationTable = "driver_instruct_relations";
inline constexpr const char* DriverInstructLogTable = "driver_instruct_log";

}  // namespace internal::model
