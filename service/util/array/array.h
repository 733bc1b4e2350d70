// Removal of repeated elements from a list, keeping the order of first occurrence.
#pragma once

#include <algorithm>
#include <vector>

#include "json/json.h"

namespace service::array {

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
