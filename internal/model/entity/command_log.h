// A driver's report of an instruction's status (the data of CommandLog), keyed by the serial number
// the instruction was sent under.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "json/json.h"

namespace internal::entity {

struct Log {
  std::string SerialNo;
  std::string Status;
  std::optional<int64_t> UnixTime;  // Unix milliseconds
  std::string Desc;
  bool operator==(const Log&) const = default;
};
JSON_FIELDS(Log, JF(SerialNo, "serialNo"), JF(Status, "status"), JF(UnixTime, "time"), JF(Desc, "desc"))

}  // namespace internal::entity
