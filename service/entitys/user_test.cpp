/*
 * Checks the conversions of both kinds of user between JSON, the exchanged shape and the database
 * row. Most tests decode a JSON text into a shape, turn it into a row with ToEntity, or fill a
 * shape from a row with FromEntity, and then compare members, encoded JSON or error texts. No
 * database is used: rows are built in memory. Tests that depend on local time fix the zone to
 * UTC+8 first, since times without a zone are read as local.
 */
#include "service/entitys/user.h"

#include <gtest/gtest.h>

#include <limits>

#include "errors/codes.h"
#include "service/entitys/entitys_testing.h"
#include "service/util/timex/timex.h"

namespace service::entitys {
namespace {

using testing::At;
using testing::JSONOf;
using testing::kEast8;
using testing::ScopedTZ;

// Uses EXPECT rather than ASSERT because gtest's ASSERT macros return without a value and so
// cannot be used in a function that returns one. After a decoding failure the test is marked as
// failed but goes on with whatever was decoded.
UserSchema Decode(std::string_view text) {
  UserSchema s;
  auto e = json::Unmarshal(text, s);
  EXPECT_EQ(e, nullptr) << errors::Text(e);
  return s;
}

// A shape from JSON to a row and back to JSON: what the row keeps and what it gives back.
TEST(UserSchema, RoundTripsThroughTheRow) {
  // The expected texts contain the offset +08:00, so without a fixed zone the result would depend
  // on the machine.
  ScopedTZ tz(kEast8);
  struct Case {
    const char* name;
    const char* in;
    // Compared as an exact text, so the order of the keys matters and has to follow the
    // JSON_FIELDS list of UserSchema. A new key without kOmit changes the expected text of all the
    // cases.
    const char* out;
  } cases[] = {
      {"empty", "{}",
       R"({"old_password":"","new_password":"","password2":"","pwdExpireConfig":{"hasPwdExpire":false,"pwdExpire":0},)"
       R"("sleepTimeouttime":"","examineType":"","examineStatus":"","examineObj":null,"examineFinal":""})"},
      {"texts, flags and numbers",
       R"({"ID":"u1","name":"张三","email":"a@b.c","phone":"","isSuper":false,"expireUse":0,"expires":30,)"
       R"("disabled":true,"examineType":"t","showCloseStatus":"s"})",
       R"({"id":"u1","name":"张三","old_password":"","new_password":"","password2":"","isSuper":false,)"
       R"("email":"a@b.c","expireUse":0,"expires":30,"disabled":true,)"
       R"("pwdExpireConfig":{"hasPwdExpire":false,"pwdExpire":0},"sleepTimeouttime":"","examineType":"t",)"
       R"("examineStatus":"","examineObj":null,"examineFinal":"","showCloseStatus":"s"})"},
      {"structured content",
       R"({"permission":["p1","p2"],"tableSetting":[{"id":"t1","title":"T"}],"mainmenu":[{"a":1}],)"
       R"("pageSetting":{"x":{"y":[1,2.5]}},"pwdExpireConfig":{"hasPwdExpire":true,"pwdExpire":7},)"
       R"("settings":{"k":"v"},"examineObj":{"o":true},"oldPwdList":["h1"],)"
       R"("tableDataSetting":[{"table":{"id":"t1","title":"T"},"selectType":"all","selectRecord":[{"id":"r1"}],"query":{}}]})",
       R"({"old_password":"","new_password":"","password2":"","tableSetting":[{"id":"t1","title":"T"}],)"
       R"("tableDataSetting":[{"table":{"id":"t1","title":"T"},"selectType":"all","selectRecord":[{"id":"r1"}],"query":{}}],)"
       R"("permission":["p1","p2"],"pageSetting":{"x":{"y":[1,2.5]}},"mainmenu":[{"a":1}],)"
       R"("pwdExpireConfig":{"hasPwdExpire":true,"pwdExpire":7},"settings":{"k":"v"},"sleepTimeouttime":"",)"
       R"("examineType":"","examineStatus":"","examineObj":{"o":true},"examineFinal":"","oldPwdList":["h1"]})"},
      {"times",
       R"({"timeoutTimeUse":"2024-05-01 08:30:00","sleepTimeouttime":"2024-05-01","submitTime":"2024-05-01T08:30:00Z",)"
       R"("createTime":"2024-01-01","modifyTime":"2024-01-01"})",
       R"({"old_password":"","new_password":"","password2":"","timeoutTimeUse":"2024-05-01T08:30:00+08:00",)"
       R"("pwdExpireConfig":{"hasPwdExpire":false,"pwdExpire":0},"sleepTimeouttime":"2024-05-01T00:00:00+08:00",)"
       R"("examineType":"","examineStatus":"","examineObj":null,"examineFinal":"",)"
       R"("submitTime":"2024-05-01T16:30:00+08:00"})"},
  };
  for (const auto& c : cases) {
    auto row = Decode(c.in).ToEntity();
    ASSERT_TRUE(row) << c.name << ": " << errors::Text(row.error());
    // A fresh shape, so whatever appears in the output must have come through the row and not from
    // the decoded input.
    UserSchema back;
    auto got = back.FromEntity(&*row);
    ASSERT_TRUE(got) << c.name << ": " << errors::Text(got.error());
    // FromEntity hands back the shape it was called on, not a copy.
    EXPECT_EQ(*got, &back);
    EXPECT_EQ(JSONOf(back), c.out) << c.name;
  }
}

TEST(UserSchema, ListsAreStoredByTheirOwnRule) {
  struct Case {
    const char* in;
    // An absent optional means the column stays unset, which is a different result from the text
    // "[]". The initialisers are positional: the three lists that need an element come first, then
    // the four that are stored even when empty.
    std::optional<std::string> permission, all_permission, old_pwd_list, mainmenu, warning_filter, table_setting,
        table_data_setting;
  } cases[] = {
      {"{}", {}, {}, {}, {}, {}, {}, {}},
      // permission lists need an element; the others are written also when empty
      {R"({"permission":[],"allPermission":[],"oldPwdList":[],"mainmenu":[],"warningFilter":[],"tableSetting":[],)"
       R"("tableDataSetting":[]})",
       {},
       {},
       {},
       "[]",
       "[]",
       "[]",
       "[]"},
      {R"({"permission":["a","b"],"allPermission":["c"],"oldPwdList":["d"]})",
       R"(["a","b"])",
       R"(["c"])",
       R"(["d"])",
       {},
       {},
       {},
       {}},
  };
  for (const auto& c : cases) {
    auto row = Decode(c.in).ToEntity();
    ASSERT_TRUE(row) << c.in;
    EXPECT_EQ(row->Permission, c.permission) << c.in;
    EXPECT_EQ(row->AllPermission, c.all_permission) << c.in;
    EXPECT_EQ(row->OldPwdList, c.old_pwd_list) << c.in;
    EXPECT_EQ(row->Mainmenu, c.mainmenu) << c.in;
    EXPECT_EQ(row->WarningFilter, c.warning_filter) << c.in;
    EXPECT_EQ(row->TableSetting, c.table_setting) << c.in;
    EXPECT_EQ(row->TableDataSetting, c.table_data_setting) << c.in;
  }
}

TEST(UserSchema, ToEntityReadsLocalTimesAndLeavesTheStampedOnes) {
  ScopedTZ tz(kEast8);
  auto row =
      Decode(R"({"timeoutTimeUse":"2024-05-01 08:30:00","createTime":"2024-05-01","modifyTime":"2024"})").ToEntity();
  ASSERT_TRUE(row);
  ASSERT_TRUE(row->TimeoutTimeUse);
  // 08:30 at UTC+8 is 00:30 UTC on the same day.
  EXPECT_EQ(*row->TimeoutTimeUse, At("2024-05-01T00:30:00Z"));
  // The input does give a createTime and a modifyTime, so these checks show that ToEntity passes
  // over them and does not merely find nothing to copy.
  EXPECT_FALSE(row->CreateTime);
  EXPECT_FALSE(row->ModifyTime);
}

TEST(UserSchema, ToEntityStopsAtTheFirstFailingMemberInOrder) {
  // Works out the expected cause by running the same two timex steps on the bad text. The test
  // then fixes the prefix and the order of the members without repeating the wording of the time
  // parser.
  auto cause = [](const char* text) {
    return errors::Text(timex::ConvertStringToTime(timex::FormatTimeFormat(text), text).error());
  };
  struct Case {
    const char* in;
    std::string want;
  } cases[] = {
      {R"({"timeoutTimeUse":"2024-13-45"})", "userSchema field timeoutTimeUse err, " + cause("2024-13-45")},
      // the time-outs come before the submission time
      {R"({"submitTime":"bad","errorLoginTimeouttimeAdmin":"2024-02-30"})",
       "userSchema field ErrorLoginTimeouttimeAdmin err, " + cause("2024-02-30")},
      {R"({"submitTime":"bad"})", "userSchema field SubmitTime err, " + cause("bad")},
  };
  for (const auto& c : cases) {
    auto row = Decode(c.in).ToEntity();
    ASSERT_FALSE(row) << c.in;
    EXPECT_EQ(errors::Text(row.error()), c.want);
  }
  // settings report the encoder's own error
  UserSchema s;
  // JSON has no way to write infinity, which makes this an easy value for forcing an encoding
  // failure.
  s.Settings = JSONMap{{"v", std::numeric_limits<double>::infinity()}};
  auto row = s.ToEntity();
  ASSERT_FALSE(row);
  EXPECT_EQ(errors::Text(row.error()), errors::Text(json::Marshal(*s.Settings).error()));
  // Settings has to be valid again before Custom is tried, or its error could be the one reported.
  s.Settings.reset();
  s.Custom = JSONMap{{"v", std::numeric_limits<double>::infinity()}};
  row = s.ToEntity();
  ASSERT_FALSE(row);
  EXPECT_TRUE(errors::Text(row.error()).starts_with("userSchema field Custom err, ")) << errors::Text(row.error());
}

TEST(UserSchema, FromEntityNeverGivesThePassword) {
  User row;
  row.ID = "u1";
  row.Name = "n";
  row.Password = "secret";
  row.PasswordSum = "digest";
  // The reverse direction is checked first: a password and digest in a shape do reach the row, so
  // their absence later is the work of FromEntity alone.
  auto in = Decode(R"({"password":"p","passwordSum":"s","old_password":"o","new_password":"n","password2":"x"})");
  auto made = in.ToEntity();
  ASSERT_TRUE(made);
  EXPECT_EQ(made->Password, "p");
  EXPECT_EQ(made->PasswordSum, "s");
  UserSchema s;
  ASSERT_TRUE(s.FromEntity(&row));
  std::string text = JSONOf(s);
  // Searches the whole encoded text rather than single members, so a secret that leaked into some
  // other field would be found too.
  EXPECT_EQ(text.find("secret"), std::string::npos) << text;
  EXPECT_EQ(text.find("digest"), std::string::npos) << text;
  // These three keys are written even when empty, and they must not pick up anything from the row.
  EXPECT_NE(text.find(R"("old_password":"","new_password":"","password2":"")"), std::string::npos) << text;
}

TEST(UserSchema, FromEntityOfAnAbsentRowFails) {
  UserSchema s;
  auto r = s.FromEntity(nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(errors::Text(r.error()), "user is nil");
  // Differs from SpmUserSchema, whose errors for the same situation are ResponseErrors with a code
  // and a status.
  EXPECT_EQ(errors::As<errors::ResponseError>(r.error()), nullptr);  // a plain error
}

TEST(UserSchema, FromEntityDecodesTheRowsJSONTexts) {
  struct Case {
    const char* name;
    // A plain function pointer is enough because the lambdas capture nothing. Each one breaks a
    // single column of an otherwise empty row, except the case about order.
    void (*set)(User&);
    std::string want_prefix;  // "" for success
  } cases[] = {
      {"empty tableSetting is skipped", [](User& u) { u.TableSetting = ""; }, ""},
      {"empty permission fails", [](User& u) { u.Permission = ""; }, "user field permission err, "},
      {"permission not JSON", [](User& u) { u.Permission = "[a"; }, "user field permission err, "},
      {"dashboard not JSON", [](User& u) { u.Dashboard = "{"; }, "user field dashboard err, "},
      {"settings of the wrong kind", [](User& u) { u.Settings = "[]"; }, "user field settings err, "},
      {"examineObj comes first",
       [](User& u) {
         // Both texts are invalid and OldPwdList is set first, so the expected error shows that
         // the order of decoding counts and not the order of assignment.
         u.OldPwdList = "x";
         u.ExamineObj = "x";
       },
       "user field ExamineObj err, "},
      {"pwdExpireConfig", [](User& u) { u.PwdExpireConfig = R"({"pwdExpire":"7"})"; },
       "user field pwdExpireConfig err, "},
  };
  for (const auto& c : cases) {
    User row;
    c.set(row);
    UserSchema s;
    auto r = s.FromEntity(&row);
    if (c.want_prefix.empty()) {
      ASSERT_TRUE(r) << c.name << ": " << errors::Text(r.error());
      // Success alone would not show that the empty text was skipped: the list must also be absent
      // and not empty.
      EXPECT_FALSE(s.TableSetting) << c.name;
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_TRUE(errors::Text(r.error()).starts_with(c.want_prefix)) << c.name << ": " << errors::Text(r.error());
      EXPECT_GT(errors::Text(r.error()).size(), c.want_prefix.size()) << c.name;  // with the cause's text
    }
  }
}

TEST(UserSchema, FromEntityFillsTheAlwaysPresentMembers) {
  User row;
  UserSchema s;
  ASSERT_TRUE(s.FromEntity(&row));
  ASSERT_TRUE(s.PwdExpireConfig);
  EXPECT_EQ(*s.PwdExpireConfig, PwdExpireConfig{});
  // Exactly these three objects are created even when their columns are unset, so readers can use
  // them without a check.
  for (const Object* o : {&s.Settings, &s.TableSizeSetting, &s.TableFieldsSetting}) {
    ASSERT_TRUE(*o);
    EXPECT_TRUE((*o)->empty());
  }
  EXPECT_FALSE(s.PageSetting);  // other objects stay absent
  row.Settings = R"({"a":1})";
  row.PwdExpireConfig = R"({"hasPwdExpire":true,"pwdExpire":90})";
  UserSchema t;
  ASSERT_TRUE(t.FromEntity(&row));
  EXPECT_EQ(t.Settings->at("a"), 1);
  // The extra parentheses keep the comma inside the braces from being read by the preprocessor as
  // another macro argument.
  EXPECT_EQ(*t.PwdExpireConfig, (PwdExpireConfig{true, 90}));
}

TEST(UserSchema, FromEntityConvertsLoadedRolesAndDepartments) {
  User row;
  row.RolesIds = {"r1"};
  row.DepartmentIds = {"d1"};
  // Converted before any role or department is loaded, to show that the ids in the row alone are
  // not enough.
  UserSchema bare;
  ASSERT_TRUE(bare.FromEntity(&row));
  EXPECT_TRUE(bare.RolesIds.empty());  // ids without loaded rows are not carried
  EXPECT_TRUE(bare.DepartmentIds.empty());

  Role r;
  r.ID = "r1";
  r.Name = "admin";
  r.Permission = R"(["p"])";
  row.Roles = {r};
  Dept d;
  d.ID = "d1";
  d.Name = "dept";
  // Puts a user inside a department inside a user, so the conversion has to go through both kinds
  // of nesting.
  User member;
  member.ID = "u2";
  d.User = {member};
  d.UserIds = {"u2"};
  row.Department = {d};
  UserSchema s;
  ASSERT_TRUE(s.FromEntity(&row));
  EXPECT_EQ(s.RolesIds, std::vector<std::string>{"r1"});
  ASSERT_EQ(s.Roles.size(), 1u);
  EXPECT_EQ(s.Roles[0].Name, "admin");
  EXPECT_EQ(s.Roles[0].Permission, (List<std::string>(std::vector<std::string>{"p"})));
  ASSERT_EQ(s.Department.size(), 1u);
  ASSERT_EQ(s.Department[0].User.size(), 1u);  // a department nests its users
  EXPECT_EQ(s.Department[0].User[0].ID, "u2");
  EXPECT_EQ(s.Department[0].UserIds, std::vector<std::string>{"u2"});

  // a failing element fails the whole user with its position
  Role bad;
  // Placed second, after a valid role, so the expected index [1] also proves that counting starts
  // at zero and that the first role passed.
  bad.Permission = "nope";
  row.Roles = {r, bad};
  UserSchema f;
  auto failed = f.FromEntity(&row);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(errors::Text(failed.error()).starts_with("user field roles index [1] err, role field permission err, "))
      << errors::Text(failed.error());
  // The broken role has to go, or the conversion could stop there before it reaches the
  // department.
  row.Roles.clear();
  // An empty permission text fails for a nested user just as for the outer one. Each level adds
  // its own prefix, so the message reads as a path: department [0], then its user [0], then
  // permission.
  row.Department[0].User[0].Permission = "";
  // The shape is a temporary that is gone after this statement. That does no harm because the call
  // is expected to fail and only the error is read. On success the returned pointer would dangle.
  failed = UserSchema{}.FromEntity(&row);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(errors::Text(failed.error())
                  .starts_with("user field department index [0] err, dept field user index [0] err, "
                               "user field permission err, "))
      << errors::Text(failed.error());
}

TEST(UserSchema, DecodingMatchesKeysWithoutRegardToCase) {
  // The key "unknown" matches no member and is ignored without an error.
  auto s = Decode(R"({"ID":"u1","NAME":"n","OpenId":"o","unknown":1})");
  EXPECT_EQ(s.ID, "u1");
  EXPECT_EQ(s.Name, "n");
  EXPECT_EQ(s.OpenID, "o");
}

TEST(SpmUserSchema, RoundTripsThroughTheRow) {
  ScopedTZ tz(kEast8);
  SpmUserSchema in;
  ASSERT_EQ(
      json::Unmarshal(R"({"id":"s1","name":"n","password":"pw","password1":"pw1","ak":"AK1","sk":"SK1",)"
                      R"("type":1,"industry":"i","company":"c","createTime":"2024-05-01 08:30:00",)"
                      R"("status":false,"privileges":[0,2],"projects":[{"id":"p1"}],"tableFieldsSetting":{"a":1}})",
                      in),
      nullptr);
  auto row = in.ToEntity();
  ASSERT_TRUE(row) << errors::Text(row.error());
  EXPECT_EQ(row->Password, "pw");
  // The secret key reaches the row here, which gives meaning to its absence from the encoded shape
  // at the end of the test.
  EXPECT_EQ(row->SK, "SK1");
  EXPECT_EQ(row->Type, UserType::Enterprise);
  EXPECT_FALSE(row->Company);  // carried only from the row
  EXPECT_EQ(row->Privileges, "[0,2]");
  EXPECT_EQ(row->TableFieldsSetting, R"({"a":1})");
  ASSERT_TRUE(row->CreateTime);
  EXPECT_EQ(*row->CreateTime, At("2024-05-01T00:30:00Z"));

  // Set directly on the row because ToEntity left it absent. The value "c2" differs from the
  // input's "c", so the output shows which of the two was used.
  row->Company = "c2";
  SpmUserSchema back;
  ASSERT_TRUE(back.FromEntity(&*row));
  // the access key names the pair; the password and the secret key stay in the row
  EXPECT_EQ(JSONOf(back), R"({"id":"s1","name":"n","ak":"AK1","type":1,"industry":"i","company":"c2",)"
                          R"("createTime":"2024-05-01T08:30:00+08:00","status":false,"privileges":[0,2],)"
                          R"("tableFieldsSetting":{"a":1}})");
}

TEST(SpmUserSchema, FailuresAreBusinessErrors) {
  struct Case {
    const char* name;
    // The errors are produced while the table is being initialised, so the broken shapes and rows
    // have to be set up before it.
    errors::Error err;
    int64_t code;
    const char* field;
  };
  SpmUserSchema bad_time;
  bad_time.CreateTime = "yesterday";
  SpmUser bad_privileges;
  bad_privileges.Privileges = R"(["a"])";
  SpmUser bad_settings;
  bad_settings.TableFieldsSetting = "";
  // One shape for each FromEntity call, so that no case starts from what another has left behind.
  SpmUserSchema s1, s2, s3;
  Case cases[] = {
      {"createTime", bad_time.ToEntity().error(), errors::code::kSpmUserField, "createTime"},
      {"privileges", s1.FromEntity(&bad_privileges).error(), errors::code::kSpmUserField, "privileges"},
      {"tableFieldsSetting", s2.FromEntity(&bad_settings).error(), errors::code::kSpmUserField, "tableFieldsSetting"},
      {"absent row", s3.FromEntity(nullptr).error(), errors::code::kSpmUserNil, ""},
  };
  for (const auto& c : cases) {
    auto* r = errors::As<errors::ResponseError>(c.err);
    // Must stop the test here, since the following checks read through the pointer.
    ASSERT_NE(r, nullptr) << c.name;
    EXPECT_EQ(r->Code, c.code) << c.name;
    EXPECT_EQ(r->StatusCode, 400) << c.name;
    EXPECT_EQ(r->Field, c.field) << c.name;
    EXPECT_NE(r->ERR, nullptr) << c.name;
  }
  // Refers to the last case by its position, so adding or moving cases means adapting the index
  // here and in the next check.
  EXPECT_EQ(errors::Text(cases[3].err), "用户对象为空");
  // The business error shows the text of its cause without a prefix. The field's name is found
  // only in the Field member checked above.
  EXPECT_EQ(errors::Text(cases[0].err),
            errors::Text(timex::ConvertStringToTime(timex::FormatTimeFormat("yesterday"), "yesterday").error()));
}

TEST(SpmUserSchema, FromEntityGivesAnEmptyTableFieldsSetting) {
  SpmUser row;
  SpmUserSchema s;
  ASSERT_TRUE(s.FromEntity(&row));
  ASSERT_TRUE(s.TableFieldsSetting);
  EXPECT_TRUE(s.TableFieldsSetting->empty());
  EXPECT_FALSE(s.Privileges);
  // The object is present but empty, and kOmit drops it just as it drops an absent one. The
  // difference is visible in C++ and not in the JSON.
  EXPECT_EQ(JSONOf(s), "{}");
}

TEST(Users, BothKindsNameTheUserTable) {
  // Guards the shared name: the two types read their table name from separate constants, kUser and
  // kSpmUser, which could otherwise drift apart unnoticed.
  EXPECT_EQ(User{}.TableName(), "user");
  EXPECT_EQ(SpmUser{}.TableName(), "user");
}

}  // namespace
}  // namespace service::entitys
