/*
 * Checks how worksheets and system variables convert between the shape callers exchange and the
 * row that is stored. Most tests are tables of cases that decode or build one side, convert it,
 * and compare the result or the exact error text. Conversions report the first member that fails,
 * so several cases break two members at once to fix the order in which they are handled. Error
 * causes are taken from the JSON library at run time, which leaves only the prefixes spelled out
 * here. Tests that compare times pin the time zone first.
 */
#include "service/entitys/table.h"

#include <gtest/gtest.h>

#include <limits>

#include "service/entitys/entitys_testing.h"
#include "service/util/timex/timex.h"

namespace service::entitys {
namespace {

using testing::Decode;
using testing::JSONOf;
using testing::kEast8;
using testing::ScopedTZ;

// An object that cannot be written as JSON.
Object Unwritable() { return JSONMap{{"v", std::numeric_limits<double>::infinity()}}; }

// Gets the encoder's own message by making it fail on the same infinity the cases use. Expected
// texts are then a prefix plus this, and do not depend on the library's wording.
std::string EncodeCause() { return errors::Text(json::Marshal(*Unwritable()).error()); }

// The type of dst picks the decode target, and with it the message: "[]" fails for an Object but
// would be fine for a list. dst is a by-value scratch object, so callers pass a fresh empty one
// and ignore what is decoded into it.
std::string DecodeCause(std::string_view text, auto dst) { return errors::Text(json::Unmarshal(text, dst)); }

// Spells out the literals instead of reusing the constants, so renaming a table or renumbering an
// import mode fails here.
TEST(Entities, WorksheetAndVariableTableNames) {
  EXPECT_EQ(Table{}.TableName(), "table");
  EXPECT_EQ(SystemVariable{}.TableName(), "system_variable");
  EXPECT_EQ(CoverThenAdd, 0);
  EXPECT_EQ(DoNotCoverButAdd, 1);
  EXPECT_EQ(ClearThenAdd, 2);
}

// Takes JSON to a shape, to a row, to a second shape and back to JSON. What differs between in and
// out is the rule under test: keys match whatever their case ("ID" fills id), object keys come out
// sorted ("format" before "type"), the empty icon and permission vanish, and an order of 0 stays.
// The given createTime vanishes too, since it never enters the row.
TEST(TableSchema, RoundTripsThroughTheRow) {
  ScopedTZ tz(kEast8);
  struct Case {
    const char* name;
    const char* in;
    const char* out;
  } cases[] = {
      {"empty", "{}", "{}"},
      {"texts and order",
       R"({"ID":"t1","title":"设备","showField":"name","icon":"","order":0,"createTime":"2024-01-01"})",
       R"({"id":"t1","title":"设备","order":0,"showField":"name"})"},
      {"column definitions and settings",
       R"({"schema":{"properties":{"a":{"type":"string","format":"date"}}},"permission":{},"function":["add"],)"
       R"("draft":{"d":1},"i18nProp":{"en":"x"},"languageType":{"l":"zh"},"activeview":{"v":2.5}})",
       R"({"schema":{"properties":{"a":{"format":"date","type":"string"}}},"function":["add"],)"
       R"("draft":{"d":1},"i18nProp":{"en":"x"},"languageType":{"l":"zh"},"activeview":{"v":2.5}})"},
      {"data interface writes every operation", R"({"dataSource":{"create":"c1"}})",
       R"({"dataSource":{"create":"c1","createMany":"","delete":"","deleteMany":"","update":"","updateMany":"",)"
       R"("replace":"","get":"","getMany":"","count":""}})"},
      // only the ids of nested shapes reach the row, and ids are not carried back
      {"creator and catalog", R"({"creator":{"id":"u1","name":"n"},"catalog":{"id":"c1"}})", "{}"},
  };
  for (const auto& c : cases) {
    auto row = Decode<TableSchema>(c.in).ToEntity();
    ASSERT_TRUE(row) << c.name << ": " << errors::Text(row.error());
    // A fresh shape, so a member that the row lost cannot show up from the input.
    TableSchema back;
    auto got = back.FromEntity(&*row);
    ASSERT_TRUE(got) << c.name << ": " << errors::Text(got.error());
    // The result points at the object that was filled; it is not a new one.
    EXPECT_EQ(*got, &back);
    EXPECT_EQ(JSONOf(back), c.out) << c.name;
  }
}

// Looks at the row itself, where the round trip would hide the difference between an unset column
// and one holding an empty value.
TEST(TableSchema, ToEntityFillsTheRow) {
  auto row = Decode<TableSchema>(R"({"creator":{"name":"no id"},"catalog":{"id":"c1"},"createTime":"2024-01-01",)"
                                 R"("defaultProperties":{"k":true},"dataSource":{"get":"g"},"function":[]})")
                 .ToEntity();
  ASSERT_TRUE(row);
  EXPECT_EQ(row->CreatorID, "");  // a present creator gives its id, an empty one too
  EXPECT_EQ(row->CatalogID, "c1");
  EXPECT_FALSE(row->Creator);
  EXPECT_FALSE(row->Catalog);
  EXPECT_FALSE(row->CreateTime);  // stamped by the store
  EXPECT_EQ(row->DefaultProperties, R"({"k":true})");
  // A list that is given but empty is stored as "[]", unlike a list that is absent.
  EXPECT_EQ(row->Function, "[]");
  // Every operation is written, in a fixed order and with "" for those not given, so setting just
  // "get" still stores ten keys.
  EXPECT_EQ(row->DataSource, R"({"create":"","createMany":"","delete":"","deleteMany":"","update":"",)"
                             R"("updateMany":"","replace":"","get":"g","getMany":"","count":""})");
  // A shape with nothing set must leave the optional columns unset, not store "null" or "{}".
  auto none = TableSchema{}.ToEntity();
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->Schema);
  EXPECT_FALSE(none->DefaultProperties);
  EXPECT_FALSE(none->DataSource);
}

// Each case but the last breaks a member together with a later one, and the error must name the
// earlier. The pairs overlap, so together they fix the whole order: schema, permission,
// DefaultProperties, Draft, I18nProp, Activeview, LanguageType.
TEST(TableSchema, ToEntityStopsAtTheFirstFailingMemberInOrder) {
  struct Case {
    // A plain function pointer is enough because the lambdas capture nothing.
    void (*set)(TableSchema&);
    // Just the prefix. The encoder's message is the same for all cases and is appended when
    // comparing.
    const char* want;
  } cases[] = {
      {[](TableSchema& s) {
         s.Schema = Unwritable();
         s.Permission = Unwritable();
       },
       "tableSchema field schema err, "},
      {[](TableSchema& s) {
         s.Permission = Unwritable();
         s.DefaultProperties = Unwritable();
       },
       "tableSchema field permission err, "},
      {[](TableSchema& s) {
         s.DefaultProperties = Unwritable();
         s.Draft = Unwritable();
       },
       "tableSchema field DefaultProperties err, "},
      {[](TableSchema& s) {
         s.Draft = Unwritable();
         s.I18nProp = Unwritable();
       },
       "tableSchema field Draft err, "},
      {[](TableSchema& s) {
         s.I18nProp = Unwritable();
         s.Activeview = Unwritable();
       },
       "tableSchema field I18nProp err, "},
      {[](TableSchema& s) {
         s.Activeview = Unwritable();
         s.LanguageType = Unwritable();
       },
       "tableSchema field Activeview err, "},
      {[](TableSchema& s) { s.LanguageType = Unwritable(); }, "tableSchema field LanguageType err, "},
  };
  for (const auto& c : cases) {
    TableSchema s;
    c.set(s);
    // Nothing is thrown for the infinity; the failure comes back in the result.
    auto row = s.ToEntity();
    ASSERT_FALSE(row) << c.want;
    EXPECT_EQ(errors::Text(row.error()), c.want + EncodeCause());
  }
}

// A null row must be reported before any of its members is read.
TEST(TableSchema, FromEntityOfAnAbsentRowFails) {
  TableSchema s;
  auto r = s.FromEntity(nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(errors::Text(r.error()), "table is nil");
}

// The reading side has its own order, which is not that of ToEntity: the data source comes before
// the function list, and the catalog before the default properties. The cases also separate
// members where an empty text is an error (Permission, LanguageType) from those where it counts as
// absent (Function, Activeview).
TEST(TableSchema, FromEntityStopsAtTheFirstFailingMemberInOrder) {
  struct Case {
    const char* name;
    void (*set)(Table&);
    // A std::string and not a char pointer, since the causes are computed while the table is
    // built.
    std::string want;  // "" for success
  } cases[] = {
      {"schema first",
       [](Table& t) {
         // A cut-off object, so both texts fail to parse and only the order decides which one is
         // named.
         t.Schema = "{";
         t.Permission = "{";
       },
       "table field schema err, " + DecodeCause("{", Object{})},
      {"a present but empty permission fails", [](Table& t) { t.Permission = ""; },
       "table field permission err, " + DecodeCause("", Object{})},
      {"data source before function",
       [](Table& t) {
         // Valid JSON of the wrong kind: the data source needs an object, so parsing alone is not
         // enough to pass.
         t.DataSource = "[]";
         t.Function = "x";
       },
       "table field dataSource err, " + DecodeCause("[]", DataServiceOp{})},
      {"an empty function text is skipped", [](Table& t) { t.Function = ""; }, ""},
      {"function", [](Table& t) { t.Function = R"({"a":1})"; },
       "table field function err, " + DecodeCause(R"({"a":1})", List<std::string>{})},
      {"catalog before default properties",
       [](Table& t) {
         // The optional has to be engaged before its member can be set. The expected text then
         // nests: the worksheet's prefix, the catalog's own prefix, and last the decoder's
         // message.
         t.Catalog = service::entitys::Catalog{};
         t.Catalog->I18nProp = "x";
         t.DefaultProperties = "x";
       },
       "table field catalog err, Catalog field I18nProp err, " + DecodeCause("x", Object{})},
      {"default properties", [](Table& t) { t.DefaultProperties = "1"; },
       "table field DefaultProperties err, " + DecodeCause("1", Object{})},
      {"draft",
       [](Table& t) {
         t.Draft = "[]";
         t.I18nProp = "x";
       },
       "table field Draft err, " + DecodeCause("[]", Object{})},
      {"i18nProp before activeview",
       [](Table& t) {
         t.I18nProp = "x";
         t.Activeview = "x";
       },
       "table field I18nProp err, " + DecodeCause("x", Object{})},
      {"an empty activeview text is skipped", [](Table& t) { t.Activeview = ""; }, ""},
      {"activeview before languageType",
       [](Table& t) {
         t.Activeview = "x";
         t.LanguageType = "x";
       },
       "table field Activeview err, " + DecodeCause("x", Object{})},
      {"languageType", [](Table& t) { t.LanguageType = ""; },
       "table field LanguageType err, " + DecodeCause("", Object{})},
  };
  for (const auto& c : cases) {
    Table row;
    c.set(row);
    TableSchema s;
    auto r = s.FromEntity(&row);
    // An empty want marks the cases that must succeed. Both members are checked each time, as the
    // one under test was skipped and the other was never set.
    if (c.want.empty()) {
      ASSERT_TRUE(r) << c.name << ": " << errors::Text(r.error());
      EXPECT_FALSE(s.Function) << c.name;
      EXPECT_FALSE(s.Activeview) << c.name;
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(errors::Text(r.error()), c.want) << c.name;
    }
  }
}

// Walks one row through three states: ids alone, loaded creator and catalog, and a creator with
// unreadable permissions. Each state is read into a new shape so that nothing lingers from the one
// before.
TEST(TableSchema, FromEntityConvertsLoadedCreatorAndCatalog) {
  ScopedTZ tz(kEast8);
  Table row;
  row.ID = "t1";
  row.CreatorID = "u1";
  row.CatalogID = "c1";
  // Half past midnight UTC is 08:30 in the pinned zone, so the expected text shows that times are
  // written in local time with their offset.
  row.CreateTime = timex::Time(*timex::ParseRFC3339("2024-05-01T00:30:00Z"));
  TableSchema bare;
  ASSERT_TRUE(bare.FromEntity(&row));
  EXPECT_FALSE(bare.Creator);  // ids alone give no nested shapes
  EXPECT_FALSE(bare.Catalog);
  EXPECT_EQ(bare.CreateTime, "2024-05-01T08:30:00+08:00");

  // The nested objects are set by hand here, standing in for the loading that the conversion
  // itself does not do.
  row.Creator = User{};
  row.Creator->ID = "u1";
  row.Creator->Name = "张三";
  row.Catalog = service::entitys::Catalog{};
  row.Catalog->ID = "c1";
  TableSchema s;
  ASSERT_TRUE(s.FromEntity(&row));
  ASSERT_TRUE(s.Creator);
  EXPECT_EQ(s.Creator->Name, "张三");
  ASSERT_TRUE(s.Catalog);
  EXPECT_EQ(s.Catalog->ID, "c1");

  // a creator that does not convert is shown as an empty user, and the worksheet still converts
  row.Creator->Permission = "not json";
  TableSchema f;
  ASSERT_TRUE(f.FromEntity(&row));
  ASSERT_TRUE(f.Creator);
  // Compared as JSON with a default shape, so not even the id and name that were readable may
  // remain.
  EXPECT_EQ(JSONOf(*f.Creator), JSONOf(UserSchema{}));
  EXPECT_EQ(f.ID, "t1");
}

// Covers what each type accepts and the text it stores. Fractional-kind numbers switch to exponent
// form below 1e-4 and from 1e6 up: 0.0001 and 123456.0 stay plain, while 0.000015 gives "1.5e-05"
// and 1234567.0 gives "1.234567e+06". A boolean also takes the integers 1 and 0, but not 1.0 or 2.
// An unknown type or an unwritable array succeeds with an empty text, so success does not prove
// that a value was stored.
TEST(SystemVariableSchema, ToEntityConvertsTheValueByItsType) {
  struct Case {
    const char* type;
    json::Value value;
    std::string want;  // the row's text, or the failure text
    bool fails = false;
    json::Value after = {};  // the shape's value afterwards, when it changes
  } cases[] = {
      {"number", 1000000.0, "1e+06"},
      {"number", 2.5, "2.5"},
      {"number", 3, "3"},
      {"number", -7, "-7"},
      {"number", 123456.0, "123456"},
      {"number", 0.0001, "0.0001"},
      {"number", 0.000015, "1.5e-05"},
      {"number", 1234567.0, "1.234567e+06"},
      {"number", "3", "传入值不是数字", true},
      {"number", true, "传入值不是数字", true},
      {"boolean", true, "true"},
      {"boolean", false, "false"},
      {"boolean", 1, "true", false, true},
      {"boolean", 0, "false", false, false},
      {"boolean", 1.0, "传入值不是布尔类型", true},
      {"boolean", 2, "传入值不是布尔类型", true},
      {"boolean", "true", "传入值不是布尔类型", true},
      {"array", json::Value::array({1, "a"}), R"([1,"a"])"},
      {"array", json::Value::object({{"a", 1}}), "传入值不是数组", true},
      {"array", json::Value::array({std::numeric_limits<double>::infinity()}), ""},  // unwritable: nothing stored
      {"object", json::Value::object({{"b", 1}, {"a", "x"}}), R"({"a":"x","b":1})"},
      {"object", json::Value::array({1}), "传入值不是对象", true},
      {"string", "abc", "abc"},
      {"string", 1, "传入值不是字符串", true},
      {"date", "2024-13-99", "2024-13-99"},  // not parsed
      {"date", 20240101, "传入值不是时间字符串", true},
      {"Number", 1, ""},  // types are compared exactly
      {"color", "red", ""},
  };
  for (const auto& c : cases) {
    SystemVariableSchema s;
    s.ID = "v1";
    s.Type = c.type;
    s.Value = c.value;
    auto row = s.ToEntity();
    // Uses the case's value and not the shape's, which the conversion may have changed.
    std::string label = std::string(c.type) + " " + c.value.dump();
    if (c.fails) {
      ASSERT_FALSE(row) << label;
      EXPECT_EQ(errors::Text(row.error()), c.want) << label;
      // A failed result holds no row, so the checks below must be skipped.
      continue;
    }
    ASSERT_TRUE(row) << label << ": " << errors::Text(row.error());
    EXPECT_EQ(row->Type, c.type) << label;
    EXPECT_EQ(row->Value, c.want) << label;
    // A null after means the value must be untouched. For the boolean given as 1, after is true,
    // so the shape itself must now hold true and not 1.
    EXPECT_EQ(s.Value, c.after.is_null() ? c.value : c.after) << label;
  }
}

// Without a type, the value "x" is dropped silently while the other members still reach the row.
TEST(SystemVariableSchema, ToEntityNeedsATypeForTheValue) {
  auto row = Decode<SystemVariableSchema>(R"({"id":"v1","name":"n","uid":"U1","value":"x","catalog":{"id":"c1"},)"
                                          R"("createTime":"2024-01-01"})")
                 .ToEntity();
  ASSERT_TRUE(row);
  EXPECT_EQ(row->Type, "");
  EXPECT_EQ(row->Value, "");
  EXPECT_EQ(row->Uid, "U1");
  EXPECT_EQ(row->CatalogID, "c1");
  EXPECT_FALSE(row->CreateTime);

  // a type without a value gives an empty text
  auto typed = Decode<SystemVariableSchema>(R"({"type":"number"})").ToEntity();
  ASSERT_TRUE(typed);
  EXPECT_EQ(typed->Type, "number");
  EXPECT_EQ(typed->Value, "");

  // the value is treated before the translations
  SystemVariableSchema s;
  // Both the value and the translations are wrong, so the error shows which is handled first.
  // Mending the value on the same shape then lets the second error through.
  s.Type = "string";
  s.Value = 1;
  s.I18nProp = Unwritable();
  auto bad = s.ToEntity();
  ASSERT_FALSE(bad);
  EXPECT_EQ(errors::Text(bad.error()), "传入值不是字符串");
  s.Value = "ok";
  bad = s.ToEntity();
  ASSERT_FALSE(bad);
  EXPECT_EQ(errors::Text(bad.error()), "systemVariableSchema field I18nProp err, " + EncodeCause());
}

// The reverse direction never fails over a value: each case must succeed, and a text that does not
// fit leaves null. Numbers must use the whole text, so "1.5x" gives null and not 1.5. Booleans
// take short and long spellings such as "T", "f", "1" and "FALSE", but not "yes".
TEST(SystemVariableSchema, FromEntityReadsTheValueByItsType) {
  struct Case {
    const char* type;
    const char* text;
    json::Value want;  // null: no value
  } cases[] = {
      {"number", "2.5", 2.5},
      {"number", "1e+06", 1000000.0},
      {"number", "-3", -3.0},
      {"number", "abc", nullptr},
      {"number", "1.5x", nullptr},
      {"boolean", "1", true},
      {"boolean", "T", true},
      {"boolean", "True", true},
      {"boolean", "FALSE", false},
      {"boolean", "f", false},
      {"boolean", "yes", nullptr},
      {"array", "[1,2]", json::Value::array({1, 2})},
      {"array", "{}", nullptr},
      {"object", R"({"a":{"b":[1]}})",
       json::Value::object({{"a", json::Value::object({{"b", json::Value::array({1})}})}})},
      {"object", "[1]", nullptr},
      {"string", "abc", "abc"},
      {"date", "2024-05-01", "2024-05-01"},
      {"other", "abc", nullptr},
      {"string", "", nullptr},  // an empty text gives nothing
  };
  for (const auto& c : cases) {
    SystemVariable row;
    row.Type = c.type;
    row.Value = c.text;
    SystemVariableSchema s;
    auto r = s.FromEntity(&row);
    // Checked for the null cases too, because an unreadable value must not cost the caller the
    // rest of the variable.
    ASSERT_TRUE(r) << c.type << " " << c.text << ": " << errors::Text(r.error());
    EXPECT_EQ(s.Value, c.want) << c.type << " " << c.text;
  }
  // the array's numbers compare as numbers whatever their stored kind
  SystemVariable row;
  row.Type = "array";
  row.Value = "[1,2]";
  SystemVariableSchema s;
  ASSERT_TRUE(s.FromEntity(&row));
  // Compares the written text, which also shows that the members left empty do not appear.
  EXPECT_EQ(JSONOf(s), R"({"type":"array","value":[1,2]})");
}

// The one shape is reused throughout, since just the errors are compared.
TEST(SystemVariableSchema, FromEntityFailures) {
  SystemVariableSchema s;
  auto r = s.FromEntity(nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(errors::Text(r.error()), "systemVariable is nil");

  SystemVariable row;
  // Breaks the catalog and the variable's own translations together; the catalog must be named.
  row.Catalog = service::entitys::Catalog{};
  row.Catalog->I18nProp = "x";
  row.I18nProp = "y";
  r = s.FromEntity(&row);
  ASSERT_FALSE(r);
  EXPECT_EQ(errors::Text(r.error()),
            "systemVariable field catalog err, Catalog field I18nProp err, " + DecodeCause("x", Object{}));
  // With the catalog gone, the same row gets as far as its own translations.
  row.Catalog.reset();
  r = s.FromEntity(&row);
  ASSERT_FALSE(r);
  EXPECT_EQ(errors::Text(r.error()), "systemVariable field I18nProp err, " + DecodeCause("y", Object{}));
}

// Stores and reloads one variable. The catalog's name is lost on the way because the row keeps
// only its id.
TEST(SystemVariableSchema, RoundTripsThroughTheRow) {
  ScopedTZ tz(kEast8);
  auto in = Decode<SystemVariableSchema>(
      R"({"id":"v1","name":"阈值","type":"number","uid":"V001","value":2.5,"catalog":{"id":"c1","name":"目录"},)"
      R"("i18nProp":{"en":"limit"}})");
  auto row = in.ToEntity();
  ASSERT_TRUE(row);
  // Plays the part of the store between the two conversions: ToEntity sets neither the nested
  // catalog nor the creation time.
  row->Catalog = service::entitys::Catalog{};
  row->Catalog->ID = "c1";
  row->CreateTime = timex::Time(*timex::ParseRFC3339("2024-05-01T00:30:00Z"));
  SystemVariableSchema back;
  ASSERT_TRUE(back.FromEntity(&*row));
  EXPECT_EQ(JSONOf(back),
            R"({"id":"v1","name":"阈值","type":"number","uid":"V001","value":2.5,)"
            R"("createTime":"2024-05-01T08:30:00+08:00","catalog":{"id":"c1"},"i18nProp":{"en":"limit"}})");
}

}  // namespace
}  // namespace service::entitys
