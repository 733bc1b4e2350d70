#include "service/util/array/array.h"

namespace service::array {

json::Value RemoveDuplicates(const json::Value& list) {
  if (!list.is_array()) return list;
  for (const auto& e : list) {
    if (e.is_array() || e.is_object()) return list;
  }
  json::Value out = json::Value::array();
  for (const auto& e : list) {
    bool seen = false;
    for (const auto& k : out) {
      // nlohmann compares numbers by value across integer and floating kinds
      if (k == e) {
        seen = true;
        break;
      }
    }
    if (!seen) out.push_back(e);
  }
  return out;
}

}  // namespace service::array
