/*
 * Builds whole platform clients against a test etcd and checks how the settings are completed,
 * which holder connects, the order of the clean-up and the errors for bad settings. Each test has
 * its own key root and its own settings tree, so neither stored keys nor merged values pass from
 * one test to the next.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <unistd.h>

#include "apiclient/algorithm/client.h"
#include "apiclient/auth/auth.h"
#include "apiclient/api/client.h"
#include "apiclient/core/client.h"
#include "apiclient/spm/client.h"
#include "service/etcd/etcd_testing.h"
#include "testkit/driversim/keep_queue.h"

namespace apiclient::api {
namespace {

class Construction : public ::testing::Test {
 protected:
  void SetUp() override {
    service::etcd::Config ec;
    ec.Endpoints = {service::etcd::testing::TestEndpoint()};
    ec.DialTimeout = 5;
    auto c = service::etcd::NewConn(ec);
    ASSERT_TRUE(c) << c.error();
    etcd_ = *c;
    static std::atomic<int> n{0};
    // The process id separates parallel test runs, the counter separates tests within one run.
    root_ = fmt::format("/test-api-{}-{}", getpid(), n++);
  }
  void TearDown() override {
    // TearDown runs even when SetUp stopped at its assertion, and then there is no connection to
    // clean.
    if (etcd_) {
      (void)etcd_->DeletePrefix(ctx::Context::Background(), root_);
      (void)etcd_->Close();
    }
  }
  void Put(const std::string& key, const std::string& value) {
    ASSERT_TRUE(etcd_->Put(ctx::Context::Background(), key, value));
  }
  // The default holds one meaningless variable because an empty list would make NewClient read the
  // real process environment.
  Options Opts(std::vector<std::string> env = {"DRIVER_TEST_NOTHING=1"}) {
    Options o;
    o.environ = std::move(env);
    o.tree = &tree_;
    o.registry_namespace = root_ + "/microservices";
    return o;
  }

  std::shared_ptr<service::etcd::Client> etcd_;
  std::string root_;
  json::Value tree_ = json::Value::object();
};

TEST_F(Construction, AppApiFillsOnlyEmptyMembers) {
  const std::string key = root_ + "/pro.json";
  Put(key, R"({"App":{"API":{"ak":"etcd-ak","projectId":"other","etcdConfig":"/else","type":"project",
               "metadata":{"zone":"a","rack":"9"},"limit":7}}})");
  Put(key + "/more.json", R"({"App":{"API":{"limit":8}}})");  // keys under the prefix count too
  Config given;
  given.EtcdConfig = key;
  given.ProjectId = "mine";
  given.Metadata = {{"rack", "1"}};
  // Only this variable supplies sk; neither the arguments nor the documents set it.
  auto made = NewClient(etcd_, given, Opts({"_App.API.sk=env-sk"}));
  ASSERT_TRUE(made) << ::errors::Text(made.error());
  auto& [client, cleanup] = *made;
  const Config& got = client->CoreClient->Settings();
  EXPECT_EQ(got.AK, "etcd-ak");
  EXPECT_EQ(got.SK, "env-sk");  // the leading underscore of the variable's name is dropped
  EXPECT_EQ(got.ProjectId, "mine");
  EXPECT_EQ(got.EtcdConfig, key);
  EXPECT_EQ(got.Type, "project");
  // The caller's rack survives although the document says 9, while the missing zone is added.
  EXPECT_EQ(got.Metadata, (std::map<std::string, std::string>{{"rack", "1"}, {"zone", "a"}}));
  EXPECT_EQ(got.Limit, 8);
  // No source sets a timeout, so the built-in default applies.
  EXPECT_EQ(got.Timeout, 120u);
  EXPECT_EQ(tree_["app"]["api"]["ak"], "etcd-ak");  // merged into the settings tree
  cleanup();
}

TEST_F(Construction, DefaultsAndCleanUpOrder) {
  std::vector<std::string> order;
  auto o = Opts();
  o.on_cleanup = [&order](const std::string& s) { order.push_back(s); };
  auto made = NewClient(etcd_, {}, o);  // no algorithm instance registered: still built
  ASSERT_TRUE(made) << ::errors::Text(made.error());
  auto& [client, cleanup] = *made;
  // With no key given the default one is read, so the checks here assume that it sets neither a
  // timeout nor a key type.
  EXPECT_EQ(client->SpmClient->Settings().EtcdConfig, kDefaultEtcdConfig);
  EXPECT_EQ(client->SpmClient->Settings().Timeout, 120u);
  // only the algorithm holder connects while the client is built
  EXPECT_EQ(client->AlgorithmClient->Connects(), 1);
  EXPECT_EQ(client->SpmClient->Connects(), 0);
  EXPECT_EQ(client->CoreClient->Connects(), 0);

  // The key type is empty, so the fetch is refused before any request is sent.
  auto t = client->GetToken();
  ASSERT_FALSE(t);
  EXPECT_EQ(::errors::Text(t.error()), "未知ak、sk类型");

  cleanup();
  // These are the names the holders report for themselves, hence "data-service" and "flow-engine".
  EXPECT_EQ(order, (std::vector<std::string>{"spm", "core", "flow", "warning", "driver", "data-service", "flow-engine",
                                             "report", "live", "algorithm"}));
}

TEST_F(Construction, FailuresOfTheSettings) {
  const std::string bad = root_ + "/bad.json";
  Put(bad, "{not json");
  Config c;
  c.EtcdConfig = bad;
  auto r = NewClient(etcd_, c, Opts());
  ASSERT_FALSE(r);
  EXPECT_TRUE(::errors::Text(r.error()).starts_with("加载配置中心错误, ")) << ::errors::Text(r.error());

  // text where the settings hold a number
  auto wrong = NewClient(etcd_, {.EtcdConfig = root_ + "/none.json"}, Opts({"App.API.timeout=30"}));
  // Loading succeeds with no document under the key; the failure comes from the variable, whose
  // "30" stays a JSON string and does not convert to the number Timeout.
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(::errors::Text(wrong.error()).starts_with("复制结构配置错误, ")) << ::errors::Text(wrong.error());
}

}  // namespace
}  // namespace apiclient::api
