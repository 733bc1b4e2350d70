// Reloads end to end: simulated drivers on their start streams, the platform's tables from the fake
// table service, instance lists from a stub, the timed auto reload on a fake clock.
#include <grpcpp/grpcpp.h>
#include <grpcpp/impl/service_type.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "apiclient/facade/facade.h"
#include "errors/codes.h"
#include "internal/bll/auto_reload.h"
#include "internal/bll/driver.h"
#include "internal/bll/reload.h"
#include "internal/grpc/provider/driver_provider.h"
#include "internal/grpc/provider/provider_testing.h"
#include "logger/logger_testing.h"
#include "service/cron/cron.h"
#include "testkit/core/fake.h"
#include "testkit/core/tables.h"
#include "testkit/driversim/driversim.h"
#include "testkit/driversim/keep_queue.h"

namespace internal::grpc::provider {
namespace {

using namespace std::chrono_literals;
namespace sim = testkit::driversim;
namespace code = errors::code;
using model::StreamKind;
using sim::Reply;

int64_t CodeOf(const errors::Error& e) {
  const auto* r = errors::UnWrapResponse(e);
  return r ? r->Code : 0;
}

// Instance lists per (project, group), changeable while the test runs.
class Instances final : public bll::InstanceReader {
 public:
  void Set(const std::string& project, const std::string& group, std::vector<entity::DriverInstanceSchema> list) {
    std::lock_guard lk(mu_);
    groups_[{project, group}] = std::move(list);
  }
  errors::Result<entity::DriverInstance> GetRow(const ctx::Context& c, const std::string& project,
                                                const std::string& id) const override {
    auto r = Get(c, project, id);
    entity::DriverInstance row;
    row.ID = r->ID;
    row.GroupId = r->GroupId;
    return row;
  }
  errors::Result<entity::DriverInstanceSchema> Get(const ctx::Context&, const std::string& project,
                                                   const std::string& id) const override {
    std::lock_guard lk(mu_);
    for (const auto& [key, list] : groups_) {
      if (key.first != project) continue;
      for (const auto& i : list) {
        if (i.ID == id) return i;
      }
    }
    return entity::DriverInstanceSchema{};
  }
  errors::Result<std::vector<entity::DriverInstanceSchema>> QueryInstance(const ctx::Context&,
                                                                          const std::string& project,
                                                                          const std::string& group) const override {
    std::lock_guard lk(mu_);
    auto it = groups_.find({project, group});
    if (it == groups_.end() || it->second.empty()) {
      return errors::Fail(errors::New400Response(code::kInstanceNone, "未查到对应的驱动实例"));
    }
    return it->second;
  }
  errors::Result<std::vector<entity::DriverInstanceSchema>> QueryOneOrClusterInstance(
      const ctx::Context& c, const std::string& project, const std::string& group) const override {
    return QueryInstance(c, project, group);
  }

 private:
  mutable std::mutex mu_;
  std::map<std::pair<std::string, std::string>, std::vector<entity::DriverInstanceSchema>> groups_;
};

entity::DriverInstanceSchema Instance(const std::string& id, const std::string& mode = "average",
                                      const std::string& run = "one", bool disabled = false) {
  entity::DriverInstanceSchema i;
  i.ID = id;
  i.Name = id;
  i.GroupId = "g";
  i.DriverType = "modbus";
  i.RunMode = run;
  i.Distributed = mode;
  i.Disable = disabled;
  i.Device = entity::JSONMap{{"settings", json::Value{{"port", 502}}}};
  return i;
}

class Reloads : public ::testing::Test {
 protected:
  void SetUp() override {
    cron->Start();
    bll::DriverParts parts;
    parts.DriverInstanceBaseBll = instances;
    parts.Devices = bll::NewDevicePlatform(std::make_shared<const apiclient::facade::Client>(harness.Platform()));
    parts.Cron = custom;
    parts.ReloadTimeout = 60s;
    parts.Clock = &clock;
    driver = bll::NewDriver(std::move(parts));
    DriverProvider::Options o;
    o.Clock = &clock;
    o.OnLinkForTest = [this](const model::MetaData& m, StreamKind, bool up) {
      std::lock_guard lk(mu);
      ++links[{m.ProjectId, m.ServiceId, up}];
      cv.notify_all();
    };
    provider = std::make_shared<DriverProvider>(
        DriverProvider::Parts{.Driver = driver, .Instances = instances, .Reloader = driver->Reloads, .Cron = custom},
        o);
    served = std::make_unique<testing::LoopbackDriverService>(provider);
    target = served->Target();
  }
  void TearDown() override {
    drivers.clear();
    served->Stop();
    cron->Stop().Wait();
  }

  bool WaitLink(const std::string& project, const std::string& id, bool up, int n = 1) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, 30s, [&] { return links[{project, id, up}] >= n; });
  }

  // A driver with its start stream open and registered; the reload its connect starts has run.
  sim::Driver& Connect(const std::string& id, const std::string& project = "p1") {
    auto& d = *drivers
                   .emplace(id + "@" + project,
                            std::make_unique<sim::Driver>(target, sim::Identity{project, "modbus", "drv", id}))
                   .first->second;
    // recorded before the answer goes back, so a reload that returned has its configurations here
    d.SetScript(sim::StreamKind::Start, [this, key = id + "@" + project](const google::protobuf::Message& m) {
      std::lock_guard lk(mu);
      starts[key].push_back(json::Value::parse(static_cast<const ::driver::StartRequest&>(m).config()));
      cv.notify_all();
      return Reply::Result("null");
    });
    d.OpenScripted(sim::StreamKind::Start);
    EXPECT_TRUE(WaitLink(project, id, true));
    provider->WaitIdleForTest();
    return d;
  }
  // A driver with its start stream opening, answering start requests as `how` says; nothing waited for.
  sim::Driver& Open(const std::string& id, Reply how) {
    auto& d =
        *drivers.emplace(id + "@p1", std::make_unique<sim::Driver>(target, sim::Identity{"p1", "modbus", "drv", id}))
             .first->second;
    d.SetScript(sim::StreamKind::Start, [how](auto&) { return how; });
    d.OpenScripted(sim::StreamKind::Start);
    return d;
  }
  void Disconnect(const std::string& id, const std::string& project = "p1") {
    drivers.erase(id + "@" + project);
    EXPECT_TRUE(WaitLink(project, id, false));
    provider->WaitIdleForTest();
  }
  sim::Driver& D(const std::string& id, const std::string& project = "p1") { return *drivers.at(id + "@" + project); }

  // The start configurations a driver received, decoded.
  std::vector<json::Value> Starts(const std::string& id, const std::string& project = "p1") {
    std::lock_guard lk(mu);
    return starts[id + "@" + project];
  }
  bool WaitStarts(const std::string& id, size_t n) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, 10s, [&] { return starts[id + "@p1"].size() >= n; });
  }
  json::Value LastStart(const std::string& id) {
    auto s = Starts(id);
    if (s.empty()) {
      ADD_FAILURE() << "no start configuration for " << id;
      return json::Value::object({{"tables", json::Value::array()}});
    }
    return s.back();
  }
  std::vector<std::string> TableIds(const json::Value& config) {
    std::vector<std::string> out;
    for (const auto& t : config.at("tables")) out.push_back(t.at("id").get<std::string>());
    return out;
  }
  model::ServiceIds Placed(const std::string& table, const std::string& device, const std::string& project = "p1") {
    return driver->Placement().Get(project)->Get(table)->Get(device);
  }
  errors::Error ReloadNow(const std::string& loc = "", const std::string& project = "p1",
                          const std::string& group = "g") {
    auto [c, cancel] = ctx::WithTimeout(ctx::Context::Background(), 30s);
    auto e = driver->Reload(c, loc, project, group);
    cancel();
    return e;
  }
  // Moves the clock past firings of a "*/2" job until one runs, which its table query shows. A firing
  // that falls due while the job's previous run is still ending is skipped by the scheduler.
  void Fire() {
    size_t n = fake.Calls().size();
    for (int i = 0; i < 50; ++i) {
      clock.Advance(2s);
      if (fake.WaitEnded(n + 1, 200ms)) return;
    }
    ADD_FAILURE() << "the job did not run";
  }

  // What the server's threads use is declared first, so it goes last.
  ctx::FakeClock clock;
  std::mutex mu;
  std::condition_variable cv;
  std::map<std::tuple<std::string, std::string, bool>, int> links;
  std::map<std::string, std::vector<json::Value>> starts;
  testkit::core::FakeGrpc fake;
  testkit::core::Harness harness{fake};
  testkit::core::DeviceTables tables{fake};
  std::shared_ptr<service::cron::Cron> cron = std::make_shared<service::cron::Cron>(clock, 4);
  std::shared_ptr<service::cron::CustomCron> custom = std::make_shared<service::cron::CustomCron>(cron);
  std::shared_ptr<Instances> instances = std::make_shared<Instances>();
  std::shared_ptr<bll::Driver> driver;
  std::shared_ptr<DriverProvider> provider;
  std::unique_ptr<testing::LoopbackDriverService> served;
  std::string target;
  std::map<std::string, std::unique_ptr<sim::Driver>> drivers;
};

// ---------------------------------------------------------------------------------------------
// Sharing out by count, and the reloads of a connect and a disconnect

TEST_F(Reloads, ConnectsAndDisconnectsReshareTheTables) {
  tables.Set("modbus", "g", testkit::core::DeviceTables::Make(8, 2));
  instances.get()->Set("p1", "g", {Instance("a"), Instance("b"), Instance("c")});
  Connect("a");
  EXPECT_EQ(TableIds(LastStart("a")).size(), 8u);  // alone, it runs everything
  Connect("b");
  Connect("c");
  EXPECT_EQ(TableIds(LastStart("a")), (std::vector<std::string>{"t0", "t1"}));
  EXPECT_EQ(TableIds(LastStart("b")), (std::vector<std::string>{"t2", "t3"}));
  EXPECT_EQ(TableIds(LastStart("c")), (std::vector<std::string>{"t4", "t5", "t6", "t7"}));
  EXPECT_EQ(Placed("t3", "t3-d1"), model::ServiceIds{"b"});
  EXPECT_EQ(Placed("t7", "t7-d0"), model::ServiceIds{"c"});
  // every instance carries the group device, the last one/cluster instance's
  EXPECT_EQ(LastStart("a").at("device"), (json::Value{{"settings", {{"port", 502}}}}));

  Disconnect("b");
  EXPECT_EQ(TableIds(LastStart("a")), (std::vector<std::string>{"t0", "t1", "t2", "t3"}));
  EXPECT_EQ(TableIds(LastStart("c")), (std::vector<std::string>{"t4", "t5", "t6", "t7"}));
  EXPECT_EQ(Placed("t3", "t3-d1"), model::ServiceIds{"a"});
}

// A driver whose run stream ended is out of the registry: the next reload gives its tables to the others.
// When a new run stream brings it back, its group is reloaded, and it gets its share again.
TEST_F(Reloads, ADriverOutOfTheRegistryLosesItsTablesAndGetsThemBackWithItsStream) {
  tables.Set("modbus", "g", testkit::core::DeviceTables::Make(4, 1));
  instances->Set("p1", "g", {Instance("a"), Instance("b")});
  Connect("a");
  auto& b = Connect("b");
  b.OpenScripted(sim::StreamKind::Run);
  ASSERT_TRUE(WaitLink("p1", "b", true, 2));
  EXPECT_EQ(TableIds(LastStart("b")), (std::vector<std::string>{"t2", "t3"}));

  b.Stream(sim::StreamKind::Run)->Cancel();
  ASSERT_TRUE(WaitLink("p1", "b", false));
  provider->WaitIdleForTest();
  ASSERT_EQ(ReloadNow(), nullptr);
  EXPECT_EQ(TableIds(LastStart("a")), (std::vector<std::string>{"t0", "t1", "t2", "t3"}));
  EXPECT_EQ(Placed("t3", "t3-d0"), model::ServiceIds{"a"});

  const size_t before = Starts("b").size();
  b.OpenScripted(sim::StreamKind::Run);
  ASSERT_TRUE(WaitLink("p1", "b", true, 3));
  ASSERT_TRUE(WaitStarts("b", before + 1)) << "no reload when it came back";
  provider->WaitIdleForTest();
  EXPECT_EQ(TableIds(LastStart("b")), (std::vector<std::string>{"t2", "t3"}));
  EXPECT_EQ(TableIds(LastStart("a")), (std::vector<std::string>{"t0", "t1"}));
  EXPECT_EQ(Placed("t3", "t3-d0"), model::ServiceIds{"b"});
}

TEST_F(Reloads, MoreInstancesThanTablesLeavesTheLastWithAnEmptyList) {
  tables.Set("modbus", "g", testkit::core::DeviceTables::Make(2, 1));
  // the first instance is a node without a mode: shared out by count all the same
  auto first = Instance("a", "", "node");
  first.Device = std::nullopt;
  instances->Set("p1", "g", {first, Instance("b"), Instance("c")});
  for (auto id : {"a", "b", "c"}) Connect(id);
  ASSERT_TRUE(ReloadNow() == nullptr);
  EXPECT_EQ(TableIds(LastStart("a")), std::vector<std::string>{"t0"});
  EXPECT_EQ(TableIds(LastStart("b")), std::vector<std::string>{"t1"});
  json::Value last = LastStart("c");
  ASSERT_TRUE(last.contains("tables"));
  EXPECT_EQ(last["tables"], json::Value::array());
  EXPECT_EQ(last["device"], (json::Value{{"settings", {{"port", 502}}}}));
}

// ---------------------------------------------------------------------------------------------
// Modes

TEST_F(Reloads, ModesAllLazyCustomizedAndDisabled) {
  auto t = testkit::core::DeviceTables::Make(2, 2);
  t[0]["devices"][1]["off"] = true;  // left out outside "lazy"
  tables.Set("modbus", "g", t);
  for (auto id : {"a", "b", "x"}) Connect(id);

  struct Case {
    const char* mode;
    std::vector<size_t> tables_sent;  // a, b; SIZE_MAX: nothing sent
    model::ServiceIds placed;         // t1-d0
    bool off_device_sent;
  };
  constexpr size_t kNone = SIZE_MAX;
  const Case cases[] = {
      {"all", {2, 2}, {"a", "b"}, false},
      {"lazy", {2, 2}, {}, true},
      {"customized", {kNone, kNone}, {}, false},
  };
  for (const auto& tc : cases) {
    instances->Set("p1", "g", {Instance("a", tc.mode), Instance("b", tc.mode), Instance("x", tc.mode, "one", true)});
    size_t before_a = Starts("a").size(), before_b = Starts("b").size();
    ASSERT_EQ(ReloadNow(), nullptr) << tc.mode;
    const size_t sent[] = {Starts("a").size() - before_a, Starts("b").size() - before_b};
    for (size_t k = 0; k < 2; ++k) {
      const char* id = k == 0 ? "a" : "b";
      if (tc.tables_sent[k] == kNone) {
        EXPECT_EQ(sent[k], 0u) << tc.mode << " " << id;
        continue;
      }
      ASSERT_EQ(sent[k], 1u) << tc.mode << " " << id;
      json::Value cfg = LastStart(id);
      EXPECT_EQ(cfg["tables"].size(), tc.tables_sent[k]) << tc.mode;
      EXPECT_EQ(cfg["tables"][0]["devices"].size(), tc.off_device_sent ? 2u : 1u) << tc.mode;
    }
    EXPECT_EQ(Placed("t1", "t1-d0"), tc.placed) << tc.mode;
    // the connected disabled instance is sent an empty list in every mode
    EXPECT_EQ(LastStart("x")["tables"], json::Value::array()) << tc.mode;
  }

  // lazy: a device is placed when its driver looks it up
  auto bg = ctx::Context::Background();
  instances->Set("p1", "g", {Instance("a", "lazy"), Instance("b", "lazy")});
  ASSERT_EQ(ReloadNow(), nullptr);
  auto found = driver->FindDevice(bg, "p1", "modbus", "b", "t1", "t1-d0");
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ(found->Name, "t1-d0");
  EXPECT_EQ(Placed("t1", "t1-d0"), model::ServiceIds{"b"});
  // a second lookup answers again; the refused placement is only logged
  ASSERT_TRUE(driver->FindDevice(bg, "p1", "modbus", "b", "t1", "t1-d0"));
  EXPECT_EQ(Placed("t1", "t1-d0"), model::ServiceIds{"b"});
  // a switched-off device is refused and not placed
  auto off = driver->FindDevice(bg, "p1", "modbus", "a", "t0", "t0-d1");
  ASSERT_FALSE(off);
  EXPECT_EQ(errors::Text(off.error()), "设备禁用或断电");
  EXPECT_TRUE(Placed("t0", "t0-d1").empty());
  // an instance of no group
  auto none = driver->FindDevice(bg, "p1", "modbus", "nobody", "t0", "t0-d0");
  ASSERT_FALSE(none);
  EXPECT_EQ(errors::Text(none.error()), "驱动实例组id为空");
}

TEST_F(Reloads, OnlyDisabledInstancesConnectedAreSentEmptyLists) {
  tables.Set("modbus", "g", testkit::core::DeviceTables::Make(3, 1));
  instances->Set("p1", "g", {Instance("a", "average", "one", true), Instance("b", "average", "one", true)});
  Connect("a");
  Connect("b");
  ASSERT_EQ(ReloadNow(), nullptr);
  EXPECT_EQ(LastStart("a")["tables"], json::Value::array());
  EXPECT_EQ(LastStart("b")["tables"], json::Value::array());
  EXPECT_TRUE(Placed("t0", "t0-d0").empty());
}

// ---------------------------------------------------------------------------------------------
// Failures

TEST_F(Reloads, NoConnectedInstanceFailsAndClearsNothing) {
  tables.Set("modbus", "g", testkit::core::DeviceTables::Make(2, 1));
  instances->Set("p1", "g", {Instance("a"), Instance("b")});
  Connect("a");
  ASSERT_EQ(Placed("t0", "t0-d0"), model::ServiceIds{"a"});
  instances->Set("p1", "g", {Instance("b")});  // "a" is no instance of the group any more
  auto e = ReloadNow();
  EXPECT_EQ(CodeOf(e), code::kReloadNoInstance);
  EXPECT_EQ(errors::Text(e), "查询的可用驱动实例列表都为空");
  EXPECT_EQ(Placed("t0", "t0-d0"), model::ServiceIds{"a"});

  instances->Set("p1", "none", {});
  auto [c, cancel] = ctx::WithTimeout(ctx::Context::Background(), 30s);
  EXPECT_EQ(CodeOf(driver->Reload(c, "", "p1", "none")), code::kInstanceNone);
  cancel();

  tables.Fail("表服务不可用");
  instances->Set("p1", "g", {Instance("a")});
  e = ReloadNow();
  EXPECT_EQ(CodeOf(e), code::kReloadQuery);
  EXPECT_NE(errors::Text(e).find("表服务不可用"), std::string::npos) << errors::Text(e);
}

TEST_F(Reloads, AFailedStartCancelsTheOthers) {
  tables.Set("modbus", "g", testkit::core::DeviceTables::Make(3, 1));
  instances->Set("p1", "g", {Instance("a"), Instance("b"), Instance("c")});
  for (auto id : {"a", "b", "c"}) Connect(id);
  D("a").SetScript(sim::StreamKind::Start, [](auto&) { return Reply::Silence(); });
  D("b").SetScript(sim::StreamKind::Start, [](auto&) { return Reply::Error(500, "配置错误"); });
  D("c").SetScript(sim::StreamKind::Start, [](auto&) { return Reply::Silence(); });
  // Without the cancel, the silent drivers would hold the reload until its deadline.
  auto [c, cancel] = ctx::WithTimeout(ctx::Context::Background(), clock, 3600s);
  auto e = driver->Reload(c, "", "p1", "g");
  cancel();
  EXPECT_EQ(CodeOf(e), code::kReloadInstance);
  EXPECT_EQ(errors::Text(e), "执行实例 b 重载错误,配置错误");
  EXPECT_EQ(errors::UnWrapResponse(e)->Data, (nlohmann::json{{"id", "b"}}));
}

TEST_F(Reloads, AFailedStartStreamReloadReachesTheGroupsNextHealthCheck) {
  tables.Set("modbus", "g", testkit::core::DeviceTables::Make(1, 1));
  auto inst = Instance("a");
  inst.AutoReload = entity::JSONMap{{"enable", true}, {"cronExpression", "not a cron"}};
  instances->Set("p1", "g", {inst});
  instances->Set("p1", "other", {[] {
                   auto o = Instance("o");
                   o.GroupId = "other";
                   return o;
                 }()});
  Connect("o");
  Connect("a");                      // its connect reloads with loc "grpc", which fails on the expression
  EXPECT_TRUE(Starts("a").empty());  // nothing was distributed

  auto health = [&](const std::string& id) {
    ::driver::HealthCheckRequest req;
    req.set_service(id);
    req.set_projectid("p1");
    return *provider->HealthCheck(ctx::Context::Background(), req);
  };
  auto r = health("a");
  ASSERT_GE(r.errors_size(), 1);
  EXPECT_EQ(r.errors(0).code(), ::driver::Error::Start);
  EXPECT_FALSE(r.errors(0).message().empty());
  EXPECT_EQ(health("a").errors_size(), 0);  // handed over once
  EXPECT_EQ(health("o").errors_size(), 0);  // another group of the same driver type hears nothing

  // the same failure from a reload request answers 130010050 and queues nothing
  EXPECT_EQ(CodeOf(ReloadNow()), code::kAutoReloadArm);
  EXPECT_EQ(health("a").errors_size(), 0);
}

// ---------------------------------------------------------------------------------------------
// Reloads that wait for a driver

TEST_F(Reloads, StartStreamsRegisterWhileReloadsWaitForADriver) {
  tables.Set("modbus", "g", testkit::core::DeviceTables::Make(1, 1));
  std::vector<entity::DriverInstanceSchema> group;
  for (int i = 0; i < 12; ++i) group.push_back(Instance(fmt::format("i{}", i)));
  instances->Set("p1", "g", group);
  // The first instance holds its start reply: the reload of its connect waits for it, in the group's turn.
  auto& first = Open("i0", Reply::Hold(R"({"code":200,"result":null})"));
  ASSERT_TRUE(WaitLink("p1", "i0", true));
  ASSERT_TRUE(first.WaitReceived(sim::StreamKind::Start, 1));
  // Each further connect starts a reload that waits for that turn, more of them than the reloads have
  // workers; none holds up a registration.
  for (int i = 1; i < 12; ++i) {
    const std::string id = "i" + std::to_string(i);
    Open(id, Reply::Result("null"));
    ASSERT_TRUE(WaitLink("p1", id, true)) << id;
  }
  EXPECT_EQ(driver->FindDriverService("p1").size(), 12u);

  first.SetScript(sim::StreamKind::Start, [](auto&) { return Reply::Result("null"); });
  EXPECT_EQ(first.Release(sim::StreamKind::Start), 1u);
  provider->WaitIdleForTest();
  EXPECT_EQ(Placed("t0", "t0-d0"), model::ServiceIds{"i0"});  // the reload of the last connect ran
  EXPECT_GE(D("i11").Received(sim::StreamKind::Start).size(), 1u);
}

// Start streams of many groups connect and leave in bursts while every reload worker waits for a driver:
// far more requests than the reload queue holds, and groups whose every request comes after the others'.
// None is lost: once the drivers answer, each group's members hold the distribution of the drivers
// connected at the end, which a reload now sends again.
TEST_F(Reloads, BurstsOfConnectsAndDeparturesLoseNoReload) {
  constexpr int kHeld = 8, kChurned = 40, kLate = 4, kMembers = 5, kStaying = 3;
  constexpr int kGroups = kHeld + kChurned + kLate;
  logger::testing::LogCapture logs;
  auto group_of = [](int g) { return fmt::format("g{}", g); };
  auto id_of = [](int g, int m) { return fmt::format("g{}-i{}", g, m); };
  for (int g = 0; g < kGroups; ++g) {
    tables.Set("modbus", group_of(g), testkit::core::DeviceTables::Make(6, 1));
    std::vector<entity::DriverInstanceSchema> list;
    for (int m = 0; m < (g < kHeld ? 1 : kMembers); ++m) {
      auto i = Instance(id_of(g, m));
      i.GroupId = group_of(g);
      list.push_back(std::move(i));
    }
    instances->Set("p1", group_of(g), list);
  }
  // The reload of each held group's connect waits for its driver's reply, taking a worker.
  for (int g = 0; g < kHeld; ++g) {
    auto& d = Open(id_of(g, 0), Reply::Hold(R"({"code":200,"result":null})"));
    ASSERT_TRUE(d.WaitReceived(sim::StreamKind::Start, 1)) << g;
  }
  std::map<std::string, int> ups, downs;
  auto connect = [&](const std::string& id) {
    auto& d =
        *drivers.emplace(id + "@p1", std::make_unique<sim::Driver>(target, sim::Identity{"p1", "modbus", "drv", id}))
             .first->second;
    d.SetScript(sim::StreamKind::Start, [this, key = id + "@p1"](const google::protobuf::Message& m) {
      std::lock_guard lk(mu);
      starts[key].push_back(json::Value::parse(static_cast<const ::driver::StartRequest&>(m).config()));
      return Reply::Result("null");
    });
    d.OpenScripted(sim::StreamKind::Start);
    ASSERT_TRUE(WaitLink("p1", id, true, ++ups[id])) << id;
  };
  auto leave = [&](const std::string& id) {
    drivers.erase(id + "@p1");
    ASSERT_TRUE(WaitLink("p1", id, false, ++downs[id])) << id;
  };
  // 1,200 requests: three rounds of everybody of the churned groups connecting and leaving.
  for (int round = 0; round < 3; ++round) {
    for (int g = kHeld; g < kHeld + kChurned; ++g) {
      for (int m = 0; m < kMembers; ++m) ASSERT_NO_FATAL_FAILURE(connect(id_of(g, m)));
    }
    for (int g = kHeld; g < kHeld + kChurned; ++g) {
      for (int m = 0; m < kMembers; ++m) ASSERT_NO_FATAL_FAILURE(leave(id_of(g, m)));
    }
  }
  // Then some of every group connect, the late groups' members for the first time.
  for (int g = kHeld; g < kGroups; ++g) {
    for (int m = 0; m < kStaying; ++m) ASSERT_NO_FATAL_FAILURE(connect(id_of(g, m)));
  }
  for (int g = 0; g < kHeld; ++g) {
    D(id_of(g, 0)).SetScript(sim::StreamKind::Start, [](auto&) { return Reply::Result("null"); });
    EXPECT_EQ(D(id_of(g, 0)).Release(sim::StreamKind::Start), 1u);
  }
  provider->WaitIdleForTest();

  int dropped = 0;
  for (const auto& rec : logs.Records()) dropped += rec.value("msg", "").find("driver-reload") != std::string::npos;
  EXPECT_EQ(dropped, 0);
  for (int g = kHeld; g < kGroups; ++g) {
    std::map<std::string, std::vector<std::string>> held;
    for (int m = 0; m < kStaying; ++m) held[id_of(g, m)] = TableIds(LastStart(id_of(g, m)));
    ASSERT_EQ(ReloadNow("", "p1", group_of(g)), nullptr);
    for (int m = 0; m < kStaying; ++m) EXPECT_EQ(held[id_of(g, m)], TableIds(LastStart(id_of(g, m)))) << id_of(g, m);
  }
}

TEST_F(Reloads, AReloadThatGivesUpWaitingForItsTurnQueuesItsError) {
  tables.Set("modbus", "g", testkit::core::DeviceTables::Make(1, 1));
  instances->Set("p1", "g", {Instance("a"), Instance("b")});
  auto& a = Open("a", Reply::Hold(R"({"code":200,"result":null})"));
  ASSERT_TRUE(a.WaitReceived(sim::StreamKind::Start, 1));  // the reload of a's connect holds the turn
  Open("b", Reply::Result("null"));
  ASSERT_TRUE(WaitLink("p1", "b", true));

  // A reload from a start stream whose limit passes while it waits for its turn.
  auto [c, cancel] = ctx::WithTimeout(ctx::Context::Background(), clock, 5s);
  errors::Error err;
  std::thread waiting([&, c = c] { err = driver->Reload(c, "grpc", "p1", "g"); });
  clock.Advance(5s);
  waiting.join();
  cancel();
  ASSERT_TRUE(err);
  EXPECT_TRUE(errors::Is(err, ctx::DeadlineExceeded));
  EXPECT_NE(errors::Text(err).find("等待同组的重载结束"), std::string::npos) << errors::Text(err);
  for (const char* id : {"a", "b"}) {
    ::driver::HealthCheckRequest req;
    req.set_service(id);
    req.set_projectid("p1");
    auto r = *provider->HealthCheck(ctx::Context::Background(), req);
    ASSERT_EQ(r.errors_size(), 1) << id;
    EXPECT_EQ(r.errors(0).code(), ::driver::Error::Start);
    EXPECT_EQ(r.errors(0).message(), errors::Text(err));
  }

  a.SetScript(sim::StreamKind::Start, [](auto&) { return Reply::Result("null"); });
  EXPECT_EQ(a.Release(sim::StreamKind::Start), 1u);
  provider->WaitIdleForTest();
}

TEST_F(Reloads, AStartStreamReloadThatFailsWithoutATextSaysWhyAllTheSame) {
  // The table service answers with a bare status, which carries no text.
  fake.Respond("/core.TableSchemaService/QueryDeviceByDriverAndGroup", [](const std::string&) {
    return testkit::core::Answer{{}, 12, ""};
  });
  instances->Set("p1", "g", {Instance("a")});
  logger::testing::LogCapture logs;
  Open("a", Reply::Result("null"));
  ASSERT_TRUE(WaitLink("p1", "a", true));
  provider->WaitIdleForTest();

  ::driver::HealthCheckRequest req;
  req.set_service("a");
  req.set_projectid("p1");
  auto r = *provider->HealthCheck(ctx::Context::Background(), req);
  ASSERT_EQ(r.errors_size(), 1);
  EXPECT_EQ(r.errors(0).code(), ::driver::Error::Start);
  EXPECT_EQ(r.errors(0).message(), "gRPC状态码 12");
  std::string detail;
  for (const auto& rec : logs.Records()) {
    if (rec.value("msg", "").find("reload数据错误") != std::string::npos) detail = rec.value("detail", "");
  }
  EXPECT_EQ(detail, "gRPC状态码 12");
}

// ---------------------------------------------------------------------------------------------
// Timed auto reload

TEST_F(Reloads, TimedAutoReloadSendsOnlyWhatChanged) {
  tables.Set("modbus", "g", testkit::core::DeviceTables::Make(2, 2));
  auto inst = Instance("a");
  inst.AutoReload = entity::JSONMap{{"enable", true}, {"cronExpression", "*/2 * * * * *"}};
  instances->Set("p1", "g", {inst});
  Connect("a");
  const size_t armed = Starts("a").size();
  ASSERT_NE(driver->Reloads->AutoReloads()->EntryOf("p1", "g"), 0);

  Fire();  // nothing changed
  Fire();  // (the first firing's run has ended, or this one would have been skipped)
  EXPECT_EQ(Starts("a").size(), armed);

  ASSERT_TRUE(tables.Update("modbus", "g", "t1-d0", [](json::Value& d) { d["name"] = "泵二"; }));
  Fire();
  ASSERT_TRUE(WaitStarts("a", armed + 1));
  EXPECT_EQ(LastStart("a")["tables"][1]["devices"][0]["name"], "泵二");

  Fire();  // the snapshot moved on: nothing new
  Fire();
  EXPECT_EQ(Starts("a").size(), armed + 1);

  // switched off: the job is removed at the next reload
  inst.AutoReload = entity::JSONMap{{"enable", false}, {"cronExpression", "*/2 * * * * *"}};
  instances->Set("p1", "g", {inst});
  ASSERT_EQ(ReloadNow(), nullptr);
  EXPECT_EQ(driver->Reloads->AutoReloads()->EntryOf("p1", "g"), 0);
}

TEST_F(Reloads, SameGroupIdInTwoProjectsKeepsTwoJobs) {
  tables.Set("modbus", "g", testkit::core::DeviceTables::Make(1, 1));
  auto inst = Instance("a");
  inst.AutoReload = entity::JSONMap{{"enable", true}, {"cronExpression", "*/2 * * * * *"}};
  instances->Set("p1", "g", {inst});
  instances->Set("p2", "g", {inst});
  Connect("a", "p1");
  Connect("a", "p2");
  auto& jobs = *driver->Reloads->AutoReloads();
  auto j1 = jobs.EntryOf("p1", "g"), j2 = jobs.EntryOf("p2", "g");
  EXPECT_NE(j1, 0);
  EXPECT_NE(j2, 0);
  EXPECT_NE(j1, j2);
  ASSERT_EQ(ReloadNow("", "p2"), nullptr);  // re-arms p2's job only
  EXPECT_EQ(jobs.EntryOf("p1", "g"), j1);
  EXPECT_TRUE(cron->Entry(j1).Valid());
  EXPECT_FALSE(cron->Entry(j2).Valid());
}

// ---------------------------------------------------------------------------------------------
// Commands during reloads

TEST_F(Reloads, APlacedDeviceNeverReadsUnplacedDuringReloads) {
  tables.Set("modbus", "g", testkit::core::DeviceTables::Make(4, 50));
  instances->Set("p1", "g", {Instance("a"), Instance("b")});
  Connect("a");
  Connect("b");
  std::atomic<bool> stop{false};
  std::atomic<int> unplaced{0}, reads{0};
  std::thread reader([&] {
    auto cache = driver->Placement().Get("p1");
    while (!stop) {
      for (int t = 0; t < 4; ++t) {
        for (int d = 0; d < 50; d += 7) {
          std::string table = fmt::format("t{}", t);
          if (cache->Get(table)->Get(fmt::format("{}-d{}", table, d)).empty()) ++unplaced;
          ++reads;
        }
      }
    }
  });
  for (int i = 0; i < 30; ++i) ASSERT_EQ(ReloadNow(), nullptr);
  // concurrent reloads of the one group take turns
  std::vector<std::thread> more;
  for (int i = 0; i < 4; ++i) more.emplace_back([&] { EXPECT_EQ(ReloadNow(), nullptr); });
  for (auto& t : more) t.join();
  stop = true;
  reader.join();
  EXPECT_GT(reads.load(), 0);
  EXPECT_EQ(unplaced.load(), 0);
}

}  // namespace
}  // namespace internal::grpc::provider
