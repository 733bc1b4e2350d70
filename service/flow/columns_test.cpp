/*
 * Checks TableSchemaColsNameMap on definitions written as JSON text; the cache lookup in
 * GetTableSchemaColsNameMap is not exercised. Cols decodes a text into a TableSchema and returns
 * the map, whose entries the tests then inspect. They cover schemas without usable properties, the
 * lower-casing of related kinds, the rules for the column types, and two columns that share a key.
 */
#include "service/flow/columns.h"

#include <gtest/gtest.h>

namespace service::flow {
namespace {

// The text becomes the "schema" member. A failed decode is reported but does not stop the test, so
// later checks may fail as a consequence.
ColsNameMap Cols(const std::string& schemaJson) {
  service::entitys::TableSchema t;
  EXPECT_EQ(json::Unmarshal(R"({"schema":)" + schemaJson + "}", t), nullptr) << schemaJson;
  return TableSchemaColsNameMap(t);
}

TEST(Columns, SchemasWithoutAPropertiesMapGiveNothing) {
  for (const char* s : {"null", "{}", R"({"properties":[1]})", R"({"properties":"x"})"}) {
    EXPECT_TRUE(Cols(s).empty()) << s;
  }
}

// A related kind is lower-cased letter by letter, beyond ASCII too.
TEST(Columns, RelatedKindsAreLowerCasedWholly) {
  struct Case {
    const char* relateTo;
    const char* want;
  };
  // The ß is lower case already and stays, Chinese characters have no case, and the title-case ǅ
  // (U+01C5) becomes ǆ (U+01C6). "Department" gives "department", not its table name "dept".
  const Case cases[] = {
      {"ÜNIT", "ünit"},
      {"ÄÖÜ Straße", "äöü straße"},
      {"ΣΕΙΡΆ", "σειρά"},
      {"Ж-Модуль", "ж-модуль"},
      {"Department", "department"},
      {"设备Α", "设备α"},
      {"ǅ", "ǆ"},
      {"", ""},
  };
  for (const auto& c : cases) {
    json::Value schema = {{"properties", {{"col", {{"type", "object"}, {"relateTo", c.relateTo}}}}}};
    auto cols = Cols(schema.dump());
    // ASSERT ends the test here, since at() would throw for a missing column.
    ASSERT_EQ(cols.count("col"), 1u) << c.relateTo;
    EXPECT_EQ(cols.at("col").FieldType, c.want) << c.relateTo;
  }
}

TEST(Columns, DescribesEachKindOfColumn) {
  // Several properties carry members that their type or format does not use, such as "layout"
  // beside the format "date", to show that these are passed over.
  auto cols = Cols(R"({"properties":{
    "notype":{"title":"x"}, "numtype":{"type":5}, "notmap":[1],
    "dept":{"type":"array","relateTo":"Department","relate":{"id":"other"}},
    "warn":{"type":"object","relateTo":"Warning"},
    "tbl":{"type":"array","relateTo":"Table"},
    "rel":{"type":"object","relate":{"id":"dept","fields":[{"key":"name"},"x",{"key":"code"}]}},
    "relnoid":{"type":"object","relate":{"relateName":"title","fields":[{"key":"a"}]}},
    "relfirst":{"type":"object","relate":{"id":7,"fields":[{"key":1},{"key":"first"},{"key":"second"}]}},
    "special":{"type":"object","fieldType":"location"},
    "custom":{"type":"string","format":"custom","layout":"YYYY","fieldType":"text"},
    "date":{"type":"string","format":"date","layout":"ignored"},
    "sel":{"type":"string","fieldType":"select","enum1":[1,"a",true,null,[2]],"enum_title1":["一","二"]},
    "notsel":{"type":"string","fieldType":"radio","enum1":[1]},
    "num":{"type":"number","dbType":"Double","format":"date","fieldType":"f"},
    "flags":{"type":"boolean","unique":"true","need":"yes"},
    "flags2":{"type":"boolean","unique":true,"need":true},
    "c1":{"type":"string","key":"code"}
  }})");
  // c1 is described, but it is filed under its "key" member "code".
  for (const char* gone : {"notype", "numtype", "notmap", "c1"}) EXPECT_EQ(cols.count(gone), 0u) << gone;

  const auto& dept = cols.at("dept");
  EXPECT_EQ(dept.Name, "dept");
  EXPECT_EQ(dept.DataType, "array");
  EXPECT_EQ(dept.RelateTo, "dept");
  EXPECT_EQ(dept.FieldType, "department");
  EXPECT_EQ(dept.RelateName, "name");
  EXPECT_TRUE(dept.IsForeign);
  EXPECT_EQ(cols.at("warn").RelateTo, "warning");
  EXPECT_EQ(cols.at("warn").RelateName, "desc");
  EXPECT_EQ(cols.at("tbl").RelateTo, "");
  EXPECT_EQ(cols.at("tbl").RelateName, "");
  EXPECT_EQ(cols.at("tbl").FieldType, "table");

  const auto& rel = cols.at("rel");
  EXPECT_EQ(rel.RelateTo, "dept");
  EXPECT_EQ(rel.FieldType, "dept");
  EXPECT_EQ(rel.RelateField, "code");
  EXPECT_EQ(rel.RelateName, "name");
  EXPECT_EQ(cols.at("relnoid").RelateName, "title");
  EXPECT_EQ(cols.at("relnoid").RelateTo, "");
  EXPECT_EQ(cols.at("relfirst").RelateName, "first");
  // The id 7 is no text, so RelateField is not filled although the fields hold usable keys;
  // RelateName does not depend on the id.
  EXPECT_EQ(cols.at("relfirst").RelateField, "");
  EXPECT_EQ(cols.at("special").SpecialObj, "location");

  EXPECT_EQ(cols.at("custom").Format, "custom");
  EXPECT_EQ(cols.at("custom").Layout, "YYYY");
  EXPECT_EQ(cols.at("custom").FieldType, "text");
  EXPECT_EQ(cols.at("date").Layout, "");
  // The number and the true turn into texts, while null and the nested list are left out.
  EXPECT_EQ(cols.at("sel").Enum1, (std::vector<std::string>{"1", "a", "true"}));
  EXPECT_EQ(cols.at("sel").Enum_title1, (std::vector<std::string>{"一", "二"}));
  EXPECT_TRUE(cols.at("notsel").Enum1.empty());
  EXPECT_EQ(cols.at("num").DbType, "Double");
  EXPECT_EQ(cols.at("num").Format, "");
  EXPECT_EQ(cols.at("num").FieldType, "");
  // The texts "true" and "yes" are not booleans, so both flags keep their defaults.
  EXPECT_FALSE(cols.at("flags").Unique);
  EXPECT_FALSE(cols.at("flags").Required);
  EXPECT_TRUE(cols.at("flags2").Unique);
  EXPECT_TRUE(cols.at("flags2").Required);
  EXPECT_EQ(cols.at("code").Name, "c1");
}

TEST(Columns, OfTwoColumnsWithOneKeyTheLaterInKeyOrderStays) {
  // b is written first, but the properties are visited in sorted order: a sets "k", then b
  // replaces it.
  auto cols = Cols(R"({"properties":{"b":{"type":"string","key":"k"},"a":{"type":"number","key":"k"}}})");
  ASSERT_EQ(cols.size(), 1u);
  EXPECT_EQ(cols.at("k").Name, "b");
}

}  // namespace
}  // namespace service::flow
