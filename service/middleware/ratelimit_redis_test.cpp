/*
 * Runs the token and rate-limit middleware in a real HTTP server, with the real authority and
 * limiter on Redis behind them. Each test builds its Redis client first, hands it to the server
 * through an adapter, and sends requests over loopback to the port read back after Start. At the
 * end the server stops before the client is cleaned up, because the middleware still uses that
 * client while requests run. Two tests need a reachable Redis at the address the environment
 * gives; the third points at a closed port on purpose.
 */
#include <chrono>

#include <gtest/gtest.h>

#include "service/grpcx/middleware.h"
#include "service/httpx/adapters.h"
#include "service/httpx/httpx.h"
#include "service/middleware/server.h"
#include "service/middleware/middleware_testing.h"
#include "service/init/auther/auther.h"
#include "service/pkg/auth/auth.h"
#include "service/redisdb/redisdb.h"
#include "api/api.pb.h"
#include "apiclient/metadata/metadata.h"
#include "testkit/redis/redis.h"

namespace service::middleware {
namespace {

class Routes final : public IRouter {
 public:
  std::string Prefixes() const override { return "/driver"; }
  errors::Error Register(Engine& e) override {
    e.GET("/driver/ping", [](Request& r) { r.Write(200, "text/plain", "pong"); });
    // Echoes the token the request carries once the middleware has run, which lets a test see the
    // result of an exchange.
    e.GET("/driver/whoami", [](Request& r) { r.Write(200, "text/plain", service::httpx::GetToken(r)); });
    return nullptr;
  }
};

// The real token authority behind the HTTP token middleware.
TEST(TokenRedis, RealAuthority) {
  auto addr = testkit::redis::EnvAddr();
  ASSERT_TRUE(addr.has_value()) << errors::Text(addr.error());
  auto cli = service::redisdb::NewRedisDB(service::redisdb::Redis{"", {*addr}, "", 0});
  ASSERT_TRUE(cli.has_value()) << cli.error();
  auto [client, cleanup] = *cli;
  service::auther::JWTAuth cfg;
  cfg.SigningKey = "a-test-signing-key-of-some-length";
  cfg.Expired = 3600;
  cfg.RedisPrefix = "test-http-token:";
  // One authority both issues and checks the test's tokens and serves the middleware, so both
  // sides share the signing key and the Redis prefix.
  auto auther = service::auther::NewAuth(client, cfg);
  auto authority = service::httpx::FromAuther(auther);

  HttpOptions o;
  o.Host = "127.0.0.1";
  auto s = InitHttpServer(
      o, Http{std::make_shared<Routes>(), {TokenMiddleware(authority, "root", {}, {{"/driver"}, {}})}}, nullptr);
  ASSERT_TRUE(s.has_value());
  ASSERT_EQ((*s)->Start(), nullptr);
  std::string base = "http://127.0.0.1:" + std::to_string((*s)->Port());

  // No token under the required prefix "/driver": refused before the route runs.
  auto none = testing::Get(base + "/driver/whoami");
  EXPECT_EQ(none.status, 401);
  EXPECT_EQ(nlohmann::json::parse(none.body)["code"], 100010002);

  ctx::Context bg;
  // A platform token belongs to no project, hence the empty project argument.
  auto spm = auther->GenerateToken(bg, service::auth::Custom{"spm"}, "", "platform-user");
  ASSERT_TRUE(spm.has_value()) << spm.error();
  // The middleware swaps the platform token for one of project p5, so the body that comes back is
  // the new token, not the one sent.
  auto ok = testing::Get(base + "/driver/whoami",
                         {"Authorization: Bearer " + (*spm)->GetAccessToken(), "x-request-project: p5"});
  ASSERT_EQ(ok.status, 200) << ok.body;
  auto user = auther->ParseUserID(bg, ok.body);
  ASSERT_TRUE(user.has_value()) << user.error();
  EXPECT_EQ(user->Custom.TokenType, "project");
  EXPECT_EQ(user->ProjectID, "p5");
  // The user is the one given to TokenMiddleware, not the "platform-user" of the original token.
  EXPECT_EQ(user->UserID, "root");

  // that project token is refused for another project
  auto other = testing::Get(base + "/driver/whoami", {"Authorization: Bearer " + ok.body, "x-request-project: p6"});
  EXPECT_EQ(other.status, 401);
  (*s)->Stop();
  cleanup();
}

// HTTP requests and gRPC calls of one project share one budget in Redis.
TEST(RateLimitRedis, SharedBudget) {
  auto addr = testkit::redis::EnvAddr();
  ASSERT_TRUE(addr.has_value()) << errors::Text(addr.error());
  auto ring_r = service::redisdb::NewRing({true, 5, 0}, service::redisdb::Redis{"", {*addr}, "", 0});
  ASSERT_TRUE(ring_r.has_value()) << ring_r.error();
  auto [ring, cleanup] = *ring_r;
  // Used by both the HTTP server and the gRPC chain below, which is what lets them draw on one
  // count.
  auto limiter = service::httpx::NewRingLimiter(ring);

  HttpOptions o;
  o.Host = "127.0.0.1";
  o.RateLimiter = {true, 5};
  auto s = InitHttpServer(o, Http{std::make_shared<Routes>(), {}}, limiter);
  ASSERT_TRUE(s.has_value()) << s.error();
  ASSERT_EQ((*s)->Start(), nullptr);
  std::string base = "http://127.0.0.1:" + std::to_string((*s)->Port());
  // A fresh project name per run: counts that an earlier or parallel run left in Redis would
  // otherwise eat into the budget.
  std::string project = "ratetest-" + std::to_string(::getpid()) + "-" +
                        std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());

  // Three of the five requests go over HTTP, leaving 4, 3 and 2.
  for (int i = 0; i < 3; ++i) {
    auto r = testing::Get(base + "/driver/ping", {"x-request-project: " + project});
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.Header("x-ratelimit-remaining"), std::to_string(4 - i));
  }
  service::grpcx::UnaryChain chain({service::grpcx::RateLimiterMiddleware(limiter, 5, {})},
                                   std::chrono::milliseconds(0));
  // The gRPC side takes the project from call metadata under the same name as the HTTP header, so
  // both lead to the same key.
  ctx::Context call =
      apiclient::metadata::GetGrpcInContext(ctx::Context::Background(), {{"x-request-project", project}});
  // The handler at the end of the chain returns no error, so a failed status can only come from
  // the limiter.
  auto unary = [&] {
    api::EmptyRequest req;
    api::EmptyRequest rep;
    return chain.RunWith(
        call, "/driver.DriverService/ChangeCommand", req, rep,
        [](const ctx::Context&, const service::grpcx::Message&, service::grpcx::Message&) { return errors::Error(); });
  };
  // The fourth and fifth requests use up the budget, and the sixth is refused.
  EXPECT_TRUE(unary().ok());
  EXPECT_TRUE(unary().ok());
  grpc::Status refused = unary();
  EXPECT_EQ(refused.error_message(), "请求过于频繁");

  // HTTP is now refused as well, although it made only three of the calls itself.
  auto r = testing::Get(base + "/driver/ping", {"x-request-project: " + project});
  EXPECT_EQ(r.status, 429);
  EXPECT_EQ(nlohmann::json::parse(r.body)["code"], 429);
  EXPECT_EQ(r.Header("x-ratelimit-remaining"), "0");
  EXPECT_EQ(r.Header("x-ratelimit-limit"), "5");
  EXPECT_GT(std::stoi(r.Header("x-ratelimit-delay")), 0);
  // Another project has a budget of its own and still passes.
  EXPECT_EQ(testing::Get(base + "/driver/ping", {"x-request-project: " + project + "-other"}).status, 200);
  (*s)->Stop();
  cleanup();
}

// Redis that cannot be reached refuses requests instead of letting them through.
TEST(RateLimitRedis, UnreachableRedis) {
  auto ring_r = service::redisdb::NewRing(
      {true, 5, 0}, service::redisdb::Redis{"", {"127.0.0.1:" + std::to_string(testkit::redis::kClosedPort)}, "", 0});
  // Building the ring succeeds without a server to talk to; the failure shows only when a request
  // asks the limiter.
  ASSERT_TRUE(ring_r.has_value()) << ring_r.error();
  auto [ring, cleanup] = *ring_r;
  HttpOptions o;
  o.Host = "127.0.0.1";
  o.RateLimiter = {true, 5};
  auto s = InitHttpServer(o, Http{std::make_shared<Routes>(), {}}, service::httpx::NewRingLimiter(ring));
  ASSERT_TRUE(s.has_value());
  ASSERT_EQ((*s)->Start(), nullptr);
  auto r = testing::Get("http://127.0.0.1:" + std::to_string((*s)->Port()) + "/driver/ping");
  // 400 and not 429: the limiter could not decide, which is told apart from a spent budget.
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(nlohmann::json::parse(r.body)["code"], 100030006);
  (*s)->Stop();
  cleanup();
}

}  // namespace
}  // namespace service::middleware
