// The triggers end to end: real Redis under the caches, the fake data client for the platform's data
// and a flow-engine stand-in reached over gRPC.
#include "service/flow/triggers.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <thread>

#include "engine/engine.pb.h"
#include "service/flow/command.h"
#include "service/flow/driver_event.h"
#include "service/flow/flow_testing.h"
#include "testkit/core/fake.h"
#include "testkit/dataclient/fake.h"
#include "testkit/redis/redis.h"

namespace service::flow {
namespace {

using service::entitys::DriverEvent;

// This path both sets the engine's scripted answer and picks the run requests out of its recorded
// calls, so the two uses have to stay the same string.
const char* kRun = "/engine.EngineService/Run";

// Flows of one project, keyed by what they are meant to show.
constexpr const char* kCommandFlows = R"([
  {"id":"all-send","status":"published","settings":{"table":{"id":"t1"},"cmdStatus":"send","command":[{"name":"open"}]},
   "publishFlow":[{"node":"a"}]},
  {"id":"chosen-success","settings":{"table":{"id":"t1"},"selectType":"记录选择","selectRecord":[{"id":"d1"}],
   "cmdStatus":"success","command":[{"name":"open"}]},"publishFlow":[{"node":"b"}],"notSaveLog":true},
  {"id":"cond-fail","settings":{"table":{"id":"t1"},"selectType":"触发条件","query":{"state":{"@#$ne":"off"}},
   "cmdStatus":"fail","command":[{"name":"open"}]},"publishFlow":[{"node":"c"}]},
  {"id":"other-table","settings":{"table":{"id":"t2"},"cmdStatus":"send","command":[{"name":"open"}]},"publishFlow":[{}]},
  {"id":"other-command","settings":{"table":{"id":"t1"},"cmdStatus":"send","command":[{"name":"close"}]},"publishFlow":[{}]},
  {"id":"disabled","disable":true,"settings":{"table":{"id":"t1"},"cmdStatus":"send","command":[{"name":"open"}]},
   "publishFlow":[{}]},
  {"id":"empty-choice","settings":{"table":{"id":"t1"},"selectType":"设备选择","selectRecord":[],
   "cmdStatus":"send","command":[{"name":"open"}]},"publishFlow":[{}]},
  {"id":"second-send","settings":{"table":{"id":"t1"},"cmdStatus":"send","command":[{"name":"open"}]},
   "publishFlow":[{"node":"z"}]}
])";

// Each test gets its own caches, fake data client and engine. Member order matters: the caches are
// built from clock_, so it is declared before them, and deps_ carries raw pointers to clock_ and
// the caches, so deps_ and triggers_ come last and are destroyed first.
class TriggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto a = testkit::redis::EnvAddr();
    ASSERT_TRUE(a) << errors::Text(a.error());
    auto r = service::redisdb::NewRedisDB(service::redisdb::Redis{"", {*a}, "", 4});
    ASSERT_TRUE(r) << errors::Text(r.error());
    std::tie(redis_, cleanup_) = std::move(*r);
    harness_ = std::make_unique<testkit::core::Harness>(engine_);
    ::engine::RunResponse job;
    job.set_job("job-1");
    // The answer is a list of serialized messages, a gRPC status code (0 is OK) and an error text,
    // so a run succeeds with job-1 unless a test scripts something else.
    engine_.Set(kRun, testkit::core::Answer{{job.SerializeAsString()}, 0, {}});

    // Device records land in Redis under keys that begin with the project id, so a random project
    // keeps a test from reading what another test or an earlier run left there. The generator is
    // static: it is seeded once and each test draws its next number.
    static std::mt19937_64 rng(std::random_device{}());
    project_ = fmt::format("test-flow-{:x}", rng());
    dc_ = std::make_shared<testkit::dataclient::FakeDataClient>();
    dc_->Set("Query", "flow", "*", kCommandFlows);
    // The two ids in depts, together with the table's relateTo Department column below, are what
    // the trigger turns into the "#$department" variable.
    dc_->Set("GetData", "t1", "d1", R"({"id":"d1","state":"on","depts":["dp1","dp2"],"owner":"u9"})");
    dc_->Set("Get", "table", "t1",
             R"({"id":"t1","schema":{"properties":{"depts":{"type":"array","relateTo":"Department"},
                 "owner":{"type":"string"}}}})");
    dc_->Set("QueryData", "t1", "", R"([{"id":"d1"}])");

    deps_.redisClient = redis_;
    deps_.dataClient = dc_;
    deps_.client = std::make_shared<const apiclient::facade::Client>(harness_->Platform());
    // These are plain pointers into the fixture; whatever is built from deps_ must not be used
    // after the fixture is gone.
    deps_.clock = &clock_;
    deps_.flows = &flows_;
    deps_.tableData = &tableData_;
    deps_.tables = &tables_;
    triggers_ = NewTriggers(deps_);
  }
  void TearDown() override {
    // gtest runs TearDown even when an assertion in SetUp failed, and then no cleanup function may
    // have been stored yet.
    if (cleanup_) cleanup_();
  }

  // A command message for device d1 of table t1. The default name "open" is the one most flows
  // above react to, so a test usually varies just the status.
  json::Value Data(const std::string& status, const std::string& name = "open") const {
    return json::Value{{"tableDataId", "d1"}, {"tableId", "t1"}, {"command", {{"name", name}}}, {"cmdStatus", status}};
  }
  // The element ids of the runs the engine received, in order, with their requests.
  std::vector<std::string> Runs(std::vector<::engine::RunRequest>* reqs = nullptr) const {
    std::vector<std::string> ids;
    for (const auto& c : engine_.Calls()) {
      // The same fake server records calls to its other methods too; they are no flow starts and
      // are left out.
      if (c.method != kRun) continue;
      auto req = c.Request<::engine::RunRequest>();
      ids.push_back(json::Value::parse(req.element())["id"]);
      EXPECT_EQ(c.Meta("x-request-project"), project_);
      if (reqs) reqs->push_back(req);
    }
    return ids;
  }
  // Reads through the same cache as the triggers, so it loads the flows when they are not there
  // yet and otherwise shows the very records the triggers work on. The JSON text makes a change to
  // them visible by plain comparison.
  std::string CachedFlows(const char* type) {
    auto f = service::cache::flow::GetByType(flows_, *dc_, project_, type);
    return f ? json::Marshal(**f).value() : "";
  }

  std::shared_ptr<service::redisdb::Client> redis_;
  service::redisdb::CleanupFunc cleanup_;
  testkit::core::FakeGrpc engine_;
  std::unique_ptr<testkit::core::Harness> harness_;
  std::shared_ptr<testkit::dataclient::FakeDataClient> dc_;
  std::string project_;
  ctx::FakeClock clock_{ctx::Time(std::chrono::seconds(1700000000))};
  service::cache::flow::Cache flows_{clock_};
  service::cache::table_data::Cache tableData_{clock_};
  service::cache::table::Cache tables_{clock_};
  TriggerDeps deps_;
  std::shared_ptr<Triggers> triggers_;
};

// Sends the three statuses in turn against one flow list. For "send", all-send and second-send
// match; chosen-success and cond-fail wait for another status, other-table and other-command
// differ in table or command name, disabled is switched off, and empty-choice has no record to
// choose from.
TEST_F(TriggerTest, EachCommandStatusStartsExactlyItsMatchingFlows) {
  testing::LogCapture logs;
  const auto bg = ctx::Context::Background();
  ASSERT_EQ(triggers_->TriggerExecCmdFlowLicense(bg, project_, "user", "u1", Data("send")), nullptr);
  std::vector<::engine::RunRequest> reqs;
  EXPECT_EQ(Runs(&reqs), (std::vector<std::string>{"all-send", "second-send"}));
  // Taken after the first trigger and compared again after the third, to show that running flows
  // leaves the cached records alone.
  const std::string cached = CachedFlows(kCommandFlowType);

  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].projectid(), project_);
  EXPECT_EQ(reqs[0].config(), R"([{"node":"a"}])");
  EXPECT_EQ(json::Value::parse(reqs[0].element())["type"], "command");
  auto vars = json::Value::parse(reqs[0].variables());
  EXPECT_EQ(vars["#project"], project_);
  EXPECT_EQ(vars["__notSaveJobLog__"], false);
  // The variables hold one object per flow under the flow's own id, next to entries such as
  // "#project" that sit at the top level.
  const auto& mine = vars["all-send"];
  EXPECT_EQ(mine["__triggerType__"], "user");
  EXPECT_EQ(mine["__user__"], "u1");
  EXPECT_EQ(mine["cmdName"], "open");
  EXPECT_EQ(mine["#$department"],
            json::Value::parse(R"({"dp1":{"id":"dp1","_tableName":"dept"},"dp2":{"id":"dp2","_tableName":"dept"}})"));
  // The device went through Redis on its way.
  EXPECT_EQ(testkit::redis::Command(*testkit::redis::EnvAddr(), {"HGET", project_ + ":t1", "d1"}).value_or(""),
            R"({"id":"d1","state":"on","depts":["dp1","dp2"],"owner":"u9"})");

  // Refused, not reacting and failing flows are logged by their kind.
  std::map<std::string, std::string> seen;  // flow -> level and message
  // A flow may log several records; assigning by flow id keeps the last one, so the map shows how
  // far each flow got.
  for (const auto& r : logs.Records()) {
    if (r.contains("flow")) seen[r["flow"]] = r.value("level", "") + " " + r.value("msg", "");
  }
  EXPECT_EQ(seen["disabled"], "DEBUG 执行指令触发流程: 流程=disabled. 检查流程");
  EXPECT_EQ(seen["other-table"], "DEBUG 执行指令触发流程: 流程=other-table. 获取流程执行数据");
  EXPECT_EQ(seen["empty-choice"], "ERROR 执行指令触发流程: 流程=empty-choice. 获取流程执行数据错误");
  EXPECT_EQ(seen["second-send"], "DEBUG 执行指令触发流程: 流程=second-send. 推进到下一阶段成功");
  for (const auto& r : logs.Records()) {
    if (r.value("flow", "") == "empty-choice") {
      // The flow's selectType differs from the wording of this text: an empty selectRecord list
      // ends in this error for it too, and the flows after it still run.
      EXPECT_EQ(r["detail"], "记录选择长度为0");
      EXPECT_EQ(r["module"], "执行流程");
      EXPECT_EQ(r["table"], "t1");
      EXPECT_EQ(r["tableData"], "d1");
    }
  }

  // Forgets the recorded calls, so that Runs shows what the next trigger alone started.
  engine_.Clear();
  ASSERT_EQ(triggers_->TriggerExecCmdFlowLicense(bg, project_, "service", "", Data("success")), nullptr);
  reqs.clear();
  EXPECT_EQ(Runs(&reqs), (std::vector<std::string>{"chosen-success"}));
  // This follows the flow's notSaveLog flag; all-send has no such field and got false above.
  EXPECT_EQ(json::Value::parse(reqs[0].variables())["__notSaveJobLog__"], true);

  engine_.Clear();
  ASSERT_EQ(triggers_->TriggerExecCmdFlowLicense(bg, project_, "user", "u1", Data("fail")), nullptr);
  reqs.clear();
  EXPECT_EQ(Runs(&reqs), (std::vector<std::string>{"cond-fail"}));
  // The condition's query runs for every status (the status is tested after the devices); the stored
  // "@#$" went out as "$", on a copy: the cached flow is byte for byte what it was.
  ASSERT_EQ(dc_->Count("QueryData"), 3u);
  EXPECT_EQ(json::Value::parse(dc_->Calls().back().arg), json::Value::parse(R"({"state":{"$ne":"off"}})"));
  EXPECT_EQ(json::Value::parse(reqs[0].element())["_config"]["query"],
            json::Value::parse(R"({"state":{"$ne":"off"}})"));
  EXPECT_EQ(CachedFlows(kCommandFlowType), cached);
  EXPECT_NE(cached.find("@#$ne"), std::string::npos);

  // A data-point write has no command name and starts nothing.
  engine_.Clear();
  // The command object names a table in place of a name. The message is refused with an error,
  // before any flow could start.
  auto write =
      json::Value{{"tableDataId", "d1"}, {"tableId", "t1"}, {"command", {{"table", "t1"}}}, {"cmdStatus", "send"}};
  EXPECT_EQ(errors::Text(triggers_->TriggerExecCmdFlowLicense(bg, project_, "user", "u1", write)),
            "数据消息中command对象中name字段不存在或类型错误");
  EXPECT_TRUE(Runs().empty());
  EXPECT_EQ(dc_->Count("Query"), 1u);  // the flows came from memory every time
}

// A slow platform: every call takes 6 of the 10 seconds one call may take. Each call has a deadline
// of its own, so the trigger's three calls (device, columns, records) are not cut short as a whole.
TEST_F(TriggerTest, EachPlatformCallHasADeadlineOfItsOwn) {
  using namespace std::chrono_literals;
  auto slow = std::make_shared<testkit::dataclient::FakeDataClient>();
  slow->Set("Query", "flow", "*", kCommandFlows);
  const std::map<std::string, std::string> answers = {
      {"GetData", R"({"id":"d1","state":"on"})"},
      {"Get", R"({"id":"t1","schema":{"properties":{"state":{"type":"string"}}}})"},
      {"QueryData", R"([{"id":"d1"}])"}};
  for (const auto& [op, answer] : answers) {
    slow->On(op, [this, answer = answer](const testkit::dataclient::Call&) -> errors::Result<std::string> {
      // Three calls of 6 seconds add up to 18. A single limit of 10 seconds over all of them would
      // run out during the second call, at 12.
      clock_.Advance(6s);
      return answer;
    });
  }
  deps_.dataClient = slow;
  deps_.callTimeout = std::chrono::seconds(10);
  // NewTriggers took deps_ by value in SetUp, so the changed client and time limit reach the code
  // only through a new object.
  triggers_ = NewTriggers(deps_);

  // The "fail" status is used because cond-fail needs the answer of the last slow call, the
  // condition's query, before it can start.
  ASSERT_EQ(triggers_->TriggerExecCmdFlowLicense(ctx::Context::Background(), project_, "user", "u1", Data("fail")),
            nullptr);
  EXPECT_EQ(Runs(), std::vector<std::string>{"cond-fail"});
  size_t slowCalls = 0;
  for (const auto& call : slow->Calls()) {
    // Loading the flows is a call of its own, answered without delay, and is not one of the three.
    if (call.op == "Query") continue;
    ++slowCalls;
    EXPECT_TRUE(call.deadline) << call.op;
    EXPECT_FALSE(call.ended) << call.op;
  }
  // Without this count the loop would also pass if no slow call had been made.
  EXPECT_EQ(slowCalls, 3u);
}

// A start that fails belongs to its flow alone: it is logged, the next flow is started, and the
// trigger still returns success.
TEST_F(TriggerTest, AFailingStartDoesNotStopTheNextFlow) {
  engine_.Respond(kRun, [](const std::string& request) {
    ::engine::RunRequest req;
    req.ParseFromString(request);
    // Code 14 is UNAVAILABLE in gRPC. Other flows get a normal answer from the same function.
    if (json::Value::parse(req.element())["id"] == "all-send") return testkit::core::Answer{{}, 14, "engine down"};
    ::engine::RunResponse job;
    job.set_job("job-2");
    return testkit::core::Answer{{job.SerializeAsString()}, 0, {}};
  });
  testing::LogCapture logs;
  ASSERT_EQ(triggers_->TriggerExecCmdFlowLicense(ctx::Context::Background(), project_, "user", "u1", Data("send")),
            nullptr);
  // The list holds the requests received, whatever was answered, so all-send is in it. That it
  // appears once also shows the failed start was not repeated.
  EXPECT_EQ(Runs(), (std::vector<std::string>{"all-send", "second-send"}));
  bool logged = false;
  for (const auto& r : logs.Records()) {
    if (r.value("msg", "") == "执行指令触发流程: 流程=all-send. 推进到下一阶段失败") {
      logged = true;
      EXPECT_EQ(r["level"], "ERROR");
      EXPECT_TRUE(r.value("detail", "").starts_with("流程触发失败: ")) << r.dump();
    }
  }
  EXPECT_TRUE(logged);
}

// The rows grow by one valid field at a time, so they also fix the order of the checks:
// tableDataId, tableId, command, its name, then cmdStatus. The first fault found is the one
// returned.
TEST_F(TriggerTest, BadMessagesAndFailedReadsAreReturned) {
  struct Case {
    json::Value data;
    std::string want;
  } cases[] = {
      {json::Value{{"tableDataId", 1}}, "数据消息中tableDataId字段不存在或类型错误"},
      {json::Value{{"tableDataId", ""}}, "数据消息中tableDataId为空"},
      {json::Value{{"tableDataId", "d1"}}, "数据消息中tableId字段不存在或类型错误"},
      {json::Value{{"tableDataId", "d1"}, {"tableId", ""}}, "数据消息中tableId为空"},
      {json::Value{{"tableDataId", "d1"}, {"tableId", "t1"}, {"command", "open"}},
       "数据消息中command字段不存在或类型错误"},
      {json::Value{{"tableDataId", "d1"}, {"tableId", "t1"}, {"command", {{"name", ""}}}}, "数据消息中指令名称为空"},
      {json::Value{{"tableDataId", "d1"}, {"tableId", "t1"}, {"command", {{"name", "x"}}}},
       "数据消息中cmdStatus字段不存在或类型错误"},
  };
  const auto bg = ctx::Context::Background();
  for (const auto& c : cases) {
    EXPECT_EQ(errors::Text(triggers_->TriggerExecCmdFlowLicense(bg, project_, "user", "", c.data)), c.want) << c.data;
  }
  // Every bad message was refused before anything was read from the platform.
  EXPECT_EQ(dc_->Calls().size(), 0u);

  // Without flows of the type the device and its columns are still read.
  dc_->Set("Query", "flow", "*", "[]");
  dc_->Fail("GetData", "t1", "d2", "调用表记录详情grpc错误,not found");
  auto data = Data("send");
  data["tableDataId"] = "d2";
  auto err = triggers_->TriggerExecCmdFlowLicense(bg, project_, "user", "", data);
  EXPECT_EQ(errors::Text(err), "获取当前表 t1 的设备 d2 失败,查询接口错误,调用表记录详情grpc错误,not found");

  dc_->Fail("Get", "table", "t1", "调用表详情grpc错误,gone");
  err = triggers_->TriggerExecCmdFlowLicense(bg, project_, "user", "", Data("send"));
  EXPECT_EQ(errors::Text(err), "表 t1 中解析表字段失败,查询接口错误,调用表详情grpc错误,gone");
  // The two failing triggers needed one flow query between them; an empty flow list did not cause
  // a second one.
  EXPECT_EQ(dc_->Count("Query"), 1u);

  // The flows of project_ are in the cache by now, so a failing flow query can be reached only
  // with a project that has none cached.
  auto other = project_ + "-x";
  dc_->Fail("Query", "flow", "", "调用流程grpc错误,down", other);
  err = triggers_->TriggerExecCmdFlowLicense(bg, other, "user", "", Data("send"));
  EXPECT_EQ(errors::Text(err), "获取执行指令流程失败, 按类型查询流程错误,查询接口错误,调用流程grpc错误,down");
}

TEST_F(TriggerTest, DriverEventsStartTheFlowsOfTheirTableAndEvent) {
  dc_->Set("Query", "flow", "*", R"([
    {"id":"ev-1","settings":{"table":{"id":"t1"},"event":{"id":"alarm"}},"publishFlow":[{"n":1}]},
    {"id":"ev-other","settings":{"table":{"id":"t1"},"event":{"id":"other"}},"publishFlow":[{"n":2}]},
    {"id":"ev-bad","settings":{"table":{"id":"t1"},"event":{"id":3}},"publishFlow":[{"n":3}]},
    {"id":"ev-2","settings":{"table":{"id":"t1"},"event":{"id":"alarm"}},"publishFlow":[{"n":4}]}
  ])");
  // The event time is rendered as local time, so the zone is fixed. 1000000000001 ms is
  // 01:46:40.001 UTC on 2001-09-09; eight hours later gives 09:46:40, with the millisecond
  // dropped.
  testing::ZoneGuard zone("Asia/Shanghai");
  testing::LogCapture logs;
  const auto bg = ctx::Context::Background();
  DriverEvent ev{"t1", "d1", "alarm", int64_t{1000000000001}, json::Value{{"level", 2}}};
  ASSERT_EQ(triggers_->TriggerExecDriverEvent(bg, project_, ev), nullptr);
  std::vector<::engine::RunRequest> reqs;
  EXPECT_EQ(Runs(&reqs), (std::vector<std::string>{"ev-1", "ev-2"}));
  ASSERT_FALSE(reqs.empty());
  EXPECT_EQ(json::Value::parse(reqs[0].element())["type"], "driverEvent");
  auto vars = json::Value::parse(reqs[0].variables())["ev-1"];
  EXPECT_EQ(vars["time"], "2001-09-09 09:46:40");
  // The event's data is stored under the event id, here "alarm".
  EXPECT_EQ(vars["alarm"], ev.Data);
  // A driver event has no user and no trigger type; both variables are still present, as empty
  // text.
  EXPECT_EQ(vars["__triggerType__"], "");
  EXPECT_EQ(vars["__user__"], "");
  bool bad = false;
  for (const auto& r : logs.Records()) {
    // The event id of this flow is the number 3, not a text. That is an error of this flow alone:
    // ev-2, which stands after it, was started.
    if (r.value("flow", "") == "ev-bad") {
      bad = true;
      EXPECT_EQ(r["level"], "ERROR");
      EXPECT_EQ(r["detail"], "节点配置中事件id格式错误");
    }
  }
  EXPECT_TRUE(bad);

  // Fields left out of the initializer keep their defaults, so each of these three events lacks
  // one more field than the next, and the checks run in the order table, device, event.
  EXPECT_EQ(errors::Text(triggers_->TriggerExecDriverEvent(bg, project_, DriverEvent{})), "表id为空");
  EXPECT_EQ(errors::Text(triggers_->TriggerExecDriverEvent(bg, project_, DriverEvent{"t1"})), "设备id为空");
  EXPECT_EQ(errors::Text(triggers_->TriggerExecDriverEvent(bg, project_, DriverEvent{"t1", "d1"})), "事件id为空");
  dc_->Fail("GetData", "t1", "d3", "调用表记录详情grpc错误,none");
  EXPECT_EQ(errors::Text(triggers_->TriggerExecDriverEvent(bg, project_, DriverEvent{"t1", "d3", "alarm"})),
            "获取当前表[t1]设备[d3]失败: 查询接口错误,调用表记录详情grpc错误,none");
}

// Many commands at once share the cached flow records, which no trigger changes.
TEST_F(TriggerTest, ConcurrentTriggersLeaveTheCachedFlowsAsTheyWere) {
  // Fills the cache before the threads start, so that they share one set of records from their
  // first read.
  const std::string before = CachedFlows(kCommandFlowType);
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      // Over 0 to 7 this gives "send" for 0, 3, 6, "success" for 1, 4, 7 and "fail" for 2, 5.
      const char* status = i % 3 == 0 ? "send" : i % 3 == 1 ? "success" : "fail";
      if (triggers_->TriggerExecCmdFlowLicense(ctx::Context::Background(), project_, "user", "u", Data(status))) {
        ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  // Three sends start two flows each, three successes and two fails one each: 6 + 3 + 2 = 11. The
  // order depends on the threads, so just the number is compared.
  EXPECT_EQ(Runs().size(), 3u * 2 + 3u * 1 + 2u * 1);
  EXPECT_EQ(CachedFlows(kCommandFlowType), before);
}

}  // namespace
}  // namespace service::flow
