// Commands, data-point writes and batches over HTTP and gRPC to a connected driver: what the driver
// receives, what the caller is answered, the records the service keeps and the operation logs it
// writes at the platform.
#include "tests/harness.h"

#include <signal.h>

#include <future>

#include "testkit/wait.h"

namespace tests {
namespace {

using namespace std::chrono_literals;
using sim::Reply;
using sim::StreamKind;

const json::Value kLogMembers = {"serialNo", "status", "desc", "type", "time"};

// A script that doubles every parameter value.
constexpr const char* kDouble = "function handler(v) { return v * 2 }";

class Command : public E2E {
 protected:
  void SetUp() override {
    E2E::SetUp();
    if (HasFatalFailure()) return;
    ConnectOne(2, "line");
    if (HasFatalFailure()) return;
    d0 = table + "-d0";
    d1 = table + "-d1";
    for (const auto& d : {d0, d1}) {
      P().commands.SetCommands(
          table, d,
          {{{"name", "setSpeed"}, {"paramsScript", kDouble}}, {{"name", "stop"}, {"params", {{"now", true}}}}});
    }
    P().commands.SetSchema(table, {{"id", table}, {"device", {{"tags", {{{"id", "speed"}, {"type", "int"}}}}}}});
    P().commands.SetRecords(table, {{{"id", d0}, {"name", d0}}, {{"id", d1}, {"name", d1}}});
  }

  // POST of a JSON body to a driver control route.
  testkit::http::Reply Post(const std::string& route, const json::Value& body, std::vector<std::string> headers = {}) {
    return S().Http("POST", "/driver/driver/" + route, project, body.dump(), std::move(headers));
  }
  // A record list with the members named and its total.
  json::Value List(const std::string& path, const json::Value& members, std::string* count = nullptr) {
    json::Value project = json::Value::object();
    for (const auto& m : members) project[m.get<std::string>()] = 1;
    auto r = Get(path, {{"withCount", true}, {"project", project}});
    if (count) *count = r.Header("count");
    return Service::Json(r);
  }
  // The status logs once `n` have come: they follow the answers.
  json::Value StatusLogs(size_t n, std::string* count = nullptr) {
    json::Value logs;
    EXPECT_TRUE(testkit::Eventually(
        [&] {
          logs = List("/driver/instructLog", kLogMembers, count);
          // the count and the page are two statements: a log stored between them shows in one only
          return logs.is_array() && logs.size() >= n && (!count || std::strtoul(count->c_str(), nullptr, 10) >= n);
        },
        10s))
        << logs.dump();
    return logs;
  }
  // The operation logs of the test's project once `n` have come (they follow the answers).
  std::vector<json::Value> OpLogs(size_t n) {
    std::vector<json::Value> logs;
    EXPECT_TRUE(testkit::Eventually(
        [&] {
          logs = P().commands.Logs(project);
          return logs.size() >= n;
        },
        10s))
        << logs.size() << " of " << n;
    return logs;
  }
  static json::Value CommandOf(const google::protobuf::Message& m) {
    return json::Value::parse(static_cast<const ::driver::RunRequest&>(m).command(), nullptr, false);
  }

  std::string d0, d1;
};

TEST_F(Command, ScriptDoublesTheValueAndTheRecordsAndOperationLogFollow) {
  driver->Sim().SetScript(StreamKind::Run,
                          [](const google::protobuf::Message&) { return Reply::Result(R"({"written":true})"); });
  auto r = Post("command", {{"table", table}, {"tableData", d0}, {"name", "setSpeed"}, {"params", {{"speed", 21}}}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Service::Json(r), json::Value({{"written", true}}));

  auto got = driver->Sim().Received(StreamKind::Run);
  ASSERT_EQ(got.size(), 1u);
  const auto& run = static_cast<const ::driver::RunRequest&>(*got[0]);
  EXPECT_EQ(run.tableid(), table);
  EXPECT_EQ(run.id(), d0);
  EXPECT_EQ(run.serialno().size(), 36u);
  auto sent = CommandOf(run);
  EXPECT_EQ(sent["name"], "setSpeed");
  EXPECT_EQ(sent["params"], json::Value({{"speed", 42}})) << sent.dump();

  // the instruction record keeps the request as received, the status log names the same serial number
  std::string count;
  auto records = List("/driver/instruct", {"command", "table", "user", "time"}, &count);
  EXPECT_EQ(count, "1");
  ASSERT_EQ(records.size(), 1u) << records.dump();
  EXPECT_EQ(records[0]["command"]["params"], json::Value({{"speed", 21}})) << records.dump();
  EXPECT_EQ(records[0]["table"]["id"], table);
  EXPECT_EQ(records[0]["user"]["id"], "e2e-user");
  auto logs = StatusLogs(1, &count);
  EXPECT_EQ(count, "1");
  ASSERT_EQ(logs.size(), 1u) << logs.dump();
  EXPECT_EQ(logs[0]["serialNo"], run.serialno());
  EXPECT_EQ(logs[0]["status"], "成功");
  EXPECT_EQ(logs[0]["desc"], "指令执行成功");
  EXPECT_EQ(logs[0]["type"], "驱动管理");

  auto ops = OpLogs(1);
  ASSERT_EQ(ops.size(), 1u);
  EXPECT_EQ(ops[0]["type"], "发送指令");
  EXPECT_EQ(ops[0]["data"], json::Value({{"name", "setSpeed"}, {"params", {{"speed", 42}}}})) << ops[0].dump();
  EXPECT_EQ(ops[0]["message"], "<span style=\"color: green\">指令执行成功，下发指令前值为:<nil></span>");
  EXPECT_EQ(ops[0]["tableData"]["id"], d0);
  EXPECT_EQ(ops[0]["user"]["id"], "e2e-user");
  EXPECT_EQ(ops[0]["remoteAddr"], "127.0.0.1");
}

// Each failure: its HTTP status and code, and a status log "失败" with the error's text.
TEST_F(Command, FailuresAnswerTheirCodesAndLeaveAFailedStatusLog) {
  driver->Sim().SetScript(StreamKind::Run, [](const google::protobuf::Message& m) {
    auto params = CommandOf(m)["params"];
    if (params.contains("speed") && params["speed"] == 2) return Reply::Error(500, "motor jammed");
    return Reply::Silence();
  });
  struct Case {
    const char* name;
    json::Value body;
    int64_t code;
    std::string text;  // in the answer's message or detail
  } cases[] = {
      {"driver failure",
       {{"table", table}, {"tableData", d0}, {"name", "setSpeed"}, {"params", {{"speed", 1}}}},
       130010030,
       "motor jammed"},
      {"no answer before the request's time limit",
       {{"table", table}, {"tableData", d0}, {"name", "stop"}},
       130010028,
       ""},
      {"unknown command", {{"table", table}, {"tableData", d0}, {"name", "fly"}}, 130010041, "未找到指令"},
      {"device no driver serves",
       {{"table", table}, {"tableData", "elsewhere"}, {"name", "setSpeed"}},
       130010037,
       "未找到运行设备采集的驱动服务"},
  };
  P().commands.SetCommands(table, "elsewhere", {{{"name", "setSpeed"}}});
  for (const auto& c : cases) {
    auto r = Post("command", c.body);
    EXPECT_EQ(r.status, 400) << c.name << ": " << r.body;
    auto body = Service::Json(r);
    EXPECT_EQ(body.value("code", 0), c.code) << c.name << ": " << r.body;
    EXPECT_NE(r.body.find(c.text), std::string::npos) << c.name << ": " << r.body;
  }
  std::string count;
  auto logs = StatusLogs(4, &count);
  EXPECT_EQ(count, "4");
  for (const auto& l : logs) EXPECT_EQ(l["status"], "失败") << l.dump();
  // every attempt wrote its operation log, in red
  auto ops = OpLogs(4);
  ASSERT_EQ(ops.size(), 4u);
  EXPECT_NE(ops[0]["message"].get<std::string>().find("motor jammed"), std::string::npos) << ops[0].dump();
  EXPECT_EQ(ops[0]["message"].get<std::string>().rfind("<span style=\"color: red\">", 0), 0u);
}

// A driver that goes away while a command waits for it: the command fails as a failed send, not as a
// time-out.
TEST_F(Command, DriverLeavingWhileACommandWaitsFailsTheCommand) {
  driver->Sim().SetScript(StreamKind::Run, [](const google::protobuf::Message&) { return Reply::Hold("{}"); });
  auto pending = std::async(std::launch::async, [&] {
    return Post("command", {{"table", table}, {"tableData", d0}, {"name", "stop"}});
  });
  ASSERT_TRUE(driver->Sim().WaitReceived(StreamKind::Run, 1));
  driver->Leave();
  auto r = pending.get();
  EXPECT_EQ(r.status, 400) << r.body;
  EXPECT_EQ(Service::Json(r).value("code", 0), 130010027) << r.body;
  auto logs = StatusLogs(1);
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0]["status"], "失败");
}

TEST_F(Command, ChangeCommandOverGrpcRunsAsAService) {
  driver->Sim().SetScript(
      StreamKind::Run, [](const google::protobuf::Message& m) { return Reply::Result(CommandOf(m)["params"].dump()); });
  ::api::UpdateRequest rq;
  rq.set_data(
      json::Value({{"table", table}, {"tableData", d1}, {"name", "setSpeed"}, {"params", {{"speed", 5}}}}).dump());
  ::api::Response rp;
  auto cc = S().CallContext(project);
  auto st = S().Drivers().ChangeCommand(cc.get(), rq, &rp);
  ASSERT_TRUE(st.ok()) << st.error_message();
  ASSERT_TRUE(rp.status()) << rp.ShortDebugString();
  EXPECT_EQ(json::Value::parse(rp.result()), json::Value({{"speed", 10}}));
  auto ops = OpLogs(1);
  ASSERT_EQ(ops.size(), 1u);
  EXPECT_EQ(ops[0]["remoteAddr"], json::Value()) << ops[0].dump();  // no address for gRPC callers

  // a refusal arrives as the error reply with its code
  rq.set_data(json::Value({{"table", table}, {"tableData", d1}, {"name", "fly"}}).dump());
  cc = S().CallContext(project);
  st = S().Drivers().ChangeCommand(cc.get(), rq, &rp);
  ASSERT_TRUE(st.ok()) << st.error_message();
  EXPECT_FALSE(rp.status());
  EXPECT_EQ(rp.code(), 130010041) << rp.ShortDebugString();

  // without a token the call is refused
  grpc::ClientContext bare;
  bare.AddMetadata("x-request-project", project);
  st = S().Drivers().ChangeCommand(&bare, rq, &rp);
  EXPECT_FALSE(st.ok() && rp.status());
}

// With the operation logs of service callers switched off: a platform service's command leaves none, a
// user's command leaves one even when it says it comes from a service.
class QuietServices : public Command {
 protected:
  static void SetUpTestSuite() { StartService({.ServiceExtra = "  CloseLogWithService: true\n"}); }
};

TEST_F(QuietServices, OnlyUsersCommandsLeaveOperationLogs) {
  driver->Sim().SetScript(StreamKind::Run, [](const google::protobuf::Message&) { return Reply::Result("1"); });
  ::api::UpdateRequest rq;
  rq.set_data(json::Value({{"table", table}, {"tableData", d0}, {"name", "stop"}}).dump());
  ::api::Response rp;
  auto cc = S().CallContext(project);
  ASSERT_TRUE(S().Drivers().ChangeCommand(cc.get(), rq, &rp).ok());
  ASSERT_TRUE(rp.status()) << rp.ShortDebugString();

  auto r = Post("command", {{"table", table}, {"tableData", d0}, {"name", "stop"}}, {"Request-Type: service"});
  ASSERT_EQ(r.status, 200) << r.body;
  // the one log is the user's (the service's command came over gRPC, without an address)
  auto ops = OpLogs(1);
  ASSERT_EQ(ops.size(), 1u);
  EXPECT_EQ(ops[0]["remoteAddr"], "127.0.0.1") << ops[0].dump();
  // both attempts kept their records and status logs
  EXPECT_EQ(StatusLogs(2).size(), 2u);
}

TEST_F(Command, TagWriteSendsTheSchemaTagWithItsValue) {
  driver->Sim().SetScript(StreamKind::WriteTag,
                          [](const google::protobuf::Message&) { return Reply::Result(R"("done")"); });
  auto r = Post("tag", {{"table", table}, {"tableData", d1}, {"id", "speed"}, {"params", 7}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Service::Json(r), "done");
  auto got = driver->Sim().Received(StreamKind::WriteTag);
  ASSERT_EQ(got.size(), 1u);
  const auto& w = static_cast<const ::driver::RunRequest&>(*got[0]);
  EXPECT_EQ(w.tableid(), table);
  EXPECT_EQ(w.id(), d1);
  EXPECT_EQ(CommandOf(w), json::Value({{"id", "speed"}, {"type", "int"}, {"params", 7}}));

  auto records = List("/driver/instruct", {"tag", "table"});
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["tag"], json::Value({{"table", table}, {"tableData", d1}, {"id", "speed"}, {"params", 7}}))
      << records.dump();
  auto logs = StatusLogs(1);
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0]["desc"], "数据点写入执行成功");

  // a tag neither the schema nor the record defines
  r = Post("tag", {{"table", table}, {"tableData", d1}, {"id", "torque"}, {"params", 1}});
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(Service::Json(r).value("code", 0), 130010043) << r.body;
}

TEST_F(Command, SyncAndAllBatchesKeepTheirResults) {
  driver->Sim().SetScript(StreamKind::Run, [this](const google::protobuf::Message& m) {
    const auto& run = static_cast<const ::driver::RunRequest&>(m);
    return run.id() == d1 ? Reply::Error(500, "offline") : Reply::Result("1");
  });
  driver->Sim().SetScript(StreamKind::BatchRun, [](const google::protobuf::Message&) { return Reply::Result("2"); });

  auto r = Post("batchRun", {{"tableId", table},
                             {"tableDataIds", {d0, d1}},
                             {"type", "sync"},
                             {"command", {{"name", "setSpeed"}, {"params", {{"speed", 3}}}}}});
  ASSERT_EQ(r.status, 200) << r.body;
  auto batch = Service::Json(r);
  ASSERT_TRUE(batch.is_string()) << r.body;
  json::Value results;
  ASSERT_TRUE(testkit::Eventually(
      [&] {
        results = Service::Json(Get("/driver/driver/batchRunLog/" + batch.get<std::string>()));
        return results.size() == 2;
      },
      10s))
      << results.dump();
  EXPECT_EQ(results[d0], "指令执行成功！");
  EXPECT_NE(results[d1].get<std::string>().find("offline"), std::string::npos) << results.dump();
  // one attempt per record, each with the script applied
  auto runs = driver->Sim().Received(StreamKind::Run);
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(CommandOf(*runs[1])["params"], json::Value({{"speed", 6}}));

  // "all": one request naming every record, answered before the batch id comes back
  r = Post("batchRun", {{"tableId", table},
                        {"tableDataIds", {d0, d1}},
                        {"type", "all"},
                        {"command", {{"name", "setSpeed"}, {"params", {{"speed", 4}}}}}});
  ASSERT_EQ(r.status, 200) << r.body;
  auto all = Service::Json(r);
  ASSERT_TRUE(all.is_string()) << r.body;
  auto got = driver->Sim().Received(StreamKind::BatchRun);
  ASSERT_EQ(got.size(), 1u);
  const auto& b = static_cast<const ::driver::BatchRunRequest&>(*got[0]);
  EXPECT_EQ(b.tableid(), table);
  EXPECT_EQ(std::vector<std::string>(b.id().begin(), b.id().end()), (std::vector<std::string>{d0, d1}));
  EXPECT_EQ(json::Value::parse(b.command())["params"], json::Value({{"speed", 8}}));
  EXPECT_EQ(Service::Json(Get("/driver/driver/batchRunLog/" + all.get<std::string>())),
            json::Value({{"batchRun", "指令执行成功！"}}));
  // an unknown batch id reads as an empty object
  EXPECT_EQ(Service::Json(Get("/driver/driver/batchRunLog/no-such-batch")), json::Value::object());
}

// A stop while commands are under way, by either stop signal. A command the driver has is answered
// with the driver's answer when it comes within the drain, or as unanswered (130010028: what the device
// did is not known) when it does not, also when it may be tried again (its retry could only be refused).
// Nothing new is sent during the drain: a command that had not reached a driver yet is answered 503, and
// its caller may send it again.
class Stopping : public Command, public ::testing::WithParamInterface<int> {
 protected:
  // each case stops its program, so each starts one of its own; the commands' deadline is far
  static void SetUpTestSuite() {}
  void SetUp() override {
    StartService({.HttpTimeout = 30});
    Command::SetUp();
  }
};

TEST_P(Stopping, CommandsADriverHasGetWhatItDidAndNoneIsSentAfter) {
  driver->Sim().SetScript(StreamKind::Run, [this](const google::protobuf::Message& m) {
    // d0 answers when the test lets it, d1 never
    if (static_cast<const ::driver::RunRequest&>(m).id() == d0) return Reply::Hold(R"({"code":200,"result":"done"})");
    return Reply::Silence();
  });
  driver->Sim().SetScript(StreamKind::BatchRun, [](const google::protobuf::Message&) { return Reply::Silence(); });
  constexpr size_t kEach = 4;
  auto post = [this](const std::string& device, int retry = 0) {
    return std::async(std::launch::async, [this, device, retry] {
      return Post("command", {{"table", table}, {"tableData", device}, {"name", "stop"}, {"retry", retry}});
    });
  };
  std::vector<std::future<testkit::http::Reply>> answered, unanswered, unsent;
  for (size_t i = 0; i < kEach; ++i) {
    answered.push_back(post(d0));
    unanswered.push_back(post(d1, i % 2));
  }
  // an "all" batch answers as its last attempt did
  auto batch = std::async(std::launch::async, [this] {
    return Post("batchRun", {{"tableId", table},
                             {"tableDataIds", {d1}},
                             {"type", "all"},
                             {"command", {{"name", "stop"}, {"retry", 1}}}});
  });
  ASSERT_TRUE(driver->Sim().WaitReceived(StreamKind::Run, 2 * kEach));
  ASSERT_TRUE(driver->Sim().WaitReceived(StreamKind::BatchRun, 1));
  const std::string lookup = "/core.TableDataService/FindCommandByID";
  P().grpc.Hold(lookup);
  for (size_t i = 0; i < kEach; ++i) unsent.push_back(post(d0));
  ASSERT_TRUE(P().grpc.WaitHeld(lookup, kEach, 10s));

  S().Signal(GetParam());
  ASSERT_TRUE(testkit::Eventually([&] { return S().Refusing(); }, 10s)) << "the program does not stop";
  // the drain: the driver answers what it was let to, the platform its lookups
  EXPECT_EQ(driver->Sim().Release(StreamKind::Run), kEach);
  P().grpc.Release(lookup);

  for (auto& f : answered) {
    auto r = f.get();
    EXPECT_EQ(r.status, 200) << r.body << r.error;
    EXPECT_EQ(Service::Json(r), "done") << r.body;
  }
  for (auto& f : unanswered) {
    auto r = f.get();
    EXPECT_EQ(r.status, 400) << r.body << r.error;
    EXPECT_EQ(Service::Json(r).value("code", 0), 130010028) << r.body;
  }
  for (auto& f : unsent) {
    auto r = f.get();
    EXPECT_EQ(r.status, 503) << r.body << r.error;
    EXPECT_EQ(Service::Json(r).value("code", 0), 503) << r.body;
  }
  auto b = batch.get();
  EXPECT_EQ(b.status, 400) << b.body << b.error;
  EXPECT_EQ(Service::Json(b).value("code", 0), 130010028) << b.body;
  // only the commands sent before the stop reached the driver, and none of them was answered 503
  EXPECT_EQ(driver->Sim().Received(StreamKind::Run).size(), 2 * kEach);
  EXPECT_EQ(driver->Sim().Received(StreamKind::BatchRun).size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Signals, Stopping, ::testing::Values(SIGTERM, SIGINT),
                         [](const auto& info) { return info.param == SIGTERM ? "SIGTERM" : "SIGINT"; });

}  // namespace
}  // namespace tests
