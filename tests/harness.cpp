#include "tests/harness.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <ctime>
#include <fstream>
#include <iostream>
#include <random>

#include <fmt/format.h>

#include "core/core.pb.h"
#include "service/app/app.h"
#include "service/init/auther/auther.h"
#include "service/ormdb/ormdb_testing.h"
#include "service/redisdb/redisdb.h"
#include "testkit/wait.h"

namespace tests {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Eight hex digits, padded with zeros: the value 255 gives "000000ff".
std::string Random() { return fmt::format("{:08x}", std::random_device{}()); }

}  // namespace

// ---------------------------------------------------------------------------------------------

Platform::Platform(std::shared_ptr<service::etcd::Client> etcd, bool proxied)
    : tag_("e2e-" + std::to_string(getpid()) + "-" + Random()) {
  // the tests' projects are made later: the start-up restores no plans
  if (!proxied) {
    // On this path registry_ stays null and registered_ empty, so the destructor's loop has
    // nothing to do and never touches the null registry.
    EXPECT_TRUE(Register(etcd, tag_, {{"e2e", tag_}})) << "registering the platform stand-in";
    return;
  }
  proxy_ = std::make_unique<testkit::binary::FreezingProxy>("127.0.0.1", grpc.Port());
  registry_ = std::make_unique<service::etcd::Registry>(std::move(etcd));
  for (const char* name : testkit::core::kPlatformServices) {
    service::etcd::ServiceInstance s;
    s.ID = tag_;
    s.Name = name;
    s.Version = "test";
    s.Metadata = std::map<std::string, std::string>{{"e2e", tag_}};
    s.Endpoints = {fmt::format("grpc://127.0.0.1:{}", proxy_->Port())};
    auto [c, cancel] = ctx::WithTimeout(ctx::Context::Background(), 5s);
    EXPECT_EQ(registry_->Register(c, s), nullptr) << "registering the platform stand-in";
    cancel();
    registered_.push_back(std::move(s));
  }
}

Platform::~Platform() {
  for (const auto& s : registered_) {
    // Each deregistration gets a fresh five-second limit, so one slow call does not use up the
    // time of the next.
    auto [c, cancel] = ctx::WithTimeout(ctx::Context::Background(), 5s);
    (void)registry_->Deregister(c, s);
    cancel();
  }
}

void Platform::Freeze() {
  EXPECT_TRUE(proxy_) << "a platform without its proxy";
  // Without a proxy the test is marked as failed but goes on, instead of crashing on a null
  // pointer.
  if (proxy_) proxy_->Freeze();
}

void Platform::Thaw() {
  if (proxy_) proxy_->Thaw();
}

// ---------------------------------------------------------------------------------------------

Service::Service(Options o) {
  dir_ = fs::temp_directory_path() / fmt::format("driver-e2e-{}-{}", getpid(), Random());
  fs::create_directories(dir_);
  // This random name is the server name in the settings, the name whose registration is awaited
  // and part of the etcd prefix deleted at the end, so runs side by side do not meet.
  name_ = "driver-e2e-" + Random();
  key_ = Random() + Random() + Random() + Random();
  etcd_ = testkit::binary::TestEtcd();
  platform_ = std::make_unique<Platform>(etcd_, o.FreezablePlatform);

  // Doubled braces are literal in fmt, so "{{Level: {level}}}" with level 4 becomes "{Level: 4}".
  // The db and extra parts are inserted as they are and must bring their own indentation and line
  // ends.
  const std::string settings = fmt::format(
      "App:\n"
      "  ServerName: {name}\n"
      "  RunMode: test\n"
      "  EtcdConfig: /test/driver-e2e/{name}/settings/\n"
      "  Etcd: {{Endpoints: [\"{etcd}\"], DialTimeout: 3}}\n"
      "  Redis: {{Addrs: [\"{redis}\"]}}\n"
      "  Log: {{Level: {level}}}\n"
      "  LocaleDir: {locales}\n"
      "  Server: {{HTTP: {{Host: 127.0.0.1, Timeout: {http}}}, GRPC: {{Host: 127.0.0.1, Timeout: {grpc}}}}}\n"
      "  API: {{type: tenant, ak: e2e, sk: e2e, etcdConfig: /test/driver-e2e/{name}/pro.json, "
      "metadata: {{e2e: \"{tag}\"}}}}\n"
      "  Operation: {{Address: \"{ops}\"}}\n"
      "{db}"
      "Service:\n"
      "  Timeout: {timeout}\n"
      "{extra}",
      fmt::arg("name", name_), fmt::arg("etcd", testkit::binary::EtcdEndpoint()),
      fmt::arg("redis", testkit::binary::RedisAddr()), fmt::arg("locales", DRIVER_SOURCE_DIR "/configs/locales"),
      fmt::arg("http", o.HttpTimeout), fmt::arg("grpc", o.GrpcTimeout), fmt::arg("tag", platform_->Tag()),
      fmt::arg("ops", platform_->ops.Address()),
      fmt::arg("db",
               o.DBType == "mysql" ? testkit::binary::MysqlYaml() : testkit::binary::PostgresYaml(o.PostgresPort)),
      fmt::arg("timeout", o.ServiceTimeout),
      fmt::arg("level", std::getenv("E2E_LOG_LEVEL") ? std::getenv("E2E_LOG_LEVEL") : "4"),
      fmt::arg("extra", o.ServiceExtra));
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before the program is spawned to read it.
  std::ofstream(dir_ / "driver.yaml") << settings;

  // The watch has to stand before the program is spawned, or a quick registration could be missed.
  testkit::binary::Registrations regs(*etcd_, name_);
  EXPECT_TRUE(regs.Watching());
  // the secrets go in through the environment only
  proc_ = testkit::binary::Spawn(
      DRIVER_BINARY, {"-c", (dir_ / "driver.yaml").string()},
      {"App.JWTAuth.SigningKey=" + key_, "App.Operation.PrivateKey=" + platform_->ops.PrivateKeyPEM(), "TZ=UTC"},
      dir_ / "driver.log");
  auto first = regs.First(30s);
  if (!first) {
    ADD_FAILURE() << "the program did not register:\n" << proc_->Output();
    // Both ports are still zero here, so Started() is false and E2E::SetUp fails the test before
    // it uses the stubs, which are null.
    return;
  }
  auto reg = json::Value::parse(first->kv.value, nullptr, false);
  for (const auto& ep : reg.value("endpoints", json::Value::array())) {
    auto url = service::app::ParseURL(ep.get<std::string>());
    if (!url) continue;
    if (url->scheme == "http") http_port_ = url->port;
    if (url->scheme == "grpc") grpc_port_ = url->port;
  }
  EXPECT_TRUE(Started()) << first->kv.value;

  service::redisdb::Redis rc;
  rc.Addrs = {testkit::binary::RedisAddr()};
  auto redis = service::redisdb::NewRedisDB(rc);
  EXPECT_TRUE(redis.has_value()) << errors::Text(redis.error());
  if (redis) {
    service::auther::JWTAuth ja;
    // The same key was given to the program through its environment, so it can verify tokens
    // signed here.
    ja.SigningKey = key_;
    ja.Expired = 86400;
    auth_ = service::auther::NewAuth(std::get<0>(*redis), ja);
    redis_ = std::get<0>(*redis);
    redis_cleanup_ = std::get<1>(*redis);
  }
  // Chosen by the kind of database alone; PostgresPort is not passed on, so that option affects
  // the program's connection and not this client's.
  auto store = service::ormdb::NewDB(service::ormdb::testing::TestSettings(o.DBType));
  EXPECT_TRUE(store.has_value()) << errors::Text(store.error());
  if (store) {
    store_ = store->first;
    store_cleanup_ = store->second;
  }
  // gRPC connects on the first call, so creating the channel does not prove that the port answers.
  channel_ = grpc::CreateChannel(GrpcTarget(), grpc::InsecureChannelCredentials());
  drivers_ = driver::DriverService::NewStub(channel_);
  instances_ = driver::DriverInstanceService::NewStub(channel_);
}

Service::~Service() {
  // The pid must be positive because kill treats zero and negative values as process groups or,
  // for -1, as all processes it may signal.
  if (proc_ && proc_->pid > 0) {
    kill(proc_->pid, SIGTERM);
    int status = proc_->Wait();
    EXPECT_EQ(status, 0) << proc_->Output();
  }
  // E2E_LOG_LEVEL=5 and E2E_SHOW_LOG=1 show what the program logged
  if (proc_ && std::getenv("E2E_SHOW_LOG")) std::cout << proc_->Output();
  if (store_) {
    // The databases are dropped after the program has ended, so it cannot be using them any more.
    for (const auto& p : projects_) EXPECT_EQ(store_->DropDB(p), nullptr) << p;
    store_cleanup_();
  }
  if (redis_cleanup_) redis_cleanup_();
  // The platform goes before the etcd client is closed, because its destructor may still
  // deregister through that client.
  platform_.reset();
  if (etcd_) {
    (void)etcd_->DeletePrefix(ctx::Context::Background(), "/test/driver-e2e/" + name_ + "/");
    (void)etcd_->Close();
  }
  // After a failure the directory stays, with the settings and the program's log in it.
  if (!::testing::Test::HasFailure()) fs::remove_all(dir_);
}

void Service::Signal(int signal) {
  if (proc_ && proc_->pid > 0) kill(proc_->pid, signal);
}

std::optional<int> Service::StopWithin(std::chrono::milliseconds limit) {
  // An empty result therefore has two meanings: there was no process to stop, or it was still
  // running when the limit passed.
  if (!proc_ || proc_->pid <= 0) return std::nullopt;
  kill(proc_->pid, SIGTERM);
  return proc_->WaitFor(limit);
}

bool Service::Refusing() const {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(http_port_));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Only ECONNREFUSED counts; a timeout or another error gives false. errno is read before close,
  // which could overwrite it.
  bool refused = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && errno == ECONNREFUSED;
  close(fd);
  return refused;
}

std::string Service::NewProject() {
  std::lock_guard lk(mu_);
  // The number is the count of projects before this one, so the first id looks like
  // "e2e_4242_0_00ab12cd". The id also serves as the database name when the destructor drops it.
  std::string p = fmt::format("e2e_{}_{}_{}", getpid(), projects_.size(), Random());
  projects_.push_back(p);
  return p;
}

std::string Service::Token(const std::string& project, const std::string& user) {
  std::lock_guard lk(mu_);
  // The line break keeps pairs apart that would otherwise join to the same key, such as "a" with
  // "bc" and "ab" with "c". The lock is held while a token is made, so two threads do not make one
  // each; a failed attempt leaves the entry empty and is tried again next time.
  auto& t = tokens_[project + "\n" + user];
  if (t.empty() && auth_) {
    auto made = auth_->GenerateToken(ctx::Context::Background(), {std::string(service::auth::kTokenTypeProject)},
                                     project, user);
    EXPECT_TRUE(made.has_value()) << errors::Text(made.error());
    if (made) t = (*made)->GetAccessToken();
  }
  return t;
}

testkit::http::Reply Service::Http(const std::string& method, const std::string& path, const std::string& project,
                                   const std::string& body, std::vector<std::string> headers, const std::string& user) {
  headers.push_back("x-request-project: " + project);
  if (!user.empty()) headers.push_back("Authorization: Bearer " + Token(project, user));
  // Any body that is not empty is declared as JSON, even when a test sends plain text.
  if (!body.empty()) headers.push_back("Content-Type: application/json");
  return testkit::http::Call(method, fmt::format("http://127.0.0.1:{}{}", http_port_, path), headers, body);
}

json::Value Service::Json(const testkit::http::Reply& r) { return json::Value::parse(r.body, nullptr, false); }

std::string Service::Query(const json::Value& option) {
  std::string out = "?query=";
  // Going through unsigned char keeps bytes above 127 valid for isalnum and two digits long in
  // hex. The option {"a":1} becomes "?query=%7B%22a%22%3A1%7D".
  for (unsigned char ch : option.dump()) {
    if (std::isalnum(ch) || ch == '-' || ch == '_' || ch == '.' || ch == '~') {
      out += static_cast<char>(ch);
    } else {
      out += fmt::format("%{:02X}", ch);
    }
  }
  return out;
}

// Returned by pointer because a ClientContext can be neither copied nor moved; it serves a single
// call. The deadline keeps a call without an answer from hanging the test.
std::unique_ptr<grpc::ClientContext> Service::CallContext(const std::string& project) {
  auto cc = std::make_unique<grpc::ClientContext>();
  cc->AddMetadata("x-request-project", project);
  cc->AddMetadata("authorization", Token(project));  // the token itself, as platform services send it
  cc->set_deadline(std::chrono::system_clock::now() + 30s);
  return cc;
}

// ---------------------------------------------------------------------------------------------

Driver::Driver(Service& s, sim::Identity id) : id_(std::move(id)) {
  sim_ = std::make_unique<sim::Driver>(s.GrpcTarget(), id_, sim::Links::Own);
  // The script is set before any stream opens, so the first start configuration is recorded too.
  // The inner block releases the lock before the waiters are woken.
  sim_->SetScript(sim::StreamKind::Start, [this](const google::protobuf::Message& m) {
    {
      std::lock_guard lk(mu_);
      // A configuration that does not parse is stored as a discarded value and still counts as a
      // start.
      starts_.push_back(json::Value::parse(static_cast<const ::driver::StartRequest&>(m).config(), nullptr, false));
    }
    cv_.notify_all();
    return sim::Reply::Result("null");
  });
  for (auto k : sim::kAllStreams) {
    // Start is left out here so that the other streams are already open when the reload it causes
    // begins.
    if (k != sim::StreamKind::Start) sim_->OpenScripted(k);
  }
  sim_->OpenScripted(sim::StreamKind::Start);
}

// Members are destroyed in reverse order, so starts_, cv_ and mu_ would go before sim_, whose
// start script uses them. Leaving first ends the simulated driver while they still exist.
Driver::~Driver() { Leave(); }

// Afterwards sim_ is null, so Sim() and HealthCheck must not be used; leaving a second time does
// nothing.
void Driver::Leave() { sim_.reset(); }

std::vector<json::Value> Driver::Starts() const {
  std::lock_guard lk(mu_);
  return starts_;
}

bool Driver::WaitStarts(size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lk(mu_);
  // Counts all starts since construction and returns at once when enough have already come. To
  // wait for a new one, ask for one more than were there before.
  return cv_.wait_for(lk, limit, [&] { return starts_.size() >= n; });
}

std::vector<std::string> Driver::LastTables() const {
  std::lock_guard lk(mu_);
  std::vector<std::string> out;
  if (starts_.empty() || !starts_.back().contains("tables") || !starts_.back()["tables"].is_array()) return out;
  // A table without an id still adds an entry, an empty string, so the size matches the number of
  // tables.
  for (const auto& t : starts_.back()["tables"]) out.push_back(t.value("id", ""));
  return out;
}

grpc::Status Driver::HealthCheck(driver::HealthCheckResponse* reply) {
  driver::HealthCheckRequest rq;
  rq.set_service(id_.serviceId);
  rq.set_projectid(id_.projectId);
  rq.set_driverid(id_.driverId);
  return sim_->HealthCheck(rq, reply);
}

// ---------------------------------------------------------------------------------------------

std::unique_ptr<Service> E2E::service_;

void E2E::SetUpTestSuite() { StartService({}); }

void E2E::StartService(Options o) { service_ = std::make_unique<Service>(std::move(o)); }

// Destroying the service here runs its shutdown checks, such as the exit status and the dropping
// of databases, after the suite's last test.
void E2E::TearDownTestSuite() { service_.reset(); }

void E2E::SetUp() {
  ASSERT_TRUE(service_ && service_->Started()) << (service_ ? service_->Output() : std::string());
  project = service_->NewProject();
}

std::string E2E::CreateInstance(const json::Value& body) {
  auto r = S().Http("POST", "/driver/driverInstance", project, body.dump());
  EXPECT_EQ(r.status, 200) << r.body << r.error;
  auto id = S().Json(r).value("InsertedID", "");
  EXPECT_FALSE(id.empty()) << r.body;
  // The checks above do not stop the test, so after a refusal this can be empty.
  return id;
}

// Two tables of one device in project "p" give "p-t0" with "p-t0-d0" and "p-t1" with "p-t1-d0";
// each device's address is its index in the table.
E2E::Group E2E::NewGroup(size_t tables, size_t devices) {
  Group g;
  g.prefix = project + "-";
  g.driverType = "modbus-" + project;
  g.id = "group-" + project;
  g.tables = json::Value::array();
  for (size_t i = 0; i < tables; ++i) {
    std::string t = g.prefix + "t" + std::to_string(i);
    json::Value table = {{"id", t}, {"devices", json::Value::array()}};
    for (size_t j = 0; j < devices; ++j) {
      std::string d = t + "-d" + std::to_string(j);
      table["devices"].push_back({{"id", d}, {"name", d}, {"device", {{"settings", {{"addr", j}}}}}});
    }
    g.tables.push_back(std::move(table));
  }
  P().tables.Set(g.driverType, g.id, g.tables);
  return g;
}

json::Value E2E::InstanceBody(const Group& g, const std::string& name, const std::string& mode) {
  return {{"name", name},     {"groupId", g.id},     {"driverType", g.driverType},
          {"runMode", "one"}, {"distributed", mode}, {"device", {{"settings", {{"port", 502}}}}}};
}

void E2E::ConnectOne(size_t devices, const std::string& name) {
  // The order is needed: the tables exist before the instance, and the instance's id is part of
  // the identity its driver connects with.
  g = NewGroup(1, devices);
  table = g.prefix + "t0";
  id = CreateInstance(InstanceBody(g, name));
  driver = std::make_unique<Driver>(S(), sim::Identity{project, g.driverType, name, id});
  ASSERT_TRUE(driver->WaitStarts(1)) << S().Output();
}

testkit::http::Reply E2E::Get(const std::string& path, const json::Value& option) {
  // A null option, the default, leaves the path as it is. The reply is returned whatever its
  // status, with a failure noted if it is not 200.
  auto r = S().Http("GET", option.is_null() ? path : path + Service::Query(option), project);
  EXPECT_EQ(r.status, 200) << path << ": " << r.body;
  return r;
}

}  // namespace tests
