#include "service/util/numberx/numberx.h"

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "json/json.h"

namespace service::numberx {
namespace {

std::string ErrText(const errors::Result<double>& r) { return r ? std::string("ok") : errors::Text(r.error()); }

TEST(GetNumberExp, LeftmostNumber) {
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {"温度-12.5度", "-12.5"},
      {"1.2.3", "1.2"},
      {".5", "5"},
      {"没有数字", ""},
      {"", ""},
      {"-", ""},
      {"--5", "-5"},
      {"a-b7", "7"},
      {"5.", "5"},
      {"-.5", "5"},
      {"1e5", "1"},
      {"x12y34", "12"},
      {"007.10", "007.10"},
      {"3d", "3"},
      {"now-1d", "-1"},
      {"１２3", "3"},  // full-width digits are not ASCII digits
  };
  for (const auto& c : cases) EXPECT_EQ(GetNumberExp(c.text), c.want) << c.text;
}

TEST(GetFloatNumber, DecodedJsonNumbersAllCount) {
  auto v = json::Parse(R"({"i":-3,"u":18446744073709551615,"f":2.5,"s":"1","b":true,"n":null,"l":[1],"o":{}})");
  ASSERT_TRUE(v);
  EXPECT_EQ(*GetFloatNumber((*v)["i"]), -3.0);
  EXPECT_EQ(*GetFloatNumber((*v)["u"]), 18446744073709551615.0);
  EXPECT_EQ(*GetFloatNumber((*v)["f"]), 2.5);
  EXPECT_EQ(ErrText(GetFloatNumber((*v)["n"])), "该字段值为空");
  for (const char* key : {"s", "b", "l", "o"}) {
    EXPECT_EQ(ErrText(GetFloatNumber((*v)[key])), "该字段不是数字") << key;
  }
  const json::Value* p = &(*v)["f"];
  EXPECT_EQ(*GetFloatNumber(p), 2.5);
}

TEST(GetFloatNumber, NativeTypes) {
  int8_t i8 = -8;
  int16_t i16 = 16;
  int32_t i32 = -32;
  int64_t i64 = INT64_MIN;
  float f = 0.1f;
  double d = 1e300;
  EXPECT_EQ(*GetFloatNumber(i8), -8.0);
  EXPECT_EQ(*GetFloatNumber(i16), 16.0);
  EXPECT_EQ(*GetFloatNumber(i32), -32.0);
  EXPECT_EQ(*GetFloatNumber(i64), -9223372036854775808.0);
  EXPECT_EQ(*GetFloatNumber(42), 42.0);
  EXPECT_EQ(*GetFloatNumber(f), static_cast<double>(0.1f));
  EXPECT_EQ(*GetFloatNumber(d), 1e300);
  // References to numbers.
  EXPECT_EQ(*GetFloatNumber(&i32), -32.0);
  const double* cd = &d;
  EXPECT_EQ(*GetFloatNumber(cd), 1e300);
  EXPECT_EQ(*GetFloatNumber(std::optional<int>(7)), 7.0);
}

TEST(GetFloatNumber, NotNumbers) {
  enum class Level { kHigh = 1 };
  struct Record {
    int x = 1;
  };
  const std::string text = "1";
  const unsigned u = 1;
  const std::string* text_ptr = &text;
  const std::vector<errors::Result<double>> results = {
      GetFloatNumber(1u),
      GetFloatNumber(uint8_t{1}),
      GetFloatNumber(uint64_t{1}),
      GetFloatNumber(size_t{1}),
      GetFloatNumber(true),
      GetFloatNumber(text),
      GetFloatNumber("1"),
      GetFloatNumber('1'),
      GetFloatNumber(Level::kHigh),
      GetFloatNumber(Record{}),
      GetFloatNumber(std::vector<int>{1}),
      GetFloatNumber(&u),
      GetFloatNumber(text_ptr),
      GetFloatNumber(std::map<std::string, int>{}),
  };
  for (size_t k = 0; k < results.size(); ++k) EXPECT_EQ(ErrText(results[k]), "该字段不是数字") << k;
}

TEST(GetFloatNumber, AbsentValues) {
  const int* none = nullptr;
  const json::Value* no_value = nullptr;
  EXPECT_EQ(ErrText(GetFloatNumber(nullptr)), "该字段值为空");
  EXPECT_EQ(ErrText(GetFloatNumber(none)), "该字段值为空");
  EXPECT_EQ(ErrText(GetFloatNumber(no_value)), "该字段值为空");
  EXPECT_EQ(ErrText(GetFloatNumber(std::optional<double>())), "该字段值为空");
  EXPECT_EQ(ErrText(GetFloatNumber(json::Value())), "该字段值为空");
}

TEST(GetFloatNumber, ErrorsArePlainWithoutCode) {
  auto r = GetFloatNumber(true);
  ASSERT_FALSE(r);
  EXPECT_EQ(errors::UnWrapResponse(r.error()), nullptr);
}

}  // namespace
}  // namespace service::numberx
