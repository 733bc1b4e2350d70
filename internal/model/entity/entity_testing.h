// Helpers shared by this folder's tests.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "errors/errors.h"
#include "json/json.h"
#include "service/util/timex/testing.h"

namespace internal::entity::testing {

using ScopedTZ = service::timex::testing::ScopedTZ;

// Eight hours east of UTC, written the POSIX way (no zone files needed).
inline constexpr const char* kEast8 = "XST-8";

template <class T>
T Decode(std::string_view text) {
  T v{};
  auto e = json::Unmarshal(text, v);
  EXPECT_EQ(e, nullptr) << errors::Text(e);
  return v;
}

inline std::string JSONOf(const auto& v) {
  auto t = json::Marshal(v);
  EXPECT_TRUE(t) << errors::Text(t.error());
  return t ? *t : std::string();
}

// The business error a conversion failed with.
struct Failure {
  int64_t code;
  std::string field;
  std::string message;
};

inline void ExpectFailure(const errors::Error& err, const Failure& want, std::string_view text = {}) {
  const auto* r = errors::UnWrapResponse(err);
  ASSERT_NE(r, nullptr) << errors::Text(err);
  EXPECT_EQ(r->StatusCode, 400);
  EXPECT_EQ(r->Code, want.code);
  EXPECT_EQ(r->Field, want.field);
  EXPECT_EQ(r->Message, want.message);
  if (!text.empty()) {
    EXPECT_EQ(errors::Text(err), text);
  }
}

}  // namespace internal::entity::testing
