// Waits for drivers hold no thread: commands answer while "all" batches wait, batches of any number run on
// the control object's bounded pool, and the platform's calls that wait for a driver hold no gRPC thread.
// A simulated driver on real streams over loopback; instruction records are closed, the platform is in
// memory, and every attempt's limit runs on a FakeClock.
#include <dirent.h>

#include <atomic>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "apiclient/driver/glue.h"
#include "ctx/scheduler.h"
#include "driver/driver.grpc.pb.h"
#include "errors/unavailable.h"
#include "internal/grpc/provider/driver_provider.h"
#include "internal/grpc/provider/provider_testing.h"
#include "internal/grpc/provider/register.h"
#include "service/grpcx/server.h"
#include "testkit/command/command.h"
#include "testkit/driversim/driversim.h"
#include "testkit/driversim/keep_queue.h"
#include "testkit/wait.h"

namespace internal::grpc::provider {
namespace {

using namespace std::chrono_literals;
using testkit::driversim::Reply;
namespace sim = testkit::driversim;

bool Eventually(const std::function<bool()>& f) { return testkit::Eventually(f, 20s); }

int64_t CodeOf(const errors::Error& e) {
  const auto* r = errors::UnWrapResponse(e);
  return r ? r->Code : 0;
}

// The threads of this process right now.
size_t Threads() {
  size_t n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
    closedir(d);
  }
  return n;
}

// The driver service on the service frame's gRPC server, behind its unary chain.
class ProviderRouter final : public service::grpcx::GrpcIRouter {
 public:
  ProviderRouter(std::shared_ptr<DriverProvider> p, std::function<void(std::function<void()>)> offload)
      : provider_(std::move(p)), offload_(std::move(offload)) {}
  errors::Error Register(service::grpcx::Server& server) override {
    service_ = RegisterDriverService(server, provider_, offload_);
    return nullptr;
  }

 private:
  std::shared_ptr<DriverProvider> provider_;
  std::function<void(std::function<void()>)> offload_;
  std::unique_ptr<::grpc::Service> service_;  // outlives the server
};

template <class T>
struct Outcome {
  std::promise<errors::Result<T>> p;
  std::future<errors::Result<T>> f = p.get_future();
  bll::Done<T> Done() {
    return [this](errors::Result<T> r) { p.set_value(std::move(r)); };
  }
  bool Ready() const { return f.wait_for(0s) == std::future_status::ready; }
};

class Waits : public ::testing::Test {
 protected:
  // `server_threads`: the cap on the threads the gRPC server may start for calls (0: none). With
  // `middlewares` the service runs on the frame's server behind its chain, these first.
  void Start(int server_threads = 0, std::optional<std::vector<service::grpcx::UnaryMiddleware>> middlewares = {}) {
    settings.CloseDriverInstruct = true;  // no records: nothing here needs a database
    bll::DriverParts parts;
    parts.Platform = platform;
    parts.Settings = [this] { return settings; };
    parts.Clock = &clock;
    parts.Scheduler = &scheduler;
    driver = bll::NewDriver(parts);

    provider = testing::CountingProvider({.Driver = driver}, clock, links);
    auto offload = [d = driver](std::function<void()> job) { d->Defer(ctx::Context::Background(), std::move(job)); };
    if (middlewares) {
      router = std::make_shared<ProviderRouter>(provider, offload);
      service::grpcx::GrpcOptions go;
      go.Host = "127.0.0.1";
      auto s = service::grpcx::InitGrpcServer(go, service::grpcx::Grpc{router, *middlewares}, nullptr);
      ASSERT_TRUE(s) << errors::Text(s.error());
      frame = std::move(*s);
      ASSERT_EQ(frame->Start(), nullptr);
      target = "127.0.0.1:" + std::to_string(frame->Port());
    } else {
      apiclient::driver::ServerOptions so;
      so.offload = offload;
      served = std::make_unique<testing::LoopbackDriverService>(provider, so, server_threads);
      target = served->Target();
    }
    drv = std::make_unique<sim::Driver>(target, sim::Identity{"p1", "modbus", "驱动一", "svc-1"});
    drv->OpenAllScripted();
    ASSERT_TRUE(Eventually([&] { return links.load() >= 7; }));
    platform->schemas["t1"] = json::Value::parse(R"({"id": "t1"})");
  }
  void TearDown() override {
    platform->ReleaseAll();
    // whatever still waits ends at its limit
    if (driver) {
      std::atomic<bool> idle{false};
      std::thread mover([&] {
        while (!idle) {
          clock.Advance(61s);
          std::this_thread::sleep_for(1ms);
        }
      });
      driver->WaitBatchesForTest();
      idle = true;
      mover.join();
    }
    drv.reset();
    if (served) served->Stop();
    if (frame) {
      frame->Stop();
      provider->WaitIdleForTest();
    }
  }

  // Devices the driver serves (or the k-th device service "svc-<k % services + 1>"), each with the
  // command "open".
  void Serve(const std::vector<std::string>& devices, size_t services = 1) {
    for (size_t k = 0; k < devices.size(); ++k) {
      platform->definitions["t1/" + devices[k]] = {json::Value::parse(R"({"name": "open"})")};
      const std::string svc = "svc-" + std::to_string(k % services + 1);
      ASSERT_EQ(driver->Placement().Get("p1")->Get("t1")->Set(devices[k], svc), nullptr);
    }
  }
  static entity::Command Open(const std::string& device) {
    entity::Command c;
    c.Table = "t1";
    c.TableData = device;
    c.Name = "open";
    return c;
  }

  const bll::Caller user{"user", "u1", "10.0.0.1"};
  ctx::FakeClock clock{ctx::Time(std::chrono::seconds(1714521600))};
  ctx::Scheduler scheduler{clock};
  bll::CommandSettings settings;
  std::atomic<int> links{0};
  std::shared_ptr<testkit::command::FakePlatform> platform = std::make_shared<testkit::command::FakePlatform>();
  std::shared_ptr<bll::Driver> driver;
  std::shared_ptr<DriverProvider> provider;
  std::unique_ptr<testing::LoopbackDriverService> served;
  std::shared_ptr<ProviderRouter> router;  // holds the service: declared before the server it outlives
  std::unique_ptr<service::grpcx::Server> frame;
  std::string target;
  std::unique_ptr<sim::Driver> drv;
};

TEST_F(Waits, ACommandAnswersWhileAllBatchesWaitForTheirDriver) {
  Start();
  Serve({"a", "d1"});
  drv->SetScript(sim::StreamKind::BatchRun, [](auto&) { return Reply::Silence(); });
  drv->SetScript(sim::StreamKind::Run, [](auto&) { return Reply::Result(R"({"done": true})"); });

  // more "all" batches than the control object's pool has threads, each waiting for its driver
  constexpr int kBatches = 32;
  std::vector<std::unique_ptr<Outcome<std::string>>> batches;
  for (int i = 0; i < kBatches; ++i) {
    batches.push_back(std::make_unique<Outcome<std::string>>());
    driver->BatchRun(ctx::Context::Background(), user, "p1", testkit::command::OpenBatch("all", {"a", "b"}),
                     batches.back()->Done());
  }
  ASSERT_TRUE(drv->WaitReceived(sim::StreamKind::BatchRun, 8));

  Outcome<json::Value> command;
  driver->Run(ctx::Context::Background(), user, "p1", Open("d1"), command.Done());
  ASSERT_TRUE(Eventually([&] { return command.Ready(); })) << "the command waits behind the batches";
  auto r = command.f.get();
  ASSERT_TRUE(r) << errors::Text(r.error());
  EXPECT_EQ(r->dump(), R"({"done":true})");
  EXPECT_TRUE(drv->WaitReceived(sim::StreamKind::BatchRun, kBatches));  // every batch is waiting
  for (const auto& b : batches) EXPECT_FALSE(b->Ready());

  // at their limit every batch answers the driver's silence
  clock.Advance(61s);
  for (const auto& b : batches) {
    ASSERT_TRUE(Eventually([&] { return b->Ready(); }));
    auto id = b->f.get();
    ASSERT_FALSE(id);
    EXPECT_EQ(CodeOf(id.error()), 130010028);
  }
}

TEST_F(Waits, FiftyAsyncBatchesOfEightyRunOnABoundedNumberOfThreads) {
  Start();
  // the records spread over five services, so that no stream's send queue fills
  constexpr size_t kServices = 5;
  std::vector<sim::Driver*> drivers{drv.get()};
  std::vector<std::unique_ptr<sim::Driver>> more;
  for (size_t k = 2; k <= kServices; ++k) {
    more.push_back(std::make_unique<sim::Driver>(served->Target(),
                                                 sim::Identity{"p1", "modbus", "驱动一", "svc-" + std::to_string(k)}));
    more.back()->OpenAllScripted();
    drivers.push_back(more.back().get());
  }
  ASSERT_TRUE(Eventually([&] { return links.load() >= int(7 * kServices); }));
  std::vector<std::string> ids;
  for (int i = 0; i < 80; ++i) ids.push_back(fmt::format("r{}", i));
  Serve(ids, kServices);
  for (auto* d : drivers) {
    d->SetScript(sim::StreamKind::Run, [](auto&) { return Reply::Hold(R"({"code":200,"result":1})"); });
  }
  auto received = [&] {
    size_t n = 0;
    for (auto* d : drivers) n += d->Received(sim::StreamKind::Run).size();
    return n;
  };

  const size_t before = Threads();
  constexpr size_t kBatches = 50;
  std::vector<std::string> batchIds;
  for (size_t b = 0; b < kBatches; ++b) {
    auto id = driver->BatchRun(ctx::Context::Background(), user, "p1", testkit::command::OpenBatch("async", ids));
    ASSERT_TRUE(id) << errors::Text(id.error());
    batchIds.push_back(*id);
  }
  // every batch has its 64 attempts in flight at once, and none holds a thread while its driver answers
  ASSERT_TRUE(Eventually([&] { return received() >= kBatches * 64; }));
  size_t peak = Threads();
  const size_t attempts = received();
  EXPECT_EQ(attempts, kBatches * 64);

  auto finished = [&] {
    for (const auto& id : batchIds) {
      if (driver->GetBatchRunLog(ctx::Context::Background(), id).size() != ids.size()) return false;
    }
    return true;
  };
  ASSERT_TRUE(Eventually([&] {
    for (auto* d : drivers) d->Release(sim::StreamKind::Run);
    peak = std::max(peak, Threads());
    return finished();
  }));
  driver->WaitBatchesForTest();
  more.clear();
  for (const auto& id : batchIds) {
    for (const auto& [k, v] : driver->GetBatchRunLog(ctx::Context::Background(), id)) {
      EXPECT_EQ(v, "指令执行成功！") << k;
    }
  }
  // Every batch runs on the control object's pool of 16 threads. gRPC's own pools grow somewhat with the
  // load, up to limits of their own; nothing grows with the number of batches.
  EXPECT_LE(peak, before + 16 + 32) << "threads: " << before << " before, " << peak << " at the peak";
  RecordProperty("threads_before", static_cast<int>(before));
  RecordProperty("threads_peak", static_cast<int>(peak));
  std::printf("threads: %zu before the batches, %zu at the peak, %zu attempts in flight at once\n", before, peak,
              attempts);
}

// A command's work before its send runs on the control object's start workers: 64 of them, and 1,024
// commands may wait for one. A command beyond those is refused at once with nothing done (its caller may
// send it again); the others all go on once the platform answers.
TEST_F(Waits, ACommandBeyondTheStartWorkersAndTheirQueueIsRefusedAtOnce) {
  Start();
  // the devices spread over four services, so that no stream's send queue fills
  constexpr size_t kServices = 4;
  std::vector<std::unique_ptr<sim::Driver>> more;
  for (size_t k = 2; k <= kServices; ++k) {
    more.push_back(std::make_unique<sim::Driver>(served->Target(),
                                                 sim::Identity{"p1", "modbus", "驱动一", "svc-" + std::to_string(k)}));
    more.back()->OpenAllScripted();
  }
  ASSERT_TRUE(Eventually([&] { return links.load() >= int(7 * kServices); }));
  std::vector<std::string> devices;
  for (size_t k = 0; k < kServices; ++k) devices.push_back(fmt::format("d{}", k));
  Serve(devices, kServices);
  constexpr size_t kWorkers = 64, kQueue = 1024;
  const std::string lookup = "FindTableDataCommandById";
  platform->Hold(lookup);
  std::vector<std::unique_ptr<Outcome<json::Value>>> taken;
  auto run = [&] {
    taken.push_back(std::make_unique<Outcome<json::Value>>());
    driver->Run(ctx::Context::Background(), user, "p1", Open(devices[taken.size() % kServices]), taken.back()->Done());
  };
  // from a thread of its own: a command that waited on the platform in its caller's thread would block here
  std::thread first([&] {
    for (size_t i = 0; i < kWorkers; ++i) run();
  });
  const bool held = platform->WaitHeld(lookup, kWorkers);
  if (!held) platform->ReleaseAll();
  first.join();
  ASSERT_TRUE(held) << "every start worker waits on the platform";
  for (size_t i = 0; i < kQueue; ++i) run();

  Outcome<json::Value> refused;
  driver->Run(ctx::Context::Background(), user, "p1", Open(devices[0]), refused.Done());
  ASSERT_TRUE(Eventually([&] { return refused.Ready(); })) << "the command beyond the bound waits";
  auto r = refused.f.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(errors::IsUnavailable(r.error())) << errors::Text(r.error());
  size_t answered = 0;
  for (const auto& t : taken) answered += t->Ready();
  EXPECT_EQ(answered, 0u);

  platform->Release(lookup);
  for (const auto& t : taken) {
    ASSERT_TRUE(Eventually([&] { return t->Ready(); }));
    auto got = t->f.get();
    EXPECT_TRUE(got) << errors::Text(got.error());
  }
  size_t received = drv->Received(sim::StreamKind::Run).size();
  for (const auto& d : more) received += d->Received(sim::StreamKind::Run).size();
  EXPECT_EQ(received, kWorkers + kQueue);
  more.clear();
}

// A driver whose start stream ends (a proxy's idle limit) while its run stream stays open is out of the
// registry: the command waiting for its reply fails at once instead of at its deadline, and a new command
// finds no service until the driver opens a start stream again.
TEST_F(Waits, ACommandOfADriverThatLostAStreamKindFailsAtOnce) {
  Start();
  Serve({"d1"});
  drv->SetScript(sim::StreamKind::Run, [](auto&) { return Reply::Silence(); });
  Outcome<json::Value> waiting;
  driver->Run(ctx::Context::Background(), user, "p1", Open("d1"), waiting.Done());
  ASSERT_TRUE(drv->WaitReceived(sim::StreamKind::Run, 1));

  drv->Stream(sim::StreamKind::Start)->Cancel();
  const bool at_once = Eventually([&] { return waiting.Ready(); });
  if (!at_once) clock.Advance(61s);  // its deadline, so that nothing outlives the test
  auto failed = waiting.f.get();
  ASSERT_TRUE(at_once) << "the command waited for its deadline";
  ASSERT_FALSE(failed);
  EXPECT_EQ(CodeOf(failed.error()), 130010027) << errors::Text(failed.error());
  Outcome<json::Value> next;
  driver->Run(ctx::Context::Background(), user, "p1", Open("d1"), next.Done());
  ASSERT_TRUE(Eventually([&] { return next.Ready(); }));
  auto refused = next.f.get();
  ASSERT_FALSE(refused);
  EXPECT_EQ(CodeOf(refused.error()), 130010012) << errors::Text(refused.error());
  EXPECT_EQ(drv->Received(sim::StreamKind::Run).size(), 1u);

  drv->SetScript(sim::StreamKind::Run, [](auto&) { return Reply::Result(R"({"done": true})"); });
  drv->OpenScripted(sim::StreamKind::Start);
  ASSERT_TRUE(Eventually([&] { return links.load() >= 8; }));
  Outcome<json::Value> back;
  driver->Run(ctx::Context::Background(), user, "p1", Open("d1"), back.Done());
  ASSERT_TRUE(Eventually([&] { return back.Ready(); }));
  auto answered = back.f.get();
  ASSERT_TRUE(answered) << errors::Text(answered.error());
  EXPECT_EQ(answered->dump(), R"({"done":true})");
}

TEST_F(Waits, PlatformCallsThatWaitForADriverHoldNoServerThread) {
  // the synchronous API could serve no more than this many calls at once
  Start(/*server_threads=*/4);
  Serve({"d1"});
  drv->SetScript(sim::StreamKind::Run, [](auto&) { return Reply::Hold(R"({"code":200,"result":{"v":1}})"); });
  auto stub = ::driver::DriverService::NewStub(::grpc::CreateChannel(target, ::grpc::InsecureChannelCredentials()));
  ::api::UpdateRequest req;
  req.set_data(*json::Marshal(Open("d1")));

  constexpr size_t kCalls = 16;
  struct Call {
    ::grpc::ClientContext cc;
    ::api::Response rep;
    std::promise<::grpc::Status> st;
  };
  std::vector<std::unique_ptr<Call>> calls;
  for (size_t i = 0; i < kCalls; ++i) {
    auto& call = *calls.emplace_back(std::make_unique<Call>());
    call.cc.AddMetadata("authorization", "tok-u7");
    call.cc.AddMetadata("x-request-project", "p1");
    stub->async()->ChangeCommand(&call.cc, &req, &call.rep, [&call](::grpc::Status st) { call.st.set_value(st); });
  }
  // all of them wait for the driver at once, and none is polled for its caller's cancellation
  ASSERT_TRUE(drv->WaitReceived(sim::StreamKind::Run, kCalls, 20s));
  EXPECT_EQ(apiclient::driver::glue::PolledCallsForTest(), 0u);

  // a caller that goes away ends its wait: the driver's late answer is not its answer
  calls.back()->cc.TryCancel();
  EXPECT_EQ(calls.back()->st.get_future().get().error_code(), ::grpc::StatusCode::CANCELLED);
  ASSERT_TRUE(Eventually([&] { return platform->Logs().size() == 1; }));  // the attempt closed at once
  EXPECT_NE(platform->Logs()[0].Message.find("发送grpc请求响应超时"), std::string::npos);

  EXPECT_EQ(drv->Release(sim::StreamKind::Run), kCalls);
  for (size_t i = 0; i + 1 < kCalls; ++i) {
    auto st = calls[i]->st.get_future().get();
    ASSERT_TRUE(st.ok()) << st.error_message();
    EXPECT_EQ(calls[i]->rep.result(), R"({"v":1})");
  }
}

TEST_F(Waits, TheServersChainRunsAroundACallThatAnswersLater) {
  std::mutex mu;
  std::vector<std::string> seen;
  auto note = [&](std::string what) {
    std::lock_guard lk(mu);
    seen.push_back(std::move(what));
  };
  auto noted = [&] {
    std::lock_guard lk(mu);
    return seen;
  };
  service::grpcx::UnaryMiddleware outer = [&](const ctx::Context& c, const service::grpcx::Message& rq,
                                              service::grpcx::Message& rp, const service::grpcx::UnaryInfo& info,
                                              const service::grpcx::AsyncUnaryHandler& next,
                                              service::grpcx::UnaryDone done) {
    note("in " + std::string(info.FullMethod));
    next(c, rq, rp, [&note, done](errors::Error err) {
      note(err ? "out: " + errors::Text(err) : "out: ok");
      done(std::move(err));
    });
  };
  Start(0, std::vector<service::grpcx::UnaryMiddleware>{outer});
  Serve({"d1"});
  drv->SetScript(sim::StreamKind::Run, [](auto&) { return Reply::Hold(R"({"code":200,"result":{"v":1}})"); });
  auto stub = ::driver::DriverService::NewStub(::grpc::CreateChannel(target, ::grpc::InsecureChannelCredentials()));
  ::api::UpdateRequest req;
  req.set_data(*json::Marshal(Open("d1")));

  ::grpc::ClientContext cc;
  cc.AddMetadata("authorization", "tok-u7");
  cc.AddMetadata("x-request-project", "p1");
  ::api::Response rep;
  std::promise<::grpc::Status> st;
  stub->async()->ChangeCommand(&cc, &req, &rep, [&st](::grpc::Status s) { st.set_value(s); });
  ASSERT_TRUE(drv->WaitReceived(sim::StreamKind::Run, 1));
  // the call waits for its driver: the chain has run in, not out
  EXPECT_EQ(noted(), (std::vector<std::string>{"in /driver.DriverService/ChangeCommand"}));
  drv->Release(sim::StreamKind::Run);
  auto status = st.get_future().get();
  ASSERT_TRUE(status.ok()) << status.error_message();
  EXPECT_EQ(rep.result(), R"({"v":1})");
  EXPECT_EQ(noted(), (std::vector<std::string>{"in /driver.DriverService/ChangeCommand", "out: ok"}));

  // the handler's refusal goes back out through the chain
  ::grpc::ClientContext bare;
  ::api::Response none;
  auto refused = stub->ChangeCommand(&bare, req, &none);
  EXPECT_EQ(refused.error_message(), "无Token认证信息");
  EXPECT_EQ(noted().back(), "out: 无Token认证信息");
}

}  // namespace
}  // namespace internal::grpc::provider
