/*
 * Tests the common connection holder through the spm and algorithm clients against a real etcd.
 * The fixture opens an etcd connection and a registry under a prefix of its own, and the tests
 * count connections with Connects(). They cover many first uses at once, a registry that cannot
 * answer, and a client that connects while it is built.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <unistd.h>

#include "apiclient/algorithm/client.h"
#include "apiclient/spm/stubs.h"
#include "service/etcd/etcd_testing.h"

namespace apiclient::spm {
namespace {

class Holder : public ::testing::Test {
 protected:
  void SetUp() override {
    service::etcd::Config ec;
    ec.Endpoints = {service::etcd::testing::TestEndpoint()};
    ec.DialTimeout = 5;
    auto c = service::etcd::NewConn(ec);
    ASSERT_TRUE(c) << c.error();
    etcd_ = *c;
    // The process id in the prefix keeps test runs on the same etcd apart. No service instance is
    // registered under it, so connecting has to work without one.
    registry_ = std::make_shared<conn::Registry>(etcd_, fmt::format("/test-holder-{}/microservices", getpid()));
  }
  void TearDown() override {
    // TearDown also runs when SetUp stopped at its assertion, and then etcd_ is still null.
    if (etcd_) (void)etcd_->Close();
  }
  std::shared_ptr<service::etcd::Client> etcd_;
  std::shared_ptr<conn::Registry> registry_;
};

TEST_F(Holder, ConcurrentFirstUsesConnectOnce) {
  auto [h, cleanup] = Client::NewClient({}, registry_, nullptr, nullptr);
  EXPECT_EQ(h->Connects(), 0);
  constexpr int kTasks = 16;
  std::vector<std::shared_ptr<ProjectServiceClient>> got(kTasks);
  // A starting gate: each thread adds one and spins until all 16 have arrived, so that their first
  // calls overlap.
  std::atomic<int> ready{0};
  std::vector<std::thread> tasks;
  for (int i = 0; i < kTasks; ++i) {
    tasks.emplace_back([&, i] {
      ready.fetch_add(1);
      while (ready.load() < kTasks) std::this_thread::yield();
      auto s = h->GetProjectServiceClient();
      // Each thread writes only its own slot and the slots are read after the joins, so no lock is
      // needed. A failed call leaves null, which the loop below catches.
      if (s) got[i] = *s;
    });
  }
  for (auto& t : tasks) t.join();
  EXPECT_EQ(h->Connects(), 1);
  for (const auto& s : got) {
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s, got[0]);
  }
  // the other stubs were built on the same connection
  auto u = h->GetUserServiceClient();
  ASSERT_TRUE(u);
  EXPECT_EQ((*u)->Connection(), got[0]->Connection());
  EXPECT_EQ(h->Connects(), 1);
  cleanup();
}

TEST_F(Holder, FailedConnectLeavesTheHolderUnconnected) {
  service::etcd::Config ec;
  ec.Endpoints = {service::etcd::testing::TestEndpoint()};
  auto closed = service::etcd::NewConn(ec);
  ASSERT_TRUE(closed);
  (void)(*closed)->Close();
  auto [h, cleanup] = Client::NewClient({}, std::make_shared<conn::Registry>(*closed), nullptr, nullptr);
  // The second round shows that a failure is not remembered as a connection: the getter fails
  // again and the count stays 0.
  for (int i = 0; i < 2; ++i) {
    auto s = h->GetSettingServiceClient();
    ASSERT_FALSE(s);
    EXPECT_TRUE(::errors::Text(s.error()).starts_with("grpc.Dial error: ")) << ::errors::Text(s.error());
    EXPECT_EQ(h->Connects(), 0);
  }
  auto r = h->GetRestClient();
  ASSERT_FALSE(r);
  EXPECT_TRUE(::errors::Text(r.error()).starts_with("rest error: "));
  cleanup();
}

TEST_F(Holder, AlgorithmConnectsWhileBuiltWithoutAnInstance) {
  // This client connects inside NewClient, so it returns a Result that can fail, unlike the plain
  // pair of the spm client.
  auto made = algorithm::Client::NewClient({}, registry_, nullptr, nullptr);
  ASSERT_TRUE(made) << made.error();
  auto& [h, cleanup] = *made;
  EXPECT_EQ(h->Connects(), 1);
  EXPECT_TRUE(h->GetAlgorithmServiceClient());
  EXPECT_EQ(h->Connects(), 1);
  cleanup();
}

}  // namespace
}  // namespace apiclient::spm
