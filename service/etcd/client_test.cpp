#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <random>

#include "service/etcd/etcd.h"
#include "service/etcd/registry.h"
#include "service/etcd/etcd_testing.h"

namespace service::etcd {
namespace {

using namespace std::chrono_literals;

// Collects watch events and lets the test wait for a count of them.
struct Events {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Event> got;
  void Add(const std::vector<Event>& evs) {
    std::lock_guard lk(mu);
    got.insert(got.end(), evs.begin(), evs.end());
    cv.notify_all();
  }
  bool WaitCount(size_t n, std::chrono::seconds d = 10s) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, d, [&] { return got.size() >= n; });
  }
  // A copy: the watch may still be adding events while the test reads.
  Event At(size_t i) {
    std::lock_guard lk(mu);
    return got.at(i);
  }
};

struct Flag {
  std::mutex mu;
  std::condition_variable cv;
  int count = 0;
  void Set() {
    std::lock_guard lk(mu);
    ++count;
    cv.notify_all();
  }
  bool Wait(std::chrono::seconds d) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, d, [&] { return count > 0; });
  }
};

std::string Unique(const std::string& base) {
  static std::mt19937_64 rng(std::random_device{}());
  return fmt::format("{}{:x}/", base, rng());
}

class EtcdClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Config cfg;
    cfg.Endpoints = {testing::TestEndpoint()};
    cfg.DialTimeout = 5;
    auto c = NewConn(cfg);
    ASSERT_TRUE(c.has_value()) << errors::Text(c.error());
    client = *c;
    prefix = Unique("/test/etcd-client/");
  }
  void TearDown() override {
    if (client) {
      (void)client->DeletePrefix(bg, prefix);
      (void)client->Close();
    }
  }
  ctx::Context bg;
  std::shared_ptr<Client> client;
  std::string prefix;
};

TEST_F(EtcdClientTest, PutGetPrefixDelete) {
  ASSERT_TRUE(client->Put(bg, prefix + "b", "2").has_value());
  ASSERT_TRUE(client->Put(bg, prefix + "a", "1").has_value());
  ASSERT_TRUE(client->Put(bg, prefix + "a.json", "{}").has_value());
  ASSERT_TRUE(client->Put(bg, prefix.substr(0, prefix.size() - 1) + "x", "outside").has_value());

  auto all = client->GetPrefix(bg, prefix);
  ASSERT_TRUE(all.has_value());
  ASSERT_EQ(all->kvs.size(), 3u);  // the sibling key outside the prefix is not included
  EXPECT_EQ(all->kvs[0].key, prefix + "a");
  EXPECT_EQ(all->kvs[1].key, prefix + "a.json");
  EXPECT_EQ(all->kvs[2].value, "2");
  EXPECT_GT(all->revision, 0);

  auto one = client->Get(bg, prefix + "a");
  ASSERT_TRUE(one.has_value());
  ASSERT_EQ(one->kvs.size(), 1u);
  EXPECT_EQ(one->kvs[0].value, "1");

  auto del = client->Delete(bg, prefix + "a");
  ASSERT_TRUE(del.has_value());
  EXPECT_EQ(*del, 1);
  EXPECT_EQ(client->GetPrefix(bg, prefix)->kvs.size(), 2u);
  EXPECT_EQ(*client->DeletePrefix(bg, prefix), 2);
  EXPECT_EQ(*client->Delete(bg, prefix.substr(0, prefix.size() - 1) + "x"), 1);
}

TEST_F(EtcdClientTest, EndedContextFailsTheCall) {
  auto [c, cancel] = ctx::WithCancel(bg);
  cancel();
  auto r = client->Get(c, prefix);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(errors::Is(r.error(), ctx::Canceled));
}

TEST_F(EtcdClientTest, LeaseKeepsKeyUntilRevokedThenReportsLost) {
  auto lease = client->Grant(bg, 2);
  ASSERT_TRUE(lease.has_value());
  ASSERT_TRUE(client->Put(bg, prefix + "leased", "v", lease->id).has_value());
  Flag lost;
  auto keep = client->KeepAlive(lease->id, lease->ttl, [&] { lost.Set(); });
  // kept alive past its 2 s: the key is still there after 3 s
  EXPECT_FALSE(lost.Wait(3s));
  auto got = client->Get(bg, prefix + "leased");
  ASSERT_EQ(got->kvs.size(), 1u);
  EXPECT_EQ(got->kvs[0].lease, lease->id);

  ASSERT_EQ(client->Revoke(bg, lease->id), nullptr);
  EXPECT_TRUE(lost.Wait(5s));
  EXPECT_TRUE(client->Get(bg, prefix + "leased")->kvs.empty());
}

TEST_F(EtcdClientTest, WatchPrefixDeliversPutAndDelete) {
  Events ev;
  auto w = client->WatchPrefix(prefix, 0, [&](const std::vector<Event>& e) { ev.Add(e); });
  ASSERT_TRUE(w->WaitCreated(5s));
  ASSERT_TRUE(client->Put(bg, prefix + "k", "v1").has_value());
  ASSERT_TRUE(client->Delete(bg, prefix + "k").has_value());
  ASSERT_TRUE(ev.WaitCount(2));
  EXPECT_EQ(ev.At(0).type, Event::Type::kPut);
  EXPECT_EQ(ev.At(0).kv.key, prefix + "k");
  EXPECT_EQ(ev.At(0).kv.value, "v1");
  EXPECT_EQ(ev.At(1).type, Event::Type::kDelete);
}

TEST_F(EtcdClientTest, RegistryWritesInstanceAndRenewsLostLease) {
  RegistryOptions o;
  o.Namespace = prefix + "microservices";
  Registry reg(client, o);
  ServiceInstance s{"id-1", "driver", "", std::nullopt, {"http://10.0.0.1:8080"}};
  ASSERT_EQ(reg.Register(bg, s), nullptr);
  auto got = client->Get(bg, o.Namespace + "/driver/id-1");
  ASSERT_EQ(got->kvs.size(), 1u);
  EXPECT_EQ(got->kvs[0].value,
            R"({"id":"id-1","name":"driver","version":"","metadata":null,"endpoints":["http://10.0.0.1:8080"]})");
  int64_t first_lease = got->kvs[0].lease;
  ASSERT_NE(first_lease, 0);

  // the lease is taken away: the registry writes the key again under a new lease
  Events ev;
  auto w = client->WatchPrefix(o.Namespace + "/", 0, [&](const std::vector<Event>& e) { ev.Add(e); });
  ASSERT_TRUE(w->WaitCreated(5s));
  ASSERT_EQ(client->Revoke(bg, first_lease), nullptr);
  ASSERT_TRUE(ev.WaitCount(2, 15s));  // delete by the revoke, then the new put
  EXPECT_EQ(ev.At(1).type, Event::Type::kPut);
  EXPECT_NE(ev.At(1).kv.lease, first_lease);

  auto listed = reg.GetService(bg, "driver");
  ASSERT_TRUE(listed.has_value());
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].Endpoints, s.Endpoints);

  ASSERT_EQ(reg.Deregister(bg, s), nullptr);
  EXPECT_TRUE(client->Get(bg, o.Namespace + "/driver/id-1")->kvs.empty());
}

// A deregistration right while the registry replaces a lost lease: the two never stop the same
// keep-alive twice, and the key ends up deleted.
TEST_F(EtcdClientTest, DeregisterWhileRenewingALostLease) {
  RegistryOptions o;
  o.Namespace = prefix + "race";
  o.TTL = std::chrono::seconds(3);  // the keep-alive finds a revoked lease within a second
  Registry reg(client, o);
  Events ev;
  auto w = client->WatchPrefix(o.Namespace + "/", 0, [&](const std::vector<Event>& e) { ev.Add(e); });
  ASSERT_TRUE(w->WaitCreated(5s));
  size_t seen = 0;
  for (int i = 0; i < 5; ++i) {
    ServiceInstance s{fmt::format("id-{}", i), "driver", "", std::nullopt, {}};
    ASSERT_EQ(reg.Register(bg, s), nullptr);
    auto got = client->Get(bg, reg.Key(s));
    ASSERT_EQ(got->kvs.size(), 1u);
    ASSERT_EQ(client->Revoke(bg, got->kvs[0].lease), nullptr);
    seen += 3;  // the put, the delete by the revoke, the put of the renewal
    ASSERT_TRUE(ev.WaitCount(seen, 15s)) << i;
    ASSERT_EQ(reg.Deregister(bg, s), nullptr);
    ++seen;
    ASSERT_TRUE(ev.WaitCount(seen, 15s)) << i;
    EXPECT_EQ(ev.At(seen - 1).type, Event::Type::kDelete);
    EXPECT_TRUE(client->Get(bg, reg.Key(s))->kvs.empty()) << i;
  }
}

// The client outlives a restart of its server: calls, the watch and the lease keep-alive carry on.
TEST(EtcdReconnectTest, SurvivesServerRestart) {
  testing::OwnEtcd server(22379, 22380);
  Config cfg;
  cfg.Endpoints = {"http://" + server.Endpoint()};
  cfg.DialTimeout = 20;
  auto c = NewConn(cfg);
  ASSERT_TRUE(c.has_value()) << errors::Text(c.error());
  auto client = *c;
  ctx::Context bg;

  auto lease = client->Grant(bg, 10);
  ASSERT_TRUE(lease.has_value());
  Flag lost;
  auto keep = client->KeepAlive(lease->id, lease->ttl, [&] { lost.Set(); });
  Events ev;
  auto w = client->WatchPrefix("/rc/", 0, [&](const std::vector<Event>& e) { ev.Add(e); });
  ASSERT_TRUE(w->WaitCreated(10s));
  ASSERT_TRUE(client->Put(bg, "/rc/a", "1").has_value());
  ASSERT_TRUE(ev.WaitCount(1));

  server.Stop();
  server.Start();

  // the first call waits for the reconnect within its own time limit
  errors::Result<GetResult> got = errors::Fail(errors::Plain("not tried"));
  for (int i = 0; i < 4 && !got; ++i) got = client->Get(bg, "/rc/a");
  ASSERT_TRUE(got.has_value()) << errors::Text(got.error());
  EXPECT_EQ(got->kvs.at(0).value, "1");

  ASSERT_TRUE(client->Put(bg, "/rc/b", "2").has_value());
  ASSERT_TRUE(ev.WaitCount(2, 15s));
  EXPECT_EQ(ev.At(1).kv.key, "/rc/b");

  // the lease is still alive and usable
  EXPECT_TRUE(client->Put(bg, "/rc/leased", "x", lease->id).has_value());
  EXPECT_EQ(lost.count, 0);
  w->Stop();
  keep->Stop();
  EXPECT_EQ(client->Close(), nullptr);
}

}  // namespace
}  // namespace service::etcd
