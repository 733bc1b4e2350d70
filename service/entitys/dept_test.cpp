/*
 * These tests fix the contract between the rows and shapes of departments, roles and projects. The
 * usual path decodes JSON text into a shape, calls ToEntity, checks the row, then fills a fresh
 * shape with FromEntity and compares its JSON text exactly, key order included. What is lost on
 * the way is checked as firmly as what survives. Tests that compare printed times first set a
 * fixed zone through ScopedTZ, since the text depends on the local zone. Failure tests compare the
 * start of the error text, or the code and field for projects.
 */
#include "service/entitys/dept.h"

#include <gtest/gtest.h>

#include "errors/codes.h"
#include "service/entitys/entitys_testing.h"
#include "service/util/timex/timex.h"

namespace service::entitys {
namespace {

using testing::Decode;
using testing::JSONOf;
using testing::kEast8;
using testing::ScopedTZ;

TEST(Entities, TableNames) {
  EXPECT_EQ(Dept{}.TableName(), "dept");
  EXPECT_EQ(Role{}.TableName(), "role");
  EXPECT_EQ(Project{}.TableName(), "project");
}

// The row's parent comes from the object alone: a parentId that disagrees loses, and a parent
// given as text, with a numeric id or without an id is dropped without an error.
TEST(DeptSchema, OnlyAParentObjectWithATextIdCounts) {
  struct Case {
    const char* in;
    std::string parent;
    json::Value parent_obj;
  } cases[] = {
      {R"({"parent":{"id":"d1","name":"总部"},"parentId":"x"})", "d1",
       json::Value::object({{"id", "d1"}, {"name", "总部"}})},
      {R"({"parent":"d1","parentId":"d1"})", "", nullptr},
      {R"({"parent":{"id":7},"parentId":"d1"})", "", nullptr},
      {R"({"parent":{"name":"n"}})", "", nullptr},
  };
  for (const auto& c : cases) {
    auto row = Decode<DeptSchema>(c.in).ToEntity();
    ASSERT_TRUE(row) << c.in;
    EXPECT_EQ(row->Parent, c.parent) << c.in;
    // The whole object is kept beside the id, including its name, and stays null when the id was
    // not accepted.
    EXPECT_EQ(row->ParentObj, c.parent_obj) << c.in;
  }
}

// The second case sends every key but gets fewer back: userIds, users and both times are dropped,
// and parentId appears although it was not sent, because the parent object supplied it.
TEST(DeptSchema, RoundTripsThroughTheRow) {
  ScopedTZ tz(kEast8);
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"{}", "{}"},
      {R"({"id":"d1","name":"研发","fullName":"总部/研发","dataSetting":[],"userIds":["u1"],"users":[{"id":"u1"}],)"
       R"("parent":{"id":"d0"},"createTime":"2024-01-01","modifyTime":"2024-01-01"})",
       // an empty list is left out of the text
       R"({"id":"d1","name":"研发","fullName":"总部/研发","parentId":"d0","parent":{"id":"d0"}})"},
  };
  for (const auto& c : cases) {
    auto row = Decode<DeptSchema>(c.in).ToEntity();
    ASSERT_TRUE(row) << c.in;
    EXPECT_TRUE(row->User.empty());  // users are not carried towards the row
    EXPECT_FALSE(row->CreateTime);
    // A fresh shape for each case, so that nothing left from an earlier one can hide a member
    // FromEntity failed to fill.
    DeptSchema back;
    ASSERT_TRUE(back.FromEntity(&*row));
    EXPECT_EQ(JSONOf(back), c.out);
  }
  // The JSON text cannot show the difference between a missing and an empty list, so the row is
  // checked directly: unset for the first, "[]" for the second.
  EXPECT_FALSE(Decode<DeptSchema>("{}").ToEntity()->DataSetting);
  EXPECT_EQ(Decode<DeptSchema>(R"({"dataSetting":[]})").ToEntity()->DataSetting, "[]");
}

TEST(DeptSchema, FromEntityCarriesTheParentOnlyWhenLoaded) {
  ScopedTZ tz(kEast8);
  Dept row;
  row.ID = "d2";
  row.Parent = "d1";
  row.UserIds = {"u1"};
  // Half past midnight in UTC is 08:30 on the same day in the test zone, so the expected text
  // proves both the shift and the printed offset.
  row.CreateTime = timex::Time(*timex::ParseRFC3339("2024-05-01T00:30:00Z"));
  DeptSchema s;
  ASSERT_TRUE(s.FromEntity(&row));
  // Neither Parent nor UserIds shows up, as the related objects were not loaded.
  EXPECT_EQ(JSONOf(s), R"({"id":"d2","createTime":"2024-05-01T08:30:00+08:00"})");
  row.ParentObj = json::Value::object({{"id", "d1"}});
  DeptSchema t;
  ASSERT_TRUE(t.FromEntity(&row));
  EXPECT_EQ(t.ParentID, "d1");
  EXPECT_EQ(t.Parent, row.ParentObj);
}

// Two faults are set in one row to pin the order: dataSetting is reported first, and only after it
// is cleared does the user's fault appear.
TEST(DeptSchema, FromEntityFailures) {
  DeptSchema s;
  auto nil = s.FromEntity(nullptr);
  ASSERT_FALSE(nil);
  EXPECT_EQ(errors::Text(nil.error()), "dept is nil");
  Dept row;
  row.DataSetting = R"({"not":"a list"})";
  User u;
  // An opened but unclosed list, so decoding the user's permission must fail.
  u.Permission = "[";
  row.User = {u};
  auto r = DeptSchema{}.FromEntity(&row);
  ASSERT_FALSE(r);
  EXPECT_TRUE(errors::Text(r.error()).starts_with("dept field dataSetting err, ")) << errors::Text(r.error());
  row.DataSetting.reset();
  r = DeptSchema{}.FromEntity(&row);
  ASSERT_FALSE(r);
  // The nested error keeps both prefixes, the index in the department's list and then the field
  // inside the user.
  EXPECT_TRUE(errors::Text(r.error()).starts_with("dept field user index [0] err, user field permission err, "))
      << errors::Text(r.error());
}

// Besides the values, this pins which empty ones survive: empty lists and objects are written to
// the row, an empty description is not.
TEST(RoleSchema, RoundTripsThroughTheRow) {
  ScopedTZ tz(kEast8);
  auto in = Decode<RoleSchema>(
      R"({"id":"r1","name":"管理员","description":"","permission":[],"mainmenu":[],"dashboard":{"d":1},)"
      R"("disabled":false,"i18nProp":{"en":"Admin"},"submitTime":"2024-05-01","createTime":"2024-01-01",)"
      R"("modifyTime":"2024-01-01","diff":"x","examineObj":{}})");
  auto row = in.ToEntity();
  ASSERT_TRUE(row) << errors::Text(row.error());
  EXPECT_EQ(row->Permission, "[]");  // written also when empty
  EXPECT_EQ(row->Mainmenu, "[]");
  EXPECT_EQ(row->ExamineObj, "{}");
  EXPECT_FALSE(row->Description);
  EXPECT_FALSE(row->CreateTime);  // only SubmitTime is read
  EXPECT_FALSE(row->ModifyTime);
  ASSERT_TRUE(row->SubmitTime);
  // Midnight of May 1 eight hours east of UTC is 16:00 UTC on April 30.
  EXPECT_EQ(*row->SubmitTime, timex::Time(*timex::ParseRFC3339("2024-04-30T16:00:00Z")));
  RoleSchema back;
  ASSERT_TRUE(back.FromEntity(&*row));
  // Permission must be present and empty, which the text below cannot show since it omits an empty
  // list.
  ASSERT_TRUE(back.Permission);
  EXPECT_TRUE(back.Permission->empty());
  EXPECT_EQ(JSONOf(back), R"({"id":"r1","name":"管理员","dashboard":{"d":1},"disabled":false,)"
                          R"("i18nProp":{"en":"Admin"},"submitTime":"2024-05-01T00:00:00+08:00",)"
                          R"("diff":"x","examineType":"","examineStatus":"","examineObj":{},"examineFinal":""})");
}

TEST(RoleSchema, Failures) {
  // Month 13 does not exist, so the one time that ToEntity reads for a role is rejected.
  auto bad = Decode<RoleSchema>(R"({"submitTime":"2024-13-01"})").ToEntity();
  ASSERT_FALSE(bad);
  EXPECT_TRUE(errors::Text(bad.error()).starts_with("roleSchema field SubmitTime err, ")) << errors::Text(bad.error());
  RoleSchema s;
  auto nil = s.FromEntity(nullptr);
  ASSERT_FALSE(nil);
  EXPECT_EQ(errors::Text(nil.error()), "role is nil");
  struct Case {
    void (*set)(Role&);
    const char* want_prefix;
  } cases[] = {
      {[](Role& r) { r.Permission = "p1,p2"; }, "role field permission err, "},
      // the users come after HighSetting and before Mainmenu
      {[](Role& r) {
         // Both the menu and the user are broken here; expecting the user's error proves the users
         // are converted first.
         r.Mainmenu = "{";
         r.User = {User{}};
         // A set but empty text is not valid JSON, so it fails where an unset permission would
         // pass.
         r.User[0].Permission = "";
       },
       "role field user index [0] err, user field permission err, "},
      {[](Role& r) {
         // The reverse pairing: with both broken, HighSetting must win.
         r.HighSetting = "[]";
         r.User = {User{}};
         r.User[0].Permission = "";
       },
       "role field HighSetting err, "},
      {[](Role& r) { r.ExamineObj = "1"; }, "role field ExamineObj err, "},
  };
  for (const auto& c : cases) {
    // A new row for each case keeps one setter's fault from leaking into the next.
    Role row;
    c.set(row);
    auto r = RoleSchema{}.FromEntity(&row);
    ASSERT_FALSE(r) << c.want_prefix;
    EXPECT_TRUE(errors::Text(r.error()).starts_with(c.want_prefix)) << errors::Text(r.error());
  }
}

TEST(ProjectSchema, RoundTripsThroughTheRow) {
  ScopedTZ tz(kEast8);
  auto in = Decode<ProjectSchema>(
      R"({"id":"p1","name":"工厂","user":{"id":"s1","name":"owner"},"industry":"","status":true,"default":false,)"
      R"("createTime":"2024-05-01 08:30:00","url":"http://x","collections":["c"],"hasSSO":true,"i18nProp":{"en":"F"}})");
  auto row = in.ToEntity();
  ASSERT_TRUE(row) << errors::Text(row.error());
  EXPECT_EQ(row->UserID, "s1");
  EXPECT_EQ(row->Industry, "");  // copied as it is, empty too
  EXPECT_EQ(row->I18nProp, R"({"en":"F"})");
  ProjectSchema back;
  ASSERT_TRUE(back.FromEntity(&*row));
  // the owner comes back as its id only; url and collections are not carried
  EXPECT_EQ(JSONOf(back), R"({"id":"p1","name":"工厂","user":{"id":"s1"},"industry":"","status":true,)"
                          R"("createTime":"2024-05-01T08:30:00+08:00","default":false,"hasSSO":true,)"
                          R"("i18nProp":{"en":"F"}})");

  // An owner object with an empty id is not an error; the row gets an empty UserID.
  auto no_owner = Decode<ProjectSchema>(R"({"user":{"id":""}})").ToEntity();
  ASSERT_TRUE(no_owner);
  EXPECT_EQ(no_owner->UserID, "");
  ProjectSchema empty;
  ASSERT_TRUE(empty.FromEntity(&*no_owner));
  // The user key remains because the owner object is present, while its empty id is left out,
  // which gives {}.
  EXPECT_EQ(JSONOf(empty), R"({"user":{}})");
}

TEST(ProjectSchema, FailuresAreBusinessErrors) {
  // A fatal assertion leaves only this lambda, so the pointer is never used when null but the
  // calling test goes on.
  auto check = [](const errors::Error& err, int64_t code, const char* field) {
    auto* r = errors::As<errors::ResponseError>(err);
    ASSERT_NE(r, nullptr) << field;
    EXPECT_EQ(r->Code, code) << field;
    EXPECT_EQ(r->StatusCode, 400) << field;
    EXPECT_EQ(r->Field, field);
  };
  // February 2024 has 29 days, so the date has a valid form but names no real day. The i18nProp
  // beside it is a proper object and must not be blamed.
  auto bad_time = Decode<ProjectSchema>(R"({"createTime":"2024-02-30","i18nProp":{"v":1}})").ToEntity();
  ASSERT_FALSE(bad_time);
  check(bad_time.error(), errors::code::kProjectField, "createTime");
  Project row;
  row.I18nProp = "x";
  ProjectSchema s;
  auto bad_json = s.FromEntity(&row);
  ASSERT_FALSE(bad_json);
  check(bad_json.error(), errors::code::kProjectField, "i18nProp");
  auto nil = s.FromEntity(nullptr);
  ASSERT_FALSE(nil);
  check(nil.error(), errors::code::kProjectNil, "");
  EXPECT_EQ(errors::Text(nil.error()), "项目对象为空");
}

TEST(ProjectSchema, DecodesFromAGenericMapByTheSameKeys) {
  // The last key is written "i18nprop" on purpose of the check: it must still fill I18nProp, so
  // matching ignores case for maps as it does for text.
  json::Value m = {{"id", "p1"}, {"user", {{"id", "s1"}}}, {"hasSSO", true}, {"i18nprop", {{"en", "x"}}}};
  ProjectSchema s;
  ASSERT_EQ(json::FromValue(m, s), nullptr);
  EXPECT_EQ(s.ID, "p1");
  ASSERT_TRUE(s.User);
  EXPECT_EQ(s.User->ID, "s1");
  EXPECT_EQ(s.HasSSO, true);
  ASSERT_TRUE(s.I18nProp);
}

}  // namespace
}  // namespace service::entitys
