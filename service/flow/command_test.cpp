/*
 * Checks GetCommandData and GetRelateTableName; the message check and the reads in
 * TriggerExecCmdFlowLicense are not exercised. Flow builds a flow record from the JSON text of its
 * settings, and the fixture's Match asks whether it reacts to one fixed command on one fixed
 * device. A fake data client supplies the queried records or an error and keeps the calls, so the
 * tests can also see what was sent and whether a query was made at all.
 */
#include "service/flow/command.h"

#include <gtest/gtest.h>

#include "service/flow/errors.h"
#include "testkit/dataclient/fake.h"

namespace service::flow {
namespace {

using service::entitys::FlowSchema;

// The fixed id "f1" turns up again in the error text that the query test expects.
FlowSchema Flow(const std::string& settings) {
  FlowSchema f;
  EXPECT_EQ(json::Unmarshal(R"({"id":"f1","settings":)" + settings + "}", f), nullptr) << settings;
  return f;
}

// Each match is for the command "open" on device "d1" of worksheet "t1" in project "p1"; only the
// flow, the status and the departments vary. cols_ stays empty, so queries are resolved without
// column descriptions.
class CommandDataTest : public ::testing::Test {
 protected:
  errors::Result<CommandData> Match(const FlowSchema& f, const std::string& status = "send",
                                    std::vector<std::string> depts = {}) {
    return GetCommandData(ctx::Context::Background(), dc_, "p1", "t1", "d1", "open", status, f, cols_, depts, clock_);
  }
  testkit::dataclient::FakeDataClient dc_;
  ColsNameMap cols_;
  ctx::FakeClock clock_;
};

TEST_F(CommandDataTest, TableSelectionStatusAndCommandDecide) {
  // Completes a settings object with a matching status and command, so that the cases using it are
  // decided by the worksheet and the selection alone. The bare "open" and the repeated entry show
  // that odd list entries do no harm.
  const std::string tail = R"("cmdStatus":"send","command":[{"name":"x"},"open",{"name":"open"},{"name":"open"}])";
  struct Case {
    std::string label, settings;
    std::string want;  // "" a match, "no" ErrDriverCommandNotFlow, else the error's text
  } cases[] = {
      {"every device", R"({"table":{"id":"t1"},)" + tail + "}", ""},
      {"other select type", R"({"table":{"id":"t1"},"selectType":"全部",)" + tail + "}", ""},
      {"other worksheet", R"({"table":{"id":"t2"},)" + tail + "}", "no"},
      {"table id a number", R"({"table":{"id":1},)" + tail + "}", "no"},
      {"chosen",
       R"({"table":{"id":"t1"},"selectType":"记录选择","selectRecord":[1,{"id":"d0"},{"id":"d1"}],)" + tail + "}", ""},
      {"chosen by device", R"({"table":{"id":"t1"},"selectType":"设备选择","selectRecord":[{"id":"d1"}],)" + tail + "}",
       ""},
      {"not chosen", R"({"table":{"id":"t1"},"selectType":"记录选择","selectRecord":[{"id":"d2"}],)" + tail + "}",
       "no"},
      {"numeric id", R"({"table":{"id":"t1"},"selectType":"记录选择","selectRecord":[{"id":1}],)" + tail + "}", "no"},
      {"empty choice", R"({"table":{"id":"t1"},"selectType":"记录选择","selectRecord":[],)" + tail + "}",
       "记录选择长度为0"},
      {"choice a map", R"({"table":{"id":"t1"},"selectType":"记录选择","selectRecord":{"id":"d1"},)" + tail + "}",
       "no"},
      {"range without query", R"({"table":{"id":"t1"},"selectType":"范围定义",)" + tail + "}", "no"},
      {"other status", R"({"table":{"id":"t1"},"cmdStatus":"success","command":[{"name":"open"}]})", "no"},
      {"no status", R"({"table":{"id":"t1"},"command":[{"name":"open"}]})", "no"},
      {"other command", R"({"table":{"id":"t1"},"cmdStatus":"send","command":[{"name":"close"}]})", "no"},
      {"command not a list", R"({"table":{"id":"t1"},"cmdStatus":"send","command":{"name":"open"}})", "no"},
  };
  // An empty want is a match, "no" is compared as an error value, and other wants are compared as
  // the exact error text.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto r = Match(Flow(c.settings));
    if (c.want.empty()) {
      EXPECT_TRUE(r) << errors::Text(r.error());
    } else if (c.want == "no") {
      ASSERT_FALSE(r);
      EXPECT_TRUE(errors::Is(r.error(), ErrDriverCommandNotFlow)) << errors::Text(r.error());
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(errors::Text(r.error()), c.want);
    }
  }
  // Not even the "范围定义" case gets as far as a query, since it has no "query" setting and is
  // refused before the call.
  EXPECT_EQ(dc_.Count("QueryData"), 0u);
  // An empty status reaches only flows whose status setting is empty.
  EXPECT_TRUE(Match(Flow(R"({"table":{"id":"t1"},"cmdStatus":"","command":[{"name":"open"}]})"), ""));
}

TEST_F(CommandDataTest, VariablesNameTheWorksheetTheDeviceAndItsDepartments) {
  // The doubled d1 falls together with the first, and the empty id is kept as a key, so four ids
  // give three departments.
  auto r = Match(Flow(R"({"table":{"id":"t1"},"cmdStatus":"send","command":[{"name":"open"}]})"), "send",
                 {"d1", "d1", "", "d2"});
  ASSERT_TRUE(r) << errors::Text(r.error());
  const auto& v = r->sendMap;
  EXPECT_EQ(v.at("cmdName"), "open");
  // Only the length is checked, not the time itself.
  EXPECT_EQ(v.at("time").get<std::string>().size(), 19u);
  EXPECT_EQ(v.at("#$table"), json::Value::parse(R"({"id":"t1","_tableName":"table"})"));
  EXPECT_EQ(v.at("#$tableData"), json::Value::parse(R"({"id":"d1","_tableName":"t1"})"));
  EXPECT_EQ(v.at("#$department"), json::Value::parse(R"({"":{"id":"","_tableName":"dept"},
      "d1":{"id":"d1","_tableName":"dept"},"d2":{"id":"d2","_tableName":"dept"}})"));
  EXPECT_EQ(v.size(), 5u);
}

TEST_F(CommandDataTest, AConditionQueriesTheRecordsWithTheRewrittenQueryOnACopy) {
  // The query holds the stored marker in a nested key, in a text and in a key above a list, so the
  // rewrite has to reach every level.
  const auto flow = Flow(R"({"table":{"id":"t1"},"selectType":"触发条件","cmdStatus":"send","command":[{"name":"open"}],
      "query":{"status":{"@#$eq":"on"},"note":"a@#$b@#@#$","@#$or":[{"time":"今天"}]}})");
  // Taken before matching, so the comparison further down would show a rewrite that touched the
  // flow's own query.
  const std::string before = json::Marshal(flow).value();
  dc_.Set("QueryData", "t1", "", R"([{"id":"d0"},{"id":"d1"}])");
  auto r = Match(flow);
  ASSERT_TRUE(r) << errors::Text(r.error());
  ASSERT_EQ(dc_.Count("QueryData"), 1u);
  auto sent = json::Value::parse(dc_.Calls()[0].arg);
  EXPECT_EQ(sent["status"], json::Value::parse(R"({"$eq":"on"})"));
  // The rewrite leaves a new "@#$" here: the "@#" before the second marker stays and the marker
  // itself becomes "$". It must not be replaced again.
  EXPECT_EQ(sent["note"], "a$b@#$");
  EXPECT_TRUE(sent["$or"][0]["time"].is_object());  // the relative time was resolved
  EXPECT_EQ(r->settings.at("query"), sent);
  EXPECT_EQ(json::Marshal(flow).value(), before);  // the flow record keeps its stored query

  // The same flow no longer matches once the query's answer lacks d1, so it is the returned
  // records that decide.
  dc_.Set("QueryData", "t1", "", R"([{"id":"d9"}])");
  auto other = Match(flow);
  ASSERT_FALSE(other);
  EXPECT_TRUE(errors::Is(other.error(), ErrDriverCommandNotFlow));

  dc_.Fail("QueryData", "t1", "", "调用表记录grpc错误,down");
  auto failed = Match(flow);
  ASSERT_FALSE(failed);
  // The text between the two checked ends is the query with its resolved time, which is left out
  // of the comparison.
  EXPECT_TRUE(errors::Text(failed.error()).starts_with("流程 f1 表 t1 条件 ")) << errors::Text(failed.error());
  EXPECT_TRUE(errors::Text(failed.error()).ends_with(" 查询记录错误,调用表记录grpc错误,down"));
}

TEST(RelateTableName, TakesTheLastDepartmentColumnInKeyOrder) {
  // "a" relates to departments through RelateField and "b" through RelateTo. Both count, and "b"
  // wins as the later key.
  ColsNameMap cols;
  cols["b"].RelateTo = "dept";
  cols["a"].RelateField = "dept";
  cols["c"].RelateTo = "user";
  // The values differ in type on purpose, as only the keys matter, and "z" has no column and is
  // skipped.
  JSONMap device{{"a", json::Value::array()}, {"b", "x"}, {"c", 1}, {"z", 2}};
  EXPECT_EQ(GetRelateTableName("department", device, cols), "b");
  EXPECT_EQ(GetRelateTableName("user", device, cols), "c");
  EXPECT_EQ(GetRelateTableName("department", JSONMap{{"z", 1}}, cols), "");
  EXPECT_EQ(GetRelateTableName("unknown", device, cols), "");
}

}  // namespace
}  // namespace service::flow
