// Numbers out of loosely typed values.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include <nlohmann/json.hpp>

#include "errors/errors.h"

namespace service::numberx {

inline constexpr const char* kEmptyText = "该字段值为空";
inline constexpr const char* kNotNumberText = "该字段不是数字";

// A decoded JSON value (json::Value): every JSON number counts, since the platform reads JSON numbers
// as 64-bit floating point; null is absent; texts, booleans, lists and objects are not numbers.
errors::Result<double> GetFloatNumber(const nlohmann::json& v);

namespace detail {

template <class T>
constexpr bool kIsChar = std::is_same_v<T, char> || std::is_same_v<T, wchar_t> || std::is_same_v<T, char8_t> ||
                         std::is_same_v<T, char16_t> || std::is_same_v<T, char32_t>;
// Signed integers of 8 to 64 bits and 32/64-bit floating point; characters and unsigned types are not.
template <class T>
constexpr bool kIsNumber = (std::is_integral_v<T> && std::is_signed_v<T> && !kIsChar<T>) || std::is_same_v<T, float> ||
                           std::is_same_v<T, double>;

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

inline errors::Result<double> Empty() { return errors::Fail(errors::Plain(kEmptyText)); }
inline errors::Result<double> NotNumber() { return errors::Fail(errors::Plain(kNotNumberText)); }

}  // namespace detail

// A native value: signed integers and floating point give their value; an empty optional, nullptr or a
// null pointer to a number is absent; a pointer to a number gives the number; anything else
// (unsigned integers, texts, booleans, characters, enums, records) is not a number.
template <class T>
errors::Result<double> GetFloatNumber(const T& v) {
  using U = std::remove_cv_t<T>;
  if constexpr (std::is_same_v<U, nlohmann::json>) {
    return GetFloatNumber(static_cast<const nlohmann::json&>(v));
  } else if constexpr (std::is_null_pointer_v<U>) {
    return detail::Empty();
  } else if constexpr (detail::IsOptional<U>::value) {
    if (!v) return detail::Empty();
    return GetFloatNumber(*v);
  } else if constexpr (std::is_pointer_v<U>) {
    using P = std::remove_cv_t<std::remove_pointer_t<U>>;
    if constexpr (detail::kIsNumber<P> || std::is_same_v<P, nlohmann::json>) {
      if (!v) return detail::Empty();
      return GetFloatNumber(*v);
    } else {
      return detail::NotNumber();
    }
  } else if constexpr (detail::kIsNumber<U>) {
    return static_cast<double>(v);
  } else {
    return detail::NotNumber();
  }
}

// The leftmost number written in text: an optional "-", ASCII digits, optionally "." and more digits.
// The empty text when there is none.
std::string GetNumberExp(std::string_view text);

}  // namespace service::numberx
