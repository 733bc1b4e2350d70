// Scalar values as text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

namespace service::formatx {

// `text` with the five characters that mean something in HTML (< > & " ') written as entities.
std::string EscapeHTML(std::string_view text);

// A decoded JSON value (json::Value): integers in decimal, other numbers as FloatText gives them,
// booleans "true"/"false", texts as they are; null, lists and objects give the empty text.
std::string InterfaceTypeToString(const nlohmann::json& v);

// Each element as text: texts as they are (the empty text included), other values as
// InterfaceTypeToString gives them; values whose text is empty (null, lists, objects) are dropped.
// Anything but a list gives an empty list.
std::vector<std::string> InterfaceListToStringList(const nlohmann::json& params);

// The shortest decimal text that reads back as the same 64-bit value, never with an exponent
// (1e21 gives "1000000000000000000000"); "NaN", "+Inf", "-Inf" for the special values.
std::string FloatText(double v);

namespace detail {
template <class T>
constexpr bool kIsChar = std::is_same_v<T, char> || std::is_same_v<T, wchar_t> || std::is_same_v<T, char8_t> ||
                         std::is_same_v<T, char16_t> || std::is_same_v<T, char32_t>;
}  // namespace detail

// A native value by its own type: integers of every width in decimal (int8_t and uint8_t are integers),
// float (widened to double first, so 0.1f gives "0.10000000149011612") and double as FloatText,
// bool "true"/"false", texts (std::string, std::string_view, C strings) as they are. Everything else
// gives the empty text: characters, enums, pointers, optionals, containers, records, nullptr.
template <class T>
std::string InterfaceTypeToString(const T& v) {
  using U = std::remove_cv_t<T>;
  if constexpr (std::is_same_v<U, nlohmann::json>) {
    return InterfaceTypeToString(static_cast<const nlohmann::json&>(v));
  } else if constexpr (std::is_same_v<U, bool>) {
    return v ? "true" : "false";
  } else if constexpr (detail::kIsChar<U>) {
    return {};
  } else if constexpr (std::is_integral_v<U> && std::is_signed_v<U>) {
    return std::to_string(static_cast<int64_t>(v));
  } else if constexpr (std::is_integral_v<U>) {
    return std::to_string(static_cast<uint64_t>(v));
  } else if constexpr (std::is_same_v<U, float> || std::is_same_v<U, double>) {
    return FloatText(static_cast<double>(v));
  } else if constexpr (std::is_same_v<U, std::string> || std::is_same_v<U, std::string_view>) {
    return std::string(v);
  } else if constexpr (std::is_same_v<U, const char*> || std::is_same_v<U, char*>) {
    return v ? std::string(v) : std::string();
  } else if constexpr (std::is_array_v<U> && std::is_same_v<std::remove_cv_t<std::remove_extent_t<U>>, char>) {
    return std::string(v, std::char_traits<char>::length(v));
  } else {
    return {};
  }
}

}  // namespace service::formatx
