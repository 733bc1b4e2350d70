/*
 * Tests splitting and duplicate removal on plain vectors and JSON lists: results, order, kinds of
 * numbers, and cost. The cost test uses an element type whose equality operator bumps a shared
 * counter, so the count is reset just before the call it measures.
 */
#include "service/util/array/array.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <functional>
#include <string>

namespace {

// An element that counts how often two of them are compared.
struct Counted {
  int v = 0;
  static inline size_t compared = 0;
  bool operator==(const Counted& o) const {
    ++compared;
    return v == o.v;
  }
};

}  // namespace

// Serves the template's default Hash argument, so it has to be declared before the first use with
// Counted; it leaves the counter alone.
template <>
struct std::hash<Counted> {
  size_t operator()(const Counted& c) const noexcept { return std::hash<int>()(c.v); }
};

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

// Long lists of ids (deletes by 100,000 names) must not cost a comparison per pair.
TEST(RemoveDuplicates, ComparesEachElementAFewTimesOnly) {
  std::vector<Counted> list;
  const int n = 20000;
  for (int i = 0; i < n; ++i) list.push_back({i % (n / 2)});  // every value twice
  Counted::compared = 0;
  auto out = service::array::RemoveDuplicates(list);
  ASSERT_EQ(out.size(), static_cast<size_t>(n / 2));
  for (int i = 0; i < n / 2; ++i) ASSERT_EQ(out[i].v, i);
  // Checking each element against those already kept would take 100,000,000 comparisons here:
  // 49,995,000 for the first half and 50,005,000 for the second. The limit is 80,000.
  EXPECT_LT(Counted::compared, static_cast<size_t>(4 * n));
}

TEST(RemoveDuplicates, JsonValuesCompareByKindAndValue) {
  auto in = json::Value::parse(R"([1, "1", 1, null, null, 1.0, true, "a", "a"])");
  EXPECT_EQ(service::array::RemoveDuplicates(in), json::Value::parse(R"([1, "1", null, true, "a"])"));
  EXPECT_EQ(service::array::RemoveDuplicates(json::Value::array()), json::Value::array());
  // numbers are equal only when their values are: 2^53 + 1 is no double
  auto big = json::Value::parse(R"([9007199254740993, 9007199254740992.0, 9007199254740993, 18446744073709551615,
                                     1.8446744073709552e19, 0, -0.0, 0.5, 5e-1, -1, 18446744073709551615])");
  // Compared as text because the library's == would take 9007199254740993 and 9007199254740992.0
  // for equal. The text also shows which form survived, 0 and not -0.0. The double
  // 1.8446744073709552e19 is 2^64, one more than the integer before it, so both stay.
  EXPECT_EQ(service::array::RemoveDuplicates(big).dump(),
            json::Value::parse(R"([9007199254740993, 9007199254740992.0, 18446744073709551615, 1.8446744073709552e19,
                                   0, 0.5, -1])")
                .dump());
}

TEST(RemoveDuplicates, NestedElementsLeaveTheListUnchanged) {
  // The object alone stops the removal, so even the repeated 1 stays.
  auto in = json::Value::parse(R"([1, 1, {"a": 1}])");
  EXPECT_EQ(service::array::RemoveDuplicates(in), in);
  auto lists = json::Value::parse(R"([[1], [1]])");
  EXPECT_EQ(service::array::RemoveDuplicates(lists), lists);
}

}  // namespace
