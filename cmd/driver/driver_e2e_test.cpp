// The program end to end: flags, exit statuses, the settings sources, registration and the signals.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>

#include "service/app/app.h"
#include "service/etcd/etcd.h"
#include "service/etcd/etcd_testing.h"
#include "service/init/auther/auther.h"
#include "service/redisdb/redisdb.h"
#include "testkit/binary/binary.h"
#include "testkit/platform/platform.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using testkit::binary::HealthStatus;
using testkit::binary::HttpGet;
using testkit::binary::Proc;
using testkit::binary::RedisAddr;
using testkit::binary::Registrations;
using testkit::binary::TestEtcd;
using testkit::binary::WaitOutput;

// The settings of the test PostgreSQL server as the "DB" member of section App.
std::string DBYaml() { return testkit::binary::PostgresYaml(); }

// The platform client's credentials (the stand-in takes any).
constexpr const char* kPlatformYaml = "  API: {type: tenant, ak: e2e, sk: e2e}\n";

class DriverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() / fmt::format("driver-e2e-{}-{:x}", getpid(), std::random_device{}());
    fs::create_directories(dir);
    name = fmt::format("driver-e2e-{:x}", std::random_device{}());
    // the platform's project service, which the start-up reads to restore the plans
    platform_etcd = TestEtcd();
    platform.SetProjects("[]");
    platform.Register(*platform_etcd, "/microservices", "spm");
  }
  void TearDown() override {
    if (platform_etcd) {  // null when SetUp failed before it
      platform.Deregister(*platform_etcd);
      (void)platform_etcd->Close();
    }
    fs::remove_all(dir);
  }

  std::string Write(const std::string& file, const std::string& text) {
    std::ofstream(dir / file) << text;
    return (dir / file).string();
  }
  // Runs the service with exactly `env` as its environment (names with dots included).
  std::unique_ptr<Proc> Start(std::vector<std::string> args, std::vector<std::string> env) {
    return Spawn(DRIVER_BINARY, std::move(args), std::move(env));
  }
  std::unique_ptr<Proc> Spawn(const char* binary, std::vector<std::string> args, std::vector<std::string> env) {
    return testkit::binary::Spawn(binary, std::move(args), std::move(env), dir / fmt::format("out-{}.log", runs++));
  }
  std::string EtcdYaml(const std::string& extra) {
    return fmt::format(
        "App:\n  ServerName: {}\n  Etcd: {{Endpoints: [\"{}\"], DialTimeout: 3}}\n  JWTAuth: {{SigningKey: k}}\n"
        "  Redis: {{Addrs: [\"{}\"]}}\n  Log: {{Level: 4}}\n{}{}{}",
        name, service::etcd::testing::TestEndpoint(), RedisAddr(), DBYaml(), kPlatformYaml, extra);
  }

  fs::path dir;
  std::string name;
  int runs = 0;
  testkit::platform::FakeService platform{fmt::format("spm-e2e-{}-{:x}", getpid(), std::random_device{}())};
  std::shared_ptr<service::etcd::Client> platform_etcd;
};

TEST_F(DriverTest, VersionAndHelpExitZeroWithoutSettings) {
  auto v = Start({"--version", "-c", "/nonexistent.yaml"}, {});
  EXPECT_EQ(v->Wait(), 0);
  EXPECT_EQ(v->Output(), "driver version v4.2.3\n");
  auto h = Start({"-h"}, {});
  EXPECT_EQ(h->Wait(), 0);
  EXPECT_NE(h->Output().find("Zorvik平台驱动管理服务"), std::string::npos);
  EXPECT_NE(h->Output().find("./configs/config.yaml"), std::string::npos);
  auto bad = Start({"--nope"}, {});
  EXPECT_EQ(bad->Wait(), 1);
  EXPECT_NE(bad->Output().find("服务启动失败"), std::string::npos);
}

// Every way the platform's start scripts write the settings flag loads the named file (here one whose
// format is refused, so that the message names the file that was read).
TEST_F(DriverTest, SettingsFlagInEveryForm) {
  std::string path = Write("c.yml", "App: {}");
  const std::vector<std::vector<std::string>> forms = {
      {"-c", path},     {"-c=" + path},     {"-conf", path}, {"-conf=" + path},
      {"--conf", path}, {"--conf=" + path}, {"--c", path},   {"--c=" + path},
  };
  for (const auto& args : forms) {
    auto p = Start(args, {});
    EXPECT_EQ(p->Wait(), 1) << args[0] << "\n" << p->Output();
    EXPECT_NE(p->Output().find("load本地配置错误: unsupported key: c.yml format: yml"), std::string::npos)
        << args[0] << "\n"
        << p->Output();
  }
  auto v = Start({"-version"}, {});
  EXPECT_EQ(v->Wait(), 0);
  EXPECT_EQ(v->Output(), "driver version v4.2.3\n");
  auto h = Start({"-help"}, {});
  EXPECT_EQ(h->Wait(), 0);
  EXPECT_NE(h->Output().find("Zorvik平台驱动管理服务"), std::string::npos);
}

TEST_F(DriverTest, StartFailuresAndTheirStatuses) {
  const std::string key = "0123456789abcdef0123456789abcdef";
  struct Case {
    const char* name;
    std::string file, text;
    std::vector<std::string> env;
    int status;
    std::string message;
  } cases[] = {
      {"format", "c.yml", "App: {}", {}, 1, "load本地配置错误: unsupported key: c.yml format: yml"},
      {"missing file", "unused.yaml", "", {}, 1, "load本地配置错误: open "},
      {"empty prefix", "c.yaml", EtcdYaml(""), {}, 1, "读etcd配置错误: path invalid"},
      {"no decrypt",
       "c.yaml",
       "App:\n  Redis: {Password: \"AES(AAAAAAAAAAAAAAAAAAAA)\"}\n",
       {"DRIVER_CONFIG_KEY=" + key},
       2,
       "解析密码错误: 加密字符串错误！"},
      {"no signing key", "c.yaml", "App: {ServerName: x}\n", {}, 1, "App.JWTAuth.SigningKey"},
      {"empty name", "c.yaml", "", {}, 1, "服务名为空"},
      {"etcd down",
       "c.yaml",
       "App: {ServerName: x, JWTAuth: {SigningKey: k}, Etcd: {Endpoints: [\"127.0.0.1:1\"], DialTimeout: 1}}\n",
       {},
       1,
       // the settings' etcd pass meets the unreachable server first
       "读配置,etcd连接创建错误: 创建etcd客户端错误: context deadline exceeded"},
      // the first component: nothing else is built
      {"redis down", "c.yaml", "", {}, 1, "Redis客户端Ping错误"},
      // no driver for it: the store fails after the platform client
      {"sqlite3 store", "c.yaml", "", {}, 1, "sqlite3: 本服务不提供该数据库驱动"},
  };
  cases[5].text = fmt::format(
      "App:\n  EtcdConfig: /test/driver-e2e/{}/none/\n  Etcd: {{Endpoints: [\"{}\"], DialTimeout: 3}}\n"
      "  JWTAuth: {{SigningKey: k}}\n  Redis: {{Addrs: [\"{}\"]}}\n{}{}",
      name, service::etcd::testing::TestEndpoint(), RedisAddr(), DBYaml(), kPlatformYaml);
  cases[7].text = fmt::format(
      "App:\n  ServerName: x\n"
      "  JWTAuth: {{SigningKey: k}}\n  Redis: {{Addrs: [\"127.0.0.1:1\"]}}\n");
  cases[8].text = fmt::format(
      "App:\n  ServerName: x\n  EtcdConfig: /test/driver-e2e/{}/none/\n"
      "  Etcd: {{Endpoints: [\"{}\"], DialTimeout: 3}}\n  JWTAuth: {{SigningKey: k}}\n"
      "  Redis: {{Addrs: [\"{}\"]}}\n  DB: {{DBType: sqlite3}}\n",
      name, service::etcd::testing::TestEndpoint(), RedisAddr());
  for (auto& c : cases) {
    std::string path = c.text.empty() ? (dir / "none.yaml").string() : Write(c.file, c.text);
    auto p = Start({"-c", path}, c.env);
    EXPECT_EQ(p->Wait(), c.status) << c.name << "\n" << p->Output();
    EXPECT_NE(p->Output().find(c.message), std::string::npos) << c.name << "\n" << p->Output();
  }
}

// An HTTP port that another process holds ends the start-up with status 2 and the reason on standard
// error, not with an abort.
TEST_F(DriverTest, PortInUseEndsWithTheStartUpStatus) {
  int held = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(held, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(held, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(held, 1), 0);
  ASSERT_EQ(::getsockname(held, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  int port = ntohs(addr.sin_port);
  std::string conf = Write("c.yaml", EtcdYaml(fmt::format("  EtcdConfig: /test/driver-e2e/{}/none/\n"
                                                          "  Server: {{HTTP: {{Host: 127.0.0.1, Port: {}}}, "
                                                          "GRPC: {{Host: 127.0.0.1}}}}\n",
                                                          name, port)));
  auto p = Start({"-c", conf}, {});
  EXPECT_EQ(p->Wait(), 2) << p->Output();
  EXPECT_NE(p->Output().find(fmt::format("启动server服务失败: listen tcp 127.0.0.1:{}: ", port)), std::string::npos)
      << p->Output();
  EXPECT_NE(p->Output().find("Address already in use"), std::string::npos) << p->Output();
  ::close(held);
}

// Registration, the settings' precedence and the masked printout, SIGHUP ignored, SIGTERM deregisters.
TEST_F(DriverTest, RegistersPrintsAndStopsOnSignals) {
  auto client = TestEtcd();
  ctx::Context bg;
  std::string prefix = fmt::format("/test/driver-e2e/{}/", name);
  ASSERT_TRUE(client->Put(bg, prefix + "driver.yaml", "App:\n  RunMode: test\n  Version: etcd\n  LocaleDir: etcd\n")
                  .has_value());

  Registrations regs(*client, name);
  ASSERT_TRUE(regs.Watching());

  std::string conf = Write("c.yaml", EtcdYaml(fmt::format("  EtcdConfig: {}\n  PrintConfig: true\n  RunMode: release\n"
                                                          "  Version: file\n",
                                                          prefix)));
  auto p = Start({"--conf", conf}, {"App.RunMode=debug", "App.MQ.MQTT.Password=very-secret"});
  auto first = regs.First(15s);
  ASSERT_TRUE(first.has_value()) << p->Output();
  std::string key = first->kv.key;
  auto got = client->Get(bg, key);
  ASSERT_EQ(got->kvs.size(), 1u);
  EXPECT_NE(got->kvs[0].lease, 0);
  auto value = json::Parse(got->kvs[0].value);
  ASSERT_TRUE(value.has_value());
  EXPECT_EQ((*value)["name"], name);
  EXPECT_EQ((*value)["version"], "");
  EXPECT_EQ(key, "/microservices/" + name + "/" + (*value)["id"].get<std::string>());

  // both servers answer at the endpoints they registered
  ASSERT_EQ((*value)["endpoints"].size(), 2u) << got->kvs[0].value;
  auto http_ep = service::app::ParseURL((*value)["endpoints"][0].get<std::string>());
  auto grpc_ep = service::app::ParseURL((*value)["endpoints"][1].get<std::string>());
  ASSERT_TRUE(http_ep && grpc_ep) << got->kvs[0].value;
  EXPECT_EQ(http_ep->scheme, "http");
  EXPECT_EQ(grpc_ep->scheme, "grpc");
  EXPECT_NE(http_ep->port, 0);
  EXPECT_NE(grpc_ep->port, 0);
  // the service's routes want a token; one of the same signing key reaches the router
  std::string answer = HttpGet("127.0.0.1", http_ep->port, "/driver/no-such-route");
  EXPECT_NE(answer.find(" 401 "), std::string::npos) << answer;
  service::redisdb::Redis rc;
  rc.Addrs = {RedisAddr()};
  auto redis = service::redisdb::NewRedisDB(rc);
  ASSERT_TRUE(redis.has_value()) << errors::Text(redis.error());
  service::auther::JWTAuth ja;
  ja.SigningKey = "k";
  auto token = service::auther::NewAuth(std::get<0>(*redis), ja)->GenerateToken(bg, {"project"}, "default", "u1");
  ASSERT_TRUE(token.has_value()) << errors::Text(token.error());
  answer = HttpGet("127.0.0.1", http_ep->port, "/driver/no-such-route", (*token)->GetAccessToken());
  std::get<1> (*redis)();
  EXPECT_NE(answer.find(" 404 "), std::string::npos) << answer;
  EXPECT_NE(answer.find("100030003"), std::string::npos) << answer;
  EXPECT_NE(answer.find("未找到请求路由"), std::string::npos) << answer;
  EXPECT_EQ(HealthStatus(fmt::format("127.0.0.1:{}", grpc_ep->port)), 1);  // SERVING

  // one signal at a time: the runner's queue holds one and drops the rest
  kill(p->pid, SIGHUP);
  ASSERT_TRUE(WaitOutput(*p, "接收到信号[Hangup]")) << p->Output();
  EXPECT_FALSE(client->Get(bg, key)->kvs.empty());  // still registered
  kill(p->pid, SIGTERM);
  EXPECT_EQ(p->Wait(), 0);
  std::string out = p->Output();
  EXPECT_NE(out.find("接收到信号[Terminated]"), std::string::npos) << out;
  EXPECT_NE(out.find("服务退出"), std::string::npos) << out;
  EXPECT_TRUE(client->Get(bg, key)->kvs.empty());  // deleted before the process ended

  // etcd < file < environment; secrets masked in the printout
  EXPECT_NE(out.find("\"RunMode\": \"debug\""), std::string::npos);
  EXPECT_NE(out.find("\"Version\": \"file\""), std::string::npos);
  EXPECT_NE(out.find("\"LocaleDir\": \"etcd\""), std::string::npos);
  EXPECT_EQ(out.find("very-secret"), std::string::npos);
  EXPECT_NE(out.find("\"Password\": \"******\""), std::string::npos);
  EXPECT_NE(out.find("\"SigningKey\": \"******\""), std::string::npos);
  EXPECT_NE(out.find("服务启动: 运行模式=debug,版本号=v4.2.3,进程号="), std::string::npos);
  (void)client->DeletePrefix(bg, prefix);
  (void)client->Close();
}

// The local run's steps: a fresh key given to the service through the environment only, a token minted
// for it by the token tool, which the service accepts; the documentation pages serve the registered
// API description.
TEST_F(DriverTest, MintedTokenPassesAndTheDocumentationIsServed) {
  std::string key = fmt::format("{:016x}{:016x}", std::random_device{}(), std::random_device{}());
  auto minted = Spawn(DRIVER_TOKEN_BINARY, {"--user", "admin", "--project", "default", "--type", "user"},
                      {"DRIVER_SIGNING_KEY=" + key});
  ASSERT_EQ(minted->Wait(), 0) << minted->Output();
  std::string token = minted->Output();
  while (!token.empty() && (token.back() == '\n' || token.back() == '\r')) token.pop_back();
  ASSERT_EQ(std::count(token.begin(), token.end(), '.'), 2) << token;

  auto client = TestEtcd();
  Registrations regs(*client, name);
  ASSERT_TRUE(regs.Watching());
  std::string conf = Write(
      "c.yaml", fmt::format("App:\n  ServerName: {}\n  Swagger: true\n  Root: {{UserName: admin}}\n"
                            "  EtcdConfig: /test/driver-e2e/{}/none/\n  Etcd: {{Endpoints: [\"{}\"], DialTimeout: 3}}\n"
                            "  JWTAuth: {{SigningMethod: HS512}}\n  Redis: {{Addrs: [\"{}\"]}}\n"
                            "  Server: {{HTTP: {{Host: 127.0.0.1}}, GRPC: {{Host: 127.0.0.1}}}}\n{}{}",
                            name, name, service::etcd::testing::TestEndpoint(), RedisAddr(), DBYaml(), kPlatformYaml));
  auto p = Start({"-c", conf}, {"App.JWTAuth.SigningKey=" + key});
  auto first = regs.First(15s);
  ASSERT_TRUE(first.has_value()) << p->Output();
  std::string value = first->kv.value;
  auto reg = json::Parse(value);
  ASSERT_TRUE(reg.has_value()) << value;
  auto http_ep = service::app::ParseURL((*reg)["endpoints"][0].get<std::string>());
  ASSERT_TRUE(http_ep.has_value()) << value;

  std::string answer = HttpGet("127.0.0.1", http_ep->port, "/driver/no-such-route", token);
  EXPECT_NE(answer.find(" 404 "), std::string::npos) << answer;
  EXPECT_NE(answer.find("100030003"), std::string::npos) << answer;
  answer = HttpGet("127.0.0.1", http_ep->port, "/driver/no-such-route", token + "x");
  EXPECT_NE(answer.find(" 401 "), std::string::npos) << answer;

  answer = HttpGet("127.0.0.1", http_ep->port, "/driver/swagger/doc.json");
  ASSERT_NE(answer.find(" 200 "), std::string::npos) << answer;
  auto body_at = answer.find("\r\n\r\n");
  ASSERT_NE(body_at, std::string::npos);
  auto doc = json::Parse(answer.substr(body_at + 4));
  ASSERT_TRUE(doc.has_value()) << answer;
  EXPECT_EQ((*doc)["swagger"], "2.0");
  EXPECT_EQ((*doc)["info"]["title"], "驱动管理管理服务");
  EXPECT_EQ((*doc)["basePath"], "/driver");
  answer = HttpGet("127.0.0.1", http_ep->port, "/driver/swagger/index.html");
  EXPECT_NE(answer.find(" 200 "), std::string::npos) << answer.substr(0, 200);

  kill(p->pid, SIGTERM);
  EXPECT_EQ(p->Wait(), 0) << p->Output();
  // the key went in through the environment only and is never shown
  EXPECT_EQ(p->Output().find(key), std::string::npos);
  (void)client->Close();
}

}  // namespace
