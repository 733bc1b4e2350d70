/*
 * Checks the conversions between shapes, which hold JSON values and nested shapes, and table rows,
 * which hold ids, texts and times. Most cases drive Conv, a chain of steps that write into their
 * first argument. A failing step leaves its error in Err(), and the copy chained after one is
 * skipped. Expected error texts are mostly built by running the underlying conversion directly, so
 * the tests fix how a cause is wrapped and not its wording. Cases that depend on the local clock
 * pin the zone first.
 */
#include "service/entitys/schema.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>

#include "errors/codes.h"
#include "service/entitys/general.h"
#include "service/entitys/entitys_testing.h"
#include "service/util/timex/timex.h"

namespace service::entitys {
namespace {

using testing::kEast8;
using testing::kUTC;
using testing::ScopedTZ;

// Whole doubles lose their fraction part and large ones are written out in full, not in exponent
// form. 0.1f widened to double shows the digits of the widened value. The largest uint64_t must
// keep its last digit, which a detour through double would lose. Null, arrays and objects give
// empty text.
TEST(ToString, GivesTheTextOfScalarsOnly) {
  struct Case {
    json::Value in;
    std::string want;
  } cases[] = {
      {json::Value(12.0), "12"},  // a number decoded from JSON
      {json::Value(1.5), "1.5"},
      {json::Value(1e21), "1000000000000000000000"},
      {json::Value(static_cast<double>(0.1f)), "0.10000000149011612"},
      {json::Value(-7), "-7"},
      {json::Value(std::numeric_limits<uint64_t>::max()), "18446744073709551615"},
      {json::Value(true), "true"},
      {json::Value("r-1"), "r-1"},
      {json::Value(), ""},
      {json::Value::array({1, 2}), ""},
      {json::Value::object({{"id", 1}}), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(toString(c.in), c.want) << c.in.dump();
}

TEST(Conv, IfSetCopiesOnlyNonEmptyTextsAndPresentValues) {
  Conv c;
  std::optional<std::string> opt;
  std::string req = "kept";
  // An empty source text leaves both kinds of destination alone: the optional stays absent and the
  // plain string keeps its value.
  c.IfSet(opt, std::string()).IfSet(req, std::string());
  EXPECT_FALSE(opt);
  EXPECT_EQ(req, "kept");
  c.IfSet(opt, std::string("a")).IfSet(req, std::optional<std::string>("b"));
  EXPECT_EQ(opt, "a");
  EXPECT_EQ(req, "b");
  std::optional<bool> flag = true;
  c.IfSet(flag, std::optional<bool>());
  EXPECT_EQ(flag, true);  // absent leaves it
  c.IfSet(flag, std::optional<bool>(false));
  EXPECT_EQ(flag, false);  // present false is copied
  c.Copy(flag, std::optional<bool>());
  EXPECT_FALSE(flag);  // copy takes absence too
}

TEST(Conv, JSONTowardsTheRowTellsAbsentFromEmpty) {
  struct Case {
    const char* name;
    List<std::string> list;
    bool if_not_empty;
    std::optional<std::string> want;
  } cases[] = {
      {"absent", {}, false, std::nullopt},
      {"empty", std::vector<std::string>{}, false, "[]"},
      {"empty, if not empty", std::vector<std::string>{}, true, std::nullopt},
      {"two", std::vector<std::string>{"a", "<b>"}, true, R"(["a","\u003cb\u003e"])"},
  };
  for (const auto& c : cases) {
    Conv conv;
    std::optional<std::string> got;
    if (c.if_not_empty) {
      conv.JSONIfNotEmpty(got, c.list, "x err, {}");
    } else {
      conv.JSON(got, c.list, "x err, {}");
    }
    EXPECT_TRUE(conv.ok()) << c.name;
    EXPECT_EQ(got, c.want) << c.name;
  }
  Conv conv;
  std::optional<std::string> got;
  conv.JSONIfNotEmpty(got, Object(JSONMap{}), "x").JSON(got, Object(), "x");
  EXPECT_FALSE(got);  // an object without members, and an absent one, store nothing
  // Members are written in key order, a before b, whatever the order given. Only the outer object
  // counts as empty or not, so the empty array inside is kept.
  conv.JSON(got, Object(JSONMap{{"b", 1}, {"a", json::Value::array()}}), "x");
  EXPECT_EQ(got, R"({"a":[],"b":1})");
}

TEST(Conv, EncodingFailureUsesTheMemberTextOrTheCauseItself) {
  // JSON has no form for NaN, so this object is certain to fail when written.
  Object bad(JSONMap{{"v", std::numeric_limits<double>::quiet_NaN()}});
  auto cause = json::Marshal(*bad);
  ASSERT_FALSE(cause);
  std::optional<std::string> dst;
  Conv named;
  named.JSON(dst, bad, "userSchema field extra err, {}");
  EXPECT_EQ(errors::Text(named.Err()), "userSchema field extra err, " + errors::Text(cause.error()));
  Conv own;
  own.JSON(dst, bad, "");
  EXPECT_EQ(errors::Text(own.Err()), errors::Text(cause.error()));
  EXPECT_FALSE(dst);
}

// Absent text leaves the list absent, but present text must decode to the member's own kind, so an
// object is refused for a list. JSONIfNotEmpty forgives only empty text: "{" still fails there.
TEST(Conv, JSONFromTheRowDecodesPresentText) {
  struct Case {
    const char* name;
    std::optional<std::string> text;
    bool if_not_empty;
    bool fails;
    List<std::string> want;
  } cases[] = {
      {"absent", std::nullopt, false, false, {}},
      {"list", R"(["a","b"])", false, false, std::vector<std::string>{"a", "b"}},
      {"empty text", "", false, true, {}},
      {"empty text, if not empty", "", true, false, {}},
      {"not JSON", "{", true, true, {}},
      {"wrong kind", R"({"a":1})", false, true, {}},
  };
  for (const auto& c : cases) {
    Conv conv;
    List<std::string> got;
    if (c.if_not_empty) {
      conv.JSONIfNotEmpty(got, c.text, "role field permission err, {}");
    } else {
      conv.JSON(got, c.text, "role field permission err, {}");
    }
    EXPECT_EQ(!conv.ok(), c.fails) << c.name;
    if (c.fails) {
      EXPECT_TRUE(errors::Text(conv.Err()).starts_with("role field permission err, ")) << errors::Text(conv.Err());
      // Being longer than the prefix shows that the cause was filled in at the placeholder.
      EXPECT_GT(errors::Text(conv.Err()).size(), std::string("role field permission err, ").size()) << c.name;
    } else {
      EXPECT_EQ(got, c.want) << c.name;
    }
  }
  Conv conv;
  Object obj;
  // Unlike JSON, which leaves the member absent here, JSONOrEmpty makes a present object without
  // members.
  conv.JSONOrEmpty(obj, std::nullopt, "x");
  ASSERT_TRUE(obj);
  EXPECT_TRUE(obj->empty());
}

TEST(Conv, TimeTextsAreLocalClockReadingsUnlessTheyNameAZone) {
  // Texts without a zone are read on the local clock, so the expected offsets hold only while this
  // override lives. For example, 08:30 at +02:00 is 06:30 UTC and therefore 14:30 at +08:00.
  ScopedTZ tz(kEast8);
  struct Case {
    const char* text;
    const char* want;  // RFC 3339 at +08:00
  } cases[] = {
      {"2024", "2024-01-01T00:00:00+08:00"},
      {"2024-05", "2024-05-01T00:00:00+08:00"},
      {"2024-05-01", "2024-05-01T00:00:00+08:00"},
      {"2024-05-01 08:30:00", "2024-05-01T08:30:00+08:00"},
      {"2024-05-01T08:30:00", "2024-05-01T08:30:00+08:00"},
      // a zone in the text is honoured
      {"2024-05-01T08:30:00Z", "2024-05-01T16:30:00+08:00"},
      {"2024-05-01T08:30:00+02:00", "2024-05-01T14:30:00+08:00"},
      {"2024-05-01T08:30:00.250Z", "2024-05-01T16:30:00+08:00"},
  };
  for (const auto& c : cases) {
    Conv conv;
    std::optional<timex::Time> t;
    conv.Time(t, c.text, "x err, {}");
    ASSERT_TRUE(conv.ok()) << c.text << ": " << errors::Text(conv.Err());
    ASSERT_TRUE(t) << c.text;
    EXPECT_EQ(timex::FormatRFC3339(t->Point()), c.want) << c.text;
  }
  Conv conv;
  std::optional<timex::Time> t;
  conv.Time(t, "", "x err, {}");
  EXPECT_TRUE(conv.ok());
  EXPECT_FALSE(t);  // empty text: no time
  // A well-formed text with an impossible date is refused, not rolled over: February 2024 has 29
  // days, so the 30th fails instead of becoming March 1.
  for (const char* bad : {"2024-13-45", "2024-02-30", "yesterday"}) {
    Conv failing;
    failing.Time(t, bad, "userSchema field timeoutTimeUse err, {}");
    auto cause = timex::ConvertStringToTime(timex::FormatTimeFormat(bad), bad);
    ASSERT_FALSE(cause) << bad;
    EXPECT_EQ(errors::Text(failing.Err()), "userSchema field timeoutTimeUse err, " + errors::Text(cause.error()));
    EXPECT_FALSE(t);
  }
}

// The fraction is cut, not rounded: 00:30:00.75 stays at second 00. The same instant reads 08:30
// with +08:00 in one zone and 00:30 with Z in UTC, so the text depends on the zone at the time of
// writing.
TEST(Conv, TimesAreWrittenToTheSecondWithTheLocalOffset) {
  auto instant = timex::ParseRFC3339("2024-05-01T00:30:00.75Z");
  ASSERT_TRUE(instant);
  std::optional<timex::Time> t = timex::Time(*instant);
  {
    ScopedTZ tz(kEast8);
    std::string out;
    Conv().Time(out, t);
    EXPECT_EQ(out, "2024-05-01T08:30:00+08:00");
  }
  {
    ScopedTZ tz(kUTC);
    std::string out;
    Conv().Time(out, t);
    EXPECT_EQ(out, "2024-05-01T00:30:00Z");
    std::string kept = "kept";
    // An absent time does not clear the text already there.
    Conv().Time(kept, std::optional<timex::Time>());
    EXPECT_EQ(kept, "kept");
  }
}

// A missing record or a missing id leaves the destination alone. An id that is present always
// overwrites it, so an object as id, having no scalar text, replaces "unset" with empty text.
TEST(Conv, RecordIDTakesTheTextOfTheRecordsID) {
  struct Case {
    const char* name;
    Object record;
    std::string want;
  } cases[] = {
      {"absent", Object(), "unset"},
      {"no id", Object(JSONMap{{"name", "n"}}), "unset"},  // the column stays as it was: empty in a new row
      {"number", Object(JSONMap{{"id", 12.0}}), "12"},
      {"text", Object(JSONMap{{"id", "r1"}}), "r1"},
      {"object", Object(JSONMap{{"id", json::Value::object({{"a", 1}})}}), ""},
  };
  for (const auto& c : cases) {
    std::string got = "unset";
    Conv().RecordID(got, c.record);
    EXPECT_EQ(got, c.want) << c.name;
  }
}

// Row side of the nested conversions; setting bad makes FakeShape refuse the row.
struct FakeRow {
  std::string ID;
  bool bad = false;
};
struct FakeShape {
  std::string ID;
  // Follows the convention of the real shapes: a null row is an error, success returns the shape
  // itself, and ID is written only after the checks pass.
  errors::Result<FakeShape*> FromEntity(const FakeRow* e) {
    if (!e) return errors::Fail(errors::Plain("fake is nil"));
    if (e->bad) return errors::Fail(errors::Plain("fake field x err, boom"));
    ID = e->ID;
    return this;
  }
};

// Presence of the shape decides, not its id: a null pointer leaves the destination, while a shape
// with an empty ID overwrites it with empty text.
TEST(Conv, IdOfStoresTheNestedShapesIdEvenWhenEmpty) {
  std::string id = "unset";
  Conv().IdOf(id, std::shared_ptr<FakeShape>());
  EXPECT_EQ(id, "unset");
  Conv().IdOf(id, std::make_shared<FakeShape>());
  EXPECT_EQ(id, "");
  std::optional<std::string> opt;
  Conv().IdOf(opt, std::optional<FakeShape>(FakeShape{"u1"}));
  EXPECT_EQ(opt, "u1");
}

TEST(Conv, ShapeConvertsALoadedRowAndNamesTheMemberOnFailure) {
  std::shared_ptr<FakeShape> dst;
  Conv().Shape(dst, std::shared_ptr<FakeRow>(), "eventHandler field event err, {}");
  EXPECT_FALSE(dst);
  Conv ok;
  ok.Shape(dst, std::make_shared<FakeRow>(FakeRow{"e1"}), "eventHandler field event err, {}");
  ASSERT_TRUE(ok.ok());
  ASSERT_TRUE(dst);
  EXPECT_EQ(dst->ID, "e1");
  Conv failing;
  std::optional<FakeShape> opt;
  // The cause from FromEntity replaces the placeholder, so nested failures read from the outer
  // member inwards. The destination stays absent instead of holding a half-filled shape.
  failing.Shape(opt, std::optional<FakeRow>(FakeRow{"e2", true}), "eventHandler field event err, {}");
  EXPECT_EQ(errors::Text(failing.Err()), "eventHandler field event err, fake field x err, boom");
  EXPECT_FALSE(opt);
}

TEST(Conv, ShapeListAppendsInOrderAndCopiesIdsOnlyWithLoadedRows) {
  std::vector<FakeShape> shapes;
  std::vector<std::string> ids;
  Conv().ShapeList(shapes, ids, std::vector<FakeRow>{}, std::vector<std::string>{"h1"}, "x [{}] {}");
  EXPECT_TRUE(ids.empty());  // ids without loaded rows are not carried
  Conv().ShapeList(shapes, ids, std::vector<FakeRow>{{"h1"}, {"h2"}}, std::vector<std::string>{"h1", "h2"},
                   "x [{}] {}");
  ASSERT_EQ(shapes.size(), 2u);
  EXPECT_EQ(shapes[1].ID, "h2");
  EXPECT_EQ(ids, (std::vector<std::string>{"h1", "h2"}));
  Conv failing;
  std::vector<FakeShape> more;
  // The first placeholder takes the zero-based index of the failing row, here 1, and the second
  // its cause. ids is source and destination at once: it would hold four entries had they been
  // appended before the failure, and none had the chained Copy run.
  failing
      .ShapeList(more, ids, std::vector<FakeRow>{{"h1"}, {"h2", true}}, ids, "event field handlers index [{}] err, {}")
      .Copy(ids, std::vector<std::string>{});  // skipped after a failure
  EXPECT_EQ(errors::Text(failing.Err()), "event field handlers index [1] err, fake field x err, boom");
  EXPECT_EQ(ids.size(), 2u);
}

// A Conv built with an error code reports a ResponseError instead of a prefixed text. The last
// argument is then the member's key, which goes into Field, and the message stays that of the
// cause.
TEST(Conv, BusinessModeWrapsTheCauseWithTheMembersKey) {
  Conv c(errors::code::kProjectField);
  std::optional<timex::Time> t;
  c.Time(t, "2024-02-30", "createTime");
  auto* r = errors::As<errors::ResponseError>(c.Err());
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->Code, 110050025);
  EXPECT_EQ(r->StatusCode, 400);
  EXPECT_EQ(r->Field, "createTime");
  auto cause = timex::ConvertStringToTime(timex::FormatTimeFormat("2024-02-30"), "2024-02-30");
  ASSERT_FALSE(cause);
  EXPECT_EQ(errors::Text(c.Err()), errors::Text(cause.error()));
}

TEST(Nullable, AbsentIsNullAndEmptyIsOmitted) {
  DataSetting d;
  EXPECT_EQ(*json::Marshal(d), R"({"table":{"id":"","title":""},"selectType":"","selectRecord":null,"query":null})");
  // Inside a record, a null id and an empty name are left out, so the first entry writes only its
  // id and the second only its name.
  d.SelectRecord = std::vector<GeneralIDNameInterface>{{json::Value(3.0), ""}, {json::Value(), "n"}};
  d.Query = JSONMap{};
  EXPECT_EQ(*json::Marshal(d),
            R"({"table":{"id":"","title":""},"selectType":"","selectRecord":[{"id":3},{"name":"n"}],"query":{}})");
  DataSetting back;
  // Keys match without regard to case: "Table" and "ID" fill table and id. A null list reads back
  // as absent.
  ASSERT_EQ(json::Unmarshal(R"({"Table":{"ID":"t1"},"selectRecord":null,"query":{"a":[1]}})", back), nullptr);
  EXPECT_EQ(back.Table.ID, "t1");
  EXPECT_FALSE(back.SelectRecord);
  ASSERT_TRUE(back.Query);
  EXPECT_EQ(back.Query->at("a"), json::Value::array({1}));
  EXPECT_NE(json::Unmarshal(R"({"query":"text"})", back), nullptr);  // an object member takes only objects
}

// Unset operations are written as empty texts, not dropped. Comparing the whole string fixes both
// the set of keys and their order.
TEST(DataServiceOp, WritesEveryOperationInOrder) {
  DataServiceOp op;
  op.Create = "c";
  op.Count = "n";
  EXPECT_EQ(*json::Marshal(op),
            R"({"create":"c","createMany":"","delete":"","deleteMany":"","update":"","updateMany":"",)"
            R"("replace":"","get":"","getMany":"","count":"n"})");
}

}  // namespace
}  // namespace service::entitys
