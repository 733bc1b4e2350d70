// The command frame's status logs against record writes in memory and a driver that answers at once:
// the answer never waits for the status log, a status log whose write failed is written once the store
// answers again, and what the bounded retries give up is logged and counted.
#include <chrono>
#include <future>
#include <regex>
#include <set>

#include <gtest/gtest.h>

#include "internal/bll/command.h"
#include "logger/logger_testing.h"
#include "testkit/command/command.h"
#include "testkit/driversim/stream_core.h"
#include "testkit/wait.h"

namespace internal::bll {
namespace {

using namespace std::chrono_literals;
using model::StreamKind;

// Looks the field up by name through protobuf reflection, so it works for whichever command
// message the core is handed. The message type must have a singular string field called "request".
std::string RequestIdOf(const google::protobuf::Message& m) {
  return m.GetReflection()->GetString(m, m.GetDescriptor()->FindFieldByName("request"));
}

// Wires a driver to in-memory fakes. The member initializers run before the constructor body, so
// writes, platform and core exist when the driver is built from them. Members are destroyed in
// reverse order, the service and driver before the fakes.
struct Fixture {
  explicit Fixture(StatusLogRetryLimits limits = Quick()) {
    // The key and the name must match the table, device and command that Send uses.
    platform->definitions["t1/d1"] = {json::Value::parse(R"({"name": "open", "params": {}})")};
    DriverParts parts;
    parts.Records = writes;
    parts.Platform = platform;
    parts.StatusLogRetry = limits;
    driver = NewDriver(std::move(parts));
    // the driver answers every command at once
    auto stream = std::make_shared<model::StreamOf<StreamKind::Run>>(core);
    svc = driver->Service.AddStream<StreamKind::Run>(
        std::make_shared<const model::MetaData>(model::MetaData{"p1", "modbus", "驱动一", "s1"}), stream,
        model::NextArrival());
    // The callback lives in core, which is a member of the fixture. A strong pointer here would
    // keep the service alive as long as core, even after a test resets svc.
    core->answer = [weak = std::weak_ptr<model::Service>(svc)](const google::protobuf::Message& req) {
      auto s = weak.lock();
      if (!s) return;
      model::StreamTraits<StreamKind::Run>::Reply r;
      // The reply carries the id of its own request, which ties it to the command being answered.
      r.set_request(RequestIdOf(req));
      r.set_message(R"({"code":200,"result":{"ok":true}})");
      s->Request<StreamKind::Run>().Result(std::move(r));
    };
    // Places device d1 of table t1 on "s1", the same value the stream's metadata was given above.
    EXPECT_EQ(driver->Placement().Get("p1")->Get("t1")->Set("d1", "s1"), nullptr);
  }
  // Runs before any member is destroyed, so a write still held by the fake is let go and cannot
  // block the teardown that follows.
  ~Fixture() { writes->Release(); }

  // Millisecond delays bring retries within a test's run, while the capacity of 100 and the age of
  // one hour keep these small tests from reaching either bound.
  static StatusLogRetryLimits Quick() {
    return {.capacity = 100, .maxAge = 1h, .firstDelay = 10ms, .maxDelay = 50ms, .stopWait = 200ms};
  }

  // Starts a command; its answer comes in the future.
  std::future<errors::Result<json::Value>> Send() {
    // Shared because the promise must outlive this call when the answer comes after Send has
    // returned.
    auto p = std::make_shared<std::promise<errors::Result<json::Value>>>();
    auto f = p->get_future();
    entity::Command cmd;
    cmd.Table = "t1";
    cmd.TableData = "d1";
    cmd.Name = "open";
    driver->Run(ctx::Context::Background(), Caller{.type = "user", .user = "u1"}, "p1", cmd,
                [p](errors::Result<json::Value> r) { p->set_value(std::move(r)); });
    return f;
  }
  // Runs `n` commands to their answers; each must succeed.
  void Answered(size_t n) {
    // Commands run one after another. A failed ASSERT leaves only this helper, and the calling
    // test goes on with the failure recorded.
    for (size_t i = 0; i < n; ++i) {
      auto f = Send();
      ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
      auto r = f.get();
      ASSERT_TRUE(r) << errors::Text(r.error());
    }
  }

  std::shared_ptr<testkit::command::FakeRecordWrites> writes = std::make_shared<testkit::command::FakeRecordWrites>();
  std::shared_ptr<testkit::command::FakePlatform> platform = std::make_shared<testkit::command::FakePlatform>();
  std::shared_ptr<testkit::driversim::FakeStreamCore> core = std::make_shared<testkit::driversim::FakeStreamCore>();
  std::shared_ptr<Driver> driver;
  std::shared_ptr<model::Service> svc;
};

// Returns the messages of ERROR records that contain `part`, in log order. Records that did not
// parse as JSON are skipped before their fields are read.
std::vector<std::string> Errors(const logger::testing::LogCapture& logs, const std::string& part) {
  std::vector<std::string> out;
  for (const auto& rec : logs.Records()) {
    if (rec.is_discarded() || rec.value("level", "") != "ERROR") continue;
    std::string msg = rec.value("msg", "");
    if (msg.find(part) != std::string::npos) out.push_back(msg);
  }
  return out;
}

TEST(CommandStatusLogs, TheAnswerDoesNotWaitForAStatusLogThatWaits) {
  Fixture f;
  f.writes->Hold();  // another client holds the status-log table
  auto answer = f.Send();
  ASSERT_EQ(answer.wait_for(5s), std::future_status::ready) << "the answer waited for the status log";
  auto r = answer.get();
  ASSERT_TRUE(r) << errors::Text(r.error());
  EXPECT_EQ(r->dump(), R"({"ok":true})");
  // Shows that the write was really under way and stuck, so the empty log list below does not
  // merely mean it had not started.
  EXPECT_TRUE(f.writes->WaitHeld(1));
  EXPECT_TRUE(f.writes->Logs().empty());

  f.writes->Release();
  ASSERT_TRUE(f.writes->WaitLogs(1));
  f.driver->WaitIdleForTest();
  auto logs = f.writes->Logs();
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0].project, "p1");
  EXPECT_EQ(logs[0].log.Status, "成功");
  EXPECT_EQ(logs[0].log.Desc, "指令执行成功");
  ASSERT_EQ(f.core->sent.size(), 1u);
  // The serial number ties the stored status log to the very command the driver received.
  EXPECT_NE(f.core->sent[0].find("serialNo: \"" + logs[0].log.SerialNo + "\""), std::string::npos);
}

TEST(CommandStatusLogs, LogsWhoseWriteFailedAreWrittenOnceTheStoreAnswers) {
  Fixture f;
  f.writes->SetDown(true);
  {
    // The capture ends with this block, so errors logged during the later wait for retries stay
    // out of the count.
    logger::testing::LogCapture logs;
    f.Answered(3);
    f.driver->WaitIdleForTest();
    EXPECT_EQ(Errors(logs, "保存指令执行状态日志错误").size(), 3u);
  }
  EXPECT_TRUE(f.writes->Logs().empty());
  EXPECT_EQ(f.driver->StatusLogsWaiting(), 3u);
  // the store is tried again meanwhile, and keeps failing
  const size_t tried = f.writes->LogAttempts();
  // More than three further attempts for three waiting logs means at least one log was tried more
  // than once.
  EXPECT_TRUE(testkit::Eventually([&] { return f.writes->LogAttempts() > tried + 3; }, 10s));

  f.writes->SetDown(false);
  ASSERT_TRUE(f.writes->WaitLogs(3));
  // Polled, since the waiting count may drop only after the store has taken the log.
  EXPECT_TRUE(testkit::Eventually([&] { return f.driver->StatusLogsWaiting() == 0; }, 10s));
  std::set<std::string> serials;
  for (const auto& l : f.writes->Logs()) {
    EXPECT_EQ(l.log.Status, "成功");
    serials.insert(l.log.SerialNo);
  }
  // Three different serials among exactly three logs rule out both a lost log and one written
  // twice.
  EXPECT_EQ(serials.size(), 3u);  // each once
  EXPECT_EQ(f.writes->Logs().size(), 3u);
  EXPECT_EQ(f.driver->StatusLogsGivenUp(), 0u);
}

TEST(CommandStatusLogs, TheRetriesAreBoundedInCountAndAge) {
  struct Case {
    const char* name;
    StatusLogRetryLimits limits;
    // With four failed writes, a capacity of 2 gives up 2 and leaves 2 waiting, while an age of
    // 200ms ends with all 4 given up and 0 waiting.
    size_t givenUp;  // of the 4 failed writes, in the end
    size_t waiting;  // still waiting then
  };
  const Case cases[] = {
      {"more than the capacity", {.capacity = 2, .maxAge = 1h, .firstDelay = 10ms, .maxDelay = 50ms}, 2, 2},
      {"older than the age", {.capacity = 100, .maxAge = 200ms, .firstDelay = 10ms, .maxDelay = 50ms}, 4, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f(c.limits);
    f.writes->SetDown(true);
    logger::testing::LogCapture logs;
    f.Answered(4);
    f.driver->WaitIdleForTest();
    // Polled because giving up by age takes time to happen.
    ASSERT_TRUE(testkit::Eventually([&] { return f.driver->StatusLogsGivenUp() == c.givenUp; }, 10s))
        << f.driver->StatusLogsGivenUp();
    EXPECT_EQ(f.driver->StatusLogsWaiting(), c.waiting);
    // each one given up is logged with its command
    auto lines = Errors(logs, "已放弃");
    ASSERT_EQ(lines.size(), c.givenUp);
    std::set<std::string> ids;
    // The instruction records are stored even while status logs fail, so each id named in a
    // give-up line can be checked against them.
    for (const auto& r : f.writes->Instructs()) ids.insert(r.ID);
    for (const auto& line : lines) {
      std::smatch m;
      ASSERT_TRUE(std::regex_search(line, m, std::regex("项目=p1,指令=([0-9a-f]+),"))) << line;
      EXPECT_TRUE(ids.count(m[1].str())) << line;
    }
  }
}

TEST(CommandStatusLogs, TheStopDoesNotWaitForARetryThatHangs) {
  Fixture f;
  f.writes->SetDown(true);
  f.Answered(2);
  f.driver->WaitIdleForTest();
  // the store now holds every write, whatever the cancellation says
  f.writes->Hold();
  // Of the two waiting logs, one is now stuck inside the store, which leaves the other for the
  // stop to give up.
  ASSERT_TRUE(f.writes->WaitHeld(1));
  logger::testing::LogCapture logs;
  const auto began = std::chrono::steady_clock::now();
  // Dropped first, so that the fixture's own reference does not keep the service alive past the
  // driver.
  f.svc.reset();
  f.driver.reset();
  // The write is still held here, as the release comes only in the fixture's destructor. The stop
  // must therefore end by its own limit, 200ms in Quick, and 5s leaves room for slow machines.
  EXPECT_LT(std::chrono::steady_clock::now() - began, 5s);
  // the one still waiting is given up, logged
  EXPECT_EQ(Errors(logs, "原因=服务停止").size(), 1u);
}

}  // namespace
}  // namespace internal::bll
