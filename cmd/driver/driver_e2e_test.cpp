// The program end to end: flags, exit statuses, the settings sources, registration and the signals.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <future>
#include <random>

#include "service/app/app.h"
#include "service/etcd/etcd.h"
#include "service/etcd/etcd_testing.h"
#include "service/init/auther/auther.h"
#include "service/ormdb/ormdb_testing.h"
#include "service/redisdb/redisdb.h"
#include "testkit/binary/binary.h"
#include "testkit/http/http.h"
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

// A listening socket on a free loopback port that takes connections and never answers them: an etcd
// that does not respond, or a port another program holds.
struct SilentServer {
  int fd = -1;
  int port = 0;
  SilentServer() {
    fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 8) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      ADD_FAILURE() << "no listening socket";
      return;
    }
    port = ntohs(a.sin_port);
  }
  // Whether a connection came (it is taken out of the backlog).
  bool Dialed() const {
    int c = accept(fd, nullptr, nullptr);
    if (c >= 0) close(c);
    return c >= 0;
  }
  ~SilentServer() {
    if (fd >= 0) close(fd);
  }
};

class DriverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() / fmt::format("driver-e2e-{}-{:x}", getpid(), std::random_device{}());
    fs::create_directories(dir);
    name = fmt::format("driver-e2e-{:x}", std::random_device{}());
    // the platform's project service, which the start-up reads to restore the plans
    platform_etcd = TestEtcd();
    platform.SetProjects("[]");
    // tagged, and the service told to take only its own: the tests running beside this one register
    // (and stop) stand-ins of their own under the same name
    platform.Register(*platform_etcd, "/microservices", "spm", {{"e2e", platform.Id()}});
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
  // Starts the service and waits for its registration; `endpoints` holds what it registered (HTTP,
  // then gRPC), nothing when it did not register in time.
  struct Registered {
    std::unique_ptr<Proc> proc;
    std::string value;  // the registration as stored
    std::vector<service::app::URL> endpoints;
  };
  Registered StartRegistered(const std::string& conf, std::vector<std::string> env) {
    auto client = TestEtcd();
    Registrations regs(*client, name);
    EXPECT_TRUE(regs.Watching());
    Registered r{Start({"-c", conf}, std::move(env)), {}, {}};
    if (auto first = regs.First(30s)) {
      r.value = first->kv.value;
      auto reg = json::Value::parse(r.value, nullptr, false);
      for (const auto& ep : reg.value("endpoints", json::Value::array())) {
        if (auto u = service::app::ParseURL(ep.get<std::string>())) r.endpoints.push_back(*u);
      }
    }
    (void)client->Close();
    return r;
  }
  // A token of `user` for `project` signed with `key`, minted by the token tool.
  std::string Mint(const std::string& key, const std::string& user, const std::string& project) {
    auto minted = Spawn(DRIVER_TOKEN_BINARY, {"--user", user, "--project", project, "--type", "user"},
                        {"DRIVER_SIGNING_KEY=" + key});
    EXPECT_EQ(minted->Wait(), 0) << minted->Output();
    std::string token = minted->Output();
    while (!token.empty() && (token.back() == '\n' || token.back() == '\r')) token.pop_back();
    return token;
  }
  // The platform client's settings: credentials (the stand-in takes any), and discovery limited to this
  // test's stand-in.
  std::string PlatformYaml() const {
    return fmt::format("  API: {{type: tenant, ak: e2e, sk: e2e, metadata: {{e2e: \"{}\"}}}}\n", platform.Id());
  }
  std::string EtcdYaml(const std::string& extra) {
    return fmt::format(
        "App:\n  ServerName: {}\n  Etcd: {{Endpoints: [\"{}\"], DialTimeout: 3}}\n  JWTAuth: {{SigningKey: k}}\n"
        "  Redis: {{Addrs: [\"{}\"]}}\n  Log: {{Level: 4}}\n{}{}{}",
        name, service::etcd::testing::TestEndpoint(), RedisAddr(), DBYaml(), PlatformYaml(), extra);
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
  EXPECT_NE(h->Output().find("配置文件(.json,.yaml,.xml)"), std::string::npos) << h->Output();  // the formats it loads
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
       "解析密码错误: App.Redis.Password (c.yaml): 加密字符串错误！ (DRIVER_CONFIG_KEY 已设置, 该值不能用它解密)"},
      {"no signing key", "c.yaml", "App: {ServerName: x}\n", {}, 1, "App.JWTAuth.SigningKey"},
      // with the other settings, before Redis (which does not answer here) is dialled
      {"empty name", "c.yaml", "", {}, 1, R"(配置错误: App.ServerName="" 不能为空)"},
      {"etcd down",
       "c.yaml",
       "App: {ServerName: x, JWTAuth: {SigningKey: k}, Etcd: {Endpoints: [\"127.0.0.1:1\"], DialTimeout: 1}}\n",
       {},
       1,
       // the settings' etcd pass meets the unreachable server first
       "读配置,etcd连接创建错误: 创建etcd客户端错误: 127.0.0.1:1: context deadline exceeded"},
      // the first component: nothing else is built
      {"redis down", "c.yaml", "", {}, 1, "Redis客户端Ping错误"},
      // no driver for it: the store fails after the platform client
      {"sqlite3 store", "c.yaml", "", {}, 1, "sqlite3: 本服务不提供该数据库驱动"},
      {"no decrypt without the key",
       "c.yaml",
       "App: {ServerName: x, JWTAuth: {SigningKey: k}}\n",
       {"App.DB.Postgres.Password=AES(abc)"},
       2,
       "解析密码错误: App.DB.Postgres.Password (环境变量): 加密字符串错误！ (DRIVER_CONFIG_KEY 未设置)"},
  };
  cases[5].text = fmt::format(
      "App:\n  EtcdConfig: /test/driver-e2e/{}/none/\n  Etcd: {{Endpoints: [\"{}\"], DialTimeout: 3}}\n"
      "  JWTAuth: {{SigningKey: k}}\n  Redis: {{Addrs: [\"127.0.0.1:1\"]}}\n{}{}",
      name, service::etcd::testing::TestEndpoint(), DBYaml(), PlatformYaml());
  cases[7].text = fmt::format(
      "App:\n  ServerName: x\n"
      "  JWTAuth: {{SigningKey: k}}\n  Redis: {{Addrs: [\"127.0.0.1:1\"]}}\n{}",
      DBYaml());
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
    // a value that cannot be used never reaches the output
    for (const char* hidden : {"AES(abc)", "AAAAAAAAAAAAAAAAAAAA", key.c_str()}) {
      EXPECT_EQ(p->Output().find(hidden), std::string::npos) << c.name << "\n" << p->Output();
    }
  }
}

// An HTTP port that another process holds ends the start-up with status 2 and the reason on standard
// error, not with an abort.
TEST_F(DriverTest, PortInUseEndsWithTheStartUpStatus) {
  SilentServer held;
  int port = held.port;
  std::string conf = Write("c.yaml", EtcdYaml(fmt::format("  EtcdConfig: /test/driver-e2e/{}/none/\n"
                                                          "  Server: {{HTTP: {{Host: 127.0.0.1, Port: {}}}, "
                                                          "GRPC: {{Host: 127.0.0.1}}}}\n",
                                                          name, port)));
  auto p = Start({"-c", conf}, {});
  EXPECT_EQ(p->Wait(), 2) << p->Output();
  EXPECT_NE(p->Output().find(fmt::format("启动server服务失败: listen tcp 127.0.0.1:{}: ", port)), std::string::npos)
      << p->Output();
  EXPECT_NE(p->Output().find("Address already in use"), std::string::npos) << p->Output();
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
  ja.Expired = 3600;  // none would make the token good only until the clock's next second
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

// Its output a pipe whose reader has gone (a closed terminal took it): the service's next log lines are
// lost, not its life, and a stop deregisters as on any other signal.
TEST_F(DriverTest, AClosedOutputLosesLinesNotTheService) {
  const fs::path fifo = dir / "out.fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // open first, so that the service's open does not wait; not inherited, so that it holds no reader
  int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  auto client = TestEtcd();
  Registrations regs(*client, name);
  ASSERT_TRUE(regs.Watching());
  // what the service does of SIGPIPE is its own choice, whatever this process passes on
  auto inherited = signal(SIGPIPE, SIG_DFL);
  auto p = testkit::binary::Spawn(
      DRIVER_BINARY, {"-c", Write("c.yaml", EtcdYaml(fmt::format("  EtcdConfig: /test/driver-e2e/{}/none/\n", name)))},
      {}, fifo);
  signal(SIGPIPE, inherited);
  auto first = regs.First(30s);
  char buf[4096];
  while (read(reader, buf, sizeof buf) > 0) {
  }
  close(reader);
  ASSERT_TRUE(first.has_value()) << "no registration";
  ctx::Context bg;
  // the stop's lines go nowhere
  kill(p->pid, SIGTERM);
  EXPECT_EQ(p->Wait(), 0);  // 141 when SIGPIPE ended it at the first of them
  EXPECT_TRUE(client->Get(bg, first->kv.key)->kvs.empty()) << "still registered";
  (void)client->Close();
}

// The local run's steps: a fresh key given to the service through the environment only, a token minted
// for it by the token tool, which the service accepts; the documentation pages serve the registered
// API description.
TEST_F(DriverTest, MintedTokenPassesAndTheDocumentationIsServed) {
  std::string key = fmt::format("{:016x}{:016x}", std::random_device{}(), std::random_device{}());
  std::string token = Mint(key, "admin", "default");
  ASSERT_EQ(std::count(token.begin(), token.end(), '.'), 2) << token;

  std::string conf = Write(
      "c.yaml", fmt::format("App:\n  ServerName: {}\n  Swagger: true\n  Root: {{UserName: admin}}\n"
                            "  EtcdConfig: /test/driver-e2e/{}/none/\n  Etcd: {{Endpoints: [\"{}\"], DialTimeout: 3}}\n"
                            "  JWTAuth: {{SigningMethod: HS512}}\n  Redis: {{Addrs: [\"{}\"]}}\n"
                            "  Server: {{HTTP: {{Host: 127.0.0.1}}, GRPC: {{Host: 127.0.0.1}}}}\n{}{}",
                            name, name, service::etcd::testing::TestEndpoint(), RedisAddr(), DBYaml(), PlatformYaml()));
  auto [p, value, endpoints] = StartRegistered(conf, {"App.JWTAuth.SigningKey=" + key});
  ASSERT_FALSE(endpoints.empty()) << value << p->Output();
  const auto* http_ep = &endpoints[0];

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
}

// Settings the service cannot use as given end the start with status 1 before anything is touched: not
// etcd (the settings pass over it would dial the silent server), nor the components (the start line
// "服务启动" comes before them). Each is named with its value ("配置错误: <key>=<value> …"), whatever
// kind of value it is and whichever source gave it. Keys that match no setting are named in a warning.
TEST_F(DriverTest, SettingsOutsideTheirRangeAreRefusedAndUnknownKeysNamed) {
  SilentServer etcd;
  const std::string plain = "App:\n  ServerName: x\n  JWTAuth: {SigningKey: k}\n  Log: {Level: 4}\n";
  const std::string base =
      plain +
      fmt::format(
          "  EtcdConfig: /test/driver-e2e/{}/none/\n  Etcd: {{Endpoints: [\"127.0.0.1:{}\"], DialTimeout: 2}}\n", name,
          etcd.port);
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> env;
    std::string message;
  } cases[] = {
      {"HTTP port", base + "  Server: {HTTP: {Port: 99999}}\n", {}, "App.Server.HTTP.Port=99999 超出范围 0-65535"},
      {"gRPC port from the environment", base, {"App.Server.GRPC.Port=-1"}, "App.Server.GRPC.Port=-1 超出范围 0-65535"},
      {"signing method",
       "App:\n  ServerName: x\n  JWTAuth: {SigningKey: k, SigningMethod: HS999}\n",
       {},
       R"(App.JWTAuth.SigningMethod="HS999" 不是可用的值 (HS256, HS384, HS512))"},
      {"run mode", base + "  RunMode: prod\n", {}, R"(App.RunMode="prod" 不是可用的值 (debug, release, test))"},
      {"store type",
       base,
       {"App.DB.DBType=oracle"},
       R"(App.DB.DBType="oracle" 不是可用的值 (mysql, postgres, sqlite3))"},
      {"negative time limit", base, {"App.Server.HTTP.Timeout=-5"}, "App.Server.HTTP.Timeout=-5 不能为负数"},
      {"negative pool", base, {"App.Redis.PoolSize=-1"}, "App.Redis.PoolSize=-1 不能为负数"},
      {"negative connections", base, {"App.DB.MaxOpenConns=-1"}, "App.DB.MaxOpenConns=-1 不能为负数"},
      {"negative level", "App:\n  ServerName: x\n  Log: {Level: -1}\n", {}, "App.Log.Level=-1 不能为负数"},
      {"port not a number", base, {"App.Server.HTTP.Port=abc"}, R"(App.Server.HTTP.Port="abc" 不是整数)"},
      {"negative dial time", base, {"App.Etcd.DialTimeout=-5"}, "App.Etcd.DialTimeout=-5 不能为负数"},
  };
  for (const auto& c : cases) {
    auto p = Start({"-c", Write("c.yaml", c.text)}, c.env);
    EXPECT_EQ(p->Wait(), 1) << c.name << "\n" << p->Output();
    std::string out = p->Output();
    EXPECT_NE(out.find("配置错误: " + c.message), std::string::npos) << c.name << "\n" << out;
    EXPECT_EQ(out.find("服务启动"), std::string::npos) << c.name << "\n" << out;
    EXPECT_EQ(out.find("Go struct field"), std::string::npos) << c.name << "\n" << out;
    EXPECT_FALSE(etcd.Dialed()) << c.name;
  }

  // a value that only etcd gives: refused after the settings pass, still before the components
  auto client = TestEtcd();
  ctx::Context bg;
  const std::string prefix = fmt::format("/test/driver-e2e/{}/settings/", name);
  ASSERT_TRUE(client->Put(bg, prefix + "driver.yaml", "App:\n  RunMode: prod\n").has_value());
  auto p = Start({"-c", Write("c.yaml", EtcdYaml(fmt::format("  EtcdConfig: {}\n", prefix)))}, {});
  EXPECT_EQ(p->Wait(), 1) << p->Output();
  EXPECT_NE(p->Output().find(R"(配置错误: App.RunMode="prod" 不是可用的值)"), std::string::npos) << p->Output();
  EXPECT_EQ(p->Output().find("服务启动"), std::string::npos) << p->Output();
  (void)client->DeletePrefix(bg, prefix);
  (void)client->Close();

  // a misspelt key leaves its setting unset: the start goes on (here to an unreachable Redis) and says so
  p = Start({"-c", Write("c.yaml",
                         plain + "  Redis: {Addrs: [\"127.0.0.1:1\"]}\n  Server: {HTTP: {Prot: 18080}}\n" + DBYaml())},
            {"App.Redis.Pasword=x"});
  EXPECT_EQ(p->Wait(), 1) << p->Output();
  std::string out = p->Output();
  EXPECT_NE(out.find("未知的配置项(已忽略): App.Server.HTTP.Prot (c.yaml)"), std::string::npos) << out;
  EXPECT_NE(out.find("未知的配置项(已忽略): App.Redis.Pasword (环境变量)"), std::string::npos) << out;
  EXPECT_EQ(out.find("PATH"), std::string::npos) << out;  // the environment's other variables are no settings
}

// A start that waits for etcd without a time limit says for which servers it waits.
TEST_F(DriverTest, WaitingForEtcdWithoutATimeLimitIsSaid) {
  SilentServer etcd;
  std::string conf = Write("c.yaml", fmt::format("App:\n  ServerName: {}\n  EtcdConfig: /test/driver-e2e/{}/none/\n"
                                                 "  Etcd: {{Endpoints: [\"127.0.0.1:{}\"], DialTimeout: 0}}\n"
                                                 "  JWTAuth: {{SigningKey: k}}\n{}",
                                                 name, name, etcd.port, DBYaml()));
  auto p = Start({"-c", conf}, {});
  EXPECT_TRUE(WaitOutput(*p, fmt::format("等待etcd应答: 127.0.0.1:{}", etcd.port), 30s)) << p->Output();
  kill(p->pid, SIGTERM);
  EXPECT_EQ(p->Wait(), 0) << p->Output();
}

// SIGTERM while the start-up waits (here for an etcd server that takes the connection and never
// answers, under a dial limit of a minute) ends the process at once with status 0.
TEST_F(DriverTest, StopWhileTheStartWaitsEndsAtOnce) {
  SilentServer silent;  // connections wait in the backlog, unanswered
  std::string conf = Write("c.yaml", fmt::format("App:\n  ServerName: {}\n  EtcdConfig: /test/driver-e2e/{}/none/\n"
                                                 "  Etcd: {{Endpoints: [\"127.0.0.1:{}\"], DialTimeout: 60}}\n"
                                                 "  JWTAuth: {{SigningKey: k}}\n",
                                                 name, name, silent.port));
  auto p = Start({"-c", conf}, {});
  pollfd dialed{silent.fd, POLLIN, 0};
  ASSERT_EQ(poll(&dialed, 1, 30000), 1) << "the start-up did not dial etcd\n" << p->Output();
  kill(p->pid, SIGTERM);
  auto ended = std::async(std::launch::async, [&] { return p->Wait(); });
  EXPECT_EQ(ended.wait_for(10s), std::future_status::ready) << "still waiting after SIGTERM\n" << p->Output();
  EXPECT_EQ(ended.get(), 0) << p->Output();
  std::string out = p->Output();
  EXPECT_NE(out.find("接收到信号[Terminated]"), std::string::npos) << out;
  EXPECT_NE(out.find("服务退出"), std::string::npos) << out;
}

// A stop at any moment of the start leaves no registration behind (none is kept alive by a lease).
TEST_F(DriverTest, StopAtAnyMomentOfTheStartLeavesNoRegistration) {
  auto client = TestEtcd();
  ctx::Context bg;
  std::string conf = Write("c.yaml", EtcdYaml(fmt::format("  EtcdConfig: /test/driver-e2e/{}/none/\n", name)));
  // the start line, the servers listening (the registration follows), the registration written
  for (const char* moment : {"服务启动: 运行模式", "HTTP服务开始监听", "服务已注册"}) {
    auto p = Start({"-c", conf}, {});
    ASSERT_TRUE(WaitOutput(*p, moment, 30s)) << moment << "\n" << p->Output();
    kill(p->pid, SIGTERM);
    EXPECT_EQ(p->Wait(), 0) << moment << "\n" << p->Output();
    auto left = client->GetPrefix(bg, "/microservices/" + name + "/");
    ASSERT_TRUE(left.has_value());
    EXPECT_TRUE(left->kvs.empty()) << moment << ": " << left->kvs[0].key << "\n" << p->Output();
    (void)client->DeletePrefix(bg, "/microservices/" + name + "/");
  }
  (void)client->Close();
}

// The local demo: the platform stand-in serving the sample of testkit/platform/demo.json, the simulated
// driver's program connected as a driver of its group, and one command through the service's HTTP API
// that the driver answers.
TEST_F(DriverTest, LocalDemoRunsACommandThroughTheSimulatedDriver) {
  // the sample in a project, group and driver type of this run's own
  std::ifstream in(DRIVER_DEMO_FIXTURE);
  json::Value demo = json::Value::parse(in, nullptr, false);
  ASSERT_TRUE(demo.is_object());
  const std::string project = fmt::format("e2e_demo_{}_{:x}", getpid(), std::random_device{}());
  demo["project"] = project;
  demo["group"] = demo["group"].get<std::string>() + "-" + name;
  demo["driverType"] = demo["driverType"].get<std::string>() + "-" + name;
  std::string fixture = Write("demo.json", demo.dump());
  const std::string tag = "e2e-demo-" + name;

  auto standin = Spawn(DRIVER_STANDIN_BINARY,
                       {"--etcd", service::etcd::testing::TestEndpoint(), "--fixture", fixture, "--metadata",
                        "e2e=" + tag, "--id", tag, "--projects", "[]"},
                       {});
  ASSERT_TRUE(WaitOutput(*standin, "registered in etcd", 30s)) << standin->Output();

  std::string key = fmt::format("{:016x}{:016x}", std::random_device{}(), std::random_device{}());
  std::string conf =
      Write("c.yaml", fmt::format("App:\n  ServerName: {}\n  EtcdConfig: /test/driver-e2e/{}/none/\n"
                                  "  Etcd: {{Endpoints: [\"{}\"], DialTimeout: 3}}\n  Redis: {{Addrs: [\"{}\"]}}\n"
                                  "  Log: {{Level: 4}}\n  Root: {{UserName: admin}}\n"
                                  "  Server: {{HTTP: {{Host: 127.0.0.1}}, GRPC: {{Host: 127.0.0.1}}}}\n{}"
                                  "  API: {{type: tenant, ak: e2e, sk: e2e, metadata: {{e2e: \"{}\"}}}}\n",
                                  name, name, service::etcd::testing::TestEndpoint(), RedisAddr(), DBYaml(), tag));
  auto [p, value, endpoints] = StartRegistered(conf, {"App.JWTAuth.SigningKey=" + key});
  ASSERT_EQ(endpoints.size(), 2u) << value << p->Output();
  const auto* http_ep = &endpoints[0];
  const auto* grpc_ep = &endpoints[1];
  const std::string http = fmt::format("127.0.0.1:{}", http_ep->port);
  std::string token = Mint(key, "admin", project);

  // as the README runs it: the command returns once the driver is connected and has its tables, the
  // driver goes on in the background (orphaned to this process, which reaps it)
  ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  auto sim = Spawn(DRIVER_SIM_BINARY,
                   {"--token", token, "--http", http, "--grpc", fmt::format("127.0.0.1:{}", grpc_ep->port), "--fixture",
                    fixture, "--detach"},
                   {});
  ASSERT_EQ(sim->Wait(), 0) << sim->Output() << p->Output();
  ASSERT_NE(sim->Output().find("start configuration received, tables [demo-table]"), std::string::npos)
      << sim->Output();
  const std::string background = "running in the background as process ";
  auto at = sim->Output().find(background);
  ASSERT_NE(at, std::string::npos) << sim->Output();
  struct Reap {
    pid_t pid;
    // the exit status after SIGTERM
    int Stop() {
      int st = 0;
      if (pid > 0 && kill(pid, SIGTERM) == 0 && waitpid(pid, &st, 0) == pid) st = WIFEXITED(st) ? WEXITSTATUS(st) : 128;
      pid = -1;
      return st;
    }
    ~Reap() { Stop(); }
  } reap{std::stoi(sim->Output().substr(at + background.size()))};
  auto r =
      testkit::http::Call("POST", "http://" + http + "/driver/driver/command",
                          {"Authorization: Bearer " + token, "x-request-project: " + project},
                          R"({"table":"demo-table","tableData":"pump-1","name":"setSpeed","params":{"speed":21}})");
  EXPECT_EQ(r.status, 200) << r.body << r.error << "\n" << p->Output();
  // the sample's script doubled the value on its way to the driver
  EXPECT_EQ(json::Value::parse(r.body, nullptr, false),
            json::Value::parse(R"({"device":"pump-1","command":"setSpeed","params":{"speed":42}})"))
      << r.body;
  EXPECT_TRUE(WaitOutput(*sim, R"(driver-sim: command {"command":"setSpeed","device":"pump-1","params":{"speed":42}})"))
      << sim->Output();
  // the driver sent its health check, as a driver does, before it said it was ready
  auto services = testkit::http::Call("GET", "http://" + http + "/driver/driver/serviceList",
                                      {"Authorization: Bearer " + token, "x-request-project: " + project});
  json::Value listed = json::Value::parse(services.body, nullptr, false);
  ASSERT_TRUE(listed.is_array() && listed.size() == 1) << services.status << " " << services.body;
  EXPECT_TRUE(listed[0]["HealthTime"].is_string()) << services.body;

  EXPECT_EQ(reap.Stop(), 0) << sim->Output();
  kill(p->pid, SIGTERM);
  EXPECT_EQ(p->Wait(), 0) << p->Output();
  kill(standin->pid, SIGTERM);
  EXPECT_EQ(standin->Wait(), 0) << standin->Output();
  auto store = service::ormdb::NewDB(service::ormdb::testing::TestSettings("postgres"));
  ASSERT_TRUE(store.has_value()) << errors::Text(store.error());
  EXPECT_EQ(store->first->DropDB(project), nullptr);
  store->second();
}

}  // namespace
