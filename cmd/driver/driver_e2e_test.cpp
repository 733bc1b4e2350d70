// The program end to end: flags, exit statuses, the settings sources, registration and the signals.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <map>
#include <sstream>
#include <thread>

#include <grpcpp/create_channel.h>
#include <grpcpp/impl/codegen/client_unary_call.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/byte_buffer.h>

#include "service/app/app.h"
#include "service/etcd/etcd.h"
#include "service/etcd/etcd_testing.h"
#include "service/ormdb/ormdb_testing.h"
#include "service/init/auther/auther.h"
#include "service/redisdb/redisdb.h"
#include "testkit/platform/platform.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct Proc {
  pid_t pid = -1;
  fs::path out;
  int Wait() {
    int st = 0;
    waitpid(pid, &st, 0);
    pid = -1;
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  }
  std::string Output() const {
    std::ifstream in(out);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  ~Proc() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      Wait();
    }
  }
};

// Waits until the process has written `text` (or 10 s passed).
bool WaitOutput(const Proc& p, const std::string& text) {
  for (int i = 0; i < 200; ++i) {
    if (p.Output().find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

std::string RedisAddr() {
  const char* a = std::getenv("DRIVER_TEST_REDIS");
  if (a == nullptr || *a == 0) {
    ADD_FAILURE() << "DRIVER_TEST_REDIS is not set: run `eval \"$(scripts/services.sh env)\"` after "
                     "`scripts/services.sh start`";
    return "127.0.0.1:1";
  }
  return a;
}

// The settings of the test PostgreSQL server as the "DB" member of section App.
std::string DBYaml() {
  auto pg = service::ormdb::testing::TestSettings("postgres").Postgres;
  return fmt::format("  DB: {{DBType: postgres, Postgres: {{Host: \"{}\", Port: {}, User: \"{}\", Password: \"{}\", "
                     "DBName: \"{}\", SSLMode: disable}}}}\n",
                     pg.Host, pg.Port, pg.User, pg.Password, pg.DBName);
}

// A client of the test etcd server.
std::shared_ptr<service::etcd::Client> TestEtcd() {
  service::etcd::Config ec;
  ec.Endpoints = {service::etcd::testing::TestEndpoint()};
  ec.DialTimeout = 5;
  return *service::etcd::NewConn(ec);
}

// The platform client's credentials (the stand-in takes any).
constexpr const char* kPlatformYaml = "  API: {type: tenant, ak: e2e, sk: e2e}\n";

// One plain HTTP/1.0 GET; the whole answer, head and body.
std::string HttpGet(const std::string& host, int port, const std::string& path, const std::string& token = "") {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, host.c_str(), &sa.sin_addr);
  std::string out;
  if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) {
    std::string rq = fmt::format("GET {} HTTP/1.0\r\nHost: {}\r\n", path, host);
    if (!token.empty()) rq += fmt::format("Authorization: Bearer {}\r\n", token);
    rq += "\r\n";
    (void)!write(fd, rq.data(), rq.size());
    char buf[4096];
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return out;
}

// The grpc.health.v1 check of the whole server; the status enum of the reply (1: SERVING), -1 on error.
int HealthStatus(const std::string& target) {
  auto ch = grpc::CreateChannel(target, grpc::InsecureChannelCredentials());
  grpc::ClientContext cc;
  cc.set_deadline(std::chrono::system_clock::now() + 5s);
  grpc::ByteBuffer rq, rp;  // an empty request: the empty service name
  grpc::Slice empty("");
  rq = grpc::ByteBuffer(&empty, 1);
  grpc::Status st = grpc::internal::BlockingUnaryCall(
      ch.get(), grpc::internal::RpcMethod("/grpc.health.v1.Health/Check", grpc::internal::RpcMethod::NORMAL_RPC, ch),
      &cc, rq, &rp);
  if (!st.ok()) return -1;
  std::vector<grpc::Slice> slices;
  if (!rp.Dump(&slices).ok()) return -1;
  std::string bytes;
  for (auto& sl : slices) bytes.append(reinterpret_cast<const char*>(sl.begin()), sl.size());
  // field 1, varint; an absent field is 0 (UNKNOWN)
  if (bytes.size() >= 2 && bytes[0] == 0x08) return bytes[1];
  return bytes.empty() ? 0 : -1;
}

// The service's registrations as they are written in etcd.
class Registrations {
 public:
  Registrations(service::etcd::Client& client, const std::string& name)
      : w_(client.WatchPrefix("/microservices/" + name + "/", 0, [this](const std::vector<service::etcd::Event>& e) {
          std::lock_guard lk(mu_);
          events_.insert(events_.end(), e.begin(), e.end());
          cv_.notify_all();
        })) {}
  bool Watching() { return w_->WaitCreated(5s); }
  std::optional<service::etcd::Event> First(std::chrono::seconds d) {
    std::unique_lock lk(mu_);
    if (!cv_.wait_for(lk, d, [&] { return !events_.empty(); })) return std::nullopt;
    return events_[0];
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<service::etcd::Event> events_;
  std::unique_ptr<service::etcd::Watcher> w_;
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
    platform.Register(*platform_etcd, "/microservices", "spm");
  }
  void TearDown() override {
    platform.Deregister(*platform_etcd);
    (void)platform_etcd->Close();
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
    auto p = std::make_unique<Proc>();
    p->out = dir / fmt::format("out-{}.log", runs++);
    args.insert(args.begin(), binary);
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    env.push_back("PATH=/usr/bin:/bin");
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, p->out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    EXPECT_EQ(posix_spawn(&p->pid, binary, &fa, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&fa);
    return p;
  }
  std::string EtcdYaml(const std::string& extra) {
    return fmt::format("App:\n  ServerName: {}\n  Etcd: {{Endpoints: [\"{}\"], DialTimeout: 3}}\n  JWTAuth: {{SigningKey: k}}\n"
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
      {"-c", path},    {"-c=" + path},    {"-conf", path}, {"-conf=" + path},
      {"--conf", path}, {"--conf=" + path}, {"--c", path},   {"--c=" + path},
  };
  for (const auto& args : forms) {
    auto p = Start(args, {});
    EXPECT_EQ(p->Wait(), 1) << args[0] << "\n" << p->Output();
    EXPECT_NE(p->Output().find("load本地配置错误: unsupported key: c.yml format: yml"), std::string::npos)
        << args[0] << "\n" << p->Output();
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
      {"no decrypt", "c.yaml", "App:\n  Redis: {Password: \"AES(AAAAAAAAAAAAAAAAAAAA)\"}\n",
       {"DRIVER_CONFIG_KEY=" + key}, 2, "解析密码错误: 加密字符串错误！"},
      {"no signing key", "c.yaml", "App: {ServerName: x}\n", {}, 1, "App.JWTAuth.SigningKey"},
      {"empty name", "c.yaml", "", {}, 1, "服务名为空"},
      {"etcd down", "c.yaml",
       "App: {ServerName: x, JWTAuth: {SigningKey: k}, Etcd: {Endpoints: [\"127.0.0.1:1\"], DialTimeout: 1}}\n", {}, 1,
       // the settings' etcd pass meets the unreachable server first
       "读配置,etcd连接创建错误: 创建etcd客户端错误: context deadline exceeded"},
      // the first component: nothing else is built
      {"redis down", "c.yaml", "", {}, 1, "Redis客户端Ping错误"},
      // no driver for it: the store fails after the platform client
      {"sqlite3 store", "c.yaml", "", {}, 1, "sqlite3: 本服务不提供该数据库驱动"},
  };
  cases[5].text = fmt::format("App:\n  EtcdConfig: /test/driver-e2e/{}/none/\n  Etcd: {{Endpoints: [\"{}\"], DialTimeout: 3}}\n"
                              "  JWTAuth: {{SigningKey: k}}\n  Redis: {{Addrs: [\"{}\"]}}\n{}{}",
                              name, service::etcd::testing::TestEndpoint(), RedisAddr(), DBYaml(), kPlatformYaml);
  cases[7].text = fmt::format("App:\n  ServerName: x\n"
                              "  JWTAuth: {{SigningKey: k}}\n  Redis: {{Addrs: [\"127.0.0.1:1\"]}}\n");
  cases[8].text = fmt::format("App:\n  ServerName: x\n  EtcdConfig: /test/driver-e2e/{}/none/\n"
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

// Registration, the settings' precedence and the masked printout, SIGHUP ignored, SIGTERM deregisters.
TEST_F(DriverTest, RegistersPrintsAndStopsOnSignals) {
  auto client = TestEtcd();
  ctx::Context bg;
  std::string prefix = fmt::format("/test/driver-e2e/{}/", name);
  ASSERT_TRUE(client->Put(bg, prefix + "driver.yaml", "App:\n  RunMode: test\n  Version: etcd\n  LocaleDir: etcd\n").has_value());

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
  std::get<1>(*redis)();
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
  std::string conf = Write("c.yaml", fmt::format("App:\n  ServerName: {}\n  Swagger: true\n  Root: {{UserName: admin}}\n"
                                                 "  EtcdConfig: /test/driver-e2e/{}/none/\n  Etcd: {{Endpoints: [\"{}\"], DialTimeout: 3}}\n"
                                                 "  JWTAuth: {{SigningMethod: HS512}}\n  Redis: {{Addrs: [\"{}\"]}}\n"
                                                 "  Server: {{HTTP: {{Host: 127.0.0.1}}, GRPC: {{Host: 127.0.0.1}}}}\n{}{}",
                                                 name, name, service::etcd::testing::TestEndpoint(), RedisAddr(),
                                                 DBYaml(), kPlatformYaml));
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
