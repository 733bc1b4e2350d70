// Helpers shared by the filter and projection translation.
#pragma once

#include <string>

#include "json/json.h"

namespace service::ormdb::detail {

// A value in its plain printed form: a number in its shortest decimal form, a text unchanged.
std::string Printed(const json::Value& v);

}  // namespace service::ormdb::detail
