// The driver control handlers through the service's own HTTP chain (token check included), with a
// simulated driver connected to the driver service and the records on the database server.
#include "internal/api/driver.h"
#include "internal/api/record.h"

#include <gtest/gtest.h>

#include <future>
#include <nlohmann/json.hpp>
#include <thread>

#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server_builder.h>

#include "internal/grpc/provider/provider_testing.h"
#include "driver/driver.grpc.pb.h"
#include "internal/bll/bll_testing.h"
#include "internal/grpc/provider/driver_provider.h"
#include "internal/router/router.h"
#include "jsvm/jsvm.h"
#include "service/httpx/adapters.h"
#include "service/httpx/httpx.h"
#include "service/middleware/middleware.h"
#include "service/middleware/middleware_testing.h"
#include "service/middleware/server.h"
#include "service/pkg/auth/auth_testing.h"
#include "testkit/command/command.h"
#include "testkit/driversim/driversim.h"
#include "testkit/wait.h"
#include "testkit/driversim/keep_queue.h"

namespace internal::api {
namespace {

using namespace std::chrono_literals;
using testkit::driversim::Reply;
namespace sim = testkit::driversim;
using NJ = nlohmann::json;

// Parsing is told not to throw: malformed text gives a discarded value, so the test is marked as
// failed with the raw body in its message and carries on.
NJ Body(const service::middleware::testing::Reply& r) {
  auto j = NJ::parse(r.body, nullptr, false);
  EXPECT_FALSE(j.is_discarded()) << r.body;
  return j;
}

// Builds the stack from the inside out: the driver control object over the records database, the
// gRPC driver service with a simulated driver linked to it, then the HTTP server whose handlers
// call that same control object. Each layer takes the one before it, so the order in SetUp
// matters. Tests steer the two ends, the fake platform in `commands_` and the simulated driver in
// `drv_`, and send their requests through Call.
class DriverHandlers : public bll::testing::RecordsTest {
 protected:
  void SetUp() override {
    RecordsTest::SetUp();
    // Without a database client nothing below is built and the pointers stay null, which is why
    // TearDown checks them before use.
    if (!client_) return;
    auth_ = service::auth::testing::NewTestAuth("test-key");

    // One log model is handed to both the instruct object and the log object, so both work on the
    // same records.
    auto logs = std::make_shared<model::DriverInstructLog>(client_, clock_);
    bll::DriverParts parts;
    parts.DriverInstanceBaseBll = instances_;
    parts.Instructs = std::make_shared<bll::DriverInstruct>(
        std::make_shared<model::DriverInstruct>(client_, platform_, clock_), logs);
    parts.InstructLogs = std::make_shared<bll::DriverInstructLog>(
        logs, [] { return false; }, clock_);
    parts.Triggers = triggers_;
    parts.Platform = commands_;
    parts.Scripts = std::make_shared<jsvm::Cache>();
    // A function, not a copy: a test may change `settings_` after the driver object is built and
    // counts on the change being seen.
    parts.Settings = [this] { return settings_; };
    driver_ = bll::NewDriver(parts);

    grpc::provider::DriverProvider::Options po;
    // Only links that come up are counted, so the number never falls when one is dropped. It is
    // atomic because the test thread polls it while links are still being made.
    po.OnLinkForTest = [this](const model::MetaData&, model::StreamKind, bool up) {
      if (up) ++links_;
    };
    provider_ = std::make_shared<grpc::provider::DriverProvider>(
        grpc::provider::DriverProvider::Parts{.Auth = auth_, .Driver = driver_}, po);
    served_ = std::make_unique<grpc::provider::testing::LoopbackDriverService>(provider_);
    drv_ = std::make_unique<sim::Driver>(served_->Target(), sim::Identity{project_, "modbus", "驱动一", "svc-1"});
    drv_->OpenAllScripted();
    // Opening the streams on the driver's side does not mean that the service has registered them.
    // A test that started sooner could send a command before its stream is known, so this waits up
    // to 10 s for at least seven links.
    ASSERT_TRUE(testkit::Eventually([&] { return links_.load() >= 7; }, 10s));
    // Places record d1 of table t1 on svc-1, the service id the simulated driver connected with.
    // `kCommand` names the same table and record, so this is how it finds its driver.
    ASSERT_EQ(driver_->Placement().Get(project_)->Get("t1")->Set("d1", "svc-1"), nullptr);

    auto router = std::make_shared<router::Router>();
    router->DriverAPI =
        std::make_shared<Driver>(auth_, driver_, std::make_shared<bll::DriverPackages>(instances_, ops_client_), 5s);
    auto instances = std::make_shared<bll::DriverInstance>();
    instances->DriverInstanceBase = instances_;
    router->DriverInstanceAPI = std::make_shared<DriverInstance>(auth_, instances);  // a route of the store alone
    service::middleware::HttpOptions opts;
    opts.Host = "127.0.0.1";
    opts.Workers = 1;  // a command waiting for its driver must not hold it
    // The token check uses the same `auth_` that Token() generates with, so the fixture's tokens
    // pass and made-up text does not.
    service::middleware::Http http{router,
                                   {service::middleware::TokenMiddleware(service::httpx::FromAuther(auth_), "root", {},
                                                                         {{"/driver"}, {"/driver/swagger"}})}};
    auto s = service::middleware::InitHttpServer(opts, http, nullptr);
    ASSERT_TRUE(s) << errors::Text(s.error());
    http_ = std::move(*s);
    ASSERT_EQ(http_->Start(), nullptr);
    // The port is read back from the running server, since `opts` names none.
    base_ = "http://127.0.0.1:" + std::to_string(http_->Port());
    token_ = Token("project", "u1");
  }
  void TearDown() override {
    // Held platform calls are let go first, as stopping the server or waiting for batches could
    // otherwise wait for commands that nothing would ever finish. The HTTP side then stops before
    // the driver side, so no new request arrives while the driver is being taken down.
    commands_->ReleaseAll();
    if (http_) http_->Stop();
    if (driver_) driver_->WaitBatchesForTest();
    // The simulated driver goes before the service it is connected to, so the service is stopped
    // without that client still attached.
    drv_.reset();
    if (served_) served_->Stop();
    RecordsTest::TearDown();
  }

  // Makes a token of one type for the test's project: "project" for a user, "spm" for a platform
  // service. If that fails, the test is marked as failed and the empty string goes back, which
  // Call treats as no token.
  std::string Token(const std::string& type, const std::string& user) {
    auto t = auth_->GenerateToken(bg, {type}, project_, user);
    EXPECT_TRUE(t) << errors::Text(t.error());
    return t ? (*t)->GetAccessToken() : std::string();
  }

  // A request of the test's project with `token` ("" for none).
  service::middleware::testing::Reply Call(const std::string& method, const std::string& path, const std::string& body,
                                           const std::string& token, std::vector<std::string> headers = {}) {
    // `headers` is the function's own copy, so adding to it leaves the caller's list alone. The
    // project header goes out even when there is no token.
    headers.push_back("x-request-project: " + project_);
    if (!token.empty()) headers.push_back("Authorization: Bearer " + token);
    return service::middleware::testing::Do(method, base_ + path, headers, body);
  }

  // Collects one field from each message the simulated driver received on a stream kind.
  // Reflection finds the field by name, so one helper serves different message types. The field
  // must exist and be a single string: the lookup gives null for an unknown name, and GetString
  // accepts no other type.
  std::vector<std::string> Sent(sim::StreamKind k, const char* field) {
    std::vector<std::string> out;
    for (const auto& m : drv_->Received(k)) {
      out.push_back(m->GetReflection()->GetString(*m, m->GetDescriptor()->FindFieldByName(field)));
    }
    return out;
  }

  // Runs only if the test has also put a definition named "open" under "t1/d1" in the fake
  // platform. The parameter a = 2 lets a test see what a script made of it.
  static constexpr const char* kCommand = R"({"table":"t1","tableData":"d1","name":"open","params":{"a":2}})";

  std::shared_ptr<service::auth::jwtauth::JWTAuth> auth_;
  std::shared_ptr<testkit::command::FakePlatform> commands_ = std::make_shared<testkit::command::FakePlatform>();
  bll::CommandSettings settings_;
  std::shared_ptr<bll::Driver> driver_;
  // Members are destroyed in reverse order, so the provider, whose link hook writes this counter,
  // is gone before the counter is.
  std::atomic<int> links_{0};
  std::shared_ptr<grpc::provider::DriverProvider> provider_;
  std::unique_ptr<grpc::provider::testing::LoopbackDriverService> served_;
  std::unique_ptr<sim::Driver> drv_;
  std::unique_ptr<service::middleware::HttpServer> http_;
  std::string base_;
  std::string token_;
};

TEST_P(DriverHandlers, ACommandRunsWithTheBodyBoundBeforeTheToken) {
  auto def = json::Value::parse(R"({"name": "open"})");
  // The script runs before the command leaves for the driver: the request carries a = 2, and the
  // message the driver receives must carry 2 * 2 = 4.
  def["paramsScript"] = "function handler(v) { return v * 2; }";
  commands_->definitions["t1/d1"] = {def};
  // The apostrophe in the result checks that the JSON answer brings such text back unchanged.
  drv_->SetScript(sim::StreamKind::Run, [](auto&) { return Reply::Result(R"({"done":"it's on"})"); });

  auto ok = Call("POST", "/driver/driver/command", kCommand, token_);
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(Body(ok), NJ({{"done", "it's on"}}));
  auto sent = Sent(sim::StreamKind::Run, "command");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(NJ::parse(sent[0])["params"]["a"], 4);
  driver_->WaitIdleForTest();
  EXPECT_EQ(commands_->Logs().size(), 1u);  // the operation log of a user's command

  // Status and code together show which stage refused. The body "{" gives 400 with a valid token
  // but 401 without one.
  struct Case {
    const char* name;
    const char* body;
    std::string token;
    long status;
    int64_t code;
  };
  const Case cases[] = {
      {"bad body", "{", token_, 400, 100020001},
      {"empty body", "", token_, 400, 100020001},
      // the routes need a token: the chain refuses these before the body is looked at
      {"bad body, no token", "{", "", 401, 100010002},
      {"good body, refused token", kCommand, "not-a-token", 401, 100010001},
  };
  for (const auto& c : cases) {
    auto r = Call("POST", "/driver/driver/command", c.body, c.token);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    EXPECT_EQ(Body(r).value("code", int64_t{0}), c.code) << c.name;
  }
  // Still the single message of the good command above, so none of the refused requests reached
  // the driver.
  EXPECT_EQ(drv_->Received(sim::StreamKind::Run).size(), 1u);
}

TEST_P(DriverHandlers, OnlyAPlatformTokenRunsAsAService) {
  commands_->definitions["t1/d1"] = {json::Value::parse(R"({"name": "open"})")};
  // This makes the log count reveal how the caller was classed: a command run as a service leaves
  // no log, one run as a user leaves one. The "service" header therefore gives 0 with the platform
  // token and 1 with a user's.
  settings_.CloseLogWithService = true;  // no operation log for commands of services
  struct Case {
    const char* name;
    std::string token;
    const char* requestType;
    size_t logs;  // operation logs written
  };
  const Case cases[] = {
      {"a user, no header", token_, nullptr, 1},
      {"a user posing as a service", token_, "service", 1},
      {"a platform service", Token("spm", "svc"), "service", 0},
      {"a platform service without the header", Token("spm", "svc"), nullptr, 1},
  };
  for (const auto& c : cases) {
    // The fake keeps its logs across the cases, so each is judged by the difference. The running
    // total goes 1, 2, 2, 3.
    size_t before = commands_->Logs().size();
    std::vector<std::string> headers;
    // A null type leaves the header out altogether instead of sending it empty.
    if (c.requestType) headers.push_back(std::string("Request-Type: ") + c.requestType);
    auto r = Call("POST", "/driver/driver/command", kCommand, c.token, headers);
    ASSERT_EQ(r.status, 200) << c.name << ": " << r.body;
    driver_->WaitIdleForTest();  // the operation log follows the answer
    EXPECT_EQ(commands_->Logs().size() - before, c.logs) << c.name;
  }
}

TEST_P(DriverHandlers, AWaitingCommandHoldsNoWorker) {
  commands_->definitions["t1/d1"] = {json::Value::parse(R"({"name": "open"})")};
  // The reply is kept back until Release, so the command stays in flight for as long as the test
  // needs.
  drv_->SetScript(sim::StreamKind::Run, [](auto&) { return Reply::Hold(R"({"code":200,"result":"late"})"); });
  auto slow = std::async(std::launch::async, [&] { return Call("POST", "/driver/driver/command", kCommand, token_); });
  // The command must have reached the driver before the next request goes out. Otherwise the
  // listing might be answered first and prove nothing about the worker.
  ASSERT_TRUE(drv_->WaitReceived(sim::StreamKind::Run, 1, 10s));
  // the one worker is free while the command waits
  auto listed = Call("GET", "/driver/driver/serviceMapping", "", token_);
  EXPECT_EQ(listed.status, 200);
  EXPECT_EQ(Body(listed), NJ::parse(R"({"t1": {"d1": ["svc-1"]}})"));
  // A wait of zero only asks for the state: `timeout` means the command was still unanswered after
  // the listing had come back.
  EXPECT_EQ(slow.wait_for(0s), std::future_status::timeout);
  EXPECT_EQ(drv_->Release(sim::StreamKind::Run), 1u);
  auto r = slow.get();
  EXPECT_EQ(r.status, 200) << r.body;
  // Only the "result" part of the driver's held text becomes the answer; its "code" does not
  // appear.
  EXPECT_EQ(Body(r), "late");
}

// Sixty commands that wait on a slow platform hold no HTTP worker (this server has one) and no database
// connection: a route of the store alone is answered while every one of them still waits.
TEST_P(DriverHandlers, AStoreRouteIsAnsweredWhileCommandsWaitOnThePlatform) {
  commands_->definitions["t1/d1"] = {json::Value::parse(R"({"name": "open"})")};
  drv_->SetScript(sim::StreamKind::Run, [](auto&) { return Reply::Result(R"("done")"); });
  // Set before any command starts, so that none of them slips past the lookup. The driver itself
  // replies at once here, which leaves the platform as the only thing to wait for.
  commands_->Hold("FindTableDataCommandById");
  constexpr size_t kCommands = 60;
  std::vector<std::future<service::middleware::testing::Reply>> pending;
  for (size_t i = 0; i < kCommands; ++i) {
    // Each call blocks until its answer arrives, so it needs a thread of its own.
    pending.push_back(
        std::async(std::launch::async, [&] { return Call("POST", "/driver/driver/command", kCommand, token_); }));
  }
  // destroyed before the futures, which wait for their calls
  struct Released {
    std::shared_ptr<testkit::command::FakePlatform> p;
    // A failed ASSERT leaves the test by returning, and this lets the held lookups go on that path
    // too.
    ~Released() { p->ReleaseAll(); }
  } released{commands_};
  // All sixty have to be held at the same moment. With one worker that is possible only if every
  // handler gives the worker back while its command waits.
  ASSERT_TRUE(commands_->WaitHeld("FindTableDataCommandById", kCommands))
      << "the commands did not all reach the platform's lookup";
  // Open minus idle is the number of connections in use; 0 means that each open one is back in the
  // pool.
  auto held = store_->DB()->pool()->GetStats();
  EXPECT_EQ(held.open - held.idle, 0) << "database connections held while the commands wait";

  auto listed = Call("GET", "/driver/driverInstance", "", token_);
  EXPECT_EQ(listed.status, 200) << listed.body;
  size_t waiting = 0;
  // Each future that is not ready adds one, so the sum must be all 60.
  for (auto& p : pending) waiting += p.wait_for(0s) == std::future_status::timeout;
  EXPECT_EQ(waiting, kCommands) << "the store's route was answered only after commands";

  commands_->Release("FindTableDataCommandById");
  for (auto& p : pending) {
    auto r = p.get();
    EXPECT_EQ(r.status, 200) << r.body;
  }
  EXPECT_EQ(drv_->Received(sim::StreamKind::Run).size(), kCommands);
}

TEST_P(DriverHandlers, BatchesTagsSchemaAndListings) {
  commands_->definitions["t1/d1"] = {json::Value::parse(R"({"name": "open"})")};
  // The tag write below names p1, so the schema of t1 has to list it, and the batch names d1, so
  // the records have to hold it.
  commands_->schemas["t1"] = json::Value::parse(R"({"id": "t1", "device": {"tags": [{"id": "p1"}]}})");
  commands_->records["t1"] = {json::Value::parse(R"({"id": "d1"})")};
  auto batch = Call("POST", "/driver/driver/batchRun",
                    R"({"tableId":"t1","tableDataIds":["d1"],"type":"all","command":{"name":"open"}})", token_);
  ASSERT_EQ(batch.status, 200) << batch.body;
  ASSERT_TRUE(Body(batch).is_string()) << batch.body;  // the batch id, in quotes
  auto log = Call("GET", "/driver/driver/batchRunLog/" + Body(batch).get<std::string>(), "", token_);
  EXPECT_EQ(log.status, 200);
  // Only the shape is checked, not the progress of the batch; TearDown waits for batches before
  // the driver goes.
  EXPECT_TRUE(Body(log).is_object());
  // An id that no batch has is answered with 200 and an empty object, not with an error.
  auto unknown = Call("GET", "/driver/driver/batchRunLog/nope", "", token_);
  EXPECT_EQ(unknown.status, 200);
  EXPECT_EQ(unknown.body, "{}");

  auto tag = Call("POST", "/driver/driver/tag", R"({"table":"t1","tableData":"d1","id":"p1","params":5})", token_);
  EXPECT_EQ(tag.status, 200) << tag.body;
  EXPECT_EQ(drv_->Received(sim::StreamKind::WriteTag).size(), 1u);

  // the schema text as the driver wrote it, apostrophes and placeholders included
  const std::string text = "var s = {'a': '{{projectId}}'};";
  // The driver sends its text as a JSON string, so dump() adds quotes and escapes. The handler
  // writes the decoded string, which is why the body must equal `text` without them.
  drv_->SetScript(sim::StreamKind::Schema, [&](auto&) { return Reply::Result(nlohmann::json(text).dump()); });
  auto schema = Call("GET", "/driver/driver/modbus/schema", "", token_);
  EXPECT_EQ(schema.status, 200);
  EXPECT_EQ(schema.Header("content-type"), "application/javascript; charset=UTF-8");
  EXPECT_EQ(schema.Header("x-content-type-options"), "nosniff");
  EXPECT_EQ(schema.body, text);
  // "list" is also the last part of the listing route used below. With "/schema" after it the
  // router must take it as the id, and the answer is then an error object.
  auto missing = Call("GET", "/driver/driver/list/schema", "", token_);  // a driver id "list"
  EXPECT_NE(missing.status, 200);
  EXPECT_TRUE(Body(missing).contains("code")) << missing.body;

  auto drivers = Call("GET", "/driver/driver/list", "", token_);
  ASSERT_EQ(drivers.status, 200);
  ASSERT_EQ(Body(drivers).size(), 1u) << drivers.body;
  auto services = Call("GET", "/driver/driver/serviceList", "", token_);
  ASSERT_EQ(services.status, 200);
  ASSERT_EQ(Body(services).size(), 1u) << services.body;
}

TEST_P(DriverHandlers, DebugProxyReloadAndPackages) {
  // Debug and proxy calls address a group, here g1. This instance is what ties the connected
  // service svc-1 to that group.
  entity::DriverInstanceSchema inst;
  ASSERT_EQ(json::Unmarshal(R"({"id":"svc-1","name":"泵站","groupId":"g1","driverType":"modbus","runMode":"one",
                               "distributed":"all"})",
                            inst),
            nullptr);
  ASSERT_EQ(instances_->Create(bg, project_, "u1", inst), nullptr);
  platform_->AddUser("u1", "张三");  // instance reads join their creator

  auto debug = Call("POST", "/driver/driver/g1/debug", "", token_);  // an empty payload is sent as it is
  EXPECT_EQ(debug.status, 200) << debug.body;
  // A list holding one empty string: exactly one message arrived and its data was empty, which
  // differs from no message at all.
  EXPECT_EQ(Sent(sim::StreamKind::Debug, "data"), std::vector<std::string>{""});

  // Call adds the Authorization header from the token, so three credential headers go in beside
  // the one that has to survive.
  auto proxy = Call("POST", "/driver/driver/httpProxy?groupId=g1&type=get", "raw body", token_,
                    {"Cookie: s=1", "X-Custom: kept", "Proxy-Authorization: Basic eA=="});
  EXPECT_EQ(proxy.status, 200) << proxy.body;
  auto headers = Sent(sim::StreamKind::HttpProxy, "headers");
  ASSERT_EQ(headers.size(), 1u);
  auto forwarded = NJ::parse(headers[0]);
  // Values travel as arrays, since a header may occur more than once.
  EXPECT_EQ(forwarded["X-Custom"], NJ::array({"kept"}));
  for (const char* h : {"Authorization", "Cookie", "Proxy-Authorization"}) EXPECT_FALSE(forwarded.contains(h)) << h;
  EXPECT_EQ(Sent(sim::StreamKind::HttpProxy, "data"), std::vector<std::string>{"raw body"});
  EXPECT_EQ(Sent(sim::StreamKind::HttpProxy, "type"), std::vector<std::string>{"get"});

  // the HTTP reload answers its own failure (the platform has no tables for the group here)
  auto reload = Call("POST", "/driver/driver/g1/change/config", "", token_);
  EXPECT_NE(reload.status, 200) << reload.body;

  ops_.SetDrivers(json::Value::parse(R"([{"name": "modbus"}, {"name": "opc"}])"));
  auto list = Call("GET", "/driver/driver", "", token_);
  EXPECT_EQ(list.status, 200) << list.body;
  // The total comes in the header and the rows in the body; here both are 2, one for each package
  // given to the fake.
  EXPECT_EQ(list.Header("count"), "2");
  EXPECT_EQ(Body(list).size(), 2u);

  // installed for the request's project whatever the body says
  ops_.Clear();
  auto install = Call("POST", "/driver/driver/install",
                      R"({"url":"http://x/p.tgz","instanceId":"svc-1","projectId":"other"})", token_);
  ASSERT_EQ(install.status, 200) << install.body;
  EXPECT_TRUE(Body(install).contains("id"));
  auto seen = ops_.Requests();
  // Has to stop the test when it fails, because back() on an empty vector is undefined.
  ASSERT_FALSE(seen.empty());
  EXPECT_TRUE(seen.back().signatureValid);
  // The handler sets the project after parsing the body, so the id from the request header
  // replaces "other" before the call goes out.
  EXPECT_NE(seen.back().body.find(project_), std::string::npos) << seen.back().body;
  EXPECT_EQ(seen.back().body.find("other"), std::string::npos) << seen.back().body;
}

// Needs neither database nor server, so it stands outside the fixture and calls the helpers
// directly.
TEST(DriverRequests, PeerAddressesAndForwardedHeaders) {
  // The port is cut off and the brackets of an IPv6 address go with it. A bare "::1" stays whole
  // despite its colons, and a name without a port is left as it is.
  for (auto [addr, ip] : {std::pair{"10.0.0.7:5123", "10.0.0.7"}, std::pair{"[::1]:80", "::1"}, std::pair{"::1", "::1"},
                          std::pair{"host", "host"}}) {
    EXPECT_EQ(service::httpx::PeerHost(addr), ip) << addr;
  }
  service::httpx::Request r;
  // Of these five fields only the two Accept values remain, under one name and in their order. The
  // lower-case "authorization" shows that names are compared without regard to case, and
  // Connection and TE go as hop-by-hop fields.
  for (auto [k, v] : {std::pair{"authorization", "Bearer x"}, std::pair{"Connection", "keep-alive"},
                      std::pair{"Accept", "a"}, std::pair{"Accept", "b"}, std::pair{"TE", "trailers"}}) {
    r.Header.Add(k, v);
  }
  EXPECT_EQ(ProxyHeaders(r), (bll::HeaderMap{{"Accept", {"a", "b"}}}));
}

// The value serves as the suffix of the test names too, as in
// Postgres/DriverHandlers.AWaitingCommandHoldsNoWorker/postgres.
INSTANTIATE_TEST_SUITE_P(Postgres, DriverHandlers, ::testing::Values("postgres"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace internal::api
