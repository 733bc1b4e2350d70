// The trail after a command's answer against record writes in memory, a driver that answers at once and
// a fake clock: the answer never waits for the status log, even when the trail is full; a status log
// whose write failed is written once the store answers, under the id of its first try; what the bounded
// retries or a stop give up is logged with its command and counted.
#include <chrono>
#include <future>
#include <regex>
#include <set>

#include <gtest/gtest.h>

#include "internal/bll/command.h"
#include "logger/logger_testing.h"
#include "service/util/executor/stop.h"
#include "testkit/command/command.h"
#include "testkit/driversim/stream_core.h"

namespace internal::bll {
namespace {

using namespace std::chrono_literals;
using model::StreamKind;

std::string RequestIdOf(const google::protobuf::Message& m) {
  return m.GetReflection()->GetString(m, m.GetDescriptor()->FindFieldByName("request"));
}

TrailLimits Limits(StatusLogRetryLimits statusLogs = {}, size_t workers = 16, size_t queue = 4096) {
  statusLogs.stopWait = 200ms;
  return {.workers = workers, .queue = queue, .statusLogs = statusLogs};
}

struct Fixture {
  explicit Fixture(TrailLimits limits = Limits()) {
    platform->definitions["t1/d1"] = {json::Value::parse(R"({"name": "open", "params": {}})")};
    DriverParts parts;
    parts.Records = writes;
    parts.Platform = platform;
    parts.Trail = limits;
    parts.Clock = &clock;
    driver = NewDriver(std::move(parts));
    // the driver answers every command at once
    auto stream = std::make_shared<model::StreamOf<StreamKind::Run>>(core);
    svc = driver->Service.AddStream<StreamKind::Run>(
        std::make_shared<const model::MetaData>(model::MetaData{"p1", "modbus", "驱动一", "s1"}), stream,
        model::NextArrival());
    core->answer = [weak = std::weak_ptr<model::Service>(svc)](const google::protobuf::Message& req) {
      auto s = weak.lock();
      if (!s) return;
      model::StreamTraits<StreamKind::Run>::Reply r;
      r.set_request(RequestIdOf(req));
      r.set_message(R"({"code":200,"result":{"ok":true}})");
      s->Request<StreamKind::Run>().Result(std::move(r));
    };
    EXPECT_EQ(driver->Placement().Get("p1")->Get("t1")->Set("d1", "s1"), nullptr);
  }
  ~Fixture() {
    writes->Release();
    platform->ReleaseAll();
  }

  // Starts a command; its answer comes in the future.
  std::future<errors::Result<json::Value>> Send() {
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
  // Runs `n` commands to their answers; each must be the driver's.
  void Answered(size_t n) {
    for (size_t i = 0; i < n; ++i) {
      auto f = Send();
      ASSERT_EQ(f.wait_for(10s), std::future_status::ready) << "command " << i << " got no answer";
      auto r = f.get();
      ASSERT_TRUE(r) << errors::Text(r.error());
      EXPECT_EQ(r->dump(), R"({"ok":true})");
    }
  }
  // Moves the clock on and waits for what came due.
  void Advance(ctx::Duration d) {
    clock.Advance(d);
    driver->WaitIdleForTest();
  }
  // The record ids of the commands so far.
  std::set<std::string> Records() const {
    std::set<std::string> ids;
    for (const auto& r : writes->Instructs()) ids.insert(r.ID);
    return ids;
  }

  ctx::FakeClock clock;
  std::shared_ptr<testkit::command::FakeRecordWrites> writes = std::make_shared<testkit::command::FakeRecordWrites>();
  std::shared_ptr<testkit::command::FakePlatform> platform = std::make_shared<testkit::command::FakePlatform>();
  std::shared_ptr<testkit::driversim::FakeStreamCore> core = std::make_shared<testkit::driversim::FakeStreamCore>();
  std::shared_ptr<Driver> driver;
  std::shared_ptr<model::Service> svc;
};

std::vector<std::string> Errors(const logger::testing::LogCapture& logs, const std::string& part) {
  std::vector<std::string> out;
  for (const auto& rec : logs.Records()) {
    if (rec.is_discarded() || rec.value("level", "") != "ERROR") continue;
    std::string msg = rec.value("msg", "");
    if (msg.find(part) != std::string::npos) out.push_back(msg);
  }
  return out;
}

// The record ids that lines "…, 已放弃: 项目=p1,指令=<id>,…" name; each must be one of `records`.
std::multiset<std::string> GivenUp(const std::vector<std::string>& lines, const std::set<std::string>& records) {
  std::multiset<std::string> ids;
  for (const auto& line : lines) {
    std::smatch m;
    EXPECT_TRUE(std::regex_search(line, m, std::regex("项目=p1,指令=([0-9a-f]+),流水号=[0-9a-f-]{36},"))) << line;
    if (m.empty()) continue;
    EXPECT_TRUE(records.count(m[1].str())) << line;
    ids.insert(m[1].str());
  }
  return ids;
}

TEST(CommandStatusLogs, TheAnswerDoesNotWaitForAStatusLogThatWaits) {
  Fixture f;
  f.writes->Hold();  // another client holds the status-log table
  auto answer = f.Send();
  ASSERT_EQ(answer.wait_for(5s), std::future_status::ready) << "the answer waited for the status log";
  auto r = answer.get();
  ASSERT_TRUE(r) << errors::Text(r.error());
  EXPECT_EQ(r->dump(), R"({"ok":true})");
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
  EXPECT_EQ(logs[0].log.Type, entity::kFinalLogType);
  ASSERT_EQ(f.core->sent.size(), 1u);
  EXPECT_NE(f.core->sent[0].find("serialNo: \"" + logs[0].log.SerialNo + "\""), std::string::npos);
}

// Tried again 1 s after the failure, then after twice the wait before, on the Driver's clock.
TEST(CommandStatusLogs, LogsWhoseWriteFailedAreWrittenOnceTheStoreAnswers) {
  Fixture f;
  f.writes->SetDown(true);
  {
    logger::testing::LogCapture logs;
    f.Answered(3);
    f.driver->WaitIdleForTest();
    EXPECT_EQ(Errors(logs, "保存指令执行状态日志错误").size(), 3u);
  }
  EXPECT_TRUE(f.writes->Logs().empty());
  EXPECT_EQ(f.driver->StatusLogsWaiting(), 3u);
  EXPECT_EQ(f.writes->LogAttempts(), 3u);
  f.Advance(1s);  // tried again, and failing still
  EXPECT_EQ(f.writes->LogAttempts(), 6u);
  EXPECT_EQ(f.driver->StatusLogsWaiting(), 3u);

  f.writes->SetDown(false);
  f.Advance(1s);  // the next try comes 2 s after the last
  EXPECT_EQ(f.writes->LogAttempts(), 6u);
  f.Advance(1s);
  EXPECT_EQ(f.writes->LogAttempts(), 9u);
  EXPECT_EQ(f.driver->StatusLogsWaiting(), 0u);
  std::set<std::string> serials;
  for (const auto& l : f.writes->Logs()) {
    EXPECT_EQ(l.log.Status, "成功");
    serials.insert(l.log.SerialNo);
  }
  EXPECT_EQ(serials.size(), 3u);  // each once
  EXPECT_EQ(f.writes->Logs().size(), 3u);
  EXPECT_EQ(f.driver->StatusLogsGivenUp(), 0u);
}

// A write stored whose answer was lost (the store answered after the write's limit): the next try
// carries the same id, meets its own row and counts as stored, so the log is kept once.
TEST(CommandStatusLogs, ARetryWritesTheIdOfItsFirstTry) {
  Fixture f;
  f.writes->SetLate(true);
  f.Answered(1);
  f.driver->WaitIdleForTest();
  ASSERT_EQ(f.writes->Logs().size(), 1u);
  EXPECT_EQ(f.driver->StatusLogsWaiting(), 1u);

  f.writes->SetLate(false);
  f.Advance(1s);
  auto tried = f.writes->TriedIds();
  ASSERT_EQ(tried.size(), 2u);
  EXPECT_FALSE(tried[0].empty());
  EXPECT_EQ(tried[1], tried[0]);
  EXPECT_EQ(f.writes->Logs().size(), 1u);
  EXPECT_EQ(f.driver->StatusLogsWaiting(), 0u);
  EXPECT_EQ(f.driver->StatusLogsGivenUp(), 0u);
}

TEST(CommandStatusLogs, TheRetriesAreBoundedInCountAndAge) {
  struct Case {
    const char* name;
    StatusLogRetryLimits limits;
    const char* why;
    size_t givenUp;  // of the 4 failed writes, in the end
    size_t waiting;  // still waiting then
  };
  const Case cases[] = {
      {"more than the capacity", {.capacity = 2}, "原因=重试队列已满", 2, 2},
      // tried again after 1 s and 3 s: the second try falls on the end of the age
      {"older than the age", {.maxAge = 3s}, "原因=超过重试期限", 4, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f(Limits(c.limits));
    f.writes->SetDown(true);
    logger::testing::LogCapture logs;
    f.Answered(4);
    f.driver->WaitIdleForTest();
    for (int i = 0; i < 3; ++i) f.Advance(1s);
    EXPECT_EQ(f.driver->StatusLogsGivenUp(), c.givenUp);
    EXPECT_EQ(f.driver->StatusLogsWaiting(), c.waiting);
    // each one given up is logged with its command
    auto lines = Errors(logs, "已放弃");
    EXPECT_EQ(lines.size(), c.givenUp);
    EXPECT_EQ(Errors(logs, c.why).size(), c.givenUp);
    auto ids = GivenUp(lines, f.Records());
    EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), c.givenUp);
  }
}

// A status log's hour counts from its answer, however long its first write took to fail, and no write
// of it begins once its hour and one write's limit (the service's Timeout) are over: a clean leaves its
// record for that long, and no longer.
TEST(CommandStatusLogs, TheHourOfRetriesCountsFromTheAnswer) {
  {
    SCOPED_TRACE("a first write that fails late");
    Fixture f(Limits({.maxAge = 10s}));
    logger::testing::LogCapture logs;
    f.writes->Hold();
    f.Answered(1);
    ASSERT_TRUE(f.writes->WaitHeld(1));
    f.clock.Advance(8s);
    f.writes->SetDown(true);
    f.writes->Release();
    f.driver->WaitIdleForTest();
    EXPECT_EQ(f.driver->StatusLogsWaiting(), 1u);
    f.Advance(1s);  // tried again 1 s after the failure
    EXPECT_EQ(f.writes->LogAttempts(), 2u);
    f.Advance(1s);  // the last try falls on the end of its hour
    EXPECT_EQ(f.writes->LogAttempts(), 3u);
    EXPECT_EQ(f.driver->StatusLogsWaiting(), 0u);
    EXPECT_EQ(f.driver->StatusLogsGivenUp(), 1u);
    EXPECT_EQ(Errors(logs, "原因=超过重试期限").size(), 1u);
  }
  {
    SCOPED_TRACE("a first write that waited for a thread past its span");
    Fixture f(Limits({.maxAge = 10s}, 1));
    logger::testing::LogCapture logs;
    f.writes->Hold();
    f.Answered(1);
    ASSERT_TRUE(f.writes->WaitHeld(1));
    f.Answered(1);  // waits for the trail's one worker
    f.clock.Advance(10s + 60s);
    f.writes->Release();
    f.driver->WaitIdleForTest();
    EXPECT_EQ(f.writes->LogAttempts(), 1u);
    EXPECT_EQ(f.writes->Logs().size(), 1u);
    EXPECT_EQ(f.driver->StatusLogsGivenUp(), 1u);
    EXPECT_EQ(GivenUp(Errors(logs, "原因=超过重试期限"), f.Records()).size(), 1u);
  }
}

TEST(CommandStatusLogs, TheStopDoesNotWaitForARetryThatHangs) {
  Fixture f;
  f.writes->SetDown(true);
  f.Answered(2);
  f.driver->WaitIdleForTest();
  // the store now holds every write, whatever the cancellation says
  f.writes->Hold();
  f.clock.Advance(1s);
  ASSERT_TRUE(f.writes->WaitHeld(1));
  logger::testing::LogCapture logs;
  const auto began = std::chrono::steady_clock::now();
  f.svc.reset();
  f.driver.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - began, 5s);
  // the one still waiting and the one whose write hangs are given up, each logged with its command
  auto ids = GivenUp(Errors(logs, "原因=服务停止"), f.Records());
  EXPECT_EQ(ids.size(), 2u);
  EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()), f.Records());
}

// More answers than the trail holds while the status-log table is locked: every later command is
// answered with the driver's answer at once, and nothing of its trail runs on the thread that answers.
// Its status log waits for the retries, its operation log is given up and named.
TEST(CommandStatusLogs, AFullTrailNeverHoldsAnAnswer) {
  Fixture f(Limits({}, 2, 2));
  f.writes->Hold();
  f.Answered(2);
  ASSERT_TRUE(f.writes->WaitHeld(2));
  f.Answered(2);  // they wait for a worker
  logger::testing::LogCapture logs;
  // more than the Driver's own pool has threads: none of them may be held by a status log
  constexpr size_t kLater = 20;
  ASSERT_NO_FATAL_FAILURE(f.Answered(kLater));
  EXPECT_EQ(f.driver->StatusLogsWaiting(), kLater);
  EXPECT_EQ(f.driver->TrailStepsGivenUp(), kLater);
  EXPECT_EQ(Errors(logs, "保存指令执行操作日志错误, 已放弃: 原因=后续任务已满").size(), kLater);
  EXPECT_EQ(f.writes->LogAttempts(), 2u);

  f.writes->Release();
  ASSERT_TRUE(f.writes->WaitLogs(4));
  f.driver->WaitIdleForTest();
  EXPECT_EQ(f.platform->Count("CreateLog"), 4u);
  f.Advance(1s);
  EXPECT_EQ(f.writes->Logs().size(), 4 + kLater);
  EXPECT_EQ(f.driver->StatusLogsWaiting(), 0u);
  EXPECT_EQ(f.driver->StatusLogsGivenUp(), 0u);
}

// A stop that abandons its work names every status log the trail still keeps (written, waiting for the
// pool or waiting for a retry) before the process ends, and counts each once: a write that lands after
// counts nothing more, and a log named is not written again.
TEST(CommandStatusLogs, AStopThatGivesUpNamesEveryStatusLogItKept) {
  Fixture f(Limits({}, 1, 1));
  f.writes->SetDown(true);
  f.Answered(1);  // waits for a retry
  f.driver->WaitIdleForTest();
  f.writes->SetDown(false);
  f.writes->Hold();
  f.Answered(1);  // its write is under way
  ASSERT_TRUE(f.writes->WaitHeld(1));
  f.Answered(1);  // waits for the trail's worker
  ASSERT_EQ(f.writes->LogAttempts(), 2u);

  logger::testing::LogCapture logs;
  service::executor::NameAbandoned();
  auto named = GivenUp(Errors(logs, "已放弃"), f.Records());
  EXPECT_EQ(named.size(), 3u);
  EXPECT_EQ(std::set<std::string>(named.begin(), named.end()), f.Records());
  EXPECT_EQ(Errors(logs, "原因=服务停止").size(), 3u);
  EXPECT_EQ(Errors(logs, "原因=服务停止,写入未结束").size(), 1u);  // it may still be stored
  EXPECT_EQ(f.driver->StatusLogsGivenUp(), 3u);
  EXPECT_EQ(f.driver->StatusLogsWaiting(), 0u);

  f.writes->Release();
  ASSERT_TRUE(f.writes->WaitLogs(1));
  f.Advance(1s);
  EXPECT_EQ(f.writes->LogAttempts(), 2u);  // the one named while it waited is not written
  EXPECT_EQ(f.driver->StatusLogsGivenUp(), 3u);
  service::executor::NameAbandoned();  // names each once
  EXPECT_EQ(Errors(logs, "已放弃").size(), 3u);
}

}  // namespace
}  // namespace internal::bll
