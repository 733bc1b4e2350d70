#include "service/util/array/array.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(Split, KeepsEmptyPieces) {
  using V = std::vector<std::string>;
  EXPECT_EQ(service::array::Split("a,,b", ','), (V{"a", "", "b"}));
  EXPECT_EQ(service::array::Split("", ','), (V{""}));
  EXPECT_EQ(service::array::Split(",x,", ','), (V{"", "x", ""}));
  EXPECT_EQ(service::array::Split("0 0 8", ' '), (V{"0", "0", "8"}));
}

TEST(RemoveDuplicates, KeepsFirstOccurrenceOrder) {
  EXPECT_EQ(service::array::RemoveDuplicates(std::vector<int>{3, 1, 3, 2, 1}), (std::vector<int>{3, 1, 2}));
  EXPECT_EQ(service::array::RemoveDuplicates(std::vector<std::string>{"b", "a", "b"}),
            (std::vector<std::string>{"b", "a"}));
  EXPECT_TRUE(service::array::RemoveDuplicates(std::vector<int>{}).empty());
}

TEST(RemoveDuplicates, JsonValuesCompareByKindAndValue) {
  auto in = json::Value::parse(R"([1, "1", 1, null, null, 1.0, true, "a", "a"])");
  EXPECT_EQ(service::array::RemoveDuplicates(in), json::Value::parse(R"([1, "1", null, true, "a"])"));
  EXPECT_EQ(service::array::RemoveDuplicates(json::Value::array()), json::Value::array());
}

TEST(RemoveDuplicates, NestedElementsLeaveTheListUnchanged) {
  auto in = json::Value::parse(R"([1, 1, {"a": 1}])");
  EXPECT_EQ(service::array::RemoveDuplicates(in), in);
  auto lists = json::Value::parse(R"([[1], [1]])");
  EXPECT_EQ(service::array::RemoveDuplicates(lists), lists);
}

}  // namespace
