// A point in time as records carry it in JSON: RFC 3339 text with the fraction of a second, in the
// local zone ("2024-03-01T10:20:30.5+08:00"). The zero Time stands for "no time" and is written
// "0001-01-01T00:00:00Z", the form the platform's other services use for it.
#pragma once

#include <optional>
#include <string>

#include "ctx/clock.h"
#include "json/json.h"
#include "service/util/timex/timex.h"

namespace service::timex {

class Time {
 public:
  Time() = default;
  Time(ctx::Time t) : t_(t) {}  // NOLINT(google-explicit-constructor): a Time is a time point
  bool IsZero() const { return !t_; }
  // The time point; the epoch for the zero Time.
  ctx::Time Point() const { return t_.value_or(ctx::Time{}); }
  bool operator==(const Time&) const = default;

 private:
  std::optional<ctx::Time> t_;
};

inline constexpr const char* kZeroTimeText = "0001-01-01T00:00:00Z";

}  // namespace service::timex

namespace json {

template <>
struct Codec<service::timex::Time> {
  static constexpr const char* kName = "time.Time";
  static void Encode(Writer& w, const service::timex::Time& v) {
    w.String(v.IsZero() ? std::string(service::timex::kZeroTimeText) : service::timex::FormatRFC3339Nano(v.Point()));
  }
  // null leaves the value as it is.
  static Error Decode(const Value& j, service::timex::Time& v) {
    if (j.is_null()) return nullptr;
    if (!j.is_string()) return errors::Plain("Time.UnmarshalJSON: input is not a JSON string");
    const auto& text = j.get_ref<const std::string&>();
    if (text == service::timex::kZeroTimeText) {
      v = service::timex::Time();
      return nullptr;
    }
    auto t = service::timex::ParseRFC3339(text);
    if (!t) return t.error();
    v = *t;
    return nullptr;
  }
};

}  // namespace json
