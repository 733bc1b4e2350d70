#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <future>
#include <thread>

#include "logger/logger_testing.h"
#include "service/app/app.h"
#include "service/util/executor/stop.h"
#include "testkit/wait.h"

namespace service::app {
namespace {

bool Logged(const logger::testing::LogCapture& log, const std::string& msg) {
  for (const auto& r : log.Records()) {
    if (r.value("msg", "") == msg) return true;
  }
  return false;
}

TEST(RunTest, HangupIgnoredTermCleansUpAndExitsZero) {
  logger::testing::LogCapture log;
  std::vector<std::string> order;
  std::chrono::milliseconds paused{0};
  int status = -1;
  std::thread signals;
  RunOptions o;
  o.pause = [&](std::chrono::milliseconds d) {
    order.push_back("pause");
    paused = d;
  };
  o.exit = [&](int s) { status = s; };
  // one signal at a time: the runner keeps one and drops what comes before it took that one
  o.started = [&] {
    signals = std::thread([&] {
      kill(getpid(), SIGHUP);
      EXPECT_TRUE(testkit::Eventually([&] { return Logged(log, "接收到信号[Hangup]"); }));
      kill(getpid(), SIGTERM);
    });
  };
  errors::Error e = app::Run(
      ctx::Context::Background(),
      [&]() -> InitFunc {
        return [&]() -> errors::Result<CleanupFunc> { return CleanupFunc([&] { order.push_back("cleanup"); }); };
      },
      o);
  signals.join();
  EXPECT_EQ(e, nullptr);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(paused, std::chrono::seconds(1));
  EXPECT_EQ(order, (std::vector<std::string>{"cleanup", "pause"}));
}

// A stop that comes while a hang-up waits untaken in the runner's slot stops all the same: a closed
// terminal sends SIGHUP, and the script that ran the service sends its SIGTERM right after.
TEST(RunTest, AStopRightAfterAHangupIsNotLost) {
  logger::testing::LogCapture log;
  std::atomic<bool> ended{false};
  std::atomic<bool> rescued{false};
  std::thread watchdog;
  RunOptions o;
  o.pause = [](std::chrono::milliseconds) {};
  o.exit = [](int) {};
  o.started = [&] {
    // both read by the runner's signal thread before Run takes either
    kill(getpid(), SIGHUP);
    kill(getpid(), SIGTERM);
    EXPECT_TRUE(testkit::Eventually([] {
      sigset_t pending;
      sigpending(&pending);
      return !sigismember(&pending, SIGHUP) && !sigismember(&pending, SIGTERM);
    }));
    // the lost stop would leave Run waiting for good
    watchdog = std::thread([&] {
      if (!testkit::Eventually([&] { return ended.load(); }, std::chrono::seconds(5))) {
        rescued = true;
        kill(getpid(), SIGTERM);
      }
    });
  };
  errors::Error e = app::Run(
      ctx::Context::Background(),
      [&]() -> InitFunc { return [&]() -> errors::Result<CleanupFunc> { return CleanupFunc([] {}); }; }, o);
  ended = true;
  watchdog.join();
  EXPECT_EQ(e, nullptr);
  EXPECT_FALSE(rescued) << "the SIGTERM after the SIGHUP was dropped";
}

// A server of the application that only records its stop.
class StopRecorder final : public Server {
 public:
  errors::Error Start(const ctx::Context&) override { return nullptr; }
  errors::Error Stop(const ctx::Context&) override {
    stopped = true;
    return nullptr;
  }
  errors::Result<std::string> Endpoint() override { return std::string("http://127.0.0.1:1"); }
  std::atomic<bool> stopped{false};
};

// SIGTERM while the initialiser still runs (here: blocked until the test lets it go) ends the start-up
// at once with status 0: the application it started is stopped, its clean-up never runs.
TEST(RunTest, TermDuringStartEndsAtOnceAndStopsTheApplications) {
  logger::testing::LogCapture log;
  auto server = std::make_shared<StopRecorder>();
  std::unique_ptr<App> application;
  std::thread app_runner;
  std::promise<void> release, finished;
  auto released = release.get_future();
  bool cleaned = false, paused = false;
  int status = -1;
  RunOptions o;
  o.pause = [&](std::chrono::milliseconds) { paused = true; };
  o.exit = [&](int s) { status = s; };
  errors::Error e = app::Run(
      ctx::Context::Background(),
      [&]() -> InitFunc {
        return [&]() -> errors::Result<CleanupFunc> {
          application = std::make_unique<App>(AppOptions{.Name = "run-test", .Servers = {server}});
          app_runner = std::thread([&] { EXPECT_EQ(application->Run(), nullptr); });
          EXPECT_TRUE(application->WaitRegistered(std::chrono::seconds(5)));
          kill(getpid(), SIGTERM);
          released.wait();
          finished.set_value();
          return CleanupFunc([&] { cleaned = true; });
        };
      },
      o);
  EXPECT_EQ(e, nullptr);
  EXPECT_EQ(status, 0);
  EXPECT_FALSE(paused);
  EXPECT_TRUE(server->stopped);
  EXPECT_TRUE(Logged(log, "接收到信号[Terminated]"));
  EXPECT_TRUE(Logged(log, "服务退出"));
  release.set_value();
  finished.get_future().wait();
  app_runner.join();
  EXPECT_FALSE(cleaned);
  // an application made after the stop does not start
  auto late = std::make_shared<StopRecorder>();
  App after(AppOptions{.Name = "run-test", .Servers = {late}});
  EXPECT_EQ(after.Run(), nullptr);
  EXPECT_FALSE(after.WaitRegistered(std::chrono::milliseconds(0)));
}

TEST(RunTest, InitialiserErrorIsReturnedWithoutCleanup) {
  bool exited = false;
  RunOptions o;
  o.exit = [&](int) { exited = true; };
  errors::Error e = app::Run(
      ctx::Context::Background(),
      [] { return InitFunc([]() -> errors::Result<CleanupFunc> { return errors::Fail(errors::Plain("boom")); }); }, o);
  EXPECT_EQ(errors::Text(e), "boom");
  EXPECT_FALSE(exited);
}

// A background part that cannot go on quits while the clean-up holds its thread: Run ends with the
// status, the clean-up does not run and nothing it holds is destroyed (a joinable thread would abort).
TEST(RunTest, QuitLeavesTheCleanupAndItsThreadsAlone) {
  int status = -1;
  std::atomic<bool> cleaned{false};
  RunOptions o;
  o.exit = [&](int s) { status = s; };
  errors::Error e = app::Run(
      ctx::Context::Background(),
      [&]() -> InitFunc {
        return [&]() -> errors::Result<CleanupFunc> {
          auto runner = std::make_shared<std::thread>([] { Quit(2, "start failed"); });
          return CleanupFunc([runner, &cleaned] {
            cleaned = true;
            runner->join();
          });
        };
      },
      o);
  EXPECT_EQ(e, nullptr);
  EXPECT_EQ(status, 2);
  EXPECT_FALSE(cleaned.load());
}

// A clean-up that does not return holds the stop no longer than its limit: Run ends with status 0
// without the pause, a WARN says what was left, and what it held is named by what it was.
TEST(RunTest, ACleanupThatDoesNotReturnIsLeftAtTheStopLimit) {
  logger::testing::LogCapture log;
  int status = -1;
  bool paused = false;
  std::atomic<bool> named{false};
  const uint64_t namer = service::executor::OnAbandon([&] { named = true; });
  RunOptions o;
  o.pause = [&](std::chrono::milliseconds) { paused = true; };
  o.exit = [&](int s) { status = s; };
  o.started = [] { kill(getpid(), SIGTERM); };
  o.stop_limit = std::chrono::milliseconds(300);
  auto never = std::make_shared<std::promise<void>>();  // left with the clean-up's thread
  errors::Error e = app::Run(
      ctx::Context::Background(),
      [&]() -> InitFunc {
        return [&]() -> errors::Result<CleanupFunc> {
          return CleanupFunc([f = never->get_future().share()] { f.wait(); });
        };
      },
      o);
  EXPECT_EQ(e, nullptr);
  EXPECT_EQ(status, 0);
  EXPECT_FALSE(paused);
  EXPECT_TRUE(Logged(log, "服务退出"));
  bool warned = false;
  for (const auto& r : log.Records()) {
    warned |= r.value("level", "") == "WARN" && r.value("msg", "").find("清理未在300毫秒内完成") != std::string::npos;
  }
  EXPECT_TRUE(warned);
  EXPECT_TRUE(named.load());
  service::executor::ForgetOnAbandon(namer);
}

// A part of the clean-up that gives up (a pool whose workers do not end by the stop's deadline) ends Run
// at once, however far the limit is.
TEST(RunTest, AnAbandonedJoinEndsTheStopAtOnce) {
  logger::testing::LogCapture log;
  int status = -1;
  RunOptions o;
  o.exit = [&](int s) { status = s; };
  o.started = [] { kill(getpid(), SIGTERM); };
  o.stop_limit = std::chrono::seconds(60);
  auto begun = std::chrono::steady_clock::now();
  errors::Error e = app::Run(
      ctx::Context::Background(),
      [&]() -> InitFunc {
        return [&]() -> errors::Result<CleanupFunc> {
          return CleanupFunc([] { service::executor::Abandon("测试线程池,线程数=1"); });
        };
      },
      o);
  EXPECT_EQ(e, nullptr);
  EXPECT_EQ(status, 0);
  EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::seconds(30));
  EXPECT_TRUE(Logged(log, "停止超时,放弃未结束的工作: 测试线程池,线程数=1"));
  EXPECT_TRUE(Logged(log, "服务退出"));
}

TEST(ParseURLTest, Forms) {
  auto u = ParseURL("grpc://[::1]:9000");
  ASSERT_TRUE(u.has_value());
  EXPECT_EQ(u->host, "::1");
  EXPECT_EQ(u->port, 9000);
  EXPECT_EQ(ParseURL("http://10.0.0.1:8080")->port, 8080);
  for (const char* bad : {"nourl", "http://h:port", "http://[::1:80", "http://h:70000"})
    EXPECT_FALSE(ParseURL(bad)) << bad;
}

}  // namespace
}  // namespace service::app
