// The service end to end: the real program started with the local servers, a platform stand-in that
// it finds in etcd, the operations service stand-in and simulated drivers, reached over HTTP and gRPC
// as users, platform services and drivers reach it.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <grpcpp/grpcpp.h>

#include "api/api.pb.h"
#include "driver/driver.grpc.pb.h"
#include "json/json.h"
#include "service/etcd/etcd.h"
#include "service/ormdb/ormdb.h"
#include "service/pkg/auth/auth.h"
#include "testkit/binary/binary.h"
#include "testkit/binary/proxy.h"
#include "testkit/core/commands.h"
#include "testkit/core/fake.h"
#include "testkit/core/platform.h"
#include "testkit/core/tables.h"
#include "testkit/driversim/driversim.h"
#include "testkit/http/http.h"
#include "testkit/ops/ops.h"
#include "testkit/driversim/keep_queue.h"

namespace tests {

namespace sim = testkit::driversim;

// The platform's services as the program finds them: one gRPC stand-in registered in etcd under every
// platform service name it calls, with metadata that only this run's program selects, answering the
// token, project, table and command-road calls; and the operations service stand-in.
class Platform : public testkit::core::Platform {
 public:
  // `proxied`: registered at a proxy in front of the stand-in, which Freeze makes answer nothing.
  explicit Platform(std::shared_ptr<service::etcd::Client> etcd, bool proxied = false);
  ~Platform();

  // The metadata the registrations carry; the program's node filter asks for it.
  const std::string& Tag() const { return tag_; }
  // The platform's services as if their processes were stopped: calls go out and nothing comes back.
  void Freeze();
  void Thaw();

  testkit::ops::FakeOps ops;

 private:
  std::string tag_;
  std::unique_ptr<testkit::binary::FreezingProxy> proxy_;
  std::unique_ptr<service::etcd::Registry> registry_;
  std::vector<service::etcd::ServiceInstance> registered_;
};

// Settings the program starts with beyond the fixed ones.
struct Options {
  int64_t ServiceTimeout = 5;       // seconds: reloads, batch attempts, the proxy
  int64_t HttpTimeout = 4;          // seconds: also how long a command waits for its driver
  int64_t GrpcTimeout = 4;          // seconds
  std::string ServiceExtra;         // more members of section Service, YAML lines indented by two
  std::string DBType = "postgres";  // the test server of that kind ("postgres" or "mysql") is the store
  bool FreezablePlatform = false;   // the platform is reached through a proxy that Platform::Freeze stops
  int PostgresPort = 0;             // not 0: PostgreSQL is reached at this port of 127.0.0.1 (a proxy)
};

// The running program with its platform.
class Service {
 public:
  explicit Service(Options o = {});
  // Stops the program with SIGTERM and checks that it ends cleanly; drops the projects' databases.
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  bool Started() const { return http_port_ != 0 && grpc_port_ != 0; }
  int HttpPort() const { return http_port_; }
  std::string Output() const { return proc_ ? proc_->Output() : std::string(); }
  pid_t Pid() const { return proc_ ? proc_->pid : -1; }
  // Sends `signal` to the program without waiting for it (the destructor still checks its end).
  void Signal(int signal);
  // Stops the program with SIGTERM: its exit status when it ended within `limit`, else nothing (it
  // still runs, and the destructor waits for its end).
  std::optional<int> StopWithin(std::chrono::milliseconds limit);
  // Whether the program's HTTP port refuses new connections: the program has begun to stop.
  bool Refusing() const;
  std::string GrpcTarget() const { return "127.0.0.1:" + std::to_string(grpc_port_); }
  Platform& platform() { return *platform_; }

  // A fresh project id; its database is dropped when the service goes.
  std::string NewProject();
  // A token of user `user` for `project`, signed with the program's key.
  std::string Token(const std::string& project, const std::string& user = "e2e-user");

  // One HTTP request under the program's address; `project` goes into "x-request-project" and, when
  // `user` is not empty, a token of that user into "Authorization".
  testkit::http::Reply Http(const std::string& method, const std::string& path, const std::string& project,
                            const std::string& body = {}, std::vector<std::string> headers = {},
                            const std::string& user = "e2e-user");
  // The body of an answer as JSON (discarded on a parse error).
  static json::Value Json(const testkit::http::Reply& r);
  // "?query=" and the option, percent-encoded, for the list routes.
  static std::string Query(const json::Value& option);

  // A gRPC call context for a platform service's call: the project and a token in the metadata.
  std::unique_ptr<grpc::ClientContext> CallContext(const std::string& project);
  driver::DriverService::Stub& Drivers() { return *drivers_; }
  driver::DriverInstanceService::Stub& Instances() { return *instances_; }

  // The program's own database client, to look at what it stored.
  service::ormdb::Client& Store() { return *store_; }

 private:
  std::filesystem::path dir_;
  std::string name_;
  std::string key_;
  std::shared_ptr<service::etcd::Client> etcd_;
  std::unique_ptr<Platform> platform_;
  std::unique_ptr<testkit::binary::Proc> proc_;
  int http_port_ = 0;
  int grpc_port_ = 0;
  std::shared_ptr<void> redis_;  // keeps the token authority's client
  std::function<void()> redis_cleanup_;
  std::shared_ptr<service::auth::Auther> auth_;
  std::shared_ptr<service::ormdb::Client> store_;
  std::function<void()> store_cleanup_;
  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<driver::DriverService::Stub> drivers_;
  std::unique_ptr<driver::DriverInstanceService::Stub> instances_;
  std::mutex mu_;
  std::vector<std::string> projects_;
  std::map<std::string, std::string> tokens_;
};

// A simulated driver process of the program: the seven streams open and scripted, its start
// configurations recorded.
class Driver {
 public:
  // Opens the streams, the start stream last (its connect starts the group's reload).
  Driver(Service& s, sim::Identity id);
  ~Driver();

  sim::Driver& Sim() { return *sim_; }
  const sim::Identity& Id() const { return id_; }
  // The start configurations received, decoded, in order.
  std::vector<json::Value> Starts() const;
  // Waits until `n` start configurations have arrived.
  bool WaitStarts(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(20)) const;
  // The table ids of the last start configuration (empty without one).
  std::vector<std::string> LastTables() const;
  // Closes every stream and waits for their end.
  void Leave();
  grpc::Status HealthCheck(driver::HealthCheckResponse* reply);

 private:
  sim::Identity id_;
  std::unique_ptr<sim::Driver> sim_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<json::Value> starts_;
};

// One program for the tests of a suite, a fresh project per test.
class E2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite();
  static void TearDownTestSuite();
  // For a suite whose program needs other settings: call from its own SetUpTestSuite.
  static void StartService(Options o);
  void SetUp() override;

  static Service& S() { return *service_; }
  Platform& P() { return service_->platform(); }

  // An instance created over HTTP in the test's project; its id.
  std::string CreateInstance(const json::Value& body);
  // A driver type and group unique to this test, with `tables` tables of `devices` devices each at
  // the platform (ids "<prefix>t<i>" and "<prefix>t<i>-d<j>").
  struct Group {
    std::string driverType, id, prefix;
    json::Value tables;
  };
  Group NewGroup(size_t tables, size_t devices);
  // Instance body of `group` in run mode "one" with the distribution mode `mode`.
  static json::Value InstanceBody(const Group& g, const std::string& name, const std::string& mode = "average");
  // A new group of one table with `devices` devices, one instance named `name` of it, and its driver
  // connected with its start configuration received: sets g, table, id and driver.
  void ConnectOne(size_t devices, const std::string& name);
  // A GET in the test's project that should answer 200; with `option`, that is its "query".
  testkit::http::Reply Get(const std::string& path, const json::Value& option = nullptr);

  std::string project;
  Group g;
  std::string table, id;
  std::unique_ptr<Driver> driver;

 private:
  static std::unique_ptr<Service> service_;
};

}  // namespace tests
