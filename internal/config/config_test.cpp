#include "internal/config/config.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "service/config/loader.h"

namespace internal::config {
namespace {

namespace fs = std::filesystem;

class LoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() /
          fmt::format("cfg-test-{}-{}", getpid(), ::testing::UnitTest::GetInstance()->random_seed() + counter++);
    fs::remove_all(dir);
    fs::create_directories(dir);
  }
  void TearDown() override { fs::remove_all(dir); }
  std::string Write(const std::string& name, const std::string& text) {
    std::ofstream(dir / name) << text;
    return (dir / name).string();
  }
  static inline int counter = 0;
  fs::path dir;
};

TEST_F(LoadTest, EnvironmentBeatsFileAndIsConvertedLoosely) {
  std::string f = Write("c.yaml", R"(App:
  ServerName: from-file
  Redis: {Addrs: [a:1, b:2], Password: pw}
  Server:
    GRPC: {Port: 6379}
    Metadata: {zone: 1}
  Etcd: {AutoSyncInterval: 30s}
  Endpoints:
    - {Host: 10.0.0.5, GrpcPort: 9000, Metadata: {k: v}}
Service: {Timeout: 5, ShowAllCommand: "true"}
)");
  Config c;
  ASSERT_EQ(Load(f, c,
                 {"App.Redis.Addrs=c:3,d:4", "app.serverName=from-env", "App.Server.GRPC.Port=6380",
                  "Service.CloseLogWithService=1", "PATH=/bin"}),
            nullptr);
  EXPECT_EQ(c.App.Redis.Addrs, (std::vector<std::string>{"c:3", "d:4"}));
  EXPECT_EQ(c.App.ServerName, "from-env");
  EXPECT_EQ(c.App.Server.GRPC.Port, 6380);
  EXPECT_EQ(c.App.Server.Metadata.at("zone"), "1");
  EXPECT_EQ(c.App.Etcd.AutoSyncInterval.value, std::chrono::seconds(30));
  ASSERT_EQ(c.App.Endpoints.size(), 1u);
  EXPECT_EQ(c.App.Endpoints[0].GrpcPort, 9000);
  EXPECT_EQ(c.App.Endpoints[0].Metadata.at("k"), "v");
  EXPECT_EQ(c.Service.Timeout, 5);
  EXPECT_TRUE(c.Service.ShowAllCommand);
  EXPECT_TRUE(c.Service.CloseLogWithService);
  EXPECT_EQ(c.App.Redis.Password, "pw");
}

TEST_F(LoadTest, TimeoutZeroOrAbsentBecomesSixty) {
  for (const char* text : {"{}", R"({"Service":{"Timeout":0}})"}) {
    Config c;
    ASSERT_EQ(Load(Write("c.json", text), c, {}), nullptr);
    EXPECT_EQ(c.Service.Timeout, 60) << text;
  }
}

TEST_F(LoadTest, XmlAndDirectoryInNameOrder) {
  fs::create_directories(dir / "d" / "sub");
  std::ofstream(dir / "d" / "a.json") << R"({"App":{"ServerName":"a","RunMode":"debug"}})";
  std::ofstream(dir / "d" / "b.xml") << "<c><App><ServerName>b</ServerName><PrintConfig>1</PrintConfig></App></c>";
  std::ofstream(dir / "d" / ".hidden.yml") << "ignored";
  std::ofstream(dir / "d" / "sub" / "x.yml") << "ignored";
  Config c;
  ASSERT_EQ(Load((dir / "d").string(), c, {}), nullptr);
  EXPECT_EQ(c.App.ServerName, "b");
  EXPECT_TRUE(c.App.PrintConfig);
  EXPECT_TRUE(c.IsDebugMode());
}

TEST_F(LoadTest, Failures) {
  Config c;
  EXPECT_EQ(errors::Text(Load(Write("c.yml", "App: {}"), c, {})),
            "load本地配置错误: unsupported key: c.yml format: yml");
  auto missing = (dir / "none.yaml").string();
  EXPECT_EQ(errors::Text(Load(missing, c, {})),
            fmt::format("load本地配置错误: open {}: No such file or directory", missing));
  EXPECT_TRUE(errors::Text(Load(Write("c.json", "{"), c, {})).starts_with("解析本地配置到map错误: "));
  EXPECT_TRUE(errors::Text(Load(Write("c.json", R"({"App":{"Server":{"HTTP":{"Port":"eighty"}}}})"), c, {}))
                  .starts_with("解析本地配置到结构体错误: "));
  // a bad environment value fails inside the file pass
  EXPECT_TRUE(errors::Text(Load(Write("c.json", "{}"), c, {"App.Server.HTTP.Port=x"}))
                  .starts_with("读文件配置，合并环境变量到结构体错误: 解析环境变量到结构体错误: "));
  // a value that does not decrypt is marked for the caller
  errors::Error e = Load(Write("c.json", R"J({"App":{"Redis":{"Password":"AES(AAAAAAAAAAAAAAAAAAAA)"}}})J"), c,
                         {"DRIVER_CONFIG_KEY=0123456789abcdef0123456789abcdef"});
  ASSERT_NE(errors::As<service::config::DecryptFailure>(e), nullptr);
  EXPECT_EQ(errors::As<service::config::DecryptFailure>(e)->Text(), "加密字符串错误！");
}

TEST_F(LoadTest, NameWithoutExtensionGivesEmptySettings) {
  Config c;
  ASSERT_EQ(Load(Write("config", "App:\n  ServerName: x\n"), c, {}), nullptr);
  EXPECT_EQ(c.App.ServerName, "");
  EXPECT_EQ(c.Service.Timeout, 60);
}

TEST(ValidateTest, EmptySigningKeyIsRefused) {
  Config c;
  EXPECT_EQ(errors::Text(Validate(c)), "配置错误: App.JWTAuth.SigningKey 不能为空");
  c.App.JWTAuth.SigningKey = "k";
  EXPECT_EQ(Validate(c), nullptr);
}

TEST(PrintTest, SecretsMaskedIndentOneSpace) {
  Config c;
  c.App.Redis.Password = "redis-pw";
  c.App.JWTAuth.SigningKey = "sign";
  c.App.API.SK = "sk";
  c.App.API.AK = "ak-visible";
  c.App.DB.Postgres.Password = "pg";
  c.App.TSDB.Influx2.Token = "tok";
  c.App.FileServer.MinioConfig.SecretAccessKey = "minio";
  c.App.Operation.PrivateKey = "-----BEGIN RSA PRIVATE KEY-----\nMIIC\n-----END RSA PRIVATE KEY-----\n";
  std::string t = PrintText(c);
  for (const char* secret : {"redis-pw", "\"sign\"", "\"sk\":\"sk\"", "\"pg\"", "tok\"", "minio\"", "PRIVATE KEY"}) {
    EXPECT_EQ(t.find(secret), std::string::npos) << secret;
  }
  EXPECT_NE(t.find("\n  \"Redis\": {\n   \"Type\": \"\",\n   \"Addrs\": [],\n   \"Password\": \"******\","),
            std::string::npos)
      << t.substr(0, 400);
  EXPECT_NE(t.find("\"ak\": \"ak-visible\""), std::string::npos);
  EXPECT_NE(t.find("\"PrivateKey\": \"******\""), std::string::npos);
  EXPECT_NE(t.find("\"etcdConfig\": \"\""), std::string::npos);
  // an unset secret stays empty
  EXPECT_NE(
      t.find(
          "\"Etcd\": {\n   \"Endpoints\": [],\n   \"DialTimeout\": 0,\n   \"Username\": \"\",\n   \"Password\": \"\","),
      std::string::npos);
  EXPECT_TRUE(t.starts_with("{\n \"App\": {\n  \"Version\": \"\",\n"));
  EXPECT_TRUE(t.ends_with("}\n"));
  EXPECT_EQ(c.App.Redis.Password, "redis-pw");  // the settings themselves are untouched
}

}  // namespace
}  // namespace internal::config
