#include "json/base64.h"

#include <gtest/gtest.h>

namespace json::base64 {
namespace {

TEST(Base64, DecodesLikeGoWithTheOffsetAtFault) {
  struct Case {
    const char* text;
    const Encoding* enc;
    std::string bytes;  // what came before a fault
    std::optional<size_t> bad_at;
  } cases[] = {
      {"aGVsbG8=", &kStd, "hello", {}},
      {"aGVs\r\nbG8=", &kStd, "hello", {}},
      {"", &kStd, "", {}},
      {"A", &kStd, "", 0},
      {"AQ=", &kStd, "", 3},         // the second '=' missing at the end
      {"AQ=x", &kStd, "", 2},        // another character after one '='
      {"AQ==AA", &kStd, "\x01", 4},  // text after the padding
      {"aGVsA*ID", &kStd, "hel", 5},
      {"AQI", &kStd, "", 0},  // padding required: the group is at fault
      {"Zm9v", &kRawURLStrict, "foo", {}},
      {"Zm8", &kRawURLStrict, "fo", {}},
      {"Zm9", &kRawURLStrict, "", 2},  // stray low bits
      {"Zh", &kRawURLStrict, "", 0},
      {"Zm9v=", &kRawURLStrict, "foo", 4},
      {"a+b/", &kRawURLStrict, "", 1},
      {"Zm\n9v", &kRawURLStrict, "", 2},  // one text per token: no line breaks
  };
  for (const auto& c : cases) {
    auto d = Decode(c.text, *c.enc);
    EXPECT_EQ(d.bytes, c.bytes) << c.text;
    EXPECT_EQ(d.bad_at, c.bad_at) << c.text;
  }
}

TEST(Base64, EncodesWithAndWithoutPadding) {
  EXPECT_EQ(Encode("hello", kStd), "aGVsbG8=");
  EXPECT_EQ(Encode("hi", kStd), "aGk=");
  EXPECT_EQ(Encode("\xfb\xff", kRawURLStrict), "-_8");
  for (const std::string& s :
       std::initializer_list<std::string>{"", "f", "fo", "foo", "foob", std::string("\0\xff\x10", 3)}) {
    EXPECT_EQ(Decode(Encode(s, kStd), kStd).bytes, s);
    EXPECT_EQ(Decode(Encode(s, kRawURLStrict), kRawURLStrict).bytes, s);
  }
}

}  // namespace
}  // namespace json::base64
