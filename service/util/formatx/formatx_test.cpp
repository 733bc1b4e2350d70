#include "service/util/formatx/formatx.h"

#include <cfloat>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "json/json.h"

namespace service::formatx {
namespace {

TEST(FloatText, ShortestRoundTripWithoutExponent) {
  struct Case {
    double v;
    const char* want;
  } cases[] = {
      {1e21, "1000000000000000000000"},
      {0.000001, "0.000001"},
      {1.5e-7, "0.00000015"},
      {0.1, "0.1"},
      {static_cast<double>(0.1f), "0.10000000149011612"},
      {2.5, "2.5"},
      {100, "100"},
      {-0.0, "-0"},
      {123456789012345678.0, "123456789012345680"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
  };
  for (const auto& c : cases) EXPECT_EQ(FloatText(c.v), c.want) << c.want;

  std::string big = FloatText(DBL_MAX);
  EXPECT_EQ(big.size(), 309u);
  EXPECT_TRUE(big.starts_with("17976931348623157"));
  std::string tiny = FloatText(std::numeric_limits<double>::denorm_min());
  EXPECT_TRUE(tiny.starts_with("0.000"));
  EXPECT_TRUE(tiny.ends_with("5"));
  double back = 0;
  std::from_chars(tiny.data(), tiny.data() + tiny.size(), back);
  EXPECT_EQ(back, std::numeric_limits<double>::denorm_min());
}

TEST(InterfaceTypeToString, NativeTypes) {
  enum class Level { kHigh = 1 };
  struct Record {
    int x = 1;
  };
  const char* c_text = "c";
  const char* no_text = nullptr;
  int i = 5;
  EXPECT_EQ(InterfaceTypeToString(int8_t{-128}), "-128");
  EXPECT_EQ(InterfaceTypeToString(uint8_t{255}), "255");
  EXPECT_EQ(InterfaceTypeToString(int16_t{-3}), "-3");
  EXPECT_EQ(InterfaceTypeToString(INT64_MIN), "-9223372036854775808");
  EXPECT_EQ(InterfaceTypeToString(UINT64_MAX), "18446744073709551615");
  EXPECT_EQ(InterfaceTypeToString(size_t{7}), "7");
  EXPECT_EQ(InterfaceTypeToString(0.1f), "0.10000000149011612");
  EXPECT_EQ(InterfaceTypeToString(1e21), "1000000000000000000000");
  EXPECT_EQ(InterfaceTypeToString(true), "true");
  EXPECT_EQ(InterfaceTypeToString(false), "false");
  EXPECT_EQ(InterfaceTypeToString(std::string("温度")), "温度");
  EXPECT_EQ(InterfaceTypeToString(std::string_view("sv")), "sv");
  EXPECT_EQ(InterfaceTypeToString("literal"), "literal");
  EXPECT_EQ(InterfaceTypeToString(c_text), "c");
  EXPECT_EQ(InterfaceTypeToString(no_text), "");
  // Everything else is the empty text.
  EXPECT_EQ(InterfaceTypeToString(std::vector<int>{1, 2}), "");
  EXPECT_EQ(InterfaceTypeToString(std::map<std::string, int>{{"a", 1}}), "");
  EXPECT_EQ(InterfaceTypeToString(Level::kHigh), "");
  EXPECT_EQ(InterfaceTypeToString(Record{}), "");
  EXPECT_EQ(InterfaceTypeToString(std::optional<int>(1)), "");
  EXPECT_EQ(InterfaceTypeToString(&i), "");
  EXPECT_EQ(InterfaceTypeToString(nullptr), "");
  EXPECT_EQ(InterfaceTypeToString('a'), "");
}

TEST(InterfaceTypeToString, DecodedJson) {
  struct Case {
    const char* json;
    const char* want;
  } cases[] = {
      {"5", "5"},
      {"-5", "-5"},
      {"18446744073709551615", "18446744073709551615"},
      {"2.50", "2.5"},
      {"1e21", "1000000000000000000000"},
      {"1E-6", "0.000001"},
      {"5.0", "5"},
      {"true", "true"},
      {R"("x<y")", "x<y"},
      {"null", ""},
      {"[1,2]", ""},
      {R"({"a":1})", ""},
      {R"("")", ""},
  };
  for (const auto& c : cases) {
    auto v = json::Parse(c.json);
    ASSERT_TRUE(v) << c.json;
    EXPECT_EQ(InterfaceTypeToString(*v), c.want) << c.json;
  }
}

}  // namespace
}  // namespace service::formatx
