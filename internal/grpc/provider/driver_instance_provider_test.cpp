/*
 * Runs the instance provider behind real gRPC servers on loopback, against a store in each listed
 * SQL dialect, with fakes for the platform and operations services. One provider is served twice:
 * once behind the token middleware and once with no middleware, so a refusal can be traced to the
 * chain or to the provider. Tests build a request, send it through Do with a chosen token and
 * project, and check the status and the reply. Both servers share the same store, so a record made
 * through one would be visible through the other.
 */
#include "internal/grpc/provider/driver_instance_provider.h"

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include "driver/driver.grpc.pb.h"
#include "errors/codes.h"
#include "service/grpcx/middleware.h"
#include "service/grpcx/server.h"
#include "service/httpx/adapters.h"
#include "service/ormdb/ormdb_testing.h"
#include "service/pkg/auth/auth_testing.h"
#include "testkit/ops/ops.h"
#include "testkit/records/records.h"
#include "testkit/driversim/keep_queue.h"

namespace internal::grpc::provider {
namespace {

// Plugs the provider into a server. The service is built inside Register because it needs that
// server's own chain.
class Router final : public service::grpcx::GrpcIRouter {
 public:
  explicit Router(std::shared_ptr<DriverInstanceProvider> p) : provider_(std::move(p)) {}
  errors::Error Register(service::grpcx::Server& s) override {
    service_ = NewDriverInstanceService(provider_, s.Chain());
    // The server gets a raw pointer; service_ keeps the ownership.
    s.RegisterService(service_.get());
    return nullptr;
  }

 private:
  std::shared_ptr<DriverInstanceProvider> provider_;
  std::unique_ptr<::grpc::Service> service_;
};

// Members are destroyed in reverse order, so the stub goes first, then the server, and the router
// with its service last. Moving router below server would free the service while the server still
// refers to it.
struct Served {
  std::shared_ptr<Router> router;  // holds the service the server serves
  std::unique_ptr<service::grpcx::Server> server;
  std::unique_ptr<::driver::DriverInstanceService::Stub> stub;
};

// Fixture run once per dialect. The store client, the project id and the background context used
// below come from StoreTest.
class InstanceService : public service::ormdb::testing::StoreTest {
 protected:
  void SetUp() override {
    // Has to run first, since the store built below uses the client that the base prepares.
    StoreTest::SetUp();
    auth_ = service::auth::testing::NewTestAuth("key");
    platform_ = std::make_shared<testkit::records::FakePlatform>();
    // The default user of Token; Get is later expected to return this display name, although the
    // token is made with the id only.
    platform_->AddUser("u1", "张三");
    // The operations client gets the fake's address and key, so requests it sends are recorded in
    // ops_ and can be checked.
    auto ops = std::make_shared<const operation::Client>(operation::Settings{ops_.Address(), ops_.PrivateKeyPEM()});
    auto store = std::make_shared<model::DriverInstance>(client_, platform_);
    auto instances = std::make_shared<bll::DriverInstance>();
    instances->DriverInstanceBase = std::make_shared<bll::DriverInstanceBase>(store, ops);
    provider_ = std::make_shared<DriverInstanceProvider>(auth_, instances);
    // the service's own chain requires a token; the bare one shows the provider's own checks
    guarded_ = Serve({service::grpcx::TokenMiddleware(service::httpx::FromAuther(auth_), "root", {})});
    bare_ = Serve({});
  }
  void TearDown() override {
    // The servers stop before the base tears the store down, so that no handler is left using it.
    guarded_.server->Stop();
    bare_.server->Stop();
    StoreTest::TearDown();
  }

  // Starts a server with the given middleware and connects a stub to it. Each call makes its own
  // Router, because a Router holds just one service, bound to one server's chain.
  Served Serve(std::vector<service::grpcx::UnaryMiddleware> mws) {
    service::grpcx::GrpcOptions opts;
    opts.Host = "127.0.0.1";
    auto router = std::make_shared<Router>(provider_);
    auto s = service::grpcx::InitGrpcServer(opts, {router, std::move(mws)}, nullptr);
    EXPECT_TRUE(s) << errors::Text(s.error());
    Served out{router, std::move(*s), nullptr};
    // Start comes before the channel is made, because the address uses the port that the running
    // server reports.
    EXPECT_EQ(out.server->Start(), nullptr);
    out.stub = ::driver::DriverInstanceService::NewStub(
        ::grpc::CreateChannel("127.0.0.1:" + std::to_string(out.server->Port()), ::grpc::InsecureChannelCredentials()));
    return out;
  }

  // Makes a project token for the user. On failure it records a test failure and returns an empty
  // string, which Do then sends as no token at all.
  std::string Token(const std::string& project, const std::string& user = "u1") {
    auto t = auth_->GenerateToken(bg_, {std::string(service::auth::kTokenTypeProject)}, project, user);
    EXPECT_TRUE(t) << errors::Text(t.error());
    return t ? (*t)->GetAccessToken() : "";
  }

  // Calls `method` of the stub with the metadata given (empty values are left out).
  template <class Req, class Call>
  std::pair<::grpc::Status, ::api::Response> Do(const Served& s, Call call, const Req& req, const std::string& token,
                                                const std::string& project) {
    ::grpc::ClientContext cc;
    // The token is sent as it is, with no scheme word in front.
    if (!token.empty()) cc.AddMetadata("authorization", token);
    if (!project.empty()) cc.AddMetadata("x-request-project", project);
    ::api::Response reply;
    // The call is a pointer to a stub member function, which lets this one helper drive every RPC;
    // the request type must fit the method chosen.
    auto status = ((*s.stub).*call)(&cc, req, &reply);
    return {status, reply};
  }

  ::api::CreateRequest CreateReq(const std::string& data) {
    ::api::CreateRequest r;
    r.set_data(data);
    return r;
  }
  ::api::UpdateRequest UpdateReq(const std::string& id, const std::string& data) {
    ::api::UpdateRequest r;
    r.set_id(id);
    r.set_data(data);
    return r;
  }
  ::api::GetOrDeleteRequest IdReq(const std::string& id) {
    ::api::GetOrDeleteRequest r;
    r.set_id(id);
    return r;
  }
  ::api::QueryRequest QueryReq(const std::string& query) {
    ::api::QueryRequest r;
    r.set_query(query);
    return r;
  }

  using Stub = ::driver::DriverInstanceService::Stub;
  std::shared_ptr<service::auth::jwtauth::JWTAuth> auth_;
  std::shared_ptr<testkit::records::FakePlatform> platform_;
  testkit::ops::FakeOps ops_;
  std::shared_ptr<DriverInstanceProvider> provider_;
  // Declared last so that they are destroyed first, ahead of the provider and the fakes their
  // handlers use.
  Served guarded_, bare_;
};

// Walks one record through its life: create, get, list, update, replace, delete. The steps depend
// on each other, as the id made by the first Create is used in the later calls.
TEST_P(InstanceService, EveryMethodWithATokenAndAProject) {
  const auto token = Token(project_);
  auto [st, created] =
      Do(guarded_, &Stub::Create,
         CreateReq(R"({"name":"pump","driverType":"modbus","runMode":"one","distributed":"all"})"), token, project_);
  // Fatal on purpose: without a reply there is no JSON to parse for the id below.
  ASSERT_TRUE(st.ok()) << st.error_message();
  EXPECT_TRUE(created.status());
  EXPECT_EQ(created.code(), 200);
  EXPECT_EQ(created.info(), "ok");
  auto record = json::Value::parse(created.result());
  const std::string id = record["id"];
  EXPECT_EQ(id.size(), 24u);              // made by Create
  EXPECT_EQ(record["user"]["id"], "u1");  // the token's user is the creator
  // This request brings its own id, and the record raises the listed total to two.
  ASSERT_TRUE(Do(guarded_, &Stub::Create,
                 CreateReq(R"({"id":"i2","name":"fan","driverType":"modbus","runMode":"node"})"), token, project_)
                  .first.ok());

  auto [gst, got] = Do(guarded_, &Stub::Get, IdReq(id), token, project_);
  ASSERT_TRUE(gst.ok()) << gst.error_message();
  EXPECT_EQ(json::Value::parse(got.result())["user"]["name"], "张三");

  // An empty query text takes the default options, and both records fit on the page returned.
  auto [qst, listed] = Do(guarded_, &Stub::Query, QueryReq(""), token, project_);
  ASSERT_TRUE(qst.ok()) << qst.error_message();
  EXPECT_EQ(json::Value::parse(listed.result()).size(), 2u);
  EXPECT_EQ(listed.count(), 0);  // the total is not returned

  // Update and Replace take the same request type and give the same fixed answer, so one loop
  // covers both.
  for (auto call : {&Stub::Update, &Stub::Replace}) {
    auto [ust, updated] =
        Do(guarded_, call, UpdateReq(id, R"({"name":"pump2","driverType":"modbus","runMode":"one"})"), token, project_);
    ASSERT_TRUE(ust.ok()) << ust.error_message();
    EXPECT_EQ(updated.result(), R"({"status":"ok"})");
    EXPECT_EQ(updated.info(), "ok");
  }
  auto [dst, deleted] = Do(guarded_, &Stub::Delete, IdReq(id), token, project_);
  ASSERT_TRUE(dst.ok()) << dst.error_message();
  EXPECT_EQ(deleted.result(), R"({"status":"ok"})");
  // Across all the calls so far, one request reached the operations service. Its path joins
  // project, instance id and driver type with dashes, so it concerns the first record and not
  // "i2".
  ASSERT_EQ(ops_.Requests().size(), 1u);
  EXPECT_EQ(ops_.Requests()[0].path, "/api/backend/driver/" + project_ + "-" + id + "-modbus");

  // the logic's own errors reach the caller with their text
  auto [est, _] = Do(guarded_, &Stub::Create, CreateReq(R"({"name":"x","runMode":"one"})"), token, project_);
  // The request has no driverType. The logic's plain error arrives as UNKNOWN with its text
  // unchanged.
  EXPECT_EQ(est.error_code(), ::grpc::StatusCode::UNKNOWN);
  EXPECT_EQ(est.error_message(), "驱动类型不能为空");
}

TEST_P(InstanceService, TheServiceChainRequiresAToken) {
  // Three refusals: no token, a token that cannot be parsed, and a well-formed token issued for
  // another project than the one in the header.
  for (auto [token, project] :
       {std::pair<std::string, std::string>{"", project_}, {"garbage", project_}, {Token("other"), project_}}) {
    auto [st, _] = Do(guarded_, &Stub::Delete, IdReq("x"), token, project);
    EXPECT_FALSE(st.ok()) << token;
  }
  // None of the refused deletes got as far as the operations service.
  EXPECT_TRUE(ops_.Requests().empty());
}

// Uses the bare server, so each error text below comes from the provider or from what it calls.
// The cases fix the order of the checks: with nothing sent, Query and Get name the token while
// Create names the project.
TEST_P(InstanceService, TheProvidersOwnChecksInOrder) {
  const auto token = Token(project_);
  struct Case {
    const char* name;
    std::function<std::pair<::grpc::Status, ::api::Response>()> call;
    std::string want;  // the start of the error text
  };
  // The lambdas capture the token by reference and run only in the loop below, while it is still
  // in scope.
  const std::vector<Case> cases = {
      {"query, nothing", [&] { return Do(bare_, &Stub::Query, QueryReq(""), "", ""); }, "无Token认证信息"},
      {"query, no project", [&] { return Do(bare_, &Stub::Query, QueryReq(""), token, ""); }, "无项目信息"},
      {"query, no JSON before metadata", [&] { return Do(bare_, &Stub::Query, QueryReq("{"), "", ""); },
       "unmarshal query err,"},
      {"get, nothing", [&] { return Do(bare_, &Stub::Get, IdReq("x"), "", ""); }, "无Token认证信息"},
      {"create, nothing: the project first", [&] { return Do(bare_, &Stub::Create, CreateReq("{}"), "", ""); },
       "无项目信息"},
      {"create, no token", [&] { return Do(bare_, &Stub::Create, CreateReq("{}"), "", project_); }, "无Token认证信息"},
      {"create, a token that does not parse",
       [&] { return Do(bare_, &Stub::Create, CreateReq("{}"), "garbage", project_); }, ""},
      {"delete, no project", [&] { return Do(bare_, &Stub::Delete, IdReq("x"), token, ""); }, "无项目信息"},
      {"update, no JSON even without a project", [&] { return Do(bare_, &Stub::Update, UpdateReq("x", "{"), "", ""); },
       ""},
      {"replace, no project", [&] { return Do(bare_, &Stub::Replace, UpdateReq("x", "{}"), "", ""); }, "无项目信息"},
  };
  for (const auto& c : cases) {
    auto [st, _] = c.call();
    EXPECT_EQ(st.error_code(), ::grpc::StatusCode::UNKNOWN) << c.name;
    EXPECT_TRUE(st.error_message().starts_with(c.want)) << c.name << ": " << st.error_message();
    // An empty want matches any text, since every string starts with it. These cases instead prove
    // that the failure is not one of the two metadata errors: the JSON was refused earlier, or the
    // token was present and failed later, when parsed.
    if (c.want.empty()) {
      EXPECT_NE(st.error_message(), "无项目信息") << c.name;
      EXPECT_NE(st.error_message(), "无Token认证信息") << c.name;
    }
  }
  // the provider reads no token for delete, update and replace: the store answers (no table yet)
  auto [st, deleted] = Do(bare_, &Stub::Delete, IdReq("missing"), "", project_);
  // The table's name in the error shows that the call passed the provider without a token and
  // reached the store.
  EXPECT_NE(st.error_message().find("driver_instance"), std::string::npos) << st.error_message();
}

// Every test runs once per dialect, and the dialect also becomes the suffix of the test's name, as
// in ".../postgres". GoogleTest accepts only letters, digits and underscores there, so a new value
// must keep to those.
INSTANTIATE_TEST_SUITE_P(Dialects, InstanceService, ::testing::Values("postgres", "mysql"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace internal::grpc::provider
