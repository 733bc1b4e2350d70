#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "internal/config/config.h"
#include "service/etcd/etcd.h"
#include "service/etcd/etcd_testing.h"

namespace internal::config {
namespace {

namespace fs = std::filesystem;

class EtcdConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    endpoint = service::etcd::testing::TestEndpoint();
    service::etcd::Config ec;
    ec.Endpoints = {endpoint};
    ec.DialTimeout = 5;
    auto c = service::etcd::NewConn(ec);
    ASSERT_TRUE(c.has_value()) << errors::Text(c.error());
    client = *c;
    prefix = fmt::format("/test/config/{}/", getpid());
    file = fs::temp_directory_path() / fmt::format("etcd-cfg-{}.yaml", getpid());
  }
  void TearDown() override {
    if (client) {
      (void)client->DeletePrefix(bg, prefix);
      (void)client->Close();
    }
    fs::remove(file);
  }
  void WriteFile(const std::string& extra) {
    std::ofstream(file) << fmt::format("App:\n  Etcd: {{Endpoints: [\"{}\"], DialTimeout: 3}}\n{}", endpoint, extra);
  }
  ctx::Context bg;
  std::string endpoint, prefix;
  fs::path file;
  std::shared_ptr<service::etcd::Client> client;
};

TEST_F(EtcdConfigTest, EtcdBelowFileBelowEnvironment) {
  // keys apply in key order: b.json overrides a.yaml
  ASSERT_TRUE(
      client->Put(bg, prefix + "a.yaml", "App:\n  ServerName: etcd\n  RunMode: etcd\n  Version: a\n").has_value());
  ASSERT_TRUE(
      client->Put(bg, prefix + "b.json", R"({"App":{"Version":"b","LocaleDir":"etcd","Redis":{"Type":"etcd"}}})")
          .has_value());
  ASSERT_TRUE(client->Put(bg, prefix + "nodot", "App: {Version: c}").has_value());  // no format: nothing
  WriteFile(fmt::format("  EtcdConfig: {}\n  ServerName: file\n  RunMode: file\n", prefix));
  Config c;
  ASSERT_EQ(Load(file.string(), c, {"App.RunMode=env"}), nullptr);
  EXPECT_EQ(c.App.ServerName, "file");
  EXPECT_EQ(c.App.RunMode, "env");
  EXPECT_EQ(c.App.Version, "b");
  EXPECT_EQ(c.App.LocaleDir, "etcd");
  EXPECT_EQ(c.App.Redis.Type, "etcd");
}

TEST_F(EtcdConfigTest, EmptyPrefixAndBadKeysFail) {
  WriteFile("");
  Config c;
  EXPECT_EQ(errors::Text(Load(file.string(), c, {})), "读etcd配置错误: path invalid");

  ASSERT_TRUE(client->Put(bg, prefix + "x.yml", "App: {}").has_value());
  WriteFile(fmt::format("  EtcdConfig: {}\n", prefix));
  Config d;
  EXPECT_EQ(errors::Text(Load(file.string(), d, {})),
            fmt::format("load etcd配置错误: unsupported key: {}x.yml format: yml", prefix));
}

TEST_F(EtcdConfigTest, UnreachableEtcdFailsTheConnection) {
  std::ofstream(file) << "App:\n  EtcdConfig: /x/\n  Etcd: {Endpoints: [\"127.0.0.1:1\"], DialTimeout: 1}\n";
  Config c;
  EXPECT_EQ(errors::Text(Load(file.string(), c, {})),
            "读配置,etcd连接创建错误: 创建etcd客户端错误: 127.0.0.1:1: context deadline exceeded");
}

}  // namespace
}  // namespace internal::config
