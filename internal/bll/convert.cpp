#include "internal/bll/convert.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <string_view>

#include <boost/multiprecision/cpp_int.hpp>

#include "errors/codes.h"
#include "internal/bll/driver.h"

namespace internal::bll {

namespace {

namespace code = errors::code;
using Int = boost::multiprecision::cpp_int;

// Places kept by the one division of the raw mapping.
constexpr int kDivisionPlaces = 16;
// Decimal places "fixed" may ask for either way; more would only make huge powers of ten.
constexpr int64_t kMaxFixed = 20;

Int Pow10(int64_t n) {
  Int r = 1;
  for (int64_t i = 0; i < n; ++i) r *= 10;
  return r;
}

// n / d rounded half away from zero.
Int DivRound(const Int& n, const Int& d) {
  Int an = abs(n), ad = abs(d);
  Int q = an / ad, r = an % ad;
  if (2 * r >= ad) ++q;
  return (n < 0) != (d < 0) ? Int(-q) : q;
}

// An exact decimal: digits / 10^scale, scale >= 0.
struct Dec {
  Int digits;
  int64_t scale = 0;

  static Dec Align(const Dec& a, int64_t scale) { return {a.digits * Pow10(scale - a.scale), scale}; }
  friend Dec operator-(const Dec& a, const Dec& b) {
    int64_t s = std::max(a.scale, b.scale);
    return {Align(a, s).digits - Align(b, s).digits, s};
  }
  friend Dec operator+(const Dec& a, const Dec& b) {
    int64_t s = std::max(a.scale, b.scale);
    return {Align(a, s).digits + Align(b, s).digits, s};
  }
  friend Dec operator*(const Dec& a, const Dec& b) { return {a.digits * b.digits, a.scale + b.scale}; }
  friend int Compare(const Dec& a, const Dec& b) {
    int64_t s = std::max(a.scale, b.scale);
    Int x = Align(a, s).digits, y = Align(b, s).digits;
    return x < y ? -1 : (x > y ? 1 : 0);
  }
  friend bool operator<(const Dec& a, const Dec& b) { return Compare(a, b) < 0; }
  friend bool operator>(const Dec& a, const Dec& b) { return Compare(a, b) > 0; }
  friend bool operator==(const Dec& a, const Dec& b) { return Compare(a, b) == 0; }

  // a / b rounded to `places` decimal places; b is not zero.
  static Dec Divide(const Dec& a, const Dec& b, int64_t places) {
    // a/b = (a.digits * 10^b.scale) / (b.digits * 10^a.scale)
    Int n = a.digits * Pow10(b.scale + places), d = b.digits * Pow10(a.scale);
    return {DivRound(n, d), places};
  }
  // Rounded to `places` decimal places (negative: to tens, hundreds, ...), half away from zero.
  Dec Round(int64_t places) const {
    if (places >= scale) return *this;
    Int q = DivRound(digits, Pow10(scale - places));
    if (places >= 0) return {q, places};
    return {q * Pow10(-places), 0};
  }

  std::string Text() const {
    std::string s = Int(abs(digits)).str();
    if (scale > 0) {
      if (static_cast<int64_t>(s.size()) <= scale) s.insert(0, scale - s.size() + 1, '0');
      s.insert(s.size() - scale, ".");
    }
    if (digits < 0) s.insert(0, "-");
    return s;
  }
};

// Plain decimal text: [sign] digits [. digits] [e [sign] digits]. Exponents are bounded so a hostile text
// cannot ask for a huge power of ten.
std::optional<Dec> ParseDecimal(std::string_view t) {
  size_t i = 0;
  bool neg = false;
  if (i < t.size() && (t[i] == '+' || t[i] == '-')) neg = t[i++] == '-';
  std::string digits;
  int64_t scale = 0;
  bool any = false;
  while (i < t.size() && t[i] >= '0' && t[i] <= '9') digits += t[i++], any = true;
  if (i < t.size() && t[i] == '.') {
    ++i;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') digits += t[i++], ++scale, any = true;
  }
  if (!any) return std::nullopt;
  int64_t exp = 0;
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    auto [p, ec] = std::from_chars(t.data() + i + (i < t.size() && t[i] == '+'), t.data() + t.size(), exp);
    if (ec != std::errc() || p != t.data() + t.size() || exp > 400 || exp < -400) return std::nullopt;
    i = t.size();
  }
  if (i != t.size()) return std::nullopt;
  // digits * 10^(exp - scale)
  // no leading zeros: the big-integer parser reads them as octal
  size_t nz = digits.find_first_not_of('0');
  Dec d{nz == std::string::npos ? Int(0) : Int(digits.substr(nz)), 0};
  if (neg) d.digits = -d.digits;
  if (exp >= scale) {
    d.digits *= Pow10(exp - scale);
  } else {
    d.scale = scale - exp;
  }
  return d;
}

// The shortest decimal that reads back as v (finite).
Dec FromFloat(double v) {
  std::string text;
  json::AppendFloatText(text, v);
  return *ParseDecimal(text);
}

// The exact value of a finite float.
Dec ExactFloat(double v) {
  int exp = 0;
  double m = std::frexp(v, &exp);  // v = m * 2^exp, 0.5 <= |m| < 1
  auto mant = static_cast<int64_t>(std::ldexp(m, 53));
  exp -= 53;
  Int n = mant;
  if (exp >= 0) return {n << exp, 0};
  Int five = 1;
  for (int i = 0; i < -exp; ++i) five *= 5;
  return {n * five, -exp};
}

// The nearest float, and whether it holds d exactly.
std::pair<double, bool> ToFloat(const Dec& d) {
  std::string t = d.Text();
  double f = std::strtod(t.c_str(), nullptr);
  if (!std::isfinite(f)) return {f, false};
  return {f, ExactFloat(f) == d};
}

// A 64-bit float read from the whole text; NaN and the infinities count as unreadable.
std::optional<double> ParseFloat(std::string_view t) {
  if (!t.empty() && t[0] == '+') t.remove_prefix(1);
  double v = 0;
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  if (ec != std::errc() || p != t.data() + t.size() || !std::isfinite(v)) return std::nullopt;
  return v;
}

std::optional<double> NumberOf(const json::Value& v) {
  if (v.is_number_float()) return v.get<double>();
  if (v.is_number_integer() || v.is_number_unsigned()) {
    return v.is_number_unsigned() ? static_cast<double>(v.get<uint64_t>()) : static_cast<double>(v.get<int64_t>());
  }
  return std::nullopt;
}

}  // namespace

void convertKeyValue(std::map<std::string, double>& bounds, const std::string& key, const json::Value& tagValue) {
  auto it = tagValue.find(key);
  if (it == tagValue.end() || it->is_null()) return;
  if (auto n = NumberOf(*it)) {
    bounds[key] = *n;
  } else if (it->is_string()) {
    if (auto f = ParseFloat(it->get_ref<const std::string&>())) bounds[key] = *f;
  }
}

Converted convertValue(const json::Value& settings, const json::Value& value) {
  if (value.is_null()) return {value, ErrValNil};
  std::map<std::string, json::Value> form;
  if (errors::Error e = json::CopyByJson(&form, &settings))
    return {value, errors::WrapCoded(e, code::kConvertSettings)};
  auto number = NumberOf(value);
  if (!number) return {value, errors::Coded(code::kConvertNotNumber)};
  const Dec r = FromFloat(*number);
  Dec v = r;

  std::map<std::string, double> bounds;
  if (auto tv = form.find("tagValue"); tv != form.end() && tv->second.is_object()) {
    for (const char* key : {"minValue", "maxValue", "minRaw", "maxRaw"}) convertKeyValue(bounds, key, tv->second);
  }
  auto bound = [&](const char* key) -> std::optional<Dec> {
    auto it = bounds.find(key);
    if (it == bounds.end()) return std::nullopt;
    return FromFloat(it->second);
  };
  auto minValue = bound("minValue"), maxValue = bound("maxValue"), minRaw = bound("minRaw"), maxRaw = bound("maxRaw");
  if (minValue && v < *minValue) v = *minValue;
  if (maxValue && v > *maxValue) v = *maxValue;
  // The mapping starts from the input, not the limited value.
  if (minValue && maxValue && minRaw && maxRaw && !(*minValue == *maxValue)) {
    v = Dec::Divide(r - *minValue, *maxValue - *minValue, kDivisionPlaces) * (*maxRaw - *minRaw) + *minRaw;
  }

  if (auto fx = form.find("fixed"); fx != form.end()) {
    std::optional<int64_t> places;
    if (auto n = NumberOf(fx->second)) {
      places = std::isfinite(*n) && std::fabs(*n) <= kMaxFixed ? std::optional<int64_t>(static_cast<int64_t>(*n))
                                                               : std::nullopt;
      if (!places) {
        return {nullptr,
                errors::WrapCoded(errors::Errorf("fixed: {} decimal places at most", kMaxFixed), code::kConvertFixed)};
      }
    } else if (fx->second.is_string()) {
      const auto& t = fx->second.get_ref<const std::string&>();
      std::string_view s = t;
      if (!s.empty() && s[0] == '+') s.remove_prefix(1);
      int64_t n = 0;
      auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
      if (ec != std::errc() || p != s.data() + s.size() || s.empty()) {
        return {nullptr, errors::WrapCoded(errors::Errorf("fixed: \"{}\" is no integer", t), code::kConvertFixed)};
      }
      if (n > kMaxFixed || n < -kMaxFixed) {
        return {nullptr,
                errors::WrapCoded(errors::Errorf("fixed: {} decimal places at most", kMaxFixed), code::kConvertFixed)};
      }
      places = n;
    }
    if (places) v = v.Round(*places);
  }

  if (auto md = form.find("mod"); md != form.end()) {
    if (auto n = NumberOf(md->second)) {
      v = v * FromFloat(*n);
    } else if (md->second.is_string()) {
      if (auto d = ParseDecimal(md->second.get_ref<const std::string&>())) v = v * *d;
    }
  }

  auto [f, exact] = ToFloat(v);
  if (!exact) return {value, nullptr};
  return {json::Value(f), nullptr};
}

}  // namespace internal::bll
