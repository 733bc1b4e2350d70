#include "service/util/array/array.h"

namespace service::array {

std::vector<std::string> Split(std::string_view s, char sep) {
  std::vector<std::string> out;
  size_t pos = 0;
  for (;;) {
    auto i = s.find(sep, pos);
    out.emplace_back(s.substr(pos, i == std::string_view::npos ? std::string_view::npos : i - pos));
    if (i == std::string_view::npos) return out;
    pos = i + 1;
  }
}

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
