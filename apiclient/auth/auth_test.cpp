/*
 * Drives the token cache through the spm and core holders against a fake platform service found
 * through etcd, and judges mostly by what the fake received. Build wires the parts as the platform
 * client does: cache, credentials, holders, then SetClient. A fake clock decides expiry, so no
 * test waits for a token to run out.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <unistd.h>

#include "apiclient/auth/auth.h"
#include "apiclient/conn/transport.h"
#include "apiclient/core/stubs.h"
#include "apiclient/spm/stubs.h"
#include "service/etcd/etcd_testing.h"
#include "testkit/platform/platform.h"
#include "testkit/driversim/keep_queue.h"

namespace apiclient::auth {
namespace {

using testkit::platform::FakeService;
// Spelled as the fake records them, since the tests compare and count calls by these names.
constexpr const char* kSpmToken = "/spm.UserService/GetToken";
constexpr const char* kCoreToken = "/core.AppService/GetToken";
constexpr const char* kQuery = "/spm.ProjectService/Query";

// The marker tells a missing key from one that arrived with an empty value.
std::string First(const testkit::platform::Received& r, const std::string& key) {
  auto it = r.metadata.find(key);
  return it == r.metadata.end() ? std::string("<none>") : it->second;
}

class Tokens : public ::testing::Test {
 protected:
  void SetUp() override {
    service::etcd::Config ec;
    ec.Endpoints = {service::etcd::testing::TestEndpoint()};
    ec.DialTimeout = 5;
    auto c = service::etcd::NewConn(ec);
    ASSERT_TRUE(c) << c.error();
    etcd_ = *c;
    static std::atomic<int> n{0};
    // Unique per process and per test, so registrations of parallel runs do not mix.
    root_ = fmt::format("/test-token-{}-{}", getpid(), n++);
    registry_ = std::make_shared<conn::Registry>(etcd_, root_ + "/microservices");
    // One fake stands for both services, so its call list shows the traffic of both holders in one
    // sequence.
    fake_ = std::make_unique<FakeService>("p");
    fake_->Register(*etcd_, registry_->Namespace(), "core");
    fake_->Register(*etcd_, registry_->Namespace(), "spm");
  }
  void TearDown() override {
    // Also reached when SetUp failed before the connection was stored.
    if (etcd_) {
      (void)etcd_->DeletePrefix(ctx::Context::Background(), root_);
      (void)etcd_->Close();
    }
  }
  void Build(config::Config cfg) {
    // The default of 120 is set by the platform client's construction, which these tests bypass,
    // so a timeout is given here.
    cfg.Timeout = 10;
    cache_ = std::make_shared<Client>(cfg, clock_);
    // The credentials see the cache only weakly; the fixture's cache_ keeps it alive for the test.
    std::weak_ptr<Client> w = cache_;
    cred_ = std::make_shared<CustomCredential>([w] { return w.lock(); });
    spm_ = spm::Client::NewClient(cfg, registry_, cred_, cred_->HttpToken()).first;
    core_ = core::Client::NewClient(cfg, registry_, cred_, cred_->HttpToken()).first;
    // Must come last, as it needs the holders, and before the first call that needs a token.
    cache_->SetClient(spm_, core_);
  }
  ::errors::Result<api::Response> Query(const ctx::Context& c = ctx::Context::Background()) {
    auto s = spm_->GetProjectServiceClient();
    if (!s) return ::errors::Fail(s.error());
    return (*s)->Unary(c, &::spm::ProjectService::Stub::Query, api::QueryRequest(), {.method = kQuery});
  }
  // Whole seconds, computed as Token computes them, so the expiry offsets in the tests are exact.
  int64_t Now() const {
    return std::chrono::duration_cast<std::chrono::seconds>(clock_.Now().time_since_epoch()).count();
  }

  // Declared before cache_, which keeps a reference to it: members are destroyed in reverse order,
  // so the clock outlives the fixture's cache.
  ctx::FakeClock clock_;
  std::shared_ptr<service::etcd::Client> etcd_;
  std::string root_;
  std::shared_ptr<conn::Registry> registry_;
  std::unique_ptr<FakeService> fake_;
  std::shared_ptr<Client> cache_;
  std::shared_ptr<CustomCredential> cred_;
  std::shared_ptr<spm::Client> spm_;
  std::shared_ptr<core::Client> core_;
};

TEST_F(Tokens, ConcurrentCallsShareOneFetchUntilTheTokenExpires) {
  Build({.Type = "tenant", .AK = "ak1", .SK = "sk1"});
  fake_->SetToken({.expiresAt = Now() + 100, .accessToken = "tok1"});
  constexpr int kCalls = 12;
  std::vector<std::thread> tasks;
  std::atomic<int> ok{0};
  for (int i = 0; i < kCalls; ++i) {
    // Adds 1 for each successful call; the counter is atomic because the threads share it.
    tasks.emplace_back([&] { ok += Query().has_value(); });
  }
  for (auto& t : tasks) t.join();
  EXPECT_EQ(ok.load(), kCalls);
  // Twelve calls but one fetch: whichever task takes the lock first fetches, and the others then
  // find the token held.
  EXPECT_EQ(fake_->Count(kSpmToken), 1);
  for (const auto& r : fake_->Calls()) {
    if (r.method == kQuery) {
      EXPECT_EQ(First(r, "authorization"), "tok1");
    }
    if (r.method == kSpmToken) {
      // the token rpc itself carries neither a token nor a project
      EXPECT_EQ(First(r, "authorization"), "<none>");
      EXPECT_EQ(First(r, "x-request-project"), "<none>");
    }
  }

  // One second before expiry, 99 < 100, so the held token still serves.
  clock_.Advance(std::chrono::seconds(99));
  ASSERT_TRUE(Query());
  EXPECT_EQ(fake_->Count(kSpmToken), 1);
  // at ExpiresAt itself the token counts as expired
  fake_->SetToken({.expiresAt = Now() + 1000, .accessToken = "tok2"});
  // The clock reaches exactly the first token's expiry. The second token was set at second 99 and
  // so lasts until 1099.
  clock_.Advance(std::chrono::seconds(1));
  ASSERT_TRUE(Query());
  EXPECT_EQ(fake_->Count(kSpmToken), 2);
  // The fetch comes before the query that needed it, so the last recorded call is the query with
  // the new token.
  EXPECT_EQ(First(fake_->Calls().back(), "authorization"), "tok2");
}

TEST_F(Tokens, ProjectKeysAskCoreWithTheProject) {
  Build({.Type = "project", .ProjectId = "proj-7", .AK = "a", .SK = "s"});
  fake_->SetToken({.expiresAt = Now() + 100, .accessToken = "ptok"});
  // Asks the cache directly, so the fetch is the only call the fake sees.
  auto t = cache_->Token();
  ASSERT_TRUE(t) << t.error();
  EXPECT_EQ(*t, "ptok");
  auto calls = fake_->Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].method, kCoreToken);
  EXPECT_EQ(First(calls[0], "x-request-project"), "proj-7");
  EXPECT_EQ(First(calls[0], "authorization"), "<none>");
}

TEST_F(Tokens, CallersOwnTokenPassesThroughWithoutAFetch) {
  Build({});  // no key type: every fetch would fail
  auto c = metadata::GetGrpcContext(ctx::Context::Background(), {{"authorization", "user-token"}});
  auto r = Query(c);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(fake_->Count(kSpmToken) + fake_->Count(kCoreToken), 0);
  EXPECT_EQ(First(fake_->Calls().back(), "authorization"), "user-token");

  // Asked twice to show that a failure neither leaves the lock held nor changes the answer.
  for (int i = 0; i < 2; ++i) {
    auto t = cache_->Token();
    ASSERT_FALSE(t);
    EXPECT_EQ(::errors::Text(t.error()), "未知ak、sk类型");
  }
  // Without a token of its own the query depends on the cache, and the cache's error text reaches
  // the caller unchanged.
  auto failed = Query();
  ASSERT_FALSE(failed);
  EXPECT_EQ(::errors::Text(failed.error()), "未知ak、sk类型");
}

TEST_F(Tokens, FailedFetchesChangeNothingAndTheNextCallTriesAgain) {
  Build({.Type = "tenant", .AK = "a", .SK = "s"});
  // The call itself succeeds here, but the reply reports a refusal; its info and detail end up in
  // the error text.
  fake_->SetToken({.status = false, .info = "bad key", .detail = "d1"});
  auto t = cache_->Token();
  ASSERT_FALSE(t);
  EXPECT_EQ(::errors::Text(t.error()), "响应token不成功, bad key d1");

  // Now the reply reports success and only its result is unreadable, which is the last check
  // before a token is stored.
  fake_->SetToken({.rawResult = "not json"});
  t = cache_->Token();
  ASSERT_FALSE(t);
  EXPECT_TRUE(::errors::Text(t.error()).starts_with("解析 token 请求结果错误, ")) << ::errors::Text(t.error());

  fake_->SetToken({.expiresAt = Now() + 10, .accessToken = "good"});
  t = cache_->Token();
  ASSERT_TRUE(t);
  EXPECT_EQ(*t, "good");
  // Each of the three requests reached the service, so neither failure was remembered in place of
  // a token.
  EXPECT_EQ(fake_->Count(kSpmToken), 3);
}

TEST_F(Tokens, RestCallsCarryBearerTokenAndServiceRequestType) {
  Build({.Type = "tenant", .AK = "a", .SK = "s"});
  fake_->SetToken({.expiresAt = Now() + 100, .accessToken = "rtok"});
  auto rest = core_->GetRestClient();
  ASSERT_TRUE(rest) << rest.error();
  // The context asks for the request type "user", which the middleware must override, and for a
  // project, which it must pass on.
  auto c = apitransport::NewClientContext(ctx::Context::Background(),
                                          {.ReqHeader = {{"x-request-project", "p9"}, {"request-type", "user"}}});
  ::errors::Result<conn::RestReply> r;
  // the HTTP client learns the instance from its own watch
  for (int i = 0; i < 200 && !(r = (*rest)->Do(c, {.path = "/core/t/schema?query=q"})); ++i) {
    // The loop ends at the first success and otherwise sleeps for about two seconds in all, 200
    // times 10 ms.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(r) << r.error();
  auto got = fake_->Calls().back();
  EXPECT_EQ(got.method, "GET /core/t/schema?query=q");
  EXPECT_EQ(First(got, "authorization"), "Bearer rtok");
  EXPECT_EQ(First(got, "request-type"), "service");
  EXPECT_EQ(First(got, "x-request-project"), "p9");

  auto own = apitransport::NewClientContext(ctx::Context::Background(), {.ReqHeader = {{"Authorization", "Bearer u"}}});
  ASSERT_TRUE((*rest)->Do(own, {.path = "/x"}));
  EXPECT_EQ(First(fake_->Calls().back(), "authorization"), "Bearer u");
  // The retries and the first successful request shared one token, and the request with its own
  // token needed none.
  EXPECT_EQ(fake_->Count(kSpmToken), 1);
}

}  // namespace
}  // namespace apiclient::auth
