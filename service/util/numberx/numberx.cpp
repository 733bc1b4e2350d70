#include "service/util/numberx/numberx.h"

namespace service::numberx {

errors::Result<double> GetFloatNumber(const nlohmann::json& v) {
  if (v.is_null()) return detail::Empty();
  if (v.is_number()) return v.get<double>();
  return detail::NotNumber();
}

std::string GetNumberExp(std::string_view s) {
  auto digit = [&](size_t k) { return k < s.size() && s[k] >= '0' && s[k] <= '9'; };
  for (size_t start = 0; start < s.size(); ++start) {
    size_t k = start;
    if (s[k] == '-') ++k;
    if (!digit(k)) continue;
    while (digit(k)) ++k;
    if (k < s.size() && s[k] == '.' && digit(k + 1)) {
      k += 2;
      while (digit(k)) ++k;
    }
    return std::string(s.substr(start, k - start));
  }
  return {};
}

}  // namespace service::numberx
