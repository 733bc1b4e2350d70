#include <gtest/gtest.h>

#include <future>
#include <random>

#include "service/app/app.h"
#include "service/etcd/etcd_testing.h"
#include "testkit/binary/proxy.h"

namespace service::app {
namespace {

class FakeServer final : public Server {
 public:
  explicit FakeServer(std::string ep) : ep_(std::move(ep)) {}
  errors::Error Start(const ctx::Context&) override {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return stopped_; });
    return nullptr;
  }
  errors::Error Stop(const ctx::Context&) override {
    std::lock_guard lk(mu_);
    stopped_ = true;
    cv_.notify_all();
    return nullptr;
  }
  errors::Result<std::string> Endpoint() override { return ep_; }
  bool WaitStopped(std::chrono::milliseconds d) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, d, [&] { return stopped_; });
  }

 private:
  std::string ep_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopped_ = false;
};

class RegistrarTest : public ::testing::Test {
 protected:
  void SetUp() override {
    etcd::Config cfg;
    cfg.Endpoints = {etcd::testing::TestEndpoint()};
    cfg.DialTimeout = 5;
    auto c = etcd::NewConn(cfg);
    ASSERT_TRUE(c.has_value());
    client = *c;
    opts.Namespace = fmt::format("/test/registrar/{:x}", std::random_device{}());
    registry = std::make_shared<etcd::Registry>(client, opts);
  }
  void TearDown() override {
    registry.reset();
    if (client) {
      (void)client->DeletePrefix(bg, opts.Namespace + "/");
      (void)client->Close();
    }
  }
  std::map<std::string, std::string> Stored() {
    std::map<std::string, std::string> out;
    auto got = client->GetPrefix(bg, opts.Namespace + "/");
    for (const auto& kv : got->kvs) out[kv.key] = kv.value;
    return out;
  }
  ctx::Context bg;
  std::shared_ptr<etcd::Client> client;
  etcd::RegistryOptions opts;
  std::shared_ptr<etcd::Registry> registry;
};

TEST_F(RegistrarTest, AppRegistersExtrasAndDeregistersOnlyItsOwnKey) {
  std::vector<config::Endpoint> eps(4);
  eps[0].Host = "10.0.0.5";
  eps[0].GrpcPort = 9000;
  eps[0].Metadata = {{"zone", "a"}};
  eps[1].Host = "fe80::1";
  eps[1].HttpPort = 81;
  eps[2].Host = "";  // skipped
  eps[2].HttpPort = 82;
  eps[3].Host = "10.0.0.6";
  eps[3].HttpPort = 70000;  // out of range: the server's own port
  auto registrar = std::make_shared<Registrar>(registry, eps);
  AppOptions o;
  o.Name = "driver";
  o.Metadata = {{"k", "v"}};
  o.Servers = {std::make_shared<FakeServer>("http://192.168.1.2:8080"),
               std::make_shared<FakeServer>("grpc://192.168.1.2:8081")};
  o.Registrar = registrar;
  App app(o);
  errors::Error run_err = errors::Plain("not finished");
  std::thread runner([&] { run_err = app.Run(); });
  struct Join {
    App& a;
    std::thread& t;
    ~Join() {
      (void)a.Stop();
      if (t.joinable()) t.join();
    }
  } join{app, runner};
  ASSERT_TRUE(app.WaitRegistered(std::chrono::seconds(10)));

  ServiceInstance main = app.Instance();
  EXPECT_EQ(main.ID.size(), 36u);
  EXPECT_EQ(main.ID[14], '1');  // time-based
  auto stored = Stored();
  ASSERT_EQ(stored.size(), 4u);
  EXPECT_EQ(stored[opts.Namespace + "/driver/" + main.ID],
            fmt::format(R"({{"id":"{}","name":"driver","version":"","metadata":{{"k":"v"}},)"
                        R"("endpoints":["http://192.168.1.2:8080","grpc://192.168.1.2:8081"]}})",
                        main.ID));
  auto extras = registrar->Extras();
  ASSERT_EQ(extras.size(), 3u);
  EXPECT_EQ(extras[0].Endpoints, (std::vector<std::string>{"http://10.0.0.5:8080", "grpc://10.0.0.5:9000"}));
  EXPECT_EQ(extras[0].ID[14], '4');  // random
  EXPECT_EQ(extras[0].Metadata->at("zone"), "a");
  EXPECT_EQ(extras[1].Endpoints, (std::vector<std::string>{"http://[fe80::1]:81", "grpc://[fe80::1]:8081"}));
  EXPECT_EQ(extras[2].Endpoints, (std::vector<std::string>{"http://10.0.0.6:8080", "grpc://10.0.0.6:8081"}));
  // an entry without metadata registers null, as the main instance does without any
  EXPECT_EQ(stored[opts.Namespace + "/driver/" + extras[1].ID],
            fmt::format(R"({{"id":"{}","name":"driver","version":"","metadata":null,)"
                        R"("endpoints":["http://[fe80::1]:81","grpc://[fe80::1]:8081"]}})",
                        extras[1].ID));

  ASSERT_EQ(app.Stop(), nullptr);
  EXPECT_EQ(app.Stop(), nullptr);  // twice is harmless
  runner.join();
  EXPECT_EQ(run_err, nullptr);
  stored = Stored();
  EXPECT_EQ(stored.size(), 3u);  // the further registrations lapse with their leases
  EXPECT_EQ(stored.count(opts.Namespace + "/driver/" + main.ID), 0u);
}

// The test server's etcd client, except that the registration's write waits for the test: it starts
// when the test opens the gate or when the caller's context ends (then it still lands, as a write
// whose answer was lost would, and the call fails).
class GatedPut final : public etcd::Client {
 public:
  // `late`: a write that was cancelled lands only when the gate opens (after the caller went on).
  explicit GatedPut(std::shared_ptr<etcd::Client> c, bool late = false) : c_(std::move(c)), late_(late) {}
  ~GatedPut() override { Land(); }
  // Opens the gate and waits for a late write to have been applied.
  void Land() {
    Open();
    if (late_thread_.joinable()) late_thread_.join();
  }
  void Open() {
    std::lock_guard lk(mu_);
    open_ = true;
    cv_.notify_all();
  }
  bool WaitEntered(std::chrono::milliseconds d) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, d, [&] { return entered_; });
  }

  errors::Result<int64_t> Put(const ctx::Context& c, const std::string& key, const std::string& value,
                              int64_t lease) override {
    auto wake = c.OnDone([this] {
      std::lock_guard lk(mu_);
      cv_.notify_all();
    });
    {
      std::unique_lock lk(mu_);
      entered_ = true;
      cv_.notify_all();
      cv_.wait(lk, [&] { return open_ || c.Done(); });
      if (late_ && !open_) {
        // the call ends cancelled at once; the server applies it when the gate opens
        late_thread_ = std::thread([this, key, value, lease] {
          {
            std::unique_lock lk(mu_);
            cv_.wait(lk, [&] { return open_; });
          }
          (void)c_->Put(ctx::Context::Background(), key, value, lease);
        });
        return errors::Fail(c.Err());
      }
    }
    auto r = c_->Put(ctx::Context::Background(), key, value, lease);
    if (c.Done()) return errors::Fail(c.Err());
    return r;
  }
  errors::Result<etcd::GetResult> Get(const ctx::Context& c, const std::string& key) override {
    return c_->Get(c, key);
  }
  errors::Result<etcd::GetResult> GetPrefix(const ctx::Context& c, const std::string& prefix) override {
    return c_->GetPrefix(c, prefix);
  }
  errors::Result<int64_t> Delete(const ctx::Context& c, const std::string& key) override { return c_->Delete(c, key); }
  errors::Result<int64_t> DeletePrefix(const ctx::Context& c, const std::string& prefix) override {
    return c_->DeletePrefix(c, prefix);
  }
  errors::Result<etcd::LeaseGrant> Grant(const ctx::Context& c, int64_t ttl) override { return c_->Grant(c, ttl); }
  errors::Error Revoke(const ctx::Context& c, int64_t lease) override { return c_->Revoke(c, lease); }
  std::unique_ptr<etcd::KeepAliveHandle> KeepAlive(int64_t lease, int64_t ttl, std::function<void()> lost) override {
    return c_->KeepAlive(lease, ttl, std::move(lost));
  }
  std::unique_ptr<etcd::Watcher> WatchPrefix(const std::string& prefix, int64_t rev,
                                             std::function<void(const std::vector<etcd::Event>&)> f) override {
    return c_->WatchPrefix(prefix, rev, std::move(f));
  }
  std::vector<std::string> Endpoints() const override { return c_->Endpoints(); }
  errors::Error Close() override { return nullptr; }

 private:
  std::shared_ptr<etcd::Client> c_;
  const bool late_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false, entered_ = false;
  std::thread late_thread_;
};

// An application registering through a GatedPut, its Run on a thread of its own.
struct GatedStart {
  GatedStart(std::shared_ptr<etcd::Client> client, const etcd::RegistryOptions& opts, bool late = false)
      : gated(std::make_shared<GatedPut>(std::move(client), late)), reg(std::make_shared<etcd::Registry>(gated, opts)) {
    AppOptions o;
    o.Name = "driver";
    o.Servers = {std::make_shared<FakeServer>("http://127.0.0.1:8080")};
    o.Registrar = std::make_shared<Registrar>(reg, std::vector<config::Endpoint>{});
    app = std::make_unique<App>(o);
    runner = std::thread([this] { run_err = app->Run(); });
  }
  ~GatedStart() {
    (void)app->Stop();  // a second stop does nothing
    if (runner.joinable()) runner.join();
  }
  std::shared_ptr<GatedPut> gated;
  std::shared_ptr<etcd::Registry> reg;
  std::unique_ptr<App> app;
  errors::Error run_err = errors::Plain("not finished");
  std::thread runner;
};

// A stop while the registration is being written (a SIGTERM right after start) waits for that write and
// deletes the key: nothing is left in etcd for the lease to keep.
TEST_F(RegistrarTest, StopDuringTheRegistrationLeavesNoKey) {
  GatedStart s(client, opts);
  ASSERT_TRUE(s.gated->WaitEntered(std::chrono::seconds(10)));

  std::promise<void> stopped;
  auto stop_done = stopped.get_future();
  std::thread stopper([&] {
    EXPECT_EQ(s.app->Stop(), nullptr);
    stopped.set_value();
  });
  // the stop does not wait for the write's own time limit
  bool quick = stop_done.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  s.gated->Open();
  stopper.join();
  s.runner.join();
  EXPECT_TRUE(quick);
  EXPECT_EQ(s.run_err, nullptr);
  EXPECT_TRUE(Stored().empty());
}

// The same stop when the cancelled write still reaches the server, after the key was deleted (a
// request already sent is applied all the same): its lease is gone by then, so it leaves nothing.
TEST_F(RegistrarTest, ACancelledWriteThatLandsAfterTheStopLeavesNoKey) {
  GatedStart s(client, opts, /*late=*/true);
  ASSERT_TRUE(s.gated->WaitEntered(std::chrono::seconds(10)));
  EXPECT_EQ(s.app->Stop(), nullptr);
  s.runner.join();
  EXPECT_EQ(s.run_err, nullptr);
  s.gated->Land();
  EXPECT_TRUE(Stored().empty());
}

// An etcd that answers nothing at the stop (its machine paused) holds the servers' stop no longer than
// the deregistration's own bound: the process's whole stop has 3.5 s, its servers' drain and settle 1.5 s
// of them, for the requests under way (an etcd call waits 5 s). The key goes with its lease, no longer
// kept alive.
TEST_F(RegistrarTest, ASilentEtcdDoesNotHoldTheServersStop) {
  const std::string endpoint = etcd::testing::TestEndpoint();
  const size_t colon = endpoint.rfind(':');
  testkit::binary::FreezingProxy proxy(endpoint.substr(0, colon), std::stoi(endpoint.substr(colon + 1)));
  etcd::Config cfg;
  cfg.Endpoints = {"127.0.0.1:" + std::to_string(proxy.Port())};
  cfg.DialTimeout = 5;
  auto proxied = etcd::NewConn(cfg);
  ASSERT_TRUE(proxied.has_value());
  auto server = std::make_shared<FakeServer>("http://127.0.0.1:8080");
  AppOptions o;
  o.Name = "driver";
  o.Servers = {server};
  o.Registrar =
      std::make_shared<Registrar>(std::make_shared<etcd::Registry>(*proxied, opts), std::vector<config::Endpoint>{});
  o.RegistrarTimeout = std::chrono::seconds(60);
  o.DeregisterTimeout = std::chrono::milliseconds(200);
  App app(o);
  errors::Error run_err = errors::Plain("not finished");
  std::thread runner([&] { run_err = app.Run(); });
  ASSERT_TRUE(app.WaitRegistered(std::chrono::seconds(10)));
  proxy.Freeze();
  auto stopped = std::async(std::launch::async, [&] { return app.Stop(); });
  EXPECT_TRUE(server->WaitStopped(std::chrono::seconds(2))) << "the servers' stop waits for etcd";
  EXPECT_NE(stopped.get(), nullptr);  // the deregistration did not end
  runner.join();
  EXPECT_EQ(run_err, nullptr);
  proxy.Thaw();
  (void)(*proxied)->Close();
}

}  // namespace
}  // namespace service::app
