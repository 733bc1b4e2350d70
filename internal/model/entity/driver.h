// A connected driver type as the driver listing answers it: the driver id and name a service connected
// with. Not de-duplicated: two instances of one type give two equal rows.
#pragma once

#include <string>

#include "json/json.h"

namespace internal::entity {

struct Driver {
  std::string ID;
  std::string Name;
  bool operator==(const Driver&) const = default;
};
JSON_FIELDS(Driver, JF(ID, "id"), JF(Name, "name"))

}  // namespace internal::entity
