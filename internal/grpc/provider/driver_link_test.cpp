// The driver link end to end: simulated driver processes over real gRPC on loopback, the stream
// endpoints, the registry and the control object's requests. Deadlines run on a FakeClock.
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <tuple>

#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/impl/service_type.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "internal/grpc/provider/driver_provider.h"
#include "internal/grpc/provider/provider_testing.h"
#include "testkit/driversim/driversim.h"
#include "testkit/driversim/keep_queue.h"

namespace internal::grpc::provider {
namespace {

using namespace std::chrono_literals;
using model::StreamKind;
using testkit::driversim::Reply;
namespace sim = testkit::driversim;

const sim::Identity kId{"p1", "modbus", "驱动一", "svc-1"};

StreamKind KindOf(sim::StreamKind k) { return static_cast<StreamKind>(static_cast<int>(k)); }

int64_t CodeOf(const errors::Error& e) {
  const auto* r = errors::UnWrapResponse(e);
  return r ? r->Code : 0;
}

// Instance rows by id, or a store failure; a slow store when held.
class StubInstances final : public bll::InstanceReader {
 public:
  mutable std::mutex mu;
  std::map<std::string, entity::DriverInstance> rows;
  std::vector<entity::DriverInstanceSchema> group;
  errors::Error failure;

  // From now on each row read waits until the test lets it go, by the order the reads began in (1, 2, ...).
  void Hold() {
    std::lock_guard lk(mu);
    held_ = true;
    began_ = 0;
    let_.clear();
  }
  bool WaitReads(int n) const {
    std::unique_lock lk(mu);
    return cv_.wait_for(lk, 30s, [&] { return began_ >= n; });
  }
  void Let(int read) {
    std::lock_guard lk(mu);
    let_.insert(read);
    cv_.notify_all();
  }
  void LetAll() {
    std::lock_guard lk(mu);
    held_ = false;
    cv_.notify_all();
  }

  errors::Result<entity::DriverInstance> GetRow(const ctx::Context&, const std::string&,
                                                const std::string& id) const override {
    std::unique_lock lk(mu);
    if (held_) {
      const int turn = ++began_;
      cv_.notify_all();
      cv_.wait(lk, [&] { return !held_ || let_.contains(turn); });
    }
    if (failure) return errors::Fail(failure);
    auto it = rows.find(id);
    return it == rows.end() ? entity::DriverInstance{} : it->second;
  }
  errors::Result<entity::DriverInstanceSchema> Get(const ctx::Context&, const std::string&,
                                                   const std::string&) const override {
    return entity::DriverInstanceSchema{};
  }
  errors::Result<std::vector<entity::DriverInstanceSchema>> QueryInstance(const ctx::Context& c, const std::string& p,
                                                                          const std::string& g) const override {
    return QueryOneOrClusterInstance(c, p, g);
  }
  errors::Result<std::vector<entity::DriverInstanceSchema>> QueryOneOrClusterInstance(
      const ctx::Context&, const std::string&, const std::string&) const override {
    std::lock_guard lk(mu);
    return group;
  }

 private:
  mutable std::condition_variable cv_;
  bool held_ = false;
  mutable int began_ = 0;
  std::set<int> let_;
};

// Records every reload; fails when told to.
class RecordingReloader final : public bll::Reloader {
 public:
  struct Call {
    std::string loc, project, group;
    bool had_deadline;
  };
  errors::Error Reload(const ctx::Context& c, const std::string& loc, const std::string& project,
                       const std::string& group) override {
    std::lock_guard lk(mu_);
    calls_.push_back({loc, project, group, c.Deadline().has_value()});
    cv_.notify_all();
    return fail_ ? errors::Plain("reload failed") : nullptr;
  }
  bool WaitCalls(size_t n) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, 30s, [&] { return calls_.size() >= n; });
  }
  std::vector<Call> Calls() {
    std::lock_guard lk(mu_);
    return calls_;
  }
  void Fail(bool f) {
    std::lock_guard lk(mu_);
    fail_ = f;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Call> calls_;
  bool fail_ = false;
};

// Registrations and exit actions as the provider reports them.
class Links {
 public:
  void Note(const model::MetaData& m, StreamKind k, bool up) {
    std::lock_guard lk(mu_);
    ++count_[{m.ProjectId, m.ServiceId, k, up}];
    cv_.notify_all();
  }
  bool Wait(const sim::Identity& id, sim::StreamKind k, bool up, int n = 1) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, 30s, [&] { return count_[{id.projectId, id.serviceId, KindOf(k), up}] >= n; });
  }
  bool WaitAll(const sim::Identity& id) {
    for (auto k : sim::kAllStreams) {
      if (!Wait(id, k, true)) return false;
    }
    return true;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::tuple<std::string, std::string, StreamKind, bool>, int> count_;
};

class DriverLink : public ::testing::Test {
 protected:
  void SetUp() override {
    bll::DriverParts parts;
    parts.DriverInstanceBaseBll = instances;
    parts.Clock = &clock;
    driver = bll::NewDriver(std::move(parts));
    DriverProvider::Options o;
    o.ReloadTimeout = 60s;
    o.Clock = &clock;
    o.OnLinkForTest = [this](const model::MetaData& m, StreamKind k, bool up) { links.Note(m, k, up); };
    provider = std::make_shared<DriverProvider>(
        DriverProvider::Parts{.Driver = driver, .Instances = instances, .Reloader = reloader}, o);
    served = std::make_unique<testing::LoopbackDriverService>(provider);
    target = served->Target();
  }
  void TearDown() override {
    instances->LetAll();
    served->Stop();
  }

  // A driver with its seven scripted streams registered.
  std::unique_ptr<sim::Driver> Connect(const sim::Identity& id = kId) {
    auto d = std::make_unique<sim::Driver>(target, id);
    d->OpenAllScripted();
    EXPECT_TRUE(links.WaitAll(id));
    return d;
  }
  std::shared_ptr<const model::DriverService> Registry(const std::string& project = "p1") {
    return driver->Service.Lookup(project);
  }
  // A context the test ends by moving the clock.
  ctx::Context Deadline(ctx::Duration d = 10s) {
    auto [c, cancel] = ctx::WithTimeout(ctx::Context::Background(), clock, d);
    cancels.push_back(cancel);
    return c;
  }

  // What the server's threads use is declared first, so it goes last.
  ctx::FakeClock clock;
  Links links;
  std::vector<ctx::CancelFunc> cancels;
  std::shared_ptr<StubInstances> instances = std::make_shared<StubInstances>();
  std::shared_ptr<RecordingReloader> reloader = std::make_shared<RecordingReloader>();
  std::shared_ptr<bll::Driver> driver;
  std::shared_ptr<DriverProvider> provider;
  std::unique_ptr<testing::LoopbackDriverService> served;
  std::string target;
};

// ---------------------------------------------------------------------------------------------
// Identity

TEST_F(DriverLink, StreamsWithoutAUsableIdentityAreRefused) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> md;
    ::grpc::StatusCode code;
    std::string text;  // prefix
  };
  const std::string p = sim::HexEncode("p1"), d = sim::HexEncode("modbus"), n = sim::HexEncode("n"),
                    s = sim::HexEncode("s");
  const std::vector<Case> cases = {
      {"no identity", {}, ::grpc::StatusCode::NOT_FOUND, "项目id为空"},
      {"no service id",
       {{"projectid", p}, {"driverid", d}, {"drivername", n}},
       ::grpc::StatusCode::NOT_FOUND,
       "服务id为空"},
      {"no driver name",
       {{"projectid", p}, {"driverid", d}, {"serviceid", s}},
       ::grpc::StatusCode::NOT_FOUND,
       "驱动name"},
      {"odd project",
       {{"projectid", "7"}, {"driverid", d}, {"drivername", n}, {"serviceid", s}},
       ::grpc::StatusCode::UNAVAILABLE,
       "项目id,"},
      {"bad driver",
       {{"projectid", p}, {"driverid", "zz"}, {"drivername", n}, {"serviceid", s}},
       ::grpc::StatusCode::UNAVAILABLE,
       "驱动id,"},
  };
  for (const auto& tc : cases) {
    sim::Identity id;
    id.Raw = tc.md;
    sim::Driver drv(target, id);
    for (auto k : {sim::StreamKind::Run, sim::StreamKind::Start}) {
      auto st = drv.OpenScripted(k).Wait();
      ASSERT_TRUE(st) << tc.name;
      EXPECT_EQ(st->error_code(), tc.code) << tc.name;
      EXPECT_TRUE(st->error_message().starts_with(tc.text)) << tc.name << ": " << st->error_message();
    }
  }
  provider->WaitIdleForTest();
  EXPECT_TRUE(Registry()->ServiceMap().empty());
  EXPECT_TRUE(reloader->Calls().empty());
}

// ---------------------------------------------------------------------------------------------
// One request and its reply on each kind

TEST_F(DriverLink, EachKindCarriesItsRequestAndReply) {
  auto drv = Connect();
  drv->SetScript(sim::StreamKind::Schema, [](auto&) { return Reply::Result(R"("function handler(){}")"); });
  drv->SetScript(sim::StreamKind::Run, [](auto&) { return Reply::Result(R"({"run":1})"); });
  drv->SetScript(sim::StreamKind::WriteTag, [](auto&) { return Reply::Result(R"({"tag":2})"); });
  drv->SetScript(sim::StreamKind::BatchRun, [](auto&) { return Reply::Result("[3]"); });
  drv->SetScript(sim::StreamKind::HttpProxy, [](auto&) { return Reply::Result(R"({"status":200})"); });
  auto bg = ctx::Context::Background();

  EXPECT_EQ(*driver->GrpcSchema(bg, "p1", "modbus"), "function handler(){}");
  EXPECT_EQ(driver->GrpcStart(bg, "p1", "svc-1", R"({"id":"svc-1"})"), nullptr);
  EXPECT_EQ(driver->GrpcRun(bg, "p1", "svc-1", "t", "d", "sn1", "{}")->dump(), R"({"run":1})");
  EXPECT_EQ(driver->GrpcWriteTag(bg, "p1", "svc-1", "t", "d", "sn2", "{}")->dump(), R"({"tag":2})");
  EXPECT_EQ(driver->GrpcBatchRun(bg, "p1", "svc-1", "t", {"a", "b"}, "sn3", "{}")->dump(), "[3]");
  EXPECT_EQ(*driver->GrpcDebug(bg, "p1", "svc-1", "ping"), "ping");  // the simulated driver echoes
  EXPECT_EQ(driver->GrpcHttpProxy(bg, "p1", "svc-1", "GET", "{}", "")->dump(), R"({"status":200})");

  auto start = drv->Received(sim::StreamKind::Start);
  ASSERT_EQ(start.size(), 1u);
  EXPECT_EQ(static_cast<::driver::StartRequest&>(*start[0]).config(), R"({"id":"svc-1"})");
  auto batch = drv->Received(sim::StreamKind::BatchRun);
  ASSERT_EQ(batch.size(), 1u);
  const auto& b = static_cast<::driver::BatchRunRequest&>(*batch[0]);
  EXPECT_EQ(b.tableid(), "t");
  EXPECT_EQ(std::vector<std::string>(b.id().begin(), b.id().end()), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(b.serialno(), "sn3");
  auto tag = drv->Received(sim::StreamKind::WriteTag);
  ASSERT_EQ(tag.size(), 1u);
  EXPECT_EQ(static_cast<::driver::RunRequest&>(*tag[0]).serialno(), "sn2");
  EXPECT_TRUE(drv->Received(sim::StreamKind::Run).size() == 1);

  auto svc = *Registry()->GetServiceById("svc-1");
  EXPECT_EQ(svc->Request<StreamKind::Run>().Size() + svc->Request<StreamKind::HttpProxy>().Size() +
                svc->Request<StreamKind::Start>().Size(),
            0u);
}

// ---------------------------------------------------------------------------------------------
// Replies that do not fit

TEST_F(DriverLink, DroppedDuplicateUnknownSlowAndMalformedReplies) {
  auto drv = Connect();
  // The run command names what the driver does with it.
  drv->SetScript(sim::StreamKind::Run, [](const google::protobuf::Message& m) {
    const std::string& how = static_cast<const ::driver::RunRequest&>(m).command();
    if (how == "silent") return Reply::Silence();
    if (how == "twice") return Reply::Duplicate(R"({"code":200,"result":"once"})");
    if (how == "wrong id") return Reply::WrongId(R"({"code":200,"result":"right"})");
    if (how == "slow") return Reply::Hold(R"({"code":200,"result":"late"})");
    if (how == "html") return Reply::Raw("<html>busy</html>");
    if (how == "text code") return Reply::Raw(R"({"code":"200","result":1})");
    if (how == "failed") return Reply::Error(500, "设备离线");
    return Reply::Result(R"("ok")");
  });
  auto svc = *Registry()->GetServiceById("svc-1");
  auto run = [&](const std::string& how, ctx::Context c = ctx::Context::Background()) {
    return driver->GrpcRun(c, "p1", "svc-1", "t", "d", "sn", how);
  };

  EXPECT_EQ(*run("twice"), "once");
  EXPECT_EQ(*run("wrong id"), "right");
  EXPECT_EQ(*run("next"), "ok");  // the stream went on after the extra replies
  EXPECT_EQ(CodeOf(run("html").error()), 130010029);
  EXPECT_EQ(CodeOf(run("text code").error()), 130010029);
  auto failed = run("failed");
  EXPECT_EQ(CodeOf(failed.error()), 130010030);
  EXPECT_EQ(errors::UnWrapResponse(failed.error())->Message, "设备离线");

  {  // no reply at all: the caller's deadline ends the wait
    auto c = Deadline(5s);
    std::optional<errors::Result<json::Value>> got;
    std::thread caller([&] { got = run("silent", c); });
    ASSERT_TRUE(drv->WaitReceived(sim::StreamKind::Run, 7));
    clock.Advance(5s);
    caller.join();
    EXPECT_EQ(CodeOf(got->error()), 130010028);
    EXPECT_EQ(errors::Text(got->error()), "发送grpc请求响应超时");
  }
  {  // a slow reply, waited for with the callback form: the caller's thread is not held
    auto c = Deadline(5s);
    std::mutex mu;
    std::condition_variable cv;
    std::optional<errors::Result<json::Value>> got;
    driver->GrpcRun(c, "p1", "svc-1", "t", "d", "sn", "slow", [&](errors::Result<json::Value> r) {
      std::lock_guard lk(mu);
      got = std::move(r);
      cv.notify_all();
    });
    ASSERT_TRUE(drv->WaitReceived(sim::StreamKind::Run, 8));
    {
      std::lock_guard lk(mu);
      EXPECT_FALSE(got);
    }
    clock.Advance(5s);  // the callback runs here, on this thread
    {
      std::lock_guard lk(mu);
      ASSERT_TRUE(got);
      EXPECT_EQ(CodeOf(got->error()), 130010028);
    }
    EXPECT_EQ(svc->Request<StreamKind::Run>().Size(), 0u);
    EXPECT_EQ(drv->Release(sim::StreamKind::Run), 1u);  // the late reply finds no entry and is dropped
  }
  EXPECT_EQ(*run("after the late one"), "ok");
  EXPECT_EQ(svc->Request<StreamKind::Run>().Size(), 0u);
}

// ---------------------------------------------------------------------------------------------
// Streams ending

TEST_F(DriverLink, AKilledDriverFailsItsWaitersAtOnce) {
  auto drv = Connect();
  drv->SetScript(sim::StreamKind::Run, [](auto&) { return Reply::Silence(); });
  std::optional<errors::Result<json::Value>> got;
  // No deadline: only the service's departure can end this wait.
  std::thread caller([&] { got = driver->GrpcRun(ctx::Context::Background(), "p1", "svc-1", "t", "d", "sn", "{}"); });
  ASSERT_TRUE(drv->WaitReceived(sim::StreamKind::Run, 1));
  drv.reset();  // every stream cancelled, as when the process dies
  caller.join();
  ASSERT_FALSE(*got);
  EXPECT_EQ(CodeOf(got->error()), 130010027);
  // the waiter fails as the first stream's end takes the id out; the Service is forgotten with the last
  for (auto k : sim::kAllStreams) ASSERT_TRUE(links.Wait(kId, k, false)) << sim::StreamName(k);
  auto gone = Registry()->GetServiceById("svc-1");
  ASSERT_FALSE(gone);
  EXPECT_EQ(CodeOf(gone.error()), 130010012);
}

TEST_F(DriverLink, AnOverlappingRestartKeepsTheNewProcessRegistered) {
  // The restarted process is up, on a connection of its own, before the old one's streams end.
  auto old_proc = std::make_unique<sim::Driver>(target, kId, sim::Links::Own);
  old_proc->OpenAllScripted();
  ASSERT_TRUE(links.WaitAll(kId));
  auto old_svc = *Registry()->GetServiceById("svc-1");
  sim::Driver new_proc(target, kId, sim::Links::Own);
  new_proc.SetScript(sim::StreamKind::Run, [](auto&) { return Reply::Result(R"("new")"); });
  new_proc.OpenAllScripted();
  for (auto k : sim::kAllStreams) ASSERT_TRUE(links.Wait(kId, k, true, 2)) << sim::StreamName(k);
  auto bg = ctx::Context::Background();
  EXPECT_EQ(*driver->GrpcRun(bg, "p1", "svc-1", "t", "d", "sn", "{}"), "new");

  old_proc.reset();  // the old process's connection ends now
  for (auto k : sim::kAllStreams) ASSERT_TRUE(links.Wait(kId, k, false)) << sim::StreamName(k);
  EXPECT_FALSE(old_svc->Closed());  // the id's one Service, which holds the new process's streams now
  ASSERT_TRUE(Registry()->GetServiceById("svc-1"));
  EXPECT_EQ(driver->FindDriverService("p1").size(), 1u);
  EXPECT_EQ(*driver->GrpcRun(bg, "p1", "svc-1", "t", "d", "sn", "{}"), "new");
  EXPECT_EQ(driver->GrpcStart(bg, "p1", "svc-1", "{}"), nullptr);  // every kind reaches the new process
  EXPECT_EQ(*driver->GrpcDebug(bg, "p1", "svc-1", "ping"), "ping");
  EXPECT_EQ(new_proc.Received(sim::StreamKind::Run).size(), 2u);

  // The new process's own end takes it out.
  for (auto k : sim::kAllStreams) new_proc.Stream(k)->Cancel();
  for (auto k : sim::kAllStreams) ASSERT_TRUE(links.Wait(kId, k, false, 2)) << sim::StreamName(k);
  EXPECT_EQ(CodeOf(Registry()->GetServiceById("svc-1").error()), 130010012);
  EXPECT_TRUE(old_svc->Closed());
}

// One request of each kind to the driver `to` stands for; what did not reach `to`, one line each.
std::string MissedKinds(bll::Driver& driver, sim::Driver& to) {
  const auto& id = to.Id();
  auto [c, cancel] = ctx::WithTimeout(ctx::Context::Background(), 10s);
  std::map<sim::StreamKind, size_t> before;
  for (auto k : sim::kAllStreams) before[k] = to.Received(k).size();
  auto code = [](const errors::Error& e) { return e ? fmt::format(" ({})", CodeOf(e)) : std::string(); };
  auto result = [&](const auto& r) { return r ? std::string() : code(r.error()); };
  std::map<sim::StreamKind, std::string> answer;
  answer[sim::StreamKind::Schema] = result(driver.GrpcSchema(c, id.projectId, id.driverId));
  answer[sim::StreamKind::Start] = code(driver.GrpcStart(c, id.projectId, id.serviceId, "{}"));
  answer[sim::StreamKind::Run] = result(driver.GrpcRun(c, id.projectId, id.serviceId, "t", "d", "sn", "{}"));
  answer[sim::StreamKind::WriteTag] = result(driver.GrpcWriteTag(c, id.projectId, id.serviceId, "t", "d", "sn", "{}"));
  answer[sim::StreamKind::BatchRun] =
      result(driver.GrpcBatchRun(c, id.projectId, id.serviceId, "t", {"a"}, "sn", "{}"));
  answer[sim::StreamKind::Debug] = result(driver.GrpcDebug(c, id.projectId, id.serviceId, "ping"));
  answer[sim::StreamKind::HttpProxy] = result(driver.GrpcHttpProxy(c, id.projectId, id.serviceId, "GET", "{}", ""));
  cancel();
  std::string missed;
  for (auto k : sim::kAllStreams) {
    if (to.Received(k).size() != before[k] + 1) missed += fmt::format("\n  {}{}", sim::StreamName(k), answer[k]);
  }
  return missed;
}

// A restart whose old and new streams open and register in any order: the new process is registered with
// every kind reaching it while the old streams are open and after they ended, and its own end takes the id
// out. The start streams register only once their instance rows are read, which a slow store (or a long
// read queue after many drivers reconnect) delays.
TEST_F(DriverLink, ARestartReachesTheNewProcessWhateverOrderItsStreamsRegisterIn) {
  using K = sim::StreamKind;
  struct Case {
    const char* name;
    std::function<void(const sim::Identity&, sim::Driver& old_proc, sim::Driver& new_proc)> open;
  };
  auto all_but = [](K left_out) {
    std::vector<K> out;
    for (auto k : sim::kAllStreams) {
      if (k != left_out) out.push_back(k);
    }
    return out;
  };
  // Both processes' start reads wait; `first` of them (1 the old one's, 2 the new one's) ends first.
  auto late_start_reads = [&](int first) {
    return [&, first](const sim::Identity& id, sim::Driver& old_proc, sim::Driver& new_proc) {
      instances->Hold();
      old_proc.OpenAllScripted();
      for (auto k : all_but(K::Start)) ASSERT_TRUE(links.Wait(id, k, true)) << sim::StreamName(k);
      ASSERT_TRUE(instances->WaitReads(1));
      new_proc.OpenAllScripted();
      for (auto k : all_but(K::Start)) ASSERT_TRUE(links.Wait(id, k, true, 2)) << sim::StreamName(k);
      ASSERT_TRUE(instances->WaitReads(2));
      instances->Let(first);
      ASSERT_TRUE(links.Wait(id, K::Start, true));
      instances->Let(3 - first);
      ASSERT_TRUE(links.Wait(id, K::Start, true, 2));
      instances->LetAll();
    };
  };
  const std::vector<Case> cases = {
      {"every old stream registered first",
       [&](const sim::Identity& id, sim::Driver& old_proc, sim::Driver& new_proc) {
         old_proc.OpenAllScripted();
         ASSERT_TRUE(links.WaitAll(id));
         new_proc.OpenAllScripted();
         for (auto k : sim::kAllStreams) ASSERT_TRUE(links.Wait(id, k, true, 2)) << sim::StreamName(k);
       }},
      {"the old start stream registers late, its read ends first", late_start_reads(1)},
      {"the old start stream registers late, the new read ends first", late_start_reads(2)},
      {"the old process reopens a stream late",
       [&](const sim::Identity& id, sim::Driver& old_proc, sim::Driver& new_proc) {
         old_proc.OpenScripted(K::Run);
         ASSERT_TRUE(links.Wait(id, K::Run, true));
         new_proc.OpenScripted(K::Run);
         ASSERT_TRUE(links.Wait(id, K::Run, true, 2));
         old_proc.OpenScripted(K::Debug);
         ASSERT_TRUE(links.Wait(id, K::Debug, true));
         for (auto k : all_but(K::Run)) {
           new_proc.OpenScripted(k);
           ASSERT_TRUE(links.Wait(id, k, true, k == K::Debug ? 2 : 1)) << sim::StreamName(k);
         }
       }},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    // An id of its own for each case, and a driver type of its own for the schema lookup.
    const sim::Identity id{"p1", fmt::format("modbus-{}", i), "驱动一", fmt::format("svc-r{}", i)};
    auto old_proc = std::make_unique<sim::Driver>(target, id, sim::Links::Own);
    auto new_proc = std::make_unique<sim::Driver>(target, id, sim::Links::Own);
    cases[i].open(id, *old_proc, *new_proc);
    if (HasFatalFailure()) return;
    EXPECT_EQ(MissedKinds(*driver, *new_proc), "") << "with the old streams open";

    std::vector<K> opened;
    for (auto k : sim::kAllStreams) {
      if (old_proc->Stream(k)) opened.push_back(k);
    }
    old_proc.reset();
    for (auto k : opened) ASSERT_TRUE(links.Wait(id, k, false)) << sim::StreamName(k);
    EXPECT_EQ(MissedKinds(*driver, *new_proc), "") << "after the old streams ended";

    new_proc.reset();  // the new process's end takes the id out
    for (auto k : sim::kAllStreams) {
      const bool both = std::find(opened.begin(), opened.end(), k) != opened.end();
      ASSERT_TRUE(links.Wait(id, k, false, both ? 2 : 1)) << sim::StreamName(k);
    }
    EXPECT_EQ(CodeOf(Registry()->GetServiceById(id.serviceId).error()), 130010012);
  }
}

// The health check's answer to the driver, with its project and without.
std::pair<::driver::HealthCheckResponse::ServingStatus, ::driver::HealthCheckResponse::ServingStatus> Health(
    sim::Driver& d) {
  ::driver::HealthCheckRequest req;
  req.set_service(d.Id().serviceId);
  req.set_projectid(d.Id().projectId);
  ::driver::HealthCheckResponse with, without;
  EXPECT_TRUE(d.HealthCheck(req, &with).ok());
  req.clear_projectid();
  EXPECT_TRUE(d.HealthCheck(req, &without).ok());
  return {with.status(), without.status()};
}
constexpr std::pair kServing{::driver::HealthCheckResponse::SERVING, ::driver::HealthCheckResponse::SERVING};
constexpr std::pair kUnknown{::driver::HealthCheckResponse::SERVICE_UNKNOWN,
                             ::driver::HealthCheckResponse::SERVICE_UNKNOWN};

// A driver whose stream of one kind ends (a proxy's idle limit, a stream error) while its other streams
// stay open leaves the registry: a caller waiting on any of its kinds fails at once, new requests find no
// service, and its health check tells it to reconnect. A new stream of that kind brings it back whole.
TEST_F(DriverLink, ADriverWhoseKindLostItsStreamLeavesUntilItReopensIt) {
  using K = sim::StreamKind;
  struct Case {
    K lost;
    bool cancel;  // else a half-close
    K waiting;    // the kind a caller waits on meanwhile
  };
  const std::vector<Case> cases = {
      {K::Run, true, K::Debug}, {K::Start, false, K::Run}, {K::Start, true, K::Run},
      {K::Debug, true, K::Run}, {K::Run, true, K::Run},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& tc = cases[i];
    SCOPED_TRACE(fmt::format("{} {}, waiting on {}", sim::StreamName(tc.lost), tc.cancel ? "cancelled" : "half-closed",
                             sim::StreamName(tc.waiting)));
    const sim::Identity id{"p1", fmt::format("modbus-k{}", i), "驱动一", fmt::format("svc-k{}", i)};
    sim::Driver drv(target, id);
    drv.SetScript(tc.waiting, [](auto&) { return Reply::Silence(); });
    drv.OpenAllScripted();
    ASSERT_TRUE(links.WaitAll(id));
    EXPECT_EQ(Health(drv), kServing);

    std::mutex mu;
    std::condition_variable cv;
    std::optional<errors::Result<json::Value>> got;
    auto done = [&](errors::Result<json::Value> r) {
      std::lock_guard lk(mu);
      got = std::move(r);
      cv.notify_all();
    };
    auto c = Deadline(60s);
    if (tc.waiting == K::Debug) {
      driver->GrpcDebug(c, "p1", id.serviceId, "ping", done);
    } else {
      driver->GrpcRun(c, "p1", id.serviceId, "t", "d", "sn", "{}", done);
    }
    ASSERT_TRUE(drv.WaitReceived(tc.waiting, 1));

    auto* ended = drv.Stream(tc.lost);
    if (tc.cancel) {
      ended->Cancel();
    } else {
      ended->CloseSend();
    }
    ASSERT_TRUE(links.Wait(id, tc.lost, false));
    auto st = ended->Wait();
    ASSERT_TRUE(st);
    EXPECT_EQ(st->error_code(), tc.cancel ? ::grpc::StatusCode::CANCELLED : ::grpc::StatusCode::OK);
    bool at_once;
    {
      std::unique_lock lk(mu);
      at_once = cv.wait_for(lk, 20s, [&] { return got.has_value(); });
    }
    if (!at_once) clock.Advance(60s);  // its deadline, so that nothing outlives the test
    {
      std::unique_lock lk(mu);
      cv.wait(lk, [&] { return got.has_value(); });
    }
    ASSERT_TRUE(at_once) << "the caller waited for its deadline";
    EXPECT_EQ(CodeOf(got->error()), 130010027);

    auto bg = ctx::Context::Background();
    EXPECT_EQ(CodeOf(driver->GrpcRun(bg, "p1", id.serviceId, "t", "d", "sn", "{}").error()), 130010012);
    EXPECT_EQ(CodeOf(driver->GrpcStart(bg, "p1", id.serviceId, "{}")), 130010012);
    EXPECT_EQ(CodeOf(driver->GrpcSchema(bg, "p1", id.driverId).error()), 130010012);
    for (const auto& svc : driver->FindDriverService("p1")) EXPECT_NE(svc->Meta().ServiceId, id.serviceId);
    EXPECT_EQ(Health(drv), kUnknown);
    for (auto k : sim::kAllStreams) {
      if (k != tc.lost) {
        EXPECT_FALSE(drv.Stream(k)->Wait(0ms)) << sim::StreamName(k) << " was ended";
      }
    }

    // The driver reopens the kind: back, with every kind reaching it.
    drv.SetScript(tc.waiting, [](auto&) { return Reply::Result("null"); });
    drv.OpenScripted(tc.lost);
    ASSERT_TRUE(links.Wait(id, tc.lost, true, 2));
    EXPECT_EQ(Health(drv), kServing);
    EXPECT_EQ(MissedKinds(*driver, drv), "");
  }
}

// A restart whose new process is still opening its streams when the old process's end: the id is out
// while a kind has no live stream, and whole, on the new process, once that has opened every kind.
TEST_F(DriverLink, ARestartStillOpeningItsStreamsIsWholeOnceItHasOpenedThem) {
  auto old_proc = std::make_unique<sim::Driver>(target, kId, sim::Links::Own);
  old_proc->OpenAllScripted();
  ASSERT_TRUE(links.WaitAll(kId));
  sim::Driver new_proc(target, kId, sim::Links::Own);
  new_proc.OpenScripted(sim::StreamKind::Run);
  new_proc.OpenScripted(sim::StreamKind::Debug);
  ASSERT_TRUE(links.Wait(kId, sim::StreamKind::Run, true, 2));
  ASSERT_TRUE(links.Wait(kId, sim::StreamKind::Debug, true, 2));

  old_proc.reset();
  for (auto k : sim::kAllStreams) ASSERT_TRUE(links.Wait(kId, k, false)) << sim::StreamName(k);
  auto bg = ctx::Context::Background();
  EXPECT_EQ(CodeOf(driver->GrpcRun(bg, "p1", "svc-1", "t", "d", "sn", "{}").error()), 130010012);
  EXPECT_EQ(Health(new_proc), kUnknown);

  for (auto k : sim::kAllStreams) {
    if (k != sim::StreamKind::Run && k != sim::StreamKind::Debug) new_proc.OpenScripted(k);
  }
  for (auto k : sim::kAllStreams) ASSERT_TRUE(links.Wait(kId, k, true, 2)) << sim::StreamName(k);
  EXPECT_EQ(Health(new_proc), kServing);
  EXPECT_EQ(MissedKinds(*driver, new_proc), "");
}

// Each stream on a connection of its own, as a driver with a channel per stream kind opens them: one
// service, and every kind reaches it.
TEST_F(DriverLink, SevenStreamsOverSevenConnectionsAreOneService) {
  sim::Driver drv(target, kId, sim::Links::PerStream);
  drv.SetScript(sim::StreamKind::Run, [](auto&) { return Reply::Result(R"("run")"); });
  drv.SetScript(sim::StreamKind::BatchRun, [](auto&) { return Reply::Result("[1]"); });
  drv.SetScript(sim::StreamKind::Schema, [](auto&) { return Reply::Result(R"("function handler(){}")"); });
  drv.OpenAllScripted();
  ASSERT_TRUE(links.WaitAll(kId));
  ASSERT_EQ(Registry()->ServiceMap().size(), 1u);
  auto svc = *Registry()->GetServiceById("svc-1");
  auto bg = ctx::Context::Background();
  EXPECT_EQ(*driver->GrpcRun(bg, "p1", "svc-1", "t", "d", "sn1", "{}"), "run");
  EXPECT_EQ(driver->GrpcBatchRun(bg, "p1", "svc-1", "t", {"a", "b"}, "sn2", "{}")->dump(), "[1]");
  EXPECT_EQ(driver->GrpcStart(bg, "p1", "svc-1", "{}"), nullptr);
  EXPECT_EQ(*driver->GrpcDebug(bg, "p1", "svc-1", "ping"), "ping");
  EXPECT_TRUE(driver->GrpcWriteTag(bg, "p1", "svc-1", "t", "d", "sn3", "{}"));
  EXPECT_TRUE(driver->GrpcHttpProxy(bg, "p1", "svc-1", "GET", "{}", ""));
  EXPECT_EQ(*driver->GrpcSchema(bg, "p1", "modbus"), "function handler(){}");
  EXPECT_EQ(*Registry()->GetServiceById("svc-1"), svc);
}

// Two processes' streams over one channel, as a proxy carries them: the restarted process opens its
// streams while the old one's are still open, and stays registered when they end.
TEST_F(DriverLink, ARestartBehindOneSharedConnectionKeepsTheNewProcessRegistered) {
  auto channel = ::grpc::CreateChannel(target, ::grpc::InsecureChannelCredentials());
  auto old_proc = std::make_unique<sim::Driver>(channel, kId);
  old_proc->OpenAllScripted();
  ASSERT_TRUE(links.WaitAll(kId));
  auto old_svc = *Registry()->GetServiceById("svc-1");
  // Another driver behind the same proxy is a service of its own throughout.
  const sim::Identity other{"p1", "modbus", "驱动二", "svc-2"};
  sim::Driver neighbour(channel, other);
  neighbour.OpenAllScripted();
  ASSERT_TRUE(links.WaitAll(other));

  sim::Driver new_proc(channel, kId);
  new_proc.SetScript(sim::StreamKind::Run, [](auto&) { return Reply::Result(R"("new")"); });
  new_proc.OpenAllScripted();
  for (auto k : sim::kAllStreams) ASSERT_TRUE(links.Wait(kId, k, true, 2)) << sim::StreamName(k);
  auto bg = ctx::Context::Background();
  EXPECT_EQ(*driver->GrpcRun(bg, "p1", "svc-1", "t", "d", "sn", "{}"), "new");

  // The old process goes: its streams are cancelled one by one, the channel stays.
  old_proc.reset();
  for (auto k : sim::kAllStreams) ASSERT_TRUE(links.Wait(kId, k, false)) << sim::StreamName(k);
  auto svc = Registry()->GetServiceById("svc-1");
  ASSERT_TRUE(svc) << "the new process left with the old one's streams";
  EXPECT_EQ(*svc, old_svc);  // the id's one Service, which holds the new process's streams now
  EXPECT_FALSE(old_svc->Closed());
  EXPECT_EQ(*driver->GrpcRun(bg, "p1", "svc-1", "t", "d", "sn", "{}"), "new");
  EXPECT_EQ(driver->GrpcStart(bg, "p1", "svc-1", "{}"), nullptr);
  EXPECT_EQ(*driver->GrpcDebug(bg, "p1", "svc-1", "ping"), "ping");
  EXPECT_EQ(new_proc.Received(sim::StreamKind::Run).size(), 2u);
  EXPECT_EQ(*driver->GrpcDebug(bg, "p1", "svc-2", "pong"), "pong");
  EXPECT_EQ(driver->FindDriverService("p1").size(), 2u);
}

TEST_F(DriverLink, ADriverThatStopsReadingGetsTheLinksErrorOnceItsQueueIsFull) {
  auto drv = Connect();
  std::mutex mu;
  std::condition_variable cv;
  bool go = false;
  // The driver takes the first request and then reads nothing more until told.
  drv->SetScript(sim::StreamKind::Run, [&](auto&) {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return go; });
    return Reply::Silence();
  });
  const std::string big(1 << 20, 'x');
  auto c = Deadline(60s);
  std::vector<errors::Error> failed;
  int done = 0;
  int sent = 0;
  for (; sent < 100; ++sent) {
    driver->GrpcRun(c, "p1", "svc-1", "t", "d", "sn", big, [&](errors::Result<json::Value> r) {
      std::lock_guard lk(mu);
      if (!r) failed.push_back(r.error());
      ++done;
      cv.notify_all();
    });
    std::lock_guard lk(mu);
    if (!failed.empty()) break;
  }
  {
    std::lock_guard lk(mu);
    ASSERT_FALSE(failed.empty()) << "100 MiB queued for a driver that reads nothing";
    EXPECT_EQ(CodeOf(failed.front()), 130010027);
    EXPECT_TRUE(errors::Is(failed.front(), apiclient::driver::ErrStreamQueueFull)) << failed.front();
    EXPECT_GE(sent, static_cast<int>(apiclient::driver::kMaxQueuedBytes / big.size()) - 1);
    go = true;
  }
  cv.notify_all();
  clock.Advance(60s);  // the queued requests' waits end
  {
    std::unique_lock lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, 30s, [&] { return done == sent + 1; }));
  }
  drv->SetScript(sim::StreamKind::Run, [](auto&) { return Reply::Result(R"("again")"); });
  EXPECT_EQ(*driver->GrpcRun(ctx::Context::Background(), "p1", "svc-1", "t", "d", "sn", "{}"), "again");
}

// ---------------------------------------------------------------------------------------------
// Start streams: the instance row, the reloads

TEST_F(DriverLink, StartStreamReadsItsInstanceAndReloadsOnConnectAndDisconnect) {
  {
    std::lock_guard lk(instances->mu);
    instances->rows["svc-1"].GroupId = "g1";
  }
  reloader->Fail(true);  // only logged
  sim::Driver drv(target, kId);
  auto& start = drv.OpenScripted(sim::StreamKind::Start);
  ASSERT_TRUE(links.Wait(kId, sim::StreamKind::Start, true));
  ASSERT_TRUE(reloader->WaitCalls(1));
  start.CloseSend();
  ASSERT_TRUE(start.Wait());
  ASSERT_TRUE(reloader->WaitCalls(2));
  for (const auto& c : reloader->Calls()) {
    EXPECT_EQ(c.loc, "grpc");
    EXPECT_EQ(c.project, "p1");
    EXPECT_EQ(c.group, "g1");
    EXPECT_TRUE(c.had_deadline);
  }
  EXPECT_FALSE(Registry()->GetServiceById("svc-1"));

  // No row for the id: registered all the same, with an empty group.
  sim::Identity other = kId;
  other.serviceId = "svc-2";
  sim::Driver unknown(target, other);
  unknown.OpenScripted(sim::StreamKind::Start);
  ASSERT_TRUE(links.Wait(other, sim::StreamKind::Start, true));
  ASSERT_TRUE(reloader->WaitCalls(3));
  EXPECT_EQ(reloader->Calls()[2].group, "");

  // At the stop a departure reloads nothing: no driver can be sent its tables, the store is closing.
  driver->StopSending();
  unknown.Stream(sim::StreamKind::Start)->CloseSend();
  ASSERT_TRUE(links.Wait(other, sim::StreamKind::Start, false));
  provider->WaitIdleForTest();
  EXPECT_EQ(reloader->Calls().size(), 3u);
}

TEST_F(DriverLink, AStoreFailureRefusesTheStartStream) {
  {
    std::lock_guard lk(instances->mu);
    instances->failure = errors::New400Response(100030002, "资源不存在");
  }
  sim::Driver drv(target, kId);
  auto st = drv.OpenScripted(sim::StreamKind::Start).Wait();
  ASSERT_TRUE(st);
  EXPECT_EQ(st->error_code(), ::grpc::StatusCode::UNKNOWN);
  EXPECT_EQ(st->error_message(), "查询实例错误,资源不存在");
  provider->WaitIdleForTest();
  EXPECT_FALSE(Registry()->GetServiceById("svc-1"));
  EXPECT_TRUE(reloader->Calls().empty());
}

// ---------------------------------------------------------------------------------------------
// Health check

TEST_F(DriverLink, HealthCheckHandsOverQueuedErrorsOnce) {
  auto drv = Connect();
  auto queue = [&](const std::string& project, const std::string& text) {
    ::driver::Error e;
    e.set_code(::driver::Error::Start);
    e.set_message(text);
    driver->Error.Get(project)->Set("svc-1", e);
  };
  queue("p1", "e1");
  queue("p1", "e2");
  ::driver::HealthCheckRequest req;
  req.set_service("svc-1");
  req.set_projectid("p1");
  ::driver::HealthCheckResponse rep;
  ASSERT_TRUE(drv->HealthCheck(req, &rep).ok());
  EXPECT_EQ(rep.status(), ::driver::HealthCheckResponse::SERVING);
  ASSERT_EQ(rep.errors_size(), 2);
  EXPECT_EQ(rep.errors(0).message(), "e1");
  EXPECT_EQ(rep.errors(1).message(), "e2");
  EXPECT_EQ((*Registry()->GetServiceById("svc-1"))->HealthTime(), clock.Now());
  ASSERT_TRUE(drv->HealthCheck(req, &rep).ok());
  EXPECT_EQ(rep.status(), ::driver::HealthCheckResponse::SERVING);
  EXPECT_EQ(rep.errors_size(), 0);

  // Without a project: exactly one connected service takes the errors of every project.
  queue("p1", "from p1");
  queue("p9", "from p9");
  req.clear_projectid();
  ASSERT_TRUE(drv->HealthCheck(req, &rep).ok());
  EXPECT_EQ(rep.status(), ::driver::HealthCheckResponse::SERVING);
  EXPECT_EQ(rep.errors_size(), 2);
}

TEST_F(DriverLink, HealthCheckOfUnknownOrAmbiguousServices) {
  auto check = [&](sim::Driver& d, const std::string& service, const std::string& project) {
    ::driver::HealthCheckRequest req;
    req.set_service(service);
    req.set_projectid(project);
    ::driver::HealthCheckResponse rep;
    EXPECT_TRUE(d.HealthCheck(req, &rep).ok());  // never a gRPC error
    return rep;
  };
  sim::Driver nobody(target, kId);
  auto r = check(nobody, "svc-1", "p1");
  EXPECT_EQ(r.status(), ::driver::HealthCheckResponse::SERVICE_UNKNOWN);
  ASSERT_EQ(r.errors_size(), 1);
  EXPECT_EQ(r.errors(0).code(), ::driver::Error::Health);
  EXPECT_EQ(r.errors(0).message(), "未找到运行的驱动服务");
  r = check(nobody, "svc-1", "");
  EXPECT_EQ(r.errors(0).message(), "未找到服务");

  // One service id connected in two projects.
  auto a = Connect();
  sim::Identity elsewhere = kId;
  elsewhere.projectId = "p2";
  auto b = Connect(elsewhere);
  ::driver::Error e;
  e.set_message("kept");
  driver->Error.Get("p1")->Set("svc-1", e);
  r = check(*a, "svc-1", "");
  EXPECT_EQ(r.status(), ::driver::HealthCheckResponse::SERVICE_UNKNOWN);
  EXPECT_EQ(r.errors(0).message(), "找到服务大于1");
  EXPECT_FALSE((*Registry()->GetServiceById("svc-1"))->HealthTime());
  EXPECT_EQ(driver->Error.Get("p1")->Get("svc-1").size(), 1u);  // untouched
}

TEST_F(DriverLink, WhatIsNotConnectedLeavesNoState) {
  sim::Driver nobody(target, kId);
  ::driver::HealthCheckRequest req;
  req.set_service("svc-1");
  ::driver::HealthCheckResponse rep;
  for (int i = 0; i < 20; ++i) {
    req.set_projectid("stranger-" + std::to_string(i));
    ASSERT_TRUE(nobody.HealthCheck(req, &rep).ok());
    EXPECT_EQ(rep.status(), ::driver::HealthCheckResponse::SERVICE_UNKNOWN);
  }
  auto bg = ctx::Context::Background();
  EXPECT_EQ(CodeOf(driver->GrpcRun(bg, "stranger", "svc-1", "t", "d", "sn", "{}").error()), 130010012);
  EXPECT_TRUE(driver->FindDriverService("stranger").empty());
  EXPECT_EQ(driver->Service.Size(), 0u);

  // A project whose last service leaves goes too.
  auto drv = Connect();
  EXPECT_EQ(driver->Service.Size(), 1u);
  drv.reset();
  for (auto k : sim::kAllStreams) ASSERT_TRUE(links.Wait(kId, k, false));
  EXPECT_EQ(driver->Service.Size(), 0u);
}

TEST_F(DriverLink, StartErrorsOfADriverThatStaysAwayGo) {
  auto drv = Connect();
  auto queue = [&](const std::string& text) {
    ::driver::Error e;
    e.set_code(::driver::Error::Start);
    e.set_message(text);
    driver->Error.Get("p1")->Set("svc-1", e);
  };
  for (int i = 0; i < 100; ++i) queue(fmt::format("e{}", i));
  ::driver::HealthCheckRequest req;
  req.set_service("svc-1");
  req.set_projectid("p1");
  ::driver::HealthCheckResponse rep;
  ASSERT_TRUE(drv->HealthCheck(req, &rep).ok());
  ASSERT_EQ(rep.errors_size(), 32);  // the newest
  EXPECT_EQ(rep.errors(31).message(), "e99");

  // Away for less than the interval: its errors wait for it.
  queue("kept");
  drv.reset();
  for (auto k : sim::kAllStreams) ASSERT_TRUE(links.Wait(kId, k, false));
  clock.Advance(30s);
  drv = std::make_unique<sim::Driver>(target, kId);
  drv->OpenAllScripted();
  for (auto k : sim::kAllStreams) ASSERT_TRUE(links.Wait(kId, k, true, 2));
  ASSERT_TRUE(drv->HealthCheck(req, &rep).ok());
  ASSERT_EQ(rep.errors_size(), 1);
  EXPECT_EQ(rep.errors(0).message(), "kept");

  // Away for longer: they are gone when it comes back.
  queue("stale");
  drv.reset();
  for (auto k : sim::kAllStreams) ASSERT_TRUE(links.Wait(kId, k, false, 2));
  clock.Advance(61s);
  drv = std::make_unique<sim::Driver>(target, kId);
  drv->OpenAllScripted();
  for (auto k : sim::kAllStreams) ASSERT_TRUE(links.Wait(kId, k, true, 3));
  ASSERT_TRUE(drv->HealthCheck(req, &rep).ok());
  EXPECT_EQ(rep.status(), ::driver::HealthCheckResponse::SERVING);
  EXPECT_EQ(rep.errors_size(), 0);
}

// ---------------------------------------------------------------------------------------------
// The control object's direct requests

TEST_F(DriverLink, SchemaDebugAndProxyThroughTheControlObject) {
  auto drv = Connect();
  drv->SetScript(sim::StreamKind::Schema, [](auto&) { return Reply::Result(R"("schema text")"); });
  drv->SetScript(sim::StreamKind::HttpProxy, [](const google::protobuf::Message& m) {
    const auto& p = static_cast<const ::driver::HttpProxyRequest&>(m);
    return Reply::Result(json::Value({{"type", p.type()}, {"headers", p.headers()}, {"body", p.data()}}).dump());
  });
  entity::DriverInstanceSchema off, on;
  off.ID = "svc-0";
  off.Disable = true;
  on.ID = "svc-1";
  {
    std::lock_guard lk(instances->mu);
    instances->group = {off, on};
  }
  auto bg = ctx::Context::Background();
  EXPECT_EQ(*driver->Schema(bg, "p1", "modbus"), "schema text");
  EXPECT_EQ(CodeOf(driver->Schema(bg, "p1", "opcua").error()), 130010013);
  EXPECT_EQ(*driver->Debug(bg, "p1", "g1", "hello"), "hello");
  auto proxied = driver->HttpProxy(bg, "p1", "g1", "POST", bll::HeaderMap{{"Accept", {"*/*"}}, {"Cookie", {"c"}}}, "b");
  ASSERT_TRUE(proxied) << proxied.error();
  EXPECT_EQ(proxied->dump(), R"({"body":"b","headers":"{\"Accept\":[\"*/*\"]}","type":"POST"})");

  EXPECT_EQ(driver->FindDrivers("p1"), (std::vector<entity::Driver>{{"modbus", "驱动一"}}));
  EXPECT_EQ(driver->FindDriverService("p1").size(), 1u);
}

}  // namespace
}  // namespace internal::grpc::provider
