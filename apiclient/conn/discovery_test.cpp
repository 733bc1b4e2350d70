/*
 * Runs the gRPC and REST connections against fake services registered in a real etcd, from
 * discovery to the server that answers. The fixture gives each test its own namespace and
 * registry, Stub opens a connection to "spm", and Query makes one call whose reply names its
 * server. Registration and health changes arrive asynchronously, so tests poll with Eventually on
 * the connection's counters before they assert which server is used.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>
#include <unistd.h>

#include "apiclient/conn/rest.h"
#include "apiclient/conn/stub.h"
#include "apiclient/driver/status.h"
#include "logger/logger_testing.h"
#include "service/etcd/etcd_testing.h"
#include "spm/spm.grpc.pb.h"
#include "testkit/platform/platform.h"
#include "testkit/wait.h"
#include "testkit/driversim/keep_queue.h"

namespace apiclient::conn {
namespace {

using testkit::Eventually;
using testkit::platform::FakeService;

// Looks for a StatusError in the error and gives Unknown when there is none, so a failure of
// another type does not match the codes expected here.
apiclient::driver::Code CodeOf(const ::errors::Error& e) {
  auto* s = ::errors::As<apiclient::driver::StatusError>(e);
  return s ? s->StatusCode() : apiclient::driver::Code::Unknown;
}
using Project = ServiceStub<::spm::ProjectService>;
constexpr const char* kQuery = "/spm.ProjectService/Query";

// Needs a reachable etcd at the test endpoint; SetUp fails the test otherwise.
class Discovery : public ::testing::Test {
 protected:
  void SetUp() override {
    service::etcd::Config ec;
    ec.Endpoints = {service::etcd::testing::TestEndpoint()};
    ec.DialTimeout = 5;
    auto c = service::etcd::NewConn(ec);
    ASSERT_TRUE(c) << c.error();
    etcd_ = *c;
    // Process id plus counter keep test processes and the tests within one apart, as in
    // /test-disco-4711-0/microservices.
    static std::atomic<int> n{0};
    ns_ = fmt::format("/test-disco-{}-{}/microservices", getpid(), n++);
    registry_ = std::make_shared<Registry>(etcd_, ns_);
  }
  // Cutting the namespace at its last slash removes the whole per-test prefix. etcd_ is null when
  // SetUp failed to connect.
  void TearDown() override {
    if (etcd_) {
      (void)etcd_->DeletePrefix(ctx::Context::Background(), ns_.substr(0, ns_.rfind('/')));
      (void)etcd_->Close();
    }
  }
  // conn_ follows the newest connection, so after a second Stub call the counters read through it
  // belong to that one.
  std::shared_ptr<Project> Stub(config::Config cfg = {}, std::shared_ptr<CallCredentials> cred = nullptr) {
    auto c = CreateConn("spm", cfg, registry_, std::move(cred));
    EXPECT_TRUE(c) << c.error();
    conn_ = *c;
    return std::make_shared<Project>(*c);
  }
  // A failed call becomes "error: ..." text, so a comparison with a server name fails and shows
  // the cause.
  static std::string ServerOf(const ::errors::Result<api::Response>& r) {
    if (!r) return "error: " + ::errors::Text(r.error());
    return json::Parse(r->result()).value_or(json::Value())["server"].get<std::string>();
  }
  ::errors::Result<api::Response> Query(Project& p, std::chrono::milliseconds d = std::chrono::seconds(10)) {
    auto [c, cancel] = ctx::WithTimeout(ctx::Context::Background(), d);
    auto r = p.Unary(c, &::spm::ProjectService::Stub::Query, api::QueryRequest());
    cancel();
    return r;
  }

  std::shared_ptr<service::etcd::Client> etcd_;
  std::string ns_;
  std::shared_ptr<Registry> registry_;
  std::shared_ptr<Conn> conn_;
};

TEST_F(Discovery, CallWaitsForAnInstanceUntilItsDeadline) {
  auto stub = Stub();
  // 200 ms is well below the default 60 s limit, so it is the caller's deadline that ends the
  // wait.
  auto r = Query(*stub, std::chrono::milliseconds(200));
  ASSERT_FALSE(r);
  EXPECT_EQ(CodeOf(r.error()), apiclient::driver::Code::DeadlineExceeded);

  // a call already waiting goes through once an instance registers, on the same connection
  auto pending = std::async(std::launch::async, [&] { return Query(*stub); });
  FakeService a("a");
  a.Register(*etcd_, ns_, "spm");
  EXPECT_EQ(ServerOf(pending.get()), "a");
  EXPECT_EQ(ServerOf(Query(*stub)), "a");
}

// A call that finds no instance says in the log what it waits for, and when the wait is over.
TEST_F(Discovery, WaitForAFirstInstanceIsLogged) {
  logger::testing::LogCapture log;
  // The limit of 30 s differs from Query's 10 s, so the logged number shows which of the two was
  // used.
  auto stub = Stub({.Timeout = 30});
  auto pending = std::async(std::launch::async, [&] { return Query(*stub); });
  // Gives the level of the first record containing the text, or an empty string while there is
  // none.
  auto logged = [&](const std::string& text) {
    for (const auto& r : log.Records()) {
      if (r.value("msg", "").find(text) != std::string::npos) return r.value("level", "");
    }
    return std::string();
  };
  // the call's own deadline (10 s), not the connection's limit
  ASSERT_TRUE(Eventually([&] { return !logged("平台服务 spm 没有实例注册在 etcd, 等待其注册(最长10秒)").empty(); }));
  EXPECT_EQ(logged("没有实例注册"), "WARN");
  FakeService a("a");
  a.Register(*etcd_, ns_, "spm");
  EXPECT_EQ(ServerOf(pending.get()), "a");
  EXPECT_EQ(logged("平台服务 spm 的实例已注册"), "INFO");
}

TEST_F(Discovery, CallsSpreadOverInstancesAndLeaveOneThatDeregisters) {
  FakeService a("a"), b("b");
  a.Register(*etcd_, ns_, "spm");
  b.Register(*etcd_, ns_, "spm");
  auto stub = Stub();
  // Both instances must be in the snapshot before counting. Round robin then splits 20 sequential
  // calls exactly 10 and 10; a call made earlier could see only one.
  ASSERT_TRUE(Eventually([&] { return conn_->Passing().size() == 2; }));
  std::map<std::string, int> seen;
  for (int i = 0; i < 20; ++i) seen[ServerOf(Query(*stub))]++;
  EXPECT_EQ(seen, (std::map<std::string, int>{{"a", 10}, {"b", 10}}));

  b.Deregister(*etcd_);
  ASSERT_TRUE(Eventually([&] { return conn_->Passing().size() == 1; }));
  for (int i = 0; i < 6; ++i) EXPECT_EQ(ServerOf(Query(*stub)), "a");

  // the last instance leaving does not empty the list: calls keep going to it
  const int64_t seen_before = conn_->WatchEvents();
  a.Deregister(*etcd_);
  // Passing stays at 1 here, so the event counter is the visible sign that the deregistration has
  // arrived.
  ASSERT_TRUE(Eventually([&] { return conn_->WatchEvents() > seen_before; }));
  EXPECT_EQ(conn_->Passing().size(), 1u);
  EXPECT_EQ(ServerOf(Query(*stub)), "a");
}

TEST_F(Discovery, InstanceNotServingIsSkippedUntilItServesAgain) {
  FakeService a("a"), b("b");
  a.Register(*etcd_, ns_, "spm");
  b.Register(*etcd_, ns_, "spm");
  auto stub = Stub();
  const std::string addr_a = fmt::format("127.0.0.1:{}", a.GrpcPort());
  const std::string addr_b = fmt::format("127.0.0.1:{}", b.GrpcPort());
  // Waits for the first health answer of each instance; otherwise the initial answer could be
  // mistaken for the reaction to SetServing.
  ASSERT_TRUE(Eventually([&] { return conn_->HealthAnswers(addr_a) >= 1 && conn_->HealthAnswers(addr_b) >= 1; }));

  // Read before the change, so that the answer it causes is sure to raise the count above this
  // value.
  int64_t before = conn_->HealthAnswers(addr_b);
  b.SetServing(false);
  ASSERT_TRUE(Eventually([&] { return conn_->HealthAnswers(addr_b) > before; }));
  // b is still listed and still passes the node filter; Pick steps over it because its last health
  // answer was not serving.
  for (int i = 0; i < 8; ++i) EXPECT_EQ(ServerOf(Query(*stub)), "a");

  before = conn_->HealthAnswers(addr_b);
  b.SetServing(true);
  ASSERT_TRUE(Eventually([&] { return conn_->HealthAnswers(addr_b) > before; }));
  std::map<std::string, int> seen;
  for (int i = 0; i < 20; ++i) seen[ServerOf(Query(*stub))]++;
  EXPECT_EQ(seen, (std::map<std::string, int>{{"a", 10}, {"b", 10}}));
  // the health stream is not a call of ours: no credentials, nothing recorded by the service
  EXPECT_EQ(b.Count("/grpc.health.v1.Health/Watch"), 0);
  EXPECT_EQ(Close(*conn_), nullptr);
}

// The service's own filter replaces the common one: a passes although it lacks "rack", and b fails
// on "zone". Were the common filter used, b would answer instead.
TEST_F(Discovery, NodeFilterPicksInstancesAndFailsAtOnceWhenNonePasses) {
  FakeService a("a"), b("b");
  a.Register(*etcd_, ns_, "spm", {{"zone", "a"}});
  b.Register(*etcd_, ns_, "spm", {{"zone", "b"}});

  config::Config cfg;
  cfg.Metadata = {{"zone", "b"}};
  cfg.Services["spm"].Metadata = {{"zone", "a"}, {"rack", "1"}};
  auto stub = Stub(cfg);
  ASSERT_TRUE(Eventually([&] { return conn_->Passing().size() == 1; }));
  for (int i = 0; i < 4; ++i) EXPECT_EQ(ServerOf(Query(*stub)), "a");

  config::Config none;
  none.Metadata = {{"zone", "c"}};
  auto blocked = Stub(none);
  auto start = std::chrono::steady_clock::now();
  auto r = Query(*blocked, std::chrono::seconds(30));
  ASSERT_FALSE(r);
  EXPECT_EQ(CodeOf(r.error()), apiclient::driver::Code::Unavailable);
  // The call had 30 s to wait, so ending in under 10 s shows that a filter nobody passes is not
  // waited on.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

// Records the method name it was given and returns a key with a capital letter, which has to reach
// the server in lowercase.
class FixedCredentials final : public CallCredentials {
 public:
  ::errors::Result<std::map<std::string, std::string>> GetRequestMetadata(const ctx::Context&, std::string_view m,
                                                                          const metadata::MD*) override {
    method = std::string(m);
    return std::map<std::string, std::string>{{"Authorization", "service-token"}};
  }
  std::string method;
};

TEST_F(Discovery, CallCarriesOutgoingMetadataAndCredentials) {
  FakeService a("a");
  a.Register(*etcd_, ns_, "spm");
  auto cred = std::make_shared<FixedCredentials>();
  auto stub = Stub({}, cred);
  auto c = metadata::GetGrpcContext(ctx::Context::Background(), {{"x-request-project", "p1"}});
  auto [tc, cancel] = ctx::WithTimeout(c, std::chrono::seconds(10));
  // The method is passed explicitly because the credentials see just what CallOptions holds; the
  // other calls here leave it empty.
  auto r = stub->Unary(tc, &::spm::ProjectService::Stub::Query, api::QueryRequest(), {.method = kQuery});
  cancel();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(cred->method, kQuery);
  auto calls = a.Calls();
  ASSERT_EQ(calls.size(), 1u);
  auto md = calls[0].metadata;
  ASSERT_EQ(md.count("x-request-project"), 1u);
  EXPECT_EQ(md.find("x-request-project")->second, "p1");
  ASSERT_EQ(md.count("authorization"), 1u);
  EXPECT_EQ(md.find("authorization")->second, "service-token");
}

// The cancel may land before Begin checks the context or during its wait for an instance. Both
// ways lead to Canceled, so the test needs no synchronisation.
TEST_F(Discovery, CancellingTheContextEndsAWaitingCall) {
  auto stub = Stub();
  auto [c, cancel] = ctx::WithCancel(ctx::Context::Background());
  auto pending = std::async(std::launch::async, [&, c = c] {
    return stub->Unary(c, &::spm::ProjectService::Stub::Query, api::QueryRequest());
  });
  cancel();
  auto r = pending.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(CodeOf(r.error()), apiclient::driver::Code::Canceled);
}

TEST_F(Discovery, RestCallsRunMiddlewaresAndDecodeErrors) {
  FakeService a("a");
  a.Register(*etcd_, ns_, "core");
  std::vector<std::string> order;
  // Each middleware notes its name before calling the next handler, so the recorded order is the
  // order of entry, with the first in the list outermost.
  auto mark = [&order](std::string name) -> RestMiddleware {
    return [&order, name](RestHandler next) -> RestHandler {
      return [&order, name, next](const ctx::Context& c, RestRequest& r) {
        order.push_back(name);
        r.headers["X-" + name] = "1";
        return next(c, r);
      };
    };
  };
  auto rc = CreateRestConn("core", {}, registry_, {mark("one"), mark("two")});
  ASSERT_TRUE(rc) << rc.error();
  // Early attempts may fail until the instance is discovered, and each retry may add names to
  // order. Hence the checks look at its first two entries and not at its size.
  ASSERT_TRUE(Eventually([&] {
    auto r = (*rc)->Do(ctx::Context::Background(), {.path = "/core/t/schema?query=x"});
    return r.has_value();
  }));
  EXPECT_EQ(order.front(), "one");
  EXPECT_EQ(order.at(1), "two");
  auto calls = a.Calls();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.back().method, "GET /core/t/schema?query=x");
  EXPECT_EQ(calls.back().metadata.count("x-one"), 1u);

  // An empty 204 reply counts as success, while a 500 with a body that is not JSON keeps that body
  // as the message.
  a.SetHttpReply(204, "");
  EXPECT_TRUE((*rc)->Do(ctx::Context::Background(), {.path = "/x"}));
  a.SetHttpReply(500, "plain failure");
  auto r = (*rc)->Do(ctx::Context::Background(), {.path = "/x"});
  ASSERT_FALSE(r);
  auto* re = ::errors::UnWrapResponse(r.error());
  ASSERT_NE(re, nullptr);
  EXPECT_EQ(re->StatusCode, 500);
  EXPECT_EQ(re->Message, "plain failure");

  // Creating a connection to a name nobody registered succeeds; the missing instance shows in the
  // call, as a 503 response error.
  auto none = CreateRestConn("nobody", {}, registry_, {});
  ASSERT_TRUE(none);
  auto r2 = (*none)->Do(ctx::Context::Background(), {.path = "/x"});
  ASSERT_FALSE(r2);
  ASSERT_NE(::errors::UnWrapResponse(r2.error()), nullptr);
  EXPECT_EQ(::errors::UnWrapResponse(r2.error())->StatusCode, 503);
}

}  // namespace
}  // namespace apiclient::conn
