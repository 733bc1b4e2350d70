// Numeric conversion of a command's parameters: the value a user gives becomes the value the driver
// expects (limited to a range, mapped onto a raw range, rounded, multiplied by a factor). All steps use
// exact decimals, so 0.1 stays 0.1; a result that no 64-bit float holds exactly leaves the input as it was.
#pragma once

#include <map>
#include <string>

#include "errors/errors.h"
#include "json/json.h"

namespace internal::bll {

// The outcome of one conversion: the converted value (a float) or the input itself, and an error. After
// 130010023 the value is null.
struct Converted {
  json::Value value;
  errors::Error err;
};

// Converts one parameter with the settings of a numeric form element ("tagValue" bounds, "fixed",
// "mod"). Pure: safe from any number of threads.
Converted convertValue(const json::Value& settings, const json::Value& value);

// Stores the bound `key` of the "tagValue" object in `bounds` when it is a number or a text that reads as
// a finite one.
void convertKeyValue(std::map<std::string, double>& bounds, const std::string& key, const json::Value& tagValue);

}  // namespace internal::bll
