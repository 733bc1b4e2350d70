#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <thread>

#include "service/app/app.h"

namespace service::app {
namespace {

TEST(RunTest, HangupIgnoredTermCleansUpAndExitsZero) {
  std::vector<std::string> order;
  std::chrono::milliseconds paused{0};
  int status = -1;
  RunOptions o;
  o.pause = [&](std::chrono::milliseconds d) {
    order.push_back("pause");
    paused = d;
  };
  o.exit = [&](int s) { status = s; };
  errors::Error e = app::Run(
      ctx::Context::Background(),
      [&]() -> InitFunc {
        return [&]() -> errors::Result<CleanupFunc> {
          // both arrive while the initialiser runs: SIGHUP waits in the queue, SIGTERM is dropped
          kill(getpid(), SIGHUP);
          kill(getpid(), SIGTERM);
          std::thread([] {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            kill(getpid(), SIGTERM);
          }).detach();
          return CleanupFunc([&] { order.push_back("cleanup"); });
        };
      },
      o);
  EXPECT_EQ(e, nullptr);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(paused, std::chrono::seconds(1));
  EXPECT_EQ(order, (std::vector<std::string>{"cleanup", "pause"}));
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
