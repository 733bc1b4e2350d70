// What the entity tests share: a time zone set for one test, and JSON and time helpers.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "json/json.h"
#include "service/util/timex/timex_testing.h"
#include "service/util/timex/timex.h"

namespace service::entitys::testing {

using ScopedTZ = service::timex::testing::ScopedTZ;

// A zone eight hours east of UTC, and UTC itself, written the POSIX way (no zone files needed).
inline constexpr const char* kEast8 = "XST-8";
inline constexpr const char* kUTC = "UTC0";

template <class T>
T Decode(std::string_view text) {
  T s;
  auto e = json::Unmarshal(text, s);
  EXPECT_EQ(e, nullptr) << errors::Text(e);
  return s;
}

inline std::string JSONOf(const auto& v) {
  auto t = json::Marshal(v);
  EXPECT_TRUE(t) << errors::Text(t.error());
  return t ? *t : std::string();
}

inline service::timex::Time At(const char* rfc3339) {
  auto t = service::timex::ParseRFC3339(rfc3339);
  EXPECT_TRUE(t) << rfc3339;
  return service::timex::Time(t.value_or(ctx::Time{}));
}

// r failed with a text that begins with prefix.
inline void ExpectFails(const auto& r, std::string_view prefix) {
  ASSERT_FALSE(r) << prefix;
  EXPECT_TRUE(errors::Text(r.error()).starts_with(prefix)) << errors::Text(r.error());
}

}  // namespace service::entitys::testing
