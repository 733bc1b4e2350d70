// List helpers: removal of repeated elements (keeping the order of first occurrence) and the split of a
// text into a list.
#pragma once

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.h"

namespace service::array {

// The pieces of `s` between each `sep`, empty ones included: "a,,b" gives "a", "", "b"; "" gives "".
std::vector<std::string> Split(std::string_view s, char sep);

template <class T>
std::vector<T> RemoveDuplicates(const std::vector<T>& list) {
  std::vector<T> out;
  out.reserve(list.size());
  for (const auto& e : list) {
    if (std::find(out.begin(), out.end(), e) == out.end()) out.push_back(e);
  }
  return out;
}

// For a JSON list: numbers compare as numbers (1 and 1.0 are one element, 1 and "1" are two). A list
// that holds a list or a map is returned unchanged; anything that is not a list as well.
json::Value RemoveDuplicates(const json::Value& list);

}  // namespace service::array
