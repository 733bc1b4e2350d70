/*
 * Sends a small record through the JSON codec of Time and back, checking the written text, the
 * instant read and what zero, null and unreadable values do. The fixture holds the local zone
 * fixed for each test, because the encoder writes local clock readings and the expected strings
 * carry that zone's offset.
 */
#include "service/util/timex/json_time.h"

#include <cstdlib>
#include <ctime>

#include <gtest/gtest.h>

#include "service/util/timex/timex_testing.h"

namespace service::timex {

struct Stamped {
  std::string ID;
  Time At;
  // An empty optional is left out of the text by kOmitEmpty, while an optional holding the zero
  // Time is still written.
  std::optional<Time> Until;
};
JSON_FIELDS(Stamped, JF(ID, "id"), JF(At, "at"), JF(Until, "until", json::kOmitEmpty))

namespace {

class JsonTime : public ::testing::Test {
 protected:
  service::timex::testing::ScopedTZ tz_{"Asia/Shanghai"};
};

TEST_F(JsonTime, WritesRFC3339NanoInLocalZone) {
  ctx::Time t = ctx::Time(std::chrono::seconds(1709259630)) + std::chrono::milliseconds(500);  // 02:20:30.5Z
  auto text = json::Marshal(Stamped{"a", t, std::nullopt});
  ASSERT_TRUE(text) << errors::Text(text.error());
  EXPECT_EQ(*text, R"({"id":"a","at":"2024-03-01T10:20:30.5+08:00"})");

  Stamped back;
  ASSERT_EQ(json::Unmarshal(*text, back), nullptr);
  EXPECT_EQ(back.At.Point(), t);
  EXPECT_FALSE(back.Until);
}

TEST_F(JsonTime, ZeroTimeAndNull) {
  auto text = json::Marshal(Stamped{"z", Time(), Time()});
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, R"({"id":"z","at":"0001-01-01T00:00:00Z","until":"0001-01-01T00:00:00Z"})");

  Stamped back{"x", ctx::Time(std::chrono::seconds(5)), std::nullopt};
  ASSERT_EQ(json::Unmarshal(R"({"at":"0001-01-01T00:00:00Z"})", back), nullptr);
  EXPECT_TRUE(back.At.IsZero());

  Stamped kept{"x", ctx::Time(std::chrono::seconds(5)), std::nullopt};
  // The start value is not zero, so a decoder that reset the field on null would show here.
  ASSERT_EQ(json::Unmarshal(R"({"at":null})", kept), nullptr);
  EXPECT_EQ(kept.At.Point(), ctx::Time(std::chrono::seconds(5)));
}

TEST_F(JsonTime, RefusesTextThatIsNotRFC3339) {
  Stamped s;
  EXPECT_NE(json::Unmarshal(R"({"at":"2024-03-01 10:20:30"})", s), nullptr);
  EXPECT_NE(json::Unmarshal(R"({"at":1709259630})", s), nullptr);
  // Well formed, but the year 1000 lies before the range of ctx::Time.
  EXPECT_NE(json::Unmarshal(R"({"at":"1000-01-01T00:00:00Z"})", s), nullptr);
}

}  // namespace
}  // namespace service::timex
