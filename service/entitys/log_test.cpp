/*
 * Checks LogSchema in three ways: the JSON it writes, the row it becomes, and the shape it is
 * rebuilt into from a row. Failure tests run tables of cases, many of which spoil two members at
 * once, so that the expected prefix shows which one is converted first. Reordering the conversion
 * calls can therefore break these tests even when each member still converts correctly. Tests that
 * compare a clock time fix the local zone first, since times without a zone are read as local.
 */
#include "service/entitys/log.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "service/entitys/entitys_testing.h"
#include "service/util/timex/timex.h"

namespace service::entitys {
namespace {

using testing::Decode;
using testing::ExpectFails;
using testing::JSONOf;
using testing::kEast8;
using testing::ScopedTZ;

// The JSON of a user shape holding only its id (the user shape writes some members always).
std::string UserJSON(const char* id) {
  // The expected text comes from the same encoder, so a change in the members a user shape writes
  // does not break the log tests.
  UserSchema u;
  u.ID = id;
  return JSONOf(u);
}

// NaN has no JSON form, so an object holding it fails to encode. This is how the tests below make
// a conversion towards the row fail.
JSONMap Unencodable() { return JSONMap{{"x", json::Value(std::nan(""))}}; }

TEST(LogEntity, TableName) { EXPECT_EQ(Log{}.TableName(), "log"); }

// What the command road sends: the keys the platform's log service reads, empty members left out.
TEST(LogSchema, JSONOfAnOperationRecord) {
  LogSchema s;
  s.Type = "driver";
  s.Message = "执行指令";
  s.RemoteAddr = "10.0.0.8";
  s.Table = TableSchema{};
  s.Table->ID = "t1";
  s.TableDatas = std::vector<JSONMap>{{{"id", "d1"}}};
  s.User = UserSchema{};
  s.User->ID = "u1";
  s.Data = JSONMap{{"command", "start"}, {"params", json::Value::object({{"speed", 3}})}};
  s.Signature = json::Value::array({json::Value::object({{"user", "u2"}})});
  s.Authorizers = std::vector<std::string>{"u3"};
  // Present but empty, and still missing from the expected JSON.
  s.Extra = JSONMap{};
  // Keys follow the order of the JSON_FIELDS list, not of the assignments above: type is set first
  // but comes after tableDatas.
  EXPECT_EQ(JSONOf(s),
            R"({"remoteAddr":"10.0.0.8","message":"执行指令","data":{"command":"start","params":{"speed":3}},)"
            R"("table":{"id":"t1"},"user":)" +
                UserJSON("u1") +
                R"(,"tableDatas":[{"id":"d1"}],"type":"driver",)"
                R"("signatures":[{"user":"u2"}],"authorizers":["u3"]})");
}

TEST(LogSchema, ToEntityConversions) {
  // The input mixes empty texts, empty objects, a null and an empty list, because each of these is
  // stored by a different rule.
  auto s = Decode<LogSchema>(
      R"({"id":"l1","remoteAddr":"","message":"","type":"update","time":"2024-05-01 08:30:00","data":{},)"
      R"("oldData":{},"ext":{},"extra":{},"signatures":null,"authorizers":[],)"
      R"("user":{"id":"u1","name":"张三"},"userops":{},"flow":{"id":"f1"},"role":{"id":"r1"},)"
      R"("confirmUser":{"id":"u2"},"warning":{"id":"w1"},"dashboard":{"id":"db1"},"table":{"id":"t1"},)"
      R"("event":{"id":"e1"},"eventHandler":{"id":"h1"},"report":{"id":"rp1"},"systemVariable":{"id":"sv1"},)"
      R"("tableData":{"id":12,"v":1},"departmentIds":["d1"],"department":[{"id":"d1","name":"研发"}],)"
      R"("dataSetting":{"table":{"id":"t1","title":"设备"},"selectType":"all","selectRecord":[],"query":{}}})");
  // Setting the zone after decoding is early enough, as the time stays a text until ToEntity runs.
  ScopedTZ tz(kEast8);
  auto row = s.ToEntity();
  ASSERT_TRUE(row) << errors::Text(row.error());
  EXPECT_EQ(row->ID, "l1");
  EXPECT_FALSE(row->Message);
  // 08:30 on a clock eight hours ahead of UTC is 00:30 UTC.
  EXPECT_EQ(row->Time, timex::Time(*timex::ParseRFC3339("2024-05-01T00:30:00Z")));
  EXPECT_EQ(row->Data, "{}");  // stored also when empty
  EXPECT_EQ(row->OldData, "{}");
  EXPECT_EQ(row->Ext, "{}");
  EXPECT_FALSE(row->Extra);  // stored only with members
  // A null signature is not stored, whereas the empty authorizers list below is.
  EXPECT_FALSE(row->Signature);
  EXPECT_EQ(row->Authorizers, "[]");
  EXPECT_EQ(row->UserID, "u1");
  // The input has "userops":{}, a present shape with an empty id.
  EXPECT_EQ(row->UserOpsID, "");
  // Only the id is taken over; the name 张三 is not kept in the row.
  EXPECT_FALSE(row->User);
  EXPECT_EQ(row->FlowID, "f1");
  EXPECT_EQ(row->RoleID, "r1");
  EXPECT_EQ(row->ConfirmUserID, "u2");
  EXPECT_EQ(row->WarningID, "w1");
  EXPECT_EQ(row->DashboardID, "db1");
  EXPECT_EQ(row->TableID, "t1");
  EXPECT_EQ(row->EventID, "e1");
  EXPECT_EQ(row->EventHandlerID, "h1");
  EXPECT_EQ(row->ReportID, "rp1");
  EXPECT_EQ(row->SystemVariableID, "sv1");
  // The numeric id 12 becomes text.
  EXPECT_EQ(row->TableDataID, "12");
  EXPECT_FALSE(row->TableData);
  EXPECT_FALSE(row->TableDatas);
  EXPECT_EQ(row->DepartmentIds, std::vector<std::string>{"d1"});
  ASSERT_EQ(row->Department.size(), 1u);
  // Departments are converted whole, so the name survives here, unlike the user's.
  EXPECT_EQ(row->Department[0].Name, "研发");
  EXPECT_EQ(row->DataSetting,
            R"({"table":{"id":"t1","title":"设备"},"selectType":"all","selectRecord":[],"query":{}})");

  auto signed_row = Decode<LogSchema>(R"({"signatures":"ok","extra":{"k":1}})").ToEntity();
  ASSERT_TRUE(signed_row);
  // A bare text is encoded as JSON and so keeps its quotes.
  EXPECT_EQ(signed_row->Signature, R"("ok")");
  EXPECT_EQ(signed_row->Extra, R"({"k":1})");
}

TEST(LogSchema, BatchRecordIdsAreStoredAsAListOfTexts) {
  // In the first case 7 becomes "7", and the records with a missing or null id are skipped. A
  // record whose id is an object is kept, but as "", since an object has no scalar text. An empty
  // list stores nothing, while records without ids store "[]".
  struct Case {
    const char* in;
    std::optional<std::string> want;
  } cases[] = {
      {R"({"tableDatas":[{"id":"a1"},{"id":7},{"name":"no id"},{"id":null}]})", R"(["a1","7"])"},
      {R"({"tableDatas":[{"name":"x"},{"v":1}]})", "[]"},
      {R"({"tableDatas":[{"id":{"nested":1}}]})", R"([""])"},
      {R"({"tableDatas":[]})", std::nullopt},
      {"{}", std::nullopt},
  };
  for (const auto& c : cases) {
    auto row = Decode<LogSchema>(c.in).ToEntity();
    ASSERT_TRUE(row) << c.in;
    // Compares optionals, so an unset column and the text "[]" count as different.
    EXPECT_EQ(row->TableDatas, c.want) << c.in;
  }
}

TEST(LogSchema, ToEntityFailuresFollowTheOrderOfTreatment) {
  // a time that does not parse gives the parser's own error
  std::string bad_time = "2024-05-01 25:00:00";
  // Parses the text just as the converter does, so the expected error need not be spelled out
  // here.
  auto parsed = timex::ConvertStringToTime(timex::FormatTimeFormat(bad_time), bad_time, timex::Zone::Local());
  // Makes sure that hour 25 is really refused; otherwise there would be no error to compare with.
  ASSERT_FALSE(parsed);
  LogSchema s;
  s.Time = bad_time;
  // Spoils a later member too: getting the time's error proves that the time is converted before
  // the data.
  s.Data = Unencodable();
  auto r = s.ToEntity();
  ASSERT_FALSE(r);
  EXPECT_EQ(errors::Text(r.error()), errors::Text(parsed.error()));

  // A department that fails inside its own ToEntity, because the query of its data setting cannot
  // be encoded.
  auto bad_dept = [] {
    DeptSchema d;
    d.DataSetting = std::vector<DataSetting>{DataSetting{}};
    d.DataSetting->front().Query = Unencodable();
    return d;
  };
  struct Case {
    std::function<void(LogSchema&)> set;
    const char* want_prefix;
  } cases[] = {
      {[](LogSchema& l) {
         // Both members are bad, and the error must name data, the earlier one. The following
         // cases move along the chain in the same way.
         l.Data = Unencodable();
         l.OldData = Unencodable();
       },
       "logSchema field data err, "},
      {[](LogSchema& l) {
         l.OldData = Unencodable();
         l.Extra = Unencodable();
       },
       "logSchema field oldData err, "},
      {[](LogSchema& l) {
         l.Extra = Unencodable();
         // NaN is not null, so the converter tries to encode it and fails.
         l.Signature = std::nan("");
       },
       "logSchema field extra err, "},
      {[](LogSchema& l) {
         l.Signature = std::nan("");
         l.Ext = Unencodable();
       },
       "logSchema field signature err, "},
      {[&](LogSchema& l) {
         l.Ext = Unencodable();
         l.Department = {bad_dept()};
       },
       "logSchema field ext err, "},
      {[&](LogSchema& l) {
         // The first department converts, so the error names index 1. The prefix holds two layers:
         // the log's text with the index, then the department's own text.
         l.Department = {DeptSchema{}, bad_dept()};
         l.DataSetting = DataSetting{};
         l.DataSetting->Query = Unencodable();
       },
       "logSchema field department index [1] err, deptSchema field dataSetting err, "},
      {[](LogSchema& l) {
         // Now the data setting is the only bad member, so its own error comes through.
         l.DataSetting = DataSetting{};
         l.DataSetting->Query = Unencodable();
       },
       "logSchema field dataSetting err, "},
  };
  for (const auto& c : cases) {
    LogSchema l;
    c.set(l);
    ExpectFails(l.ToEntity(), c.want_prefix);
  }
}

TEST(LogSchema, FromEntityConversions) {
  // The expected time ends in +08:00, which needs this zone.
  ScopedTZ tz(kEast8);
  Log row;
  row.ID = "l1";
  row.Type = "update";
  row.Time = timex::Time(*timex::ParseRFC3339("2024-05-01T00:30:00Z"));
  row.UserID = "u1";
  row.UserOpsID = "u9";
  row.FlowID = "f1";  // without the loaded flow: no flow
  row.TableID = "t1";
  row.TableDataID = "r1";
  // Ids without loaded departments: the JSON must hold departmentIds but no department.
  row.DepartmentIds = {"d1"};
  row.TableData = JSONMap{{"id", "r1"}};
  // Both ids are texts, so they come back as "a1" and "7", not as a number.
  row.TableDatas = R"(["a1","7"])";
  row.Signature = "[1]";
  row.Authorizers = R"(["u3"])";
  LogSchema s;
  ASSERT_TRUE(s.FromEntity(&row));
  // Neither flow nor table appears, since only their ids are set, while both users appear with
  // just an id. The data setting is written with empty members although the row has none.
  EXPECT_EQ(JSONOf(s),
            R"({"id":"l1","time":"2024-05-01T08:30:00+08:00","user":)" + UserJSON("u1") + R"(,"userops":)" +
                UserJSON("u9") +
                R"(,"tableData":{"id":"r1"},"tableDatas":[{"id":"a1"},{"id":"7"}],)"
                R"("dataSetting":{"table":{"id":"","title":""},"selectType":"","selectRecord":null,"query":null},)"
                R"("type":"update","departmentIds":["d1"],"signatures":[1],"authorizers":["u3"]})");

  // loaded rows win over the ids; the department list goes by each department's own shape
  row.User = User{};
  // The same id as UserID, so the name checked below can only come from the loaded row.
  row.User->ID = "u1";
  row.User->Name = "张三";
  row.Flow = Flow{};
  row.Flow->ID = "f1";
  row.Department.resize(1);
  row.Department[0].ID = "d1";
  // Members missing from the stored text keep their defaults.
  row.DataSetting = R"({"selectType":"all"})";
  // The other stored form, a list of whole records, which must come back with its members beyond
  // the id.
  row.TableDatas = R"([{"id":"a1","v":2}])";
  // A fresh shape, because departments are appended to whatever the list already holds.
  LogSchema loaded;
  ASSERT_TRUE(loaded.FromEntity(&row));
  ASSERT_TRUE(loaded.User);
  EXPECT_EQ(loaded.User->Name, "张三");
  ASSERT_TRUE(loaded.Flow);
  EXPECT_EQ(loaded.Flow->ID, "f1");
  ASSERT_EQ(loaded.Department.size(), 1u);
  EXPECT_EQ(loaded.Department[0].ID, "d1");
  // Loading the departments does not change the ids taken from the row.
  EXPECT_EQ(loaded.DepartmentIds, std::vector<std::string>{"d1"});
  ASSERT_TRUE(loaded.DataSetting);
  EXPECT_EQ(loaded.DataSetting->SelectType, "all");
  EXPECT_EQ(loaded.TableDatas, (std::vector<JSONMap>{{{"id", "a1"}, {"v", 2.0}}}));
}

TEST(LogSchema, FromEntityFailuresFollowTheOrderOfTreatment) {
  // A null row gives an error instead of being dereferenced.
  EXPECT_EQ(errors::Text(LogSchema{}.FromEntity(nullptr).error()), "log is nil");
  struct Case {
    std::function<void(Log&)> set;
    const char* want_prefix;
  } cases[] = {
      {[](Log& l) {
         // "x" is not valid JSON, so decoding it fails; OldData is bad as well but comes later.
         l.Data = "x";
         l.OldData = "x";
       },
       "log field data err, "},
      {[](Log& l) {
         l.OldData = "x";
         l.Extra = "x";
       },
       "log field oldData err, "},
      {[](Log& l) {
         // Valid JSON, but a list where an object is needed.
         l.Extra = "[]";
         l.Signature = "x";
       },
       "log field extra err, "},
      {[](Log& l) {
         // The signature takes any JSON value, so only malformed text such as this cut-off object
         // can fail.
         l.Signature = "{";
         l.User = User{};
         l.User->Permission = "x";
       },
       "log field signature err, "},
      {[](Log& l) {
         l.User = User{};
         // The failure happens inside the user's own conversion, so the expected prefix holds the
         // log's text followed by the user's.
         l.User->Permission = "x";
         l.Ext = "x";
       },
       "log field user err, user field permission err, "},
      {[](Log& l) {
         l.UserOps = User{};
         l.UserOps->Permission = "x";
       },
       "log field UserOps err, "},
      {[](Log& l) {
         l.Flow = Flow{};
         // Ext is bad too, but the flow is converted before it.
         l.Flow->Flow = "x";
         l.Ext = "x";
       },
       "log field flow err, flow field flow err, "},
      {[](Log& l) {
         l.Role = Role{};
         l.Role->Permission = "x";
         l.Ext = "x";
       },
       "log field Role err, "},
      // the record object comes after the role and before the confirming user
      {[](Log& l) {
         l.Ext = "x";
         l.ConfirmUser = User{};
         l.ConfirmUser->Permission = "x";
       },
       "log field ext err, "},
      {[](Log& l) {
         l.ConfirmUser = User{};
         l.ConfirmUser->Permission = "x";
       },
       "log field confirmUser err, "},
      {[](Log& l) {
         l.Warning = Warning{};
         l.Warning->Other = "x";
       },
       "log field warning err, "},
      {[](Log& l) {
         l.Table = Table{};
         l.Table->Schema = "x";
       },
       "log field table err, "},
      {[](Log& l) {
         l.Event = Event{};
         l.Event->Settings = "x";
       },
       "log field event err, "},
      {[](Log& l) {
         l.EventHandler = EventHandler{};
         l.EventHandler->Settings = "x";
       },
       "log field eventHandler err, "},
      {[](Log& l) {
         // The empty department at index 0 converts, so index 1 is reported; the bad TableDatas
         // comes after the departments.
         l.Department.resize(2);
         l.Department[1].DataSetting = "x";
         l.TableDatas = "x";
       },
       "log field department index [1] err, dept field dataSetting err, "},
      {[](Log& l) {
         // A single record is valid JSON but not a list, and so is refused.
         l.TableDatas = R"({"id":"a1"})";
         l.DataSetting = "x";
       },
       "log field TableDatas err, "},
      {[](Log& l) {
         // A list where the data setting needs an object; Authorizers follows it in the chain.
         l.DataSetting = "[]";
         l.Authorizers = "x";
       },
       "log field dataSetting err, "},
      {[](Log& l) { l.Authorizers = R"({"a":1})"; }, "log field Authorizers err, "},
  };
  for (const auto& c : cases) {
    Log row;
    c.set(row);
    // The shape is a temporary, which is fine here because the call must fail and only its error
    // is looked at.
    ExpectFails(LogSchema{}.FromEntity(&row), c.want_prefix);
  }
}

}  // namespace
}  // namespace service::entitys
