/*
 * These tests pin the JSON form of a worksheet column: which keys are written and in what order,
 * that values survive decoding and encoding, and which member makes a column count as a time
 * column.
 */
#include "service/entitys/excel_col_name_type_ext.h"

#include <gtest/gtest.h>

namespace service::entitys {
namespace {

// No key may be dropped when empty: unset texts, flags and lists are written as "", false and [].
TEST(ExcelColNameTypeExt, EveryKeyIsWrittenInOrder) {
  ExcelColNameTypeExt c;
  c.Name = "dueDate";
  auto text = json::Marshal(c);
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(*text,
            R"({"name":"dueDate","type":"","fieldType":"","required":false,"relateTo":"","dbType":"","format":"",)"
            R"("layout":"","relateName":"","specialObj":"","unique":false,"isForeign":false,"relateField":"",)"
            R"("enum1":[],"enum_title1":[]})");
}

TEST(ExcelColNameTypeExt, DecodesAndRoundTrips) {
  ExcelColNameTypeExt c;
  auto err = json::Unmarshal(
      R"({"name":"t","type":"string","fieldType":"f","required":true,"relateTo":"Node","dbType":"Double",)"
      R"("format":"date","layout":"YYYY","relateName":"name","specialObj":"s","unique":true,"isForeign":true,)"
      R"("relateField":"r","enum1":["a","b"],"enum_title1":["A","B"]})",
      c);
  ASSERT_EQ(err, nullptr) << err;
  EXPECT_EQ(c.Name, "t");
  EXPECT_EQ(c.DataType, "string");
  EXPECT_TRUE(c.Required);
  EXPECT_TRUE(c.Unique);
  EXPECT_TRUE(c.IsForeign);
  EXPECT_EQ(c.Format, "date");
  EXPECT_EQ(c.Layout, "YYYY");
  EXPECT_EQ(c.Enum1, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(c.Enum_title1, (std::vector<std::string>{"A", "B"}));
  ExcelColNameTypeExt back;
  ASSERT_EQ(json::Unmarshal(*json::Marshal(c), back), nullptr);
  // Comparing the two texts covers the members not checked one by one above, such as RelateField.
  EXPECT_EQ(*json::Marshal(back), *json::Marshal(c));
}

// The value type does not count: "datetime" alone is not enough, and setting Format changes the
// answer.
TEST(ExcelColNameTypeExt, OnlyFormatMarksATimeColumn) {
  ExcelColNameTypeExt c;
  c.DataType = "datetime";
  EXPECT_FALSE(c.IsTimeColumn());
  c.Format = "date";
  EXPECT_TRUE(c.IsTimeColumn());
}

}  // namespace
}  // namespace service::entitys
