// Commands, tag writes and batch runs end to end: a simulated driver over real gRPC on loopback, the
// records in PostgreSQL, the platform and the flow triggers in memory. Deadlines and pauses run on a
// FakeClock.
#include <atomic>
#include <future>
#include <set>
#include <thread>

#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>
#include <gtest/gtest.h>

#include "ctx/scheduler.h"
#include "driver/driver.grpc.pb.h"
#include "errors/unavailable.h"
#include "internal/bll/command.h"
#include "internal/bll/instruct.h"
#include "internal/grpc/provider/driver_provider.h"
#include "internal/grpc/provider/provider_testing.h"
#include "jsvm/jsvm.h"
#include "service/ormdb/ormdb_testing.h"
#include "testkit/command/command.h"
#include "testkit/driversim/driversim.h"
#include "testkit/driversim/keep_queue.h"
#include "testkit/records/records.h"
#include "service/util/formatx/formatx.h"
#include "testkit/wait.h"

namespace internal::grpc::provider {
namespace {

using namespace std::chrono_literals;
using service::ormdb::testing::CodeOf;
using testkit::driversim::Reply;
namespace sim = testkit::driversim;

// Waits for what other threads do, for up to ten seconds.
bool Eventually(const std::function<bool()>& f) { return testkit::Eventually(f, 10s); }

// Finds whatever device it is asked for and keeps the arguments of the last call in seen, joined
// by bars, so that a test can check what the provider looked up.
class StubDevices final : public bll::DeviceFinder {
 public:
  errors::Result<entity::TableDataSchemaConfig> FindDevice(const ctx::Context&, const std::string& project,
                                                           const std::string& driver, const std::string& instance,
                                                           const std::string& table,
                                                           const std::string& device) override {
    seen = project + "|" + driver + "|" + instance + "|" + table + "|" + device;
    entity::TableDataSchemaConfig c;
    c.ID = device;
    c.Name = "泵";
    return c;
  }
  std::string seen;
};

// With the usual parameter a = 2 the driver gets 4, so a 2 or a 4 in a record tells whether it was
// taken before or after the script ran.
const char* kDouble = "function handler(v) { return v * 2; }";

// The answer of a callback form, once it has come.
struct Awaited {
  // The promise stands before the future that is made from it, as members are initialised in this
  // order. Done() keeps a pointer to this object, so it must not move or die before the answer
  // comes, and the callback may be called only once: a second set_value throws.
  std::promise<errors::Result<json::Value>> p;
  std::future<errors::Result<json::Value>> f = p.get_future();
  bll::Done<json::Value> Done() {
    return [this](errors::Result<json::Value> r) { p.set_value(std::move(r)); };
  }
  // Waits in real time, not on the FakeClock, and leaves the result in the future for a later
  // get().
  bool Came() const { return f.wait_for(10s) == std::future_status::ready; }
};

// A definition with the doubling parameter script.
json::Value Scripted(const char* def) {
  auto v = json::Value::parse(def);
  v["paramsScript"] = kDouble;
  return v;
}

// Puts the command logic, the provider and a simulated driver together for each test. Commands
// enter through driver, travel over the loopback service to drv and come back the same way; the
// tests then read the rows in the store and what the platform and trigger fakes have recorded.
class Commands : public service::ormdb::testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    // Without a store client the rest stays null, which is why TearDown tests driver and served
    // before it uses them.
    if (!client_) return;
    auto records = std::make_shared<testkit::records::FakePlatform>();
    logModel = std::make_shared<model::DriverInstructLog>(client_, clock);
    instructModel = std::make_shared<model::DriverInstruct>(client_, records, clock);
    bll::DriverParts parts;
    parts.Instructs = std::make_shared<bll::DriverInstruct>(instructModel, logModel);
    parts.InstructLogs = std::make_shared<bll::DriverInstructLog>(
        logModel, [] { return false; }, clock);
    parts.Triggers = triggers;
    parts.Platform = platform;
    parts.Scripts = std::make_shared<jsvm::Cache>();
    // Hands out the fixture's field as it is at the time of the call, so a test can change
    // settings between two commands without building the driver anew.
    parts.Settings = [this] { return settings; };
    // Clock and scheduler are passed as plain pointers. Both members are declared before driver
    // and so are destroyed after it; keep that order.
    parts.Clock = &clock;
    parts.Scheduler = &scheduler;
    driver = bll::NewDriver(parts);

    provider = testing::CountingProvider(
        {.Driver = driver, .InstructLogs = parts.InstructLogs, .Platform = platform, .Devices = devices}, clock, links);
    served = std::make_unique<testing::LoopbackDriverService>(provider);
    drv = std::make_unique<sim::Driver>(served->Target(), sim::Identity{project_, "modbus", "驱动一", "svc-1"});
    drv->OpenAllScripted();
    // The streams are opened over a real connection, so the server side may lag behind the
    // simulated driver. No test starts before the count has reached 7, or its first command could
    // find no stream to go out on.
    ASSERT_TRUE(Eventually([&] { return links.load() >= 7; }));
    // A command finds its driver through the placement: device d1 of t1 is run by svc-1, the
    // service id that the simulated driver gave as its identity above.
    ASSERT_EQ(driver->Placement().Get(project_)->Get("t1")->Set("d1", "svc-1"), nullptr);
  }
  void TearDown() override {
    // Held platform calls are let go first, because a batch that waits for one would keep
    // WaitBatchesForTest from returning. The driver and the server end next, and the store is torn
    // down last, when no call over the wire can still need it.
    platform->ReleaseAll();
    if (driver) driver->WaitBatchesForTest();
    drv.reset();
    if (served) served->Stop();
    StoreTest::TearDown();
  }

  // The steps after the answers (triggers, operation logs) have run.
  void Settled() { driver->WaitIdleForTest(); }

  // Replaces the device's definitions, kept under "t1/" and its id. Their order matters where a
  // command is looked up by name, as the first match is taken.
  void Define(const std::string& device, std::vector<json::Value> defs) {
    platform->definitions["t1/" + device] = defs;
  }

  // The params text must be a JSON object, as the conversion to a map throws for other kinds. The
  // name "open" has to match a definition given to Define.
  entity::Command Cmd(const char* params = R"({"a": 2})") {
    entity::Command c;
    c.Table = "t1";
    c.TableData = "d1";
    c.Name = "open";
    c.Params = json::Value::parse(params).get<std::map<std::string, json::Value>>();
    return c;
  }

  // The cast is unchecked, so k must be a stream that carries RunRequest, as the command and tag
  // write streams do. Batch requests are of another type and are cast where they are read.
  std::vector<::driver::RunRequest> RunRequests(sim::StreamKind k = sim::StreamKind::Run) {
    std::vector<::driver::RunRequest> out;
    for (const auto& m : drv->Received(k)) out.push_back(static_cast<const ::driver::RunRequest&>(*m));
    return out;
  }
  // Oldest rows first, but rows of the same time have no fixed order among them, so tests with
  // several outcomes compare them as a set or look for what the rows share. The relations are read
  // unsorted. A failed query is reported and yields no rows.
  template <class Row>
  std::vector<Row> Rows(const char* table) {
    std::vector<Row> rows;
    service::ormdb::QueryOption q;
    q.Sort = {{"time", 1}};
    if (std::string(table) == "driver_instruct_relations") q.Sort.clear();
    auto r = client_->FindFilter(bg, project_, table, q, &rows);
    EXPECT_TRUE(r) << errors::Text(r.error());
    return rows;
  }
  std::vector<entity::DriverInstructLog> StatusLogs() { return Rows<entity::DriverInstructLog>("driver_instruct_log"); }
  std::vector<entity::DriverInstruct> Instructions() { return Rows<entity::DriverInstruct>("driver_instruct"); }
  std::vector<entity::DriverInstructRelation> Relations() {
    return Rows<entity::DriverInstructRelation>("driver_instruct_relations");
  }

  using QueryOption = service::ormdb::QueryOption;
  const ctx::Context bg = ctx::Context::Background();
  const bll::Caller user{.type = "user", .user = "u1"};
  // Stands still until a test calls Advance, so a deadline cannot pass by itself however slow the
  // machine is.
  ctx::FakeClock clock{ctx::Time(std::chrono::seconds(1714521600))};
  ctx::Scheduler scheduler{clock};
  bll::CommandSettings settings;
  std::atomic<int> links{0};
  std::shared_ptr<testkit::command::FakePlatform> platform = std::make_shared<testkit::command::FakePlatform>();
  std::shared_ptr<testkit::records::RecordingTriggers> triggers =
      std::make_shared<testkit::records::RecordingTriggers>();
  std::shared_ptr<StubDevices> devices = std::make_shared<StubDevices>();
  std::shared_ptr<model::DriverInstructLog> logModel;
  std::shared_ptr<model::DriverInstruct> instructModel;
  std::shared_ptr<bll::Driver> driver;
  std::shared_ptr<DriverProvider> provider;
  std::unique_ptr<testing::LoopbackDriverService> served;
  std::unique_ptr<sim::Driver> drv;
};

// ---------------------------------------------------------------------------------------------
// The command road

TEST_P(Commands, AScriptedCommandReachesTheDriverAndLeavesItsTraces) {
  Define("d1", {Scripted(R"({"name": "open", "params": {"a": 0}})")});
  drv->SetScript(sim::StreamKind::Run, [](auto&) { return Reply::Result(R"({"done": true})"); });

  auto r = driver->Run(bg, bll::Caller{.type = "user", .user = "u1", .ip = "10.0.0.1"}, project_, Cmd());
  ASSERT_TRUE(r) << errors::Text(r.error());
  EXPECT_EQ(r->dump(), R"({"done":true})");
  // Run returns with the driver's answer, while the status log, the operation log and the last
  // trigger may still be on their way. Reading them before this call would be a race.
  Settled();

  auto sent = RunRequests();
  ASSERT_EQ(sent.size(), 1u);
  auto def = json::Value::parse(sent[0].command());
  EXPECT_EQ(def["params"]["a"], 4);
  EXPECT_EQ(sent[0].tableid(), "t1");
  EXPECT_EQ(sent[0].id(), "d1");

  auto instructs = Instructions();
  ASSERT_EQ(instructs.size(), 1u);
  EXPECT_EQ(json::Value::parse(instructs[0].Command.value_or("null"))["params"]["a"], 2);  // as received
  auto rel = Relations();
  ASSERT_EQ(rel.size(), 1u);
  EXPECT_EQ(rel[0].InstructID, instructs[0].ID);
  // The relation ties the stored instruction to the serial number that went out with the request.
  EXPECT_EQ(rel[0].SerialNo, sent[0].serialno());
  auto logs = StatusLogs();
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0].Status, "成功");
  EXPECT_EQ(logs[0].Desc, "指令执行成功");
  EXPECT_EQ(logs[0].Type, "驱动管理");

  auto ops = platform->Logs();
  ASSERT_EQ(ops.size(), 1u);
  EXPECT_EQ(ops[0].Type, "发送指令");
  EXPECT_EQ(ops[0].RemoteAddr, "10.0.0.1");
  EXPECT_EQ(ops[0].Message, "<span style=\"color: green\">指令执行成功，下发指令前值为:<nil></span>");
  EXPECT_EQ((*ops[0].Data)["params"]["a"], 4);  // the request's parameters after the script

  EXPECT_EQ(triggers->Statuses(), (std::vector<std::string>{"send", "success"}));
  auto calls = triggers->Calls();
  // The first call is the "send" trigger: it already carries the parameters after the script, 2
  // doubled to 4.
  EXPECT_EQ(calls[0].data["command"]["params"]["a"], 4);
  EXPECT_EQ(calls[0].data["tableId"], "t1");
  EXPECT_EQ(calls[0].type, "user");
  EXPECT_FALSE(calls[0].deadline);  // no limit for the trigger as a whole: each of its calls has its own
}

TEST_P(Commands, ADriverFailureIsAnsweredWithItsTextAndLoggedEscaped) {
  Define("d1", {json::Value::parse(R"({"name": "open"})")});
  // The angle brackets are there to show where escaping happens: the caller's error and the status
  // log keep them as they are, while the operation log, whose message is HTML, has them as
  // entities.
  drv->SetScript(sim::StreamKind::Run, [](auto&) { return Reply::Error(500, "valve <stuck>"); });

  auto r = driver->Run(bg, user, project_, Cmd());
  ASSERT_FALSE(r);
  EXPECT_EQ(CodeOf(r.error()), 130010030);
  Settled();
  EXPECT_NE(errors::Text(r.error()).find("valve <stuck>"), std::string::npos);
  auto logs = StatusLogs();
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0].Status, "失败");
  EXPECT_EQ(logs[0].Desc, errors::Text(r.error()));
  auto ops = platform->Logs();
  ASSERT_EQ(ops.size(), 1u);
  EXPECT_EQ(ops[0].Message,
            "<span style=\"color: red\">" + service::formatx::EscapeHTML(errors::Text(r.error())) + "</span>");
  EXPECT_NE(ops[0].Message.find("&lt;stuck&gt;"), std::string::npos);
  EXPECT_EQ(triggers->Statuses(), (std::vector<std::string>{"send", "fail"}));
}

TEST_P(Commands, RetriesStartFromTheOriginalParameters) {
  Define("d1", {Scripted(R"({"name": "open"})")});
  std::atomic<int> n{0};
  // The first two attempts fail and the third succeeds. With Retry = 2 that is the last one
  // allowed: one attempt and two retries.
  drv->SetScript(sim::StreamKind::Run, [&](auto&) { return ++n < 3 ? Reply::Error(500, "busy") : Reply::Result("1"); });
  auto cmd = Cmd();
  cmd.Retry = 2;
  auto r = driver->Run(bg, user, project_, cmd);
  ASSERT_TRUE(r) << errors::Text(r.error());
  Settled();

  auto sent = RunRequests();
  ASSERT_EQ(sent.size(), 3u);
  std::set<std::string> serials;
  for (const auto& s : sent) {
    // Each attempt runs the script on the caller's 2 again. If a retry went on from the parameters
    // already changed, the driver would see 4, 8 and 16.
    EXPECT_EQ(json::Value::parse(s.command())["params"]["a"], 4);
    serials.insert(s.serialno());
  }
  EXPECT_EQ(serials.size(), 3u);
  EXPECT_EQ(Instructions().size(), 3u);
  EXPECT_EQ(Relations().size(), 3u);
  std::multiset<std::string> statuses;
  for (const auto& l : StatusLogs()) statuses.insert(l.Status);
  // Compared without order, since the attempts may be stored with the same time.
  EXPECT_EQ(statuses, (std::multiset<std::string>{"失败", "失败", "成功"}));
  EXPECT_EQ(platform->Logs().size(), 3u);
  // each attempt's "send" before its send; the outcomes follow the answers, in the attempts' order
  std::vector<std::string> outcomes;
  for (const auto& st : triggers->Statuses()) {
    if (st != "send") outcomes.push_back(st);
  }
  EXPECT_EQ(outcomes, (std::vector<std::string>{"fail", "fail", "success"}));
  // One "send" and one outcome for each of the three attempts.
  EXPECT_EQ(triggers->Statuses().size(), 6u);
}

// A command the driver has but has not answered at the caller's deadline: what the device did is not
// known, so it is answered 130010028, with or without retries left (a retry could not be sent in time).
TEST_P(Commands, ASilentDriverEndsAtTheCallersDeadline) {
  Define("d1", {json::Value::parse(R"({"name": "open"})")});
  drv->SetScript(sim::StreamKind::Run, [](auto&) { return Reply::Silence(); });
  size_t sent = 0;
  for (int64_t retry : {0, 2}) {
    auto [c, cancel] = ctx::WithTimeout(bg, clock, 10s);
    std::thread mover([&] {
      // Time moves only once the driver has the command. Moved earlier, the 10 s deadline could
      // pass before the send, and the test would meet the case where nothing reached the driver.
      // The thread reads sent by reference, which is sound because sent is changed only after
      // join().
      drv->WaitReceived(sim::StreamKind::Run, sent + 1);
      clock.Advance(11s);
    });
    auto cmd = Cmd();
    cmd.Retry = retry;
    auto r = driver->Run(c, user, project_, cmd);
    mover.join();
    cancel();
    ASSERT_FALSE(r) << retry;
    EXPECT_EQ(CodeOf(r.error()), 130010028) << retry << ": " << errors::Text(r.error());
    EXPECT_EQ(RunRequests().size(), ++sent) << retry;  // one attempt reached the driver
    Settled();
    ASSERT_EQ(StatusLogs().size(), sent) << retry;  // written on a context of its own
    EXPECT_EQ(StatusLogs().back().Desc, "发送grpc请求响应超时");
  }
}

// The driver's answer is the caller's answer: what follows it (the status log, the trigger, the
// operation log) neither holds it nor turns it into a failure, however slow or broken the platform is.
TEST_P(Commands, TheDriversAnswerIsTheCallersWhateverFollowsIt) {
  Define("d1", {json::Value::parse(R"({"name": "open"})")});
  drv->SetScript(sim::StreamKind::Run, [](auto&) { return Reply::Result(R"({"done": true})"); });
  struct Case {
    const char* name;
    bool holdLog;  // the operation log is not answered until every caller has its answer
    errors::Error logFailure, triggerFailure;
  };
  const Case cases[] = {
      {"a slow operation log", true, nullptr, nullptr},
      {"a failing operation log", false, errors::New("platform down"), nullptr},
      {"a failing trigger", false, nullptr, errors::New("flows down")},
  };
  constexpr size_t kCommands = 20;
  size_t sent = 0;
  for (const auto& c : cases) {
    if (c.holdLog) platform->Hold("CreateLog");
    if (c.logFailure) platform->failures["CreateLog"] = c.logFailure;
    triggers->failure = c.triggerFailure;
    // Given its full size at once: the callbacks point to the elements, so the vector must not
    // grow while answers are due.
    std::vector<Awaited> answers(kCommands);
    // The callback form lets the twenty commands be under way together; the blocking form would
    // send the next one only after the last was answered.
    for (auto& a : answers) driver->Run(bg, user, project_, Cmd(), a.Done());
    size_t succeeded = 0;
    for (auto& a : answers) {
      // With the operation log held, the answer can come only if it does not wait for that log,
      // because Release is called after this loop.
      ASSERT_TRUE(a.Came()) << c.name << ": the answer waits for what follows it";
      auto r = a.f.get();
      EXPECT_TRUE(r) << c.name << ": " << errors::Text(r.error());
      succeeded += r && r->dump() == R"({"done":true})";
    }
    sent += kCommands;
    // every command that reached the driver was answered with what the driver did
    EXPECT_EQ(RunRequests().size(), sent) << c.name;
    EXPECT_EQ(succeeded, kCommands) << c.name;
    if (c.holdLog) {
      EXPECT_TRUE(platform->WaitHeld("CreateLog", 1)) << c.name;
      platform->Release("CreateLog");
    }
    Settled();
    // The rows of earlier cases stay in the table, so the count is compared with the running
    // total: 20, 40, then 60. A comparison adds 1 when true.
    size_t stored = 0;
    for (const auto& l : StatusLogs()) stored += l.Status == "成功";
    EXPECT_EQ(stored, sent) << c.name;
    platform->failures.clear();
  }
  EXPECT_EQ(platform->Count("CreateLog"), sent);  // every attempt's operation log was written or tried
  // Of the 60 tries, the 20 of the failing operation log left nothing behind; the slow log and the
  // failing trigger account for the other 40.
  EXPECT_EQ(platform->Logs().size(), 2 * kCommands);
}

// Nothing is sent to a driver once the request's deadline has passed or its caller is gone, however late
// the platform's lookup answers; as nothing reached a driver, the answer is one the caller may retry.
TEST_P(Commands, NothingIsSentAfterTheDeadlineOrForACallerWhoIsGone) {
  Define("d1", {json::Value::parse(R"({"name": "open"})")});
  drv->SetScript(sim::StreamKind::Run, [](auto&) { return Reply::Result("1"); });
  struct Case {
    const char* name;
    bool deadline;       // else the callers cancel
    const char* detail;  // of the 503
  };
  const Case cases[] = {
      {"the deadline passes during the lookup", true, "处理超时未应答"},
      {"the callers go during the lookup", false, "context canceled"},
  };
  constexpr size_t kCommands = 20;
  for (const auto& c : cases) {
    // Stops each command at the lookup of its definition, a point before the send, so that the
    // deadline or the cancel falls exactly there.
    platform->Hold("FindTableDataCommandById");
    std::vector<ctx::CancelFunc> cancels;
    std::vector<Awaited> answers(kCommands);
    for (auto& a : answers) {
      auto [rc, cancel] = ctx::WithTimeout(bg, clock, 5s);
      cancels.push_back(cancel);
      driver->Run(rc, user, project_, Cmd(), a.Done());
    }
    // All twenty must be inside the lookup before time moves or the callers cancel. Otherwise some
    // would end earlier on the road and leave the late answer untested.
    ASSERT_TRUE(platform->WaitHeld("FindTableDataCommandById", kCommands)) << c.name;
    if (c.deadline) {
      clock.Advance(6s);
    } else {
      for (auto& k : cancels) k();
    }
    platform->Release("FindTableDataCommandById");  // the definitions come, too late
    for (auto& a : answers) {
      ASSERT_TRUE(a.Came()) << c.name;
      auto r = a.f.get();
      ASSERT_FALSE(r) << c.name;
      EXPECT_TRUE(errors::IsUnavailable(r.error())) << c.name << ": " << errors::Text(r.error());
      EXPECT_EQ(errors::Text(r.error()), c.detail) << c.name;
    }
    for (auto& k : cancels) k();
    EXPECT_TRUE(RunRequests().empty()) << c.name << ": commands reached the driver";
  }
  // each attempt's record and status log say why it ended
  Settled();
  // Twenty commands in each of two cases make 40 failed attempts: one that sent nothing leaves its
  // status log all the same.
  auto logs = StatusLogs();
  ASSERT_EQ(logs.size(), 2 * kCommands);
  for (const auto& l : logs) EXPECT_EQ(l.Status, "失败");
}

// Goes from refusals that leave no trace to failures that do. An empty table, an empty record id
// and too many retries are turned down before an attempt begins, so no trigger or log is expected
// from them. A device without a placement is noticed within an attempt, which is therefore logged
// and triggers "send" and "fail".
TEST_P(Commands, ChecksAndUnplacedDevices) {
  Define("d1", {json::Value::parse(R"({"name": "open"})")});
  Define("d2", {json::Value::parse(R"({"name": "open"})")});
  auto cmd = Cmd();
  cmd.Table = "";
  EXPECT_EQ(CodeOf(driver->Run(bg, user, project_, cmd).error()), 130010052);
  cmd = Cmd();
  cmd.TableData = "";
  EXPECT_EQ(CodeOf(driver->Run(bg, user, project_, cmd).error()), 130010053);
  cmd = Cmd();
  cmd.Retry = 100;
  auto refused = driver->Run(bg, user, project_, cmd);
  ASSERT_FALSE(refused);
  EXPECT_EQ(errors::UnWrapResponse(refused.error())->Field, "retry");
  // Attempts number Retry + 1, so -1 means none: the command succeeds with a null answer and
  // nothing is sent or stored.
  cmd.Retry = -1;
  auto none = driver->Run(bg, user, project_, cmd);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->is_null());
  EXPECT_TRUE(platform->Logs().empty());
  EXPECT_TRUE(triggers->Calls().empty());
  EXPECT_TRUE(Instructions().empty());

  cmd = Cmd();
  cmd.TableData = "d2";  // has a definition, but no instance runs it
  EXPECT_EQ(CodeOf(driver->Run(bg, user, project_, cmd).error()), 130010037);
  Settled();
  EXPECT_EQ(triggers->Statuses(), (std::vector<std::string>{"send", "fail"}));
  ASSERT_EQ(StatusLogs().size(), 1u);
  EXPECT_EQ(StatusLogs()[0].Desc, "未找到运行设备采集的驱动服务");

  // The device has definitions, but none of this name. That has a code of its own, different from
  // the one for a lookup that itself fails, which follows.
  cmd.Name = "close";
  EXPECT_EQ(CodeOf(driver->Run(bg, user, project_, cmd).error()), 130010041);
  // The failure stays set for the rest of the test, so a check that needs the lookup has to come
  // before it.
  platform->failures["FindTableDataCommandById"] = errors::New("down");
  EXPECT_EQ(CodeOf(driver->Run(bg, user, project_, cmd).error()), 130010055);
}

TEST_P(Commands, Routing) {
  // The device d9 is placed in both tables, so that a command sent to either can arrive; t1 and t2
  // in the request then tell which way was taken.
  ASSERT_EQ(driver->Placement().Get(project_)->Get("t2")->Set("d9", "svc-1"), nullptr);
  ASSERT_EQ(driver->Placement().Get(project_)->Get("t1")->Set("d9", "svc-1"), nullptr);
  // The number n marks the definition. Three share one name, so a lookup by name must give n = 1,
  // the first of them; the first also names the table and record that the other two ways match.
  Define("d1", {json::Value::parse(R"({"name": "open", "tableId": "t2", "tableDataId": "d9", "n": 1})"),
                json::Value::parse(R"({"name": "open", "n": 2})"), json::Value::parse(R"({"name": "open", "n": 3})")});
  struct Case {
    const char* name;
    const char* tableId;
    const char* tableDataId;
    bool showAll;
    const char* table;
    const char* device;
    int n;
  };
  const std::vector<Case> cases = {
      {"table and record of the definition", "t2", "d9", false, "t2", "d9", 1},
      {"record only, with ShowAllCommand", "", "d9", true, "t1", "d9", 1},
      {"record only, without ShowAllCommand: by name", "", "d9", false, "t1", "d1", 1},
      {"by name: the first in list order", "", "", false, "t1", "d1", 1},
  };
  size_t i = 0;
  for (const auto& tc : cases) {
    settings.ShowAllCommand = tc.showAll;
    auto cmd = Cmd();
    cmd.TableId = tc.tableId;
    cmd.TableDataId = tc.tableDataId;
    ASSERT_TRUE(driver->Run(bg, user, project_, cmd)) << tc.name;
    auto sent = RunRequests();
    ASSERT_EQ(sent.size(), ++i) << tc.name;
    EXPECT_EQ(sent.back().tableid(), tc.table) << tc.name;
    EXPECT_EQ(sent.back().id(), tc.device) << tc.name;
    EXPECT_EQ(json::Value::parse(sent.back().command())["n"], tc.n) << tc.name;
  }
  // records, logs and triggers name the request's device
  Settled();
  // A "send" and a "success" for each of the four commands, eight in all.
  EXPECT_EQ(triggers->Calls().size(), 2 * cases.size());
  for (const auto& c : triggers->Calls()) EXPECT_EQ(c.data["tableDataId"], "d1");
}

TEST_P(Commands, NumericFormsConvertEveryParameter) {
  // The form maps the value range 0 to 100 onto the raw range 0 to 4095, so 50 becomes 50 / 100 *
  // 4095 = 2047.5. It names no parameter and yet is applied to a.
  Define(
      "d1",
      {json::Value::parse(
          R"({"name": "open", "form": [{"type": "number", "tagValue": {"minValue": 0, "maxValue": 100, "minRaw": 0, "maxRaw": 4095}}]})")});
  ASSERT_TRUE(driver->Run(bg, user, project_, Cmd(R"({"a": 50, "b": "x"})")));
  auto def = json::Value::parse(RunRequests()[0].command());
  EXPECT_EQ(def["params"]["a"], 2047.5);
  EXPECT_EQ(def["params"]["b"], "x");  // not a number: kept as given
  // Text passes through unchanged, but a null is refused before the command can run.
  EXPECT_EQ(CodeOf(driver->Run(bg, user, project_, Cmd(R"({"a": null})")).error()), 130010020);
}

TEST_P(Commands, ClosedRecordsAndServiceLogs) {
  Define("d1", {json::Value::parse(R"({"name": "open"})")});
  // The first switch keeps both the instruction and its status log out of the store. The second
  // drops the operation log only for a caller of type "service", as the later run by a user shows.
  // Neither touches the triggers.
  settings.CloseDriverInstruct = true;
  settings.CloseLogWithService = true;
  ASSERT_TRUE(driver->Run(bg, bll::Caller{.type = "service", .user = "u1"}, project_, Cmd()));
  Settled();
  EXPECT_TRUE(Instructions().empty());
  EXPECT_TRUE(StatusLogs().empty());
  EXPECT_TRUE(platform->Logs().empty());
  EXPECT_EQ(triggers->Statuses(), (std::vector<std::string>{"send", "success"}));
  ASSERT_TRUE(driver->Run(bg, user, project_, Cmd()));
  Settled();
  EXPECT_EQ(platform->Logs().size(), 1u);
}

TEST_P(Commands, TheCallbackFormAnswersAlike) {
  Define("d1", {Scripted(R"({"name": "open"})")});
  drv->SetScript(sim::StreamKind::Run, [](auto&) { return Reply::Result("7"); });
  std::promise<errors::Result<json::Value>> p;
  driver->Run(bg, user, project_, Cmd(), [&](errors::Result<json::Value> r) { p.set_value(std::move(r)); });
  auto r = p.get_future().get();
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 7);
  Settled();
  EXPECT_EQ(StatusLogs().size(), 1u);  // it follows the answer
  EXPECT_EQ((*platform->Logs().at(0).Data)["params"]["a"], 4);
}

// ---------------------------------------------------------------------------------------------
// Tag writes

TEST_P(Commands, ATagWriteSendsTheSchemasTag) {
  // The tag tag1 stands in the schema and in the record with different origins, and the schema's
  // is the one sent. The tag tag2 is only in the record, which is used when the schema has no such
  // tag.
  platform->schemas["t1"] =
      json::Value::parse(R"({"id": "t1", "device": {"tags": [{"id": "tag1", "from": "schema"}]}})");
  platform->records["t1"] = {json::Value::parse(
      R"({"id": "d1", "_settings": {"device": {"tags": [{"id": "tag1", "from": "record"}, {"id": "tag2", "from": "record"}]}}})")};
  drv->SetScript(sim::StreamKind::WriteTag, [](auto&) { return Reply::Result(R"("ok")"); });
  entity::WriteTag tag{"t1", "d1", "tag1", json::Value(12.5)};
  auto r = driver->WriteTag(bg, user, project_, tag);
  ASSERT_TRUE(r) << errors::Text(r.error());
  tag.ID = "tag2";
  ASSERT_TRUE(driver->WriteTag(bg, user, project_, tag));
  Settled();
  auto sent = RunRequests(sim::StreamKind::WriteTag);
  ASSERT_EQ(sent.size(), 2u);
  // What goes out is the tag's own definition with the value to write added as params.
  EXPECT_EQ(json::Value::parse(sent[0].command()),
            json::Value::parse(R"({"id": "tag1", "from": "schema", "params": 12.5})"));
  EXPECT_EQ(json::Value::parse(sent[1].command())["from"], "record");
  auto logs = StatusLogs();
  ASSERT_EQ(logs.size(), 2u);
  EXPECT_EQ(logs[0].Desc, "数据点写入执行成功");
  ASSERT_EQ(Instructions().size(), 2u);
  EXPECT_TRUE(Instructions()[0].Tag.has_value());
  // the trigger data carries no command name, so no flow can match it
  EXPECT_FALSE(triggers->Calls()[0].data["command"].contains("name"));

  // With a valid table an unknown tag still counts as an attempt: it gets an instruction, a status
  // log and an operation log. Without a table only the operation log is written, which makes three
  // instructions but four operation logs at the end.
  tag.ID = "nope";
  EXPECT_EQ(CodeOf(driver->WriteTag(bg, user, project_, tag).error()), 130010043);
  Settled();
  EXPECT_EQ(StatusLogs().size(), 3u);
  EXPECT_EQ(platform->Logs().back().Message, "<span style=\"color: red\">未找到数据点</span>");
  tag.Table = "";
  EXPECT_EQ(CodeOf(driver->WriteTag(bg, user, project_, tag).error()), 130010034);
  Settled();
  EXPECT_EQ(Instructions().size(), 3u);  // nothing stored without a schema
  EXPECT_EQ(platform->Logs().size(), 4u);
}

// ---------------------------------------------------------------------------------------------
// Batch runs

using testkit::command::OpenBatch;

TEST_P(Commands, ASyncBatchPausesBeforeEveryAttempt) {
  for (const char* id : {"a", "b"}) {
    Define(id, {json::Value::parse(R"({"name": "open"})")});
    ASSERT_EQ(driver->Placement().Get(project_)->Get("t1")->Set(id, "svc-1"), nullptr);
  }
  drv->SetScript(sim::StreamKind::Run, [](const google::protobuf::Message& m) {
    return static_cast<const ::driver::RunRequest&>(m).id() == "a" ? Reply::Error(500, "no") : Reply::Result("1");
  });
  // One retry gives device a two attempts, both failing, and device b one. The pause comes before
  // the first attempt too, so three attempts take at least 3 * 500 = 1500 ms of the fake clock.
  auto cfg = OpenBatch("sync", {"a", "b"});
  cfg.Command.Retry = 1;
  cfg.DelayTime = 500;
  const auto start = clock.Now();
  auto id = driver->BatchRun(bg, user, project_, cfg);
  ASSERT_TRUE(id) << errors::Text(id.error());
  EXPECT_EQ(id->size(), 36u);
  // The batch id is given back at once; with the clock still, the first pause cannot have ended,
  // so there are no results yet.
  EXPECT_TRUE(driver->GetBatchRunLog(bg, *id).empty());
  // the clock moves only while something waits on it: the pauses (and, briefly, an attempt's limit)
  ASSERT_TRUE(Eventually([&] {
    // Devices run one after the other in list order, so a result for b means that a is done as
    // well.
    if (driver->GetBatchRunLog(bg, *id).count("b")) return true;
    if (clock.PendingTimers() > 0) clock.Advance(100ms);
    return false;
  }));
  driver->WaitBatchesForTest();
  EXPECT_GE(clock.Now() - start, 1500ms);  // three pauses of 500 ms
  auto results = driver->GetBatchRunLog(bg, *id);
  EXPECT_EQ(results.size(), 2u);
  EXPECT_EQ(results["b"], "指令执行成功！");
  EXPECT_NE(results["a"].find("no"), std::string::npos);
  EXPECT_EQ(RunRequests().size(), 3u);

  // results go an hour after the answer
  clock.Advance(1h);
  // Moving the clock only makes the removal due. It runs on the scheduler, which has to be idle
  // before the results are looked at.
  scheduler.WaitIdle();
  EXPECT_TRUE(driver->GetBatchRunLog(bg, *id).empty());
}

TEST_P(Commands, AnAsyncBatchRunsAtMost64AtOnce) {
  std::vector<std::string> ids;
  // More devices than the limit of 64, so that 16 have to wait until others are answered.
  for (int i = 0; i < 80; ++i) {
    ids.push_back(fmt::format("r{}", i));
    Define(ids.back(), {json::Value::parse(R"({"name": "open"})")});
    ASSERT_EQ(driver->Placement().Get(project_)->Get("t1")->Set(ids.back(), "svc-1"), nullptr);
  }
  // The replies are held so that requests pile up at the driver; answered at once, they would not
  // show how many can run together.
  drv->SetScript(sim::StreamKind::Run, [](auto&) { return Reply::Hold(R"({"code":200,"result":1})"); });
  auto id = driver->BatchRun(bg, user, project_, OpenBatch("async", ids));
  ASSERT_TRUE(id);
  ASSERT_TRUE(drv->WaitReceived(sim::StreamKind::Run, 64));
  EXPECT_EQ(RunRequests().size(), 64u);  // every worker waits for its reply
  // A release is repeated because the requests that take the freed places are held in their turn.
  // The loop ends when all 80 devices have a result.
  ASSERT_TRUE(Eventually([&] {
    drv->Release(sim::StreamKind::Run);
    return driver->GetBatchRunLog(bg, *id).size() == 80;
  }));
  driver->WaitBatchesForTest();
  for (const auto& [k, v] : driver->GetBatchRunLog(bg, *id)) EXPECT_EQ(v, "指令执行成功！") << k;
}

TEST_P(Commands, AnAllBatchIsOneRequest) {
  // Only a has a definition and a placement. The other two ids still go out in the same request,
  // which leaves through the service that runs a.
  Define("a", {json::Value::parse(R"({"name": "open"})")});
  ASSERT_EQ(driver->Placement().Get(project_)->Get("t1")->Set("a", "svc-1"), nullptr);
  platform->schemas["t1"] = json::Value::parse(R"({"id": "t1"})");
  drv->SetScript(sim::StreamKind::BatchRun, [](auto&) { return Reply::Result("[1,2,3]"); });
  auto id = driver->BatchRun(bg, user, project_, OpenBatch("all", {"a", "b", "c"}));
  ASSERT_TRUE(id) << errors::Text(id.error());
  auto sent = drv->Received(sim::StreamKind::BatchRun);
  ASSERT_EQ(sent.size(), 1u);
  const auto& req = static_cast<const ::driver::BatchRunRequest&>(*sent[0]);
  EXPECT_EQ(std::vector<std::string>(req.id().begin(), req.id().end()), (std::vector<std::string>{"a", "b", "c"}));
  // This kind has its result as soon as BatchRun returns, as one entry under a fixed key and not
  // one for each device.
  EXPECT_EQ(driver->GetBatchRunLog(bg, *id), (std::map<std::string, std::string>{{"batchRun", "指令执行成功！"}}));
  Settled();
  EXPECT_TRUE(triggers->Calls().empty());
  ASSERT_EQ(Instructions().size(), 1u);
  EXPECT_EQ(json::Value::parse(Instructions()[0].TableData.value_or("[]")).size(), 3u);

  // every attempt failing: the caller learns why
  drv->SetScript(sim::StreamKind::BatchRun, [](auto&) { return Reply::Error(500, "down"); });
  auto failed = driver->BatchRun(bg, user, project_, OpenBatch("all", {"a", "b", "c"}));
  ASSERT_FALSE(failed);
  EXPECT_EQ(CodeOf(failed.error()), 130010030);
  // and the refused batch's operation log follows the attempt's
  Settled();
  auto ops = platform->Logs();
  ASSERT_GE(ops.size(), 2u);
  // Two operation logs come from one failed call: the attempt writes its own first, then the batch
  // as a whole writes another with the ids it was meant for.
  EXPECT_EQ(ops[ops.size() - 2].Type, "发送指令");
  EXPECT_EQ(ops.back().Type, "批量发送指令");
  EXPECT_EQ(ops.back().Message, errors::Text(failed.error()));
  EXPECT_EQ((*ops.back().TableData)["ids"], json::Value::parse(R"(["a", "b", "c"])"));
}

TEST_P(Commands, RefusedBatches) {
  // Gives t1 one record for the last part of the test, where a batch without ids takes its devices
  // from a query.
  platform->records["t1"] = {json::Value::parse(R"({"id": "q1"})")};
  struct Case {
    const char* name;
    entity::BatchRunConfig cfg;
    int64_t code;
  };
  auto noTable = OpenBatch("sync", {"a"});
  noTable.TableId = "";
  // With no ids the query decides, so its text gets parsed; a lone brace is no complete JSON. In
  // the next case the query is fine but the table has no records to select.
  auto badQuery = OpenBatch("sync", {});
  badQuery.Query = "{";
  auto noRecords = OpenBatch("sync", {});
  noRecords.TableId = "t-empty";
  const std::vector<Case> cases = {{"no worksheet", noTable, 130010015},
                                   {"bad query", badQuery, 130010016},
                                   {"no records", noRecords, 130010017},
                                   {"unknown type", OpenBatch("other", {"a"}), 130010018}};
  for (const auto& tc : cases) {
    auto r = driver->BatchRun(bg, user, project_, tc.cfg);
    ASSERT_FALSE(r) << tc.name;
    EXPECT_EQ(CodeOf(r.error()), tc.code) << tc.name;
    Settled();
    EXPECT_EQ(platform->Logs().back().Type, "批量发送指令") << tc.name;
    EXPECT_EQ(platform->Logs().back().Message, errors::Text(r.error())) << tc.name;
  }
  // an empty query selects what the platform returns for it
  auto fromQuery = OpenBatch("sync", {});
  // No attempt is made, so the record found needs neither a definition nor a placement; only the
  // query that reached the platform matters here.
  fromQuery.Command.Retry = -1;
  ASSERT_TRUE(driver->BatchRun(bg, user, project_, fromQuery));
  EXPECT_EQ(platform->Queries().back(), json::Value::object());
}

// ---------------------------------------------------------------------------------------------
// The unary endpoints

TEST_P(Commands, DriverCallsNeedNoToken) {
  ::driver::Request ev;
  ev.set_project(project_);
  ::driver::Response rep;
  EXPECT_FALSE(drv->Event(ev, &rep).ok());  // empty data: the decoder's error

  ::driver::Request log;
  log.set_project(project_);
  // No instruction with this serial number was stored, and the status the driver reports is kept
  // all the same.
  log.set_data(R"({"serialNo": "sn-1", "status": "成功", "desc": "ok"})");
  ASSERT_TRUE(drv->CommandLog(log, &rep).ok());
  EXPECT_TRUE(rep.status());
  EXPECT_EQ(rep.code(), 200);
  EXPECT_EQ(StatusLogs().size(), 1u);

  ::driver::Request up;
  up.set_project(project_);
  up.set_data(R"({"table": "t1", "id": "d1", "data": {"v": 3}})");
  platform->updateReply = json::Value::parse(R"({"n": 1})");
  ASSERT_TRUE(drv->UpdateTableData(up, &rep).ok());
  EXPECT_EQ(rep.result(), R"({"n":1})");
  ASSERT_EQ(platform->Updates().size(), 1u);
  // The table and id in the message say what to update; only the inner data object is passed on as
  // the change.
  EXPECT_EQ(platform->Updates()[0].data, json::Value::parse(R"({"v": 3})"));

  ::driver::TableDataRequest find;
  find.set_projectid(project_);
  find.set_service("svc-1");
  // Deliberately not the type the service connected with. The lookup must see modbus, which shows
  // that the type comes from the stream's identity and not from the request.
  find.set_driverid("other");
  find.set_tableid("t1");
  find.set_tabledataid("d1");
  ASSERT_TRUE(drv->FindTableData(find, &rep).ok());
  EXPECT_TRUE(rep.status());
  EXPECT_EQ(json::Value::parse(rep.result())["name"], "泵");
  EXPECT_EQ(devices->seen, project_ + "|modbus|svc-1|t1|d1");  // the driver type of the connected service
  // No driver is connected under this id, so there is no driver type to look up with and the call
  // fails.
  find.set_service("svc-404");
  EXPECT_FALSE(drv->FindTableData(find, &rep).ok());
}

TEST_P(Commands, ChangeCommandRunsAsAServiceAndEndsWhenItsCallerGoes) {
  Define("d1", {json::Value::parse(R"({"name": "open"})")});
  settings.CloseLogWithService = true;
  auto stub =
      ::driver::DriverService::NewStub(::grpc::CreateChannel(served->Target(), ::grpc::InsecureChannelCredentials()));
  ::api::UpdateRequest req;
  req.set_data(*json::Marshal(Cmd()));
  // The context is passed in, not made here, because gRPC allows each ClientContext only one call
  // and the last part needs its own at hand to cancel from another thread.
  auto call = [&](std::map<std::string, std::string> md, ::grpc::ClientContext& cc) {
    for (const auto& [k, v] : md) cc.AddMetadata(k, v);
    ::api::Response rep;
    auto st = stub->ChangeCommand(&cc, req, &rep);
    return std::make_pair(st, rep);
  };
  {
    ::grpc::ClientContext cc;
    // The token is checked before the project: with both missing, the error names the token.
    EXPECT_EQ(call({}, cc).first.error_message(), "无Token认证信息");
  }
  {
    ::grpc::ClientContext cc;
    EXPECT_EQ(call({{"authorization", "tok-u7"}}, cc).first.error_message(), "无项目信息");
  }
  drv->SetScript(sim::StreamKind::Run, [](auto&) { return Reply::Result(R"({"v": 1})"); });
  {
    ::grpc::ClientContext cc;
    auto [st, rep] = call({{"authorization", "tok-u7"}, {"x-request-project", project_}}, cc);
    ASSERT_TRUE(st.ok()) << st.error_message();
    EXPECT_EQ(rep.result(), R"({"v":1})");
    Settled();
    // A command that comes in over this endpoint counts as one from a service, even though the
    // token belongs to user u7.
    EXPECT_EQ(triggers->Calls().back().type, "service");
    EXPECT_EQ(triggers->Calls().back().user, "u7");
    EXPECT_TRUE(platform->Logs().empty());  // no operation log for a service under CloseLogWithService
  }

  // a caller that cancels mid-wait frees the wait on the driver
  drv->SetScript(sim::StreamKind::Run, [](auto&) { return Reply::Silence(); });
  ::grpc::ClientContext cc;
  // The driver already had one command in this test, so the second marks the moment when the new
  // call is waiting for its answer. A cancel before that would not test the wait.
  std::thread canceller([&] {
    drv->WaitReceived(sim::StreamKind::Run, 2);
    cc.TryCancel();
  });
  auto [st, rep] = call({{"authorization", "tok-u7"}, {"x-request-project", project_}}, cc);
  canceller.join();
  EXPECT_EQ(st.error_code(), ::grpc::StatusCode::CANCELLED);
  // the server's attempt ended with its context: its status log is written without any clock moving
  ASSERT_TRUE(Eventually([&] { return StatusLogs().size() == 2; }));
  EXPECT_EQ(StatusLogs().back().Status, "失败");
}

TEST_P(Commands, BatchCommandAnswersTheBatchId) {
  auto stub =
      ::driver::DriverService::NewStub(::grpc::CreateChannel(served->Target(), ::grpc::InsecureChannelCredentials()));
  ::api::CreateRequest req;
  auto cfg = OpenBatch("sync", {"d1"});
  // With no attempts the batch needs no definition for d1, and the test is left with the endpoint
  // alone: the settings go in as JSON and the id comes back as a JSON string.
  cfg.Command.Retry = -1;
  req.set_data(*json::Marshal(cfg));
  ::grpc::ClientContext cc;
  cc.AddMetadata("authorization", "tok-u7");
  cc.AddMetadata("x-request-project", project_);
  ::api::Response rep;
  ASSERT_TRUE(stub->BatchCommand(&cc, req, &rep).ok());
  auto id = json::Value::parse(rep.result());
  ASSERT_TRUE(id.is_string());
  EXPECT_EQ(id.get<std::string>().size(), 36u);
}

// The parameter also serves as the test name's suffix, in place of the index gtest would use.
// Another value must therefore be made of letters, digits and underscores only.
INSTANTIATE_TEST_SUITE_P(Postgres, Commands, ::testing::Values("postgres"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace internal::grpc::provider
