#include "internal/pkg/operation/operation.h"

#include <gtest/gtest.h>

#include <functional>

#include "errors/codes.h"
#include "testkit/ops/ops.h"

namespace internal::operation {
namespace {

namespace code = errors::code;

struct Outcome {
  int64_t code = 0;  // 0: no business code
  std::string message;
  bool failed = false;
};

Outcome Of(const errors::Error& e) {
  if (!e) return {};
  auto* r = errors::UnWrapResponse(e);
  return {r ? r->Code : 0, r ? r->Message : errors::Text(e), true};
}
template <class T>
Outcome Of(const errors::Result<T>& r) {
  return r ? Outcome{} : Of(r.error());
}

class OperationClient : public ::testing::Test {
 protected:
  Client Make() const { return Client(Settings{ops_.Address(), ops_.PrivateKeyPEM()}); }

  // The five calls, each reduced to its outcome.
  struct Call {
    const char* name;
    std::function<Outcome(const Client&)> run;
  };
  std::vector<Call> Calls() const {
    return {
        {"package list", [](const Client& c) { return Of(c.QueryDriver("p1")); }},
        {"progress", [](const Client& c) { return Of(c.GetInstallInfo("job-1")); }},
        {"install",
         [](const Client& c) {
           return Of(c.InstallDriver(DriverInstallParam{"d1", "p1", "u", "i1", "g1"}));
         }},
        {"service list", [](const Client& c) { return Of(c.QueryService()); }},
        {"removal", [](const Client& c) { return Of(c.DeleteDriver("p1-i1-modbus")); }},
    };
  }

  testkit::ops::FakeOps ops_;
};

TEST_F(OperationClient, SignedCallsReachTheirRoutes) {
  ops_.SetDrivers(json::Value::parse(
      R"([{"name":"Modbus","driverId":"modbus","driverType":"plc","description":"d","version":"v2.1.1",)"
      R"("localVersion":"v2.0.0","url":"http://x/m.tgz"}])"));
  ops_.SetServices(
      json::Value::parse(R"({"runEnv":"k3s","services":[{"name":"a","state":"running","version":"v1"}]})"));
  ops_.SetInstallInfo("job-9", json::Value::parse(R"({"id":"job-9","download":{"progress":1,"url":"u"}})"));
  auto c = Make();

  auto drivers = c.QueryDriver("p 1");
  ASSERT_TRUE(drivers) << errors::Text(drivers.error());
  ASSERT_EQ(drivers->size(), 1u);
  EXPECT_EQ((*drivers)[0].DriverId, "modbus");
  EXPECT_EQ(json::Marshal((*drivers)[0]).value(),
            R"({"name":"Modbus","driverId":"modbus","driverType":"plc","description":"d","version":"v2.1.1",)"
            R"("localVersion":"v2.0.0","url":"http://x/m.tgz"})");
  auto info = c.GetInstallInfo("job-9");
  ASSERT_TRUE(info) << errors::Text(info.error());
  EXPECT_EQ(json::Marshal(*info).value(), R"({"id":"job-9","download":{"progress":1,"url":"u"}})");
  auto job = c.InstallDriver(DriverInstallParam{"d1", "p1", "http://x/m.tgz", "i1", "g1"});
  ASSERT_TRUE(job) << errors::Text(job.error());
  EXPECT_EQ(job->ID, "job-1");
  auto services = c.QueryService();
  ASSERT_TRUE(services) << errors::Text(services.error());
  EXPECT_EQ(services->RunEnv, "k3s");
  ASSERT_EQ(services->Services.size(), 1u);
  EXPECT_EQ(c.DeleteDriver("p1-i1-modbus"), nullptr);

  auto seen = ops_.Requests();
  ASSERT_EQ(seen.size(), 5u);
  for (const auto& r : seen) {
    EXPECT_TRUE(r.signatureValid) << r.method << " " << r.rawPath;
    EXPECT_EQ(r.query.at("plainText"), "plainText");
    EXPECT_EQ(r.query.at("signature").size(), 128u);  // RSA PKCS#1 v1.5 with a 1024-bit key
  }
  EXPECT_EQ(seen[0].query.at("projectId"), "p 1");
  EXPECT_EQ(seen[1].rawPath, "/api/backend/installInfo/job-9");
  EXPECT_EQ(seen[2].method, "POST");
  EXPECT_EQ(
      json::Value::parse(seen[2].body),
      json::Value::parse(R"({"id":"d1","projectId":"p1","url":"http://x/m.tgz","instanceId":"i1","groupId":"g1"})"));
  EXPECT_EQ(seen[3].rawPath, "/api/backend/service");
  EXPECT_EQ(seen[4].method, "DELETE");
  EXPECT_EQ(seen[4].rawPath, "/api/backend/driver/p1-i1-modbus");
}

TEST_F(OperationClient, AnswerMatrix) {
  struct Case {
    const char* answer;
    int status;
    const char* type;
    const char* body;
    // per call, in the order of Calls(): the code (0: success, -1: a failure without code) and message
    std::vector<std::pair<int64_t, std::string>> want;
  };
  const std::vector<Case> cases = {
      {"204 without body", 204, "", "", {{0, ""}, {0, ""}, {0, ""}, {0, ""}, {0, ""}}},
      {"205 with a JSON body",
       205,
       "application/json",
       "{}",
       // the list cannot hold an object: the answer does not decode
       {{code::kOperationRequest, ""},
        {code::kOperationAnswer, ""},
        {code::kOperationAnswer, ""},
        {code::kServiceListAnswer, ""},
        {code::kRemovalAnswer, ""}}},
      {"a JSON error",
       500,
       "application/json",
       R"({"error":{"code":5,"message":"x"}})",
       {{code::kOperationAnswer, "x"},
        {code::kOperationAnswer, "x"},
        {code::kOperationAnswer, "x"},
        {code::kServiceListAnswer, "x"},
        {code::kRemovalAnswer, "x"}}},
      {"a text error",
       502,
       "text/plain",
       "bad gateway",
       {{code::kOperationNotJSON, ""},
        {code::kOperationNotJSON, ""},
        {code::kOperationNotJSON, ""},
        {code::kServiceListNotJSON, ""},
        {code::kRemovalNotJSON, ""}}},
  };
  auto c = Make();
  for (const auto& k : cases) {
    ops_.Script(k.status, k.type, k.body);
    auto calls = Calls();
    for (size_t i = 0; i < calls.size(); ++i) {
      SCOPED_TRACE(std::string(k.answer) + ", " + calls[i].name);
      auto o = calls[i].run(c);
      EXPECT_EQ(o.code, k.want[i].first);
      EXPECT_EQ(o.failed, k.want[i].first != 0);
      if (o.code == code::kOperationAnswer || o.code == code::kServiceListAnswer || o.code == code::kRemovalAnswer) {
        EXPECT_EQ(o.message, k.want[i].second);
      }
    }
  }
  // a 204 to the install names no job and is no error
  ops_.Script(204, "", "");
  auto job = c.InstallDriver({});
  ASSERT_TRUE(job);
  EXPECT_EQ(job->ID, "");
}

TEST_F(OperationClient, SignatureAndRequestFailures) {
  // without a key nothing is sent
  Client no_key(Settings{ops_.Address(), ""});
  Client bad_key(Settings{ops_.Address(), "-----BEGIN RSA PRIVATE KEY-----\nAAAA\n-----END RSA PRIVATE KEY-----\n"});
  const std::vector<int64_t> signature = {code::kOperationSignature, code::kOperationSignature,
                                          code::kOperationSignature, code::kServiceListSignature,
                                          code::kRemovalSignature};
  auto calls = Calls();
  for (size_t i = 0; i < calls.size(); ++i) {
    SCOPED_TRACE(calls[i].name);
    auto o = calls[i].run(no_key);
    EXPECT_EQ(o.code, signature[i]);
    EXPECT_NE(errors::Text(no_key.DeleteDriver("x")).find("App.Operation.PrivateKey"), std::string::npos);
    EXPECT_EQ(calls[i].run(bad_key).code, signature[i]);
  }
  EXPECT_TRUE(ops_.Requests().empty());

  // nothing listens: the package calls wrap the failure, the instance calls pass it on as it is
  std::string address;
  {
    testkit::ops::FakeOps gone;
    address = gone.Address();
  }
  Client down(Settings{address, ops_.PrivateKeyPEM()});
  const std::vector<int64_t> request = {code::kOperationRequest, code::kOperationRequest, code::kOperationRequest, 0,
                                        0};
  for (size_t i = 0; i < calls.size(); ++i) {
    SCOPED_TRACE(calls[i].name);
    auto o = calls[i].run(down);
    EXPECT_TRUE(o.failed);
    EXPECT_EQ(o.code, request[i]);
  }
  // the failure names no signature
  EXPECT_EQ(errors::Text(down.DeleteDriver("x")).find("signature"), std::string::npos);
}

TEST_F(OperationClient, AddressAndPathSegments) {
  EXPECT_EQ(Client(Settings{}).Address(), kDefaultAddress);
  // the path is appended as it is: a trailing slash doubles
  Client slash(Settings{ops_.Address() + "/", ops_.PrivateKeyPEM()});
  EXPECT_TRUE(Of(slash.QueryService()).failed);
  // a container or job name stays one path segment
  auto c = Make();
  EXPECT_EQ(c.DeleteDriver("p/../1-i 1-x?y"), nullptr);
  (void)c.GetInstallInfo("a/b");
  auto seen = ops_.Requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].rawPath, "//api/backend/service");
  EXPECT_EQ(seen[1].rawPath, "/api/backend/driver/p%2F..%2F1-i%201-x%3Fy");
  EXPECT_EQ(seen[1].path, "/api/backend/driver/p/../1-i 1-x?y");
  EXPECT_EQ(seen[2].rawPath, "/api/backend/installInfo/a%2Fb");
}

}  // namespace
}  // namespace internal::operation
