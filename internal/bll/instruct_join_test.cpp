/*
 * Checks how JoinInstructs turns stored instruction rows into list records, under both the live
 * and the archived setting. Tables keeps relations and logs in memory and hands the join two read
 * callbacks that obey its "$in" filters and keep each filter they receive, while a FakePlatform
 * supplies users, tables and device records. The first test flattens each joined record to one
 * line of text and compares it, along with the log output and the queries made. The second covers
 * the errors that end a join, and the empty input that asks for nothing.
 */
#include "internal/bll/instruct_join.h"

#include <gtest/gtest.h>

#include <set>

#include "errors/codes.h"
#include "logger/logger_testing.h"
#include "testkit/records/records.h"

namespace internal::bll {
namespace {

namespace code = errors::code;
using entity::DriverInstruct;
using entity::DriverInstructLog;
using entity::DriverInstructRelation;

// The rows of the relations and status logs, read as the store would for the join's "$in" filters.
struct Tables {
  std::vector<DriverInstructRelation> relations;
  std::vector<DriverInstructLog> logs;  // in time order, as the query's sort asks
  errors::Error fail;                   // the relations' read fails with it
  std::vector<json::Value> asked;       // the filters the join sent

  // Returns a set, so the tests can compare the ids asked for without regard to their order or to
  // repeats in the "$in" list.
  static std::set<std::string> Listed(const json::Value& filter, const char* column) {
    std::set<std::string> out;
    for (const auto& v : filter.at(column).at("$in")) out.insert(v.get<std::string>());
    return out;
  }
  // The callbacks capture this and the result points at platform, so both objects must outlive the
  // sources returned here.
  InstructSources From(const model::RecordPlatform& platform) {
    return {
        .platform = &platform,
        .relations = [this](const ctx::Context&, const std::string&,
                            model::QueryOption& q) -> errors::Result<model::QueryResult<DriverInstructRelation>> {
          // Recorded before the failure check, so a read that fails still shows up in asked.
          asked.push_back(q.Filter);
          if (fail) return errors::Fail(fail);
          auto ids = Listed(q.Filter, "instructid");
          model::QueryResult<DriverInstructRelation> out;
          // Rows go out in the order they are stored here, which fixes the order of the serials
          // that the join sees for an instruction.
          for (const auto& r : relations) {
            if (ids.count(r.InstructID)) out.Rows.push_back(r);
          }
          return out;
        },
        .logs = [this](const ctx::Context&, const std::string&,
                       model::QueryOption& q) -> errors::Result<model::QueryResult<DriverInstructLog>> {
          asked.push_back(q.Filter);
          // The logs below are returned as stored, without sorting, so the test checks instead
          // that the join asks for ascending time.
          EXPECT_EQ(q.Sort, (std::map<std::string, int64_t>{{"time", 1}}));
          auto serials = Listed(q.Filter, "serialNo");
          model::QueryResult<DriverInstructLog> out;
          for (const auto& l : logs) {
            if (serials.count(l.SerialNo)) out.Rows.push_back(l);
          }
          return out;
        },
    };
  }
};

// records is the stored JSON text of the device ids, and nullopt is a row that has no list at all,
// as opposed to the empty list "[]".
DriverInstruct Row(const std::string& id, const std::string& user, const std::string& table,
                   std::optional<std::string> records) {
  DriverInstruct r;
  r.ID = id;
  r.User = user;
  r.Table = table;
  r.TableData = std::move(records);
  r.Time = service::timex::Time(ctx::Time(std::chrono::seconds(1714521600)));  // 2024-05-01T00:00:00Z
  return r;
}

// second counts from the time that Row gives its instructions, so 3 yields 2024-05-01T00:00:03Z.
DriverInstructLog Log(const std::string& id, const std::string& serial, const std::string& status, int second) {
  return {id, "驱动", serial, status, "", service::timex::Time(ctx::Time(std::chrono::seconds(1714521600 + second)))};
}

// The members of the joined records that the cases look at, one line per record.
std::vector<std::string> Shown(const std::vector<entity::DriverInstructSchema>& records) {
  std::vector<std::string> out;
  for (const auto& r : records) {
    // "-" marks a user or table that is absent, whereas "nobody/" is a user that is present with
    // an id but an empty name.
    std::string line = r.ID + " user=" + (r.User ? r.User->ID + "/" + r.User->Name : "-");
    line += " table=" + (r.Table ? r.Table->ID + "/" + r.Table->Title : "-");
    line += " data=";
    if (r.TableData) {
      for (const auto& d : *r.TableData) {
        // A device found on the platform prints as "r2:泵2,", one that kept only its id as "r2,".
        auto name = d.find("name");
        line += d.at("id").get<std::string>();
        if (name != d.end()) line.append(":").append(name->second.get<std::string>());
        line += ",";
      }
    }
    line += " logs=";
    for (const auto& l : r.Logs) line += l.SerialNo + ":" + l.Status + ",";
    out.push_back(line);
  }
  return out;
}

// Runs the same four rows through both settings. When the platform answers, both drop the id
// "gone" from i1, whose other records exist. They differ on i3, where no record is found: live
// shows no devices, archived keeps the bare r9. When the table or its records cannot be read, the
// ids stay without names and the join still succeeds.
TEST(InstructJoin, EachListJoinsUsersTablesRecordsAndLogs) {
  struct Case {
    const char* name;
    const InstructJoin* how;
    std::vector<DriverInstruct> rows;
    // The key is the call, with the table it concerns where there is one, such as "QueryTableData
    // t1".
    std::map<std::string, errors::Error> failures;  // of the platform
    std::vector<std::string> want;
    std::vector<std::string> logged;  // "LEVEL message" lines
  };
  const std::vector<DriverInstruct> rows = {
      Row("i1", "u1", "t1", R"(["r2","gone","r1"])"),  // records in the row's own order
      Row("i2", "nobody", "t1", R"([])"),
      Row("i3", "", "t2", R"(["r9"])"),  // a table whose records are all gone
      Row("i4", "u1", "", std::nullopt),
  };
  // i2 and i4 have no relation and so no serial number, and the archived cases expect two warnings
  // for that where the live ones expect none.
  const std::vector<Case> cases = {
      {"live",
       &kLiveInstructs,
       rows,
       {},
       {"i1 user=u1/张三 table=t1/泵 data=r2:泵2,r1:泵1, logs=s1:发送,s1:成功,s2:失败,",
        "i2 user=nobody/ table=t1/泵 data= logs=", "i3 user=- table=t2/阀 data= logs=s3:成功,",
        "i4 user=u1/张三 table=- data= logs="},
       {}},
      {"archived",
       &kArchivedInstructs,
       rows,
       {},
       {"i1 user=u1/张三 table=t1/泵 data=r2:泵2,r1:泵1, logs=s1:发送,s1:成功,s2:失败,",
        "i2 user=nobody/ table=t1/泵 data= logs=", "i3 user=- table=t2/阀 data=r9, logs=s3:成功,",
        "i4 user=u1/张三 table=- data= logs="},
       {"WARN 查询指令清除归档配置: 无流水号", "WARN 查询指令清除归档配置: 无流水号"}},
      {"live, a table that cannot be read",
       &kLiveInstructs,
       rows,
       {{"GetTableSchema t1", errors::New("down")}},
       {"i1 user=u1/张三 table=t1/ data=r2,gone,r1, logs=s1:发送,s1:成功,s2:失败,",
        "i2 user=nobody/ table=t1/ data= logs=", "i3 user=- table=t2/阀 data= logs=s3:成功,",
        "i4 user=u1/张三 table=- data= logs="},
       {}},
      {"archived, a table that cannot be read",
       &kArchivedInstructs,
       rows,
       {{"GetTableSchema t1", errors::New("down")}},
       {"i1 user=u1/张三 table=t1/ data=r2,gone,r1, logs=s1:发送,s1:成功,s2:失败,",
        "i2 user=nobody/ table=t1/ data= logs=", "i3 user=- table=t2/阀 data=r9, logs=s3:成功,",
        "i4 user=u1/张三 table=- data= logs="},
       {"ERROR 查询指令清除归档配置: 表=t1. 查询表错误", "WARN 查询指令清除归档配置: 无流水号",
        "WARN 查询指令清除归档配置: 无流水号"}},
      {"live, records that cannot be read",
       &kLiveInstructs,
       rows,
       {{"QueryTableData t1", errors::New("down")}},
       {"i1 user=u1/张三 table=t1/泵 data=r2,gone,r1, logs=s1:发送,s1:成功,s2:失败,",
        "i2 user=nobody/ table=t1/泵 data= logs=", "i3 user=- table=t2/阀 data= logs=s3:成功,",
        "i4 user=u1/张三 table=- data= logs="},
       {"ERROR 查询指令状态: 表=t1. 查询表设备数据错误"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The platform and the tables are built anew for each case, so the call counts and recorded
    // filters below belong to a single join.
    testkit::records::FakePlatform platform;
    platform.AddTable("t1", "泵");
    platform.AddTable("t2", "阀");
    platform.AddRecord("t1", {{"id", "r1"}, {"name", "泵1"}, {"extra", 1}});
    platform.AddRecord("t1", {{"id", "r2"}, {"name", "泵2"}});
    platform.AddUser("u1", "张三");
    platform.failures = c.failures;
    Tables t;
    // i9 is not among the rows, so neither x4 nor its serial s9 may find its way into the result
    // or the log filter.
    t.relations = {{"x1", "i1", "s1"}, {"x2", "i1", "s2"}, {"x3", "i3", "s3"}, {"x4", "i9", "s9"}};
    // The log of s2 is the earliest, yet the expected lines show it after those of s1: logs are
    // grouped by serial in relation order, and time decides only within a serial.
    t.logs = {Log("l1", "s2", "失败", 0), Log("l2", "s1", "发送", 1), Log("l3", "s1", "成功", 2),
              Log("l4", "s3", "成功", 3)};

    logger::testing::LogCapture capture(3);
    auto joined = JoinInstructs({}, "p1", c.rows, t.From(platform), *c.how);
    ASSERT_TRUE(joined) << errors::Text(joined.error());
    EXPECT_EQ(Shown(*joined), c.want);
    std::vector<std::string> logged;
    for (const auto& rec : capture.Records()) {
      if (!rec.is_discarded()) logged.push_back(rec.value("level", "") + " " + rec.value("msg", ""));
    }
    EXPECT_EQ(logged, c.logged);
    // one user query, one record query per table, the relations of the page and the logs of its serials
    EXPECT_EQ(platform.Count("QueryUser"), 1u);
    // The relations come first because the serials in the second filter are taken from the rows
    // that the first read returned.
    ASSERT_EQ(t.asked.size(), 2u);
    EXPECT_EQ(Tables::Listed(t.asked[0], "instructid"), (std::set<std::string>{"i1", "i2", "i3", "i4"}));
    EXPECT_EQ(Tables::Listed(t.asked[1], "serialNo"), (std::set<std::string>{"s1", "s2", "s3"}));
  }
}

// Each error must come back from the join under both settings. With a code, the error has to
// unwrap to a response carrying it; with code 0, the error of the relations read must arrive
// unchanged.
TEST(InstructJoin, Failures) {
  struct Case {
    const char* name;
    std::vector<DriverInstruct> rows;
    std::map<std::string, errors::Error> failures;
    errors::Error relations;
    int64_t code;  // 0: the relations' error itself
  };
  const auto down = errors::New("down");
  const std::vector<Case> cases = {
      {"the users cannot be read",
       {Row("i1", "u1", "t1", R"(["r1"])")},
       {{"QueryUser", down}},
       nullptr,
       code::kDriverInstructUser},
      // the row's own conversion reads the list first
      {"a stored record list that does not decode",
       {Row("i1", "", "t1", "not json")},
       {},
       nullptr,
       code::kDriverInstructField},
      {"the relations cannot be read", {Row("i1", "", "", std::nullopt)}, {}, down, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::records::FakePlatform platform;
    platform.AddTable("t1");
    platform.failures = c.failures;
    Tables t;
    t.fail = c.relations;
    for (const auto* how : {&kLiveInstructs, &kArchivedInstructs}) {
      auto joined = JoinInstructs({}, "p1", c.rows, t.From(platform), *how);
      ASSERT_FALSE(joined);
      if (c.code) {
        auto* r = errors::UnWrapResponse(joined.error());
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r->Code, c.code);
      } else {
        EXPECT_EQ(joined.error(), c.relations);
      }
    }
  }
  // no rows: nothing is asked
  testkit::records::FakePlatform platform;
  Tables t;
  auto none = JoinInstructs({}, "p1", {}, t.From(platform), kLiveInstructs);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  EXPECT_TRUE(platform.Calls().empty());
  EXPECT_TRUE(t.asked.empty());
}

}  // namespace
}  // namespace internal::bll
