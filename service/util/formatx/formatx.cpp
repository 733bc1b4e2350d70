/*
 * Turns decoded JSON values and doubles into text, and escapes text for HTML. The list conversion
 * passes its non-string elements to the scalar one, which sends floating-point numbers through
 * FloatText, so a number reads the same alone or in a list. The functions share no state.
 */
#include "service/util/formatx/formatx.h"

#include <charconv>
#include <cmath>

#include "json/json.h"

namespace service::formatx {

std::string EscapeHTML(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    switch (ch) {
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      // Input is read once and output never rescanned, so "<" gives "&lt;", not "&amp;lt;".
      case '&':
        out += "&amp;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += ch;
    }
  }
  return out;
}

std::string FloatText(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  std::string out;
  json::AppendFloatText(out, v);
  return out;
}

std::string InterfaceTypeToString(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::number_integer:
      return std::to_string(v.get<int64_t>());
    // Read as int64_t, 18446744073709551615 would come out as "-1".
    case nlohmann::json::value_t::number_unsigned:
      return std::to_string(v.get<uint64_t>());
    case nlohmann::json::value_t::number_float:
      return FloatText(v.get<double>());
    case nlohmann::json::value_t::boolean:
      return v.get<bool>() ? "true" : "false";
    case nlohmann::json::value_t::string:
      return v.get_ref<const std::string&>();
    default:
      return {};
  }
}

std::vector<std::string> InterfaceListToStringList(const nlohmann::json& params) {
  std::vector<std::string> out;
  if (!params.is_array()) return out;
  out.reserve(params.size());
  for (const auto& e : params) {
    // Strings skip the emptiness test below, so ["a", "", null, 5] gives "a", "", "5".
    if (e.is_string()) {
      out.push_back(e.get_ref<const std::string&>());
      continue;
    }
    std::string s = InterfaceTypeToString(e);
    if (!s.empty()) out.push_back(std::move(s));
  }
  return out;
}

}  // namespace service::formatx
