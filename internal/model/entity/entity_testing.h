// Helpers shared by this folder's tests.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "errors/errors.h"
#include "json/json.h"
#include "service/entitys/entitys_testing.h"

namespace internal::entity::testing {

using service::entitys::testing::Decode;
using service::entitys::testing::JSONOf;
using service::entitys::testing::kEast8;
using service::entitys::testing::ScopedTZ;

// The business error a conversion failed with.
struct Failure {
  // Compared with the response's Code; the HTTP status is not part of this struct because
  // ExpectFailure expects 400 throughout.
  int64_t code;
  std::string field;
  std::string message;
};

// ASSERT_NE needs a void function and leaves only this helper, so the calling test carries on
// after a failure. The error's text is compared only when one is given.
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
