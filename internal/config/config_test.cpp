#include "internal/config/config.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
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
  EXPECT_EQ(errors::As<service::config::DecryptFailure>(e)->Text(),
            "App.Redis.Password (c.json): 加密字符串错误！ (DRIVER_CONFIG_KEY 已设置, 该值不能用它解密)");
  e = Load(Write("c.json", "{}"), c, {"App.DB.Postgres.Password=AES(abc)"});
  ASSERT_NE(errors::As<service::config::DecryptFailure>(e), nullptr);
  EXPECT_EQ(errors::As<service::config::DecryptFailure>(e)->Text(),
            "App.DB.Postgres.Password (环境变量): 加密字符串错误！ (DRIVER_CONFIG_KEY 未设置)");
}

TEST_F(LoadTest, NameWithoutExtensionGivesEmptySettings) {
  Config c;
  ASSERT_EQ(Load(Write("config", "App:\n  ServerName: x\n"), c, {}), nullptr);
  EXPECT_EQ(c.App.ServerName, "");
  EXPECT_EQ(c.Service.Timeout, 60);
}

// A value that no conversion makes fit its member is named as the setting it is, with its value and why,
// in whichever source it stands; never with the decoder's own words about its types.
TEST_F(LoadTest, ValuesThatDoNotFitTheirMemberAreNamed) {
  struct Case {
    const char* name;
    std::string yaml;              // the file's App section
    std::vector<std::string> env;  // or the environment
    std::string source;            // the step that names it
    std::string message;
  } cases[] = {
      {"negative unsigned",
       "",
       {"App.Server.HTTP.Timeout=-5"},
       "解析环境变量到结构体错误",
       "App.Server.HTTP.Timeout=-5 不能为负数"},
      {"negative level", "  Log: {Level: -1}\n", {}, "解析本地配置到结构体错误", "App.Log.Level=-1 不能为负数"},
      {"past 32 bits",
       "  Log: {Level: 4294967296}\n",
       {},
       "解析本地配置到结构体错误",
       "App.Log.Level=4294967296 超出范围 0-4294967295"},
      {"not a number",
       "",
       {"App.Server.HTTP.Port=abc"},
       "解析环境变量到结构体错误",
       R"(App.Server.HTTP.Port="abc" 不是整数)"},
      {"a fraction", "", {"Service.Timeout=1.5"}, "解析环境变量到结构体错误", R"(Service.Timeout="1.5" 不是整数)"},
      {"in a list's record",
       "  Endpoints: [{Host: a, HttpPort: 1}, {Host: b, HttpPort: x}]\n",
       {},
       "解析本地配置到结构体错误",
       R"(App.Endpoints[1].HttpPort="x" 不是整数)"},
      {"not a boolean",
       "  Swagger: maybe\n",
       {},
       "解析本地配置到结构体错误",
       R"(App.Swagger="maybe" 不是布尔值 (true, false))"},
      {"a secret is not shown",
       "  Redis: {Password: {a: hidden}}\n",
       {},
       "解析本地配置到结构体错误",
       R"(App.Redis.Password="******" 不是文本)"},
      // bytes that are no UTF-8 are shown replaced
      {"not UTF-8",
       "  Swagger: \"y\xff\"\n",
       {},
       "解析本地配置到结构体错误",
       "App.Swagger=\"y\uFFFD\" 不是布尔值 (true, false)"},
  };
  for (const auto& k : cases) {
    Config c;
    std::string text = errors::Text(Load(Write("c.yaml", "App:\n  ServerName: x\n" + k.yaml), c, k.env));
    EXPECT_NE(text.find(k.source + ": 配置错误: " + k.message), std::string::npos) << k.name << ": " << text;
    EXPECT_EQ(text.find("Go struct field"), std::string::npos) << k.name << ": " << text;
    EXPECT_EQ(text.find("hidden"), std::string::npos) << k.name << ": " << text;
  }
}

// As the start-up loads, a value of the file or the environment that cannot be used ends the load before
// etcd is dialled (here an etcd that does not answer, which would fail otherwise); what a later source
// may still give is judged once all are in.
TEST_F(LoadTest, UnusableValuesEndTheLoadBeforeEtcd) {
  const std::string etcd = "App:\n  EtcdConfig: /x/\n  Etcd: {Endpoints: [\"127.0.0.1:1\"], DialTimeout: 1}\n";
  struct Case {
    const char* name;
    std::string yaml;
    std::vector<std::string> env;
    std::string message;  // "" for the etcd pass's failure
  } cases[] = {
      {"run mode", "  RunMode: prod\n", {}, R"(配置错误: App.RunMode="prod" 不是可用的值 (debug, release, test))"},
      {"store type",
       "",
       {"App.DB.DBType=oracle"},
       R"(配置错误: App.DB.DBType="oracle" 不是可用的值 (mysql, postgres, sqlite3))"},
      {"dial time", "", {"App.Etcd.DialTimeout=-5"}, "配置错误: App.Etcd.DialTimeout=-5 不能为负数"},
      // etcd may hold the key or the store type
      {"missing", "", {}, ""},
  };
  for (const auto& k : cases) {
    Config c;
    std::string text = errors::Text(Load(Write("c.yaml", etcd + k.yaml), c, k.env, nullptr, true));
    if (k.message.empty()) {
      EXPECT_TRUE(text.starts_with("读配置,etcd连接创建错误: ")) << k.name << ": " << text;
    } else {
      EXPECT_EQ(text, k.message) << k.name;
    }
  }
}

// A negative count, size or time limit of a setting the service reads ends the start, as a negative
// Timeout does: each is named with its value, from whichever source it came, before anything is dialled
// (the start-up's load, which MustLoad ends with status 1). Zero is their default and passes.
TEST_F(LoadTest, NegativeCountsEndTheStart) {
  const char* keys[] = {
      "App.Redis.PoolSize",      "App.DB.MaxOpenConns",     "App.DB.MaxIdleConns",   "App.DB.MaxLifetime",
      "App.DB.LogLevel",         "App.DB.QueryMaxLength",   "App.Server.GRPC.Limit", "App.API.limit",
      "App.RateLimiter.Count",   "App.RateLimiter.RedisDB", "App.CORS.MaxAge",       "App.Log.MaxAge",
      "App.Log.RotationSize",    "App.Log.RotationCount",   "App.JWTAuth.Expired",   "App.Etcd.DialTimeout",
      "App.Server.GRPC.Timeout", "App.Server.HTTP.Timeout", "Service.Timeout",
  };
  const std::string f = Write("c.yaml", "App:\n  ServerName: x\n");
  for (const char* key : keys) {
    Config c;
    std::string text = errors::Text(Load(f, c, {fmt::format("{}=-1", key)}, nullptr, true));
    EXPECT_NE(text.find(fmt::format("配置错误: {}=-1 不能为负数", key)), std::string::npos) << key << ": " << text;
    Config zero;
    EXPECT_EQ(Load(f, zero, {fmt::format("{}=0", key)}, nullptr, true), nullptr) << key;
  }
  // and from the file
  Config c;
  EXPECT_EQ(errors::Text(Load(Write("d.yaml", "App:\n  Redis: {PoolSize: -3}\n  DB: {MaxOpenConns: -1}\n"), c, {},
                              nullptr, true)),
            "配置错误: App.DB.MaxOpenConns=-1 不能为负数; App.Redis.PoolSize=-3 不能为负数");
}

TEST(ValidateTest, EmptySigningKeyIsRefused) {
  Config c;
  c.App.ServerName = "x";
  c.App.DB.DBType = "postgres";
  EXPECT_EQ(errors::Text(Validate(c)), "配置错误: App.JWTAuth.SigningKey 不能为空");
  c.App.JWTAuth.SigningKey = "k";
  EXPECT_EQ(Validate(c), nullptr);
}

// Values a component would quietly turn into another (a port taken modulo 65536, an unknown signing
// method signing with HS512, an unknown log output writing to standard output) are refused, each named
// with its value.
TEST(ValidateTest, ValuesOutsideTheirRangeOrSetAreNamed) {
  struct Case {
    const char* name;
    std::function<void(Config&)> set;
    std::string problem;  // "" when the value is fine
  } cases[] = {
      {"HTTP port", [](Config& c) { c.App.Server.HTTP.Port = 99999; }, "App.Server.HTTP.Port=99999 超出范围 0-65535"},
      {"gRPC port", [](Config& c) { c.App.Server.GRPC.Port = -1; }, "App.Server.GRPC.Port=-1 超出范围 0-65535"},
      {"ports at the ends", [](Config& c) { c.App.Server.HTTP.Port = 65535, c.App.Server.GRPC.Port = 0; }, ""},
      {"endpoint port",
       [](Config& c) {
         c.App.Endpoints = {{}, {.Host = "h", .GrpcPort = 70000}};
       },
       "App.Endpoints[1].GrpcPort=70000 超出范围 0-65535"},
      {"store port", [](Config& c) { c.App.DB.Postgres.Port = 543200; },
       "App.DB.Postgres.Port=543200 超出范围 0-65535"},
      {"signing method", [](Config& c) { c.App.JWTAuth.SigningMethod = "HS999"; },
       R"(App.JWTAuth.SigningMethod="HS999" 不是可用的值 (HS256, HS384, HS512))"},
      {"signing methods known", [](Config& c) { c.App.JWTAuth.SigningMethod = "HS384"; }, ""},
      {"token lifetime", [](Config& c) { c.App.JWTAuth.Expired = -1; }, "App.JWTAuth.Expired=-1 不能为负数"},
      {"gRPC time limit", [](Config& c) { c.App.Server.GRPC.Timeout = -5; }, "App.Server.GRPC.Timeout=-5 不能为负数"},
      {"service time limit", [](Config& c) { c.Service.Timeout = -1; }, "Service.Timeout=-1 不能为负数"},
      {"etcd dial", [](Config& c) { c.App.Etcd.DialTimeout = -1; }, "App.Etcd.DialTimeout=-1 不能为负数"},
      {"log format", [](Config& c) { c.App.Log.Format = "JSON"; },
       R"(App.Log.Format="JSON" 不是可用的值 (json, text))"},
      {"log output", [](Config& c) { c.App.Log.Output = "stdot"; },
       R"(App.Log.Output="stdot" 不是可用的值 (stdout, stderr, file))"},
      {"log file without its path", [](Config& c) { c.App.Log.Output = "file"; },
       R"(App.Log.Output="file" 需要 App.Log.OutputFile)"},
      {"log file", [](Config& c) { c.App.Log.Output = "file", c.App.Log.OutputFile = "/tmp/x.log"; }, ""},
      {"credentials kind", [](Config& c) { c.App.API.Type = "tennant"; },
       R"(App.API.type="tennant" 不是可用的值 (tenant, project))"},
      {"run mode", [](Config& c) { c.App.RunMode = "prod"; },
       R"(App.RunMode="prod" 不是可用的值 (debug, release, test))"},
      {"run mode unset", [](Config& c) { c.App.RunMode = ""; }, ""},
      {"store type", [](Config& c) { c.App.DB.DBType = "oracle"; },
       R"(App.DB.DBType="oracle" 不是可用的值 (mysql, postgres, sqlite3))"},
      {"store type unset", [](Config& c) { c.App.DB.DBType = ""; },
       R"(App.DB.DBType="" 不是可用的值 (mysql, postgres, sqlite3))"},
      {"store type the store refuses itself", [](Config& c) { c.App.DB.DBType = "sqlite3"; }, ""},
      {"service name", [](Config& c) { c.App.ServerName = ""; }, R"(App.ServerName="" 不能为空)"},
      {"CORS without origins", [](Config& c) { c.App.CORS.Enable = true; },
       "App.CORS.Enable=true 需要 App.CORS.AllowOrigins"},
      {"CORS origin",
       [](Config& c) {
         c.App.CORS.Enable = true, c.App.CORS.AllowOrigins = {"*", "example.com"};
       },
       R"(App.CORS.AllowOrigins[1]="example.com" 不是可用的值 (*, 或以 http:// 或 https:// 开头))"},
      {"CORS origins", [](Config& c) { c.App.CORS.Enable = true, c.App.CORS.AllowOrigins = {"https://a.example"}; },
       ""},
  };
  Config valid;
  valid.App.ServerName = "x";
  valid.App.JWTAuth.SigningKey = "k";
  valid.App.DB.DBType = "postgres";
  for (const auto& k : cases) {
    Config c = valid;
    k.set(c);
    if (k.problem.empty()) {
      EXPECT_EQ(Validate(c), nullptr) << k.name;
    } else {
      EXPECT_EQ(errors::Text(Validate(c)), "配置错误: " + k.problem) << k.name;
    }
  }
  // every problem at once, in one message
  Config c;
  c.App.DB.DBType = "mysql";
  c.App.Server.HTTP.Port = 99999;
  c.App.JWTAuth.SigningMethod = "HS1";
  EXPECT_EQ(errors::Text(Validate(c)),
            "配置错误: App.JWTAuth.SigningKey 不能为空; App.ServerName=\"\" 不能为空; "
            "App.Server.HTTP.Port=99999 超出范围 0-65535; "
            R"(App.JWTAuth.SigningMethod="HS1" 不是可用的值 (HS256, HS384, HS512))");
}

// Judging the values that are set leaves out what a later source may still give.
TEST(ValidateTest, WithoutTheWholeSettingsOnlySetValuesAreJudged) {
  Config c;
  c.App.Log.Output = "file";
  c.App.CORS.Enable = true;
  EXPECT_EQ(Validate(c, false), nullptr);
  c.App.RunMode = "prod";
  EXPECT_EQ(errors::Text(Validate(c, false)), R"(配置错误: App.RunMode="prod" 不是可用的值 (debug, release, test))");
}

// Keys that match no setting are listed with their source; the decoding itself stays loose. Of the
// environment only the variables below a section can be misspelt settings.
TEST_F(LoadTest, UnknownKeysAreListedWithTheirSource) {
  std::string f = Write("c.yaml", R"(App:
  ServerName: x
  Server:
    HTTP: {Host: 127.0.0.1, Prot: 18080}
    Metadata: {anything: goes}
  Endpoints:
    - {Host: h, Hostport: 1}
  redis: {addrs: [a:1]}
Servce: {Timeout: 5}
)");
  Config c;
  std::vector<std::string> unknown;
  ASSERT_EQ(Load(f, c, {"App.Redis.Pasword=x", "APP.SERVER.GRPC.PORT=7", "PATH=/bin", "HOME.DIR=/root"}, &unknown),
            nullptr);
  EXPECT_EQ(c.App.Server.HTTP.Port, 0);
  EXPECT_EQ(c.App.Server.GRPC.Port, 7);
  EXPECT_EQ(c.App.Redis.Addrs, (std::vector<std::string>{"a:1"}));
  // each source in key order, each once although the file and the environment are read more than once
  EXPECT_EQ(unknown, (std::vector<std::string>{"App.Endpoints[0].Hostport (c.yaml)", "App.Server.HTTP.Prot (c.yaml)",
                                               "Servce (c.yaml)", "App.Redis.Pasword (环境变量)"}));
}

// The shipped settings use only keys the service knows, and values it accepts (with a signing key).
TEST(ShippedSettingsTest, KnownKeysAndUsableValues) {
  for (const char* name : {"config.yaml", "local.yaml"}) {
    Config c;
    service::config::Loader loader(
        service::config::TargetFor(c, Config{service::config::Shape(), {}}, nullptr, nullptr), {});
    ASSERT_EQ(loader.ScanFile(std::string(DRIVER_CONFIGS_DIR) + "/" + name), nullptr) << name;
    EXPECT_TRUE(loader.Unknown().empty()) << name << ": " << loader.Unknown()[0];
    c.App.JWTAuth.SigningKey = "k";
    EXPECT_EQ(Validate(c), nullptr) << name;
  }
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
