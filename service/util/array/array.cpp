/*
 * Splits text at a separator and removes repeated elements from JSON lists. The JSON version runs
 * the header's hash-set template with its own hash and equality, which both bring numbers to one
 * normal form first, so that equal elements also hash alike.
 */
#include "service/util/array/array.h"

#include <cmath>
#include <cstdint>
#include <functional>

namespace service::array {

std::vector<std::string> Split(std::string_view s, char sep) {
  std::vector<std::string> out;
  size_t pos = 0;
  for (;;) {
    auto i = s.find(sep, pos);
    out.emplace_back(s.substr(pos, i == std::string_view::npos ? std::string_view::npos : i - pos));
    if (i == std::string_view::npos) return out;
    // After a trailing separator pos equals the length, which substr accepts, so ",x," still ends
    // with an empty piece.
    pos = i + 1;
  }
}

namespace {

// A number in one form per value: integral values as 64-bit integers (signed where they fit), the
// others as doubles, so that equal values meet whatever kind the decoder gave them.
struct Number {
  // Only the field of the current kind is set and the others stay zero, so the defaulted
  // comparison can cover them all.
  enum Kind { kInt, kUint, kDouble } kind = kInt;
  int64_t i = 0;
  uint64_t u = 0;
  double d = 0;
  bool operator==(const Number&) const = default;
};

Number NumberOf(const json::Value& v) {
  Number n;
  if (v.is_number_unsigned()) {  // before is_number_integer, which holds for unsigned values as well
    uint64_t u = v.get<uint64_t>();
    if (u <= static_cast<uint64_t>(INT64_MAX)) {
      n.i = static_cast<int64_t>(u);
    } else {
      n.kind = Number::kUint;
      n.u = u;
    }
  } else if (v.is_number_integer()) {
    n.i = v.get<int64_t>();
  } else {
    double d = v.get<double>();
    // The bounds are exact powers of two, and the upper one is strict because 2^63 does not fit
    // int64_t and the cast would be undefined.
    if (std::trunc(d) == d && d >= -0x1p63 && d < 0x1p63) {
      n.i = static_cast<int64_t>(d);  // -0 as well as 0
    } else if (std::trunc(d) == d && d >= 0x1p63 && d < 0x1p64) {
      n.kind = Number::kUint;
      n.u = static_cast<uint64_t>(d);
    } else {
      n.kind = Number::kDouble;
      n.d = d;
    }
  }
  return n;
}

// The library's == converts an integer to double when the other side is one, which would make 2^53
// + 1 equal to 2^53.
bool Same(const json::Value& a, const json::Value& b) {
  if (a.is_number() && b.is_number()) return NumberOf(a) == NumberOf(b);
  return a == b;
}

size_t HashOf(const json::Value& v) {
  if (v.is_string()) return std::hash<std::string_view>()(v.get_ref<const std::string&>());
  if (v.is_number()) {
    Number n = NumberOf(v);
    switch (n.kind) {
      case Number::kInt:
        return std::hash<int64_t>()(n.i);
      case Number::kUint:
        // Where std::hash returns its argument, 2^64 - 1 and -1 would share a value; the constant
        // separates them. A collision would only cost time, as Same also compares the kind.
        return std::hash<uint64_t>()(n.u) ^ 0x9e3779b97f4a7c15ull;
      case Number::kDouble:
        return std::hash<double>()(n.d);
    }
  }
  if (v.is_boolean()) return v.get<bool>() ? 0x51 : 0x50;
  if (v.is_binary()) {
    const auto& b = v.get_binary();
    return std::hash<std::string_view>()(std::string_view(reinterpret_cast<const char*>(b.data()), b.size())) ^
           (b.has_subtype() ? b.subtype() : 0);
  }
  return static_cast<size_t>(v.type());
}

}  // namespace

json::Value RemoveDuplicates(const json::Value& list) {
  if (!list.is_array()) return list;
  for (const auto& e : list) {
    if (e.is_array() || e.is_object()) return list;
  }
  const auto& items = list.get_ref<const json::Value::array_t&>();
  json::Value out = json::Value::array();
  auto& kept = out.get_ref<json::Value::array_t&>();
  kept = RemoveDuplicates(items, HashOf, Same);
  return out;
}

}  // namespace service::array
