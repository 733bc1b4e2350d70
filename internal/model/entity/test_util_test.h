// Helpers shared by this folder's tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

#include "errors/errors.h"
#include "json/json.h"

namespace internal::entity::testing {

// Sets TZ for one test and puts the old value back.
class ScopedTZ {
 public:
  explicit ScopedTZ(const char* zone) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", zone, 1);
    tzset();
  }
  ~ScopedTZ() {
    if (old_) {
      setenv("TZ", old_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  ScopedTZ(const ScopedTZ&) = delete;
  ScopedTZ& operator=(const ScopedTZ&) = delete;

 private:
  std::optional<std::string> old_;
};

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
