/*
 * Starts a program as a child process and observes it from outside: by its exit status, its output
 * file, HTTP, the gRPC health check and the events under its etcd prefix. Spawn returns a Proc
 * that owns the child; its pid is positive while the child is still to be reaped and -1
 * afterwards, which decides what the destructor does. The address and YAML helpers supply the
 * server settings a test can put into the child's configuration. Registrations gathers events in a
 * watcher callback and passes them to the waiting test under a mutex.
 */
#include "testkit/binary/binary.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/impl/codegen/client_unary_call.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/byte_buffer.h>
#include <gtest/gtest.h>

#include "service/etcd/etcd_testing.h"
#include "service/ormdb/ormdb_testing.h"
#include "testkit/wait.h"

namespace testkit::binary {

using namespace std::chrono_literals;

int Proc::Wait() {
  int st = 0;
  waitpid(pid, &st, 0);
  // A reaped pid may be given to another process, so it is forgotten here; otherwise the
  // destructor could kill a stranger.
  pid = -1;
  // An exit with 3 gives 3; an end by SIGKILL (9) gives 128 + 9 = 137, as a shell reports it.
  return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

// Polls every 10 ms and looks at least once, even with a limit of zero. After a timeout pid stays
// set, so the caller can wait again or leave the kill to the destructor.
std::optional<int> Proc::WaitFor(std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int st = 0;
    pid_t got = waitpid(pid, &st, WNOHANG);
    if (got == pid) {
      pid = -1;
      return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    }
    if (got < 0 || std::chrono::steady_clock::now() >= until) return std::nullopt;
    std::this_thread::sleep_for(10ms);
  }
}

// Opens the file anew on each call, so it also works while the child is still writing. A file that
// cannot be opened gives an empty string.
std::string Proc::Output() const {
  std::ifstream in(out);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

Proc::~Proc() {
  // The guard matters: kill with -1 would signal every process this user may signal. SIGKILL
  // cannot be caught or ignored, so the Wait after it ends, and it leaves no zombie.
  if (pid > 0) {
    kill(pid, SIGKILL);
    Wait();
  }
}

std::unique_ptr<Proc> Spawn(const std::string& binary, std::vector<std::string> args, std::vector<std::string> env,
                            const std::filesystem::path& out) {
  auto p = std::make_unique<Proc>();
  p->out = out;
  args.insert(args.begin(), binary);
  // These arrays point into the strings of args and env, so each vector must be complete before
  // its pointers are taken; a later insertion could move the strings.
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  env.emplace_back("PATH=/usr/bin:/bin");
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, p->out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // Standard error shares the open file of standard output, and so its offset; two separate opens
  // would overwrite each other's text. Descriptor 1 must be opened first.
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  EXPECT_EQ(posix_spawn(&p->pid, binary.c_str(), &fa, nullptr, argv.data(), envp.data()), 0) << binary;
  posix_spawn_file_actions_destroy(&fa);
  return p;
}

// Searches the whole output on each try, so text written before the call counts, as does text that
// arrived in pieces.
bool WaitOutput(const Proc& p, const std::string& text, std::chrono::milliseconds limit) {
  return testkit::Eventually([&] { return p.Output().find(text) != std::string::npos; }, limit);
}

std::string RedisAddr() {
  const char* a = std::getenv("DRIVER_TEST_REDIS");
  if (a == nullptr || *a == 0) {
    ADD_FAILURE() << "DRIVER_TEST_REDIS is not set: run `eval \"$(scripts/services.sh env)\"` after "
                     "`scripts/services.sh start`";
    // ADD_FAILURE does not stop the test, so the caller still gets a well-formed address.
    return "127.0.0.1:1";
  }
  return a;
}

std::string EtcdEndpoint() { return service::etcd::testing::TestEndpoint(); }

std::string PostgresYaml(int port) {
  auto pg = service::ormdb::testing::TestSettings("postgres").Postgres;
  if (port != 0) {
    pg.Host = "127.0.0.1";
    pg.Port = port;
  }
  // connections stay open between statements, as in configs/local.yaml
  return fmt::format(
      "  DB: {{DBType: postgres, MaxOpenConns: 20, MaxIdleConns: 5, Postgres: {{Host: \"{}\", Port: {}, "
      "User: \"{}\", Password: \"{}\", DBName: \"{}\", SSLMode: disable}}}}\n",
      pg.Host, pg.Port, pg.User, pg.Password, pg.DBName);
}

std::string MysqlYaml() {
  auto my = service::ormdb::testing::TestSettings("mysql").MySQL;
  return fmt::format(
      "  DB: {{DBType: mysql, MaxOpenConns: 20, MaxIdleConns: 5, MySQL: {{Host: \"{}\", Port: {}, "
      "User: \"{}\", Password: \"{}\", DBName: \"{}\", Parameters: \"{}\"}}}}\n",
      my.Host, my.Port, my.User, my.Password, my.DBName, my.Parameters);
}

std::shared_ptr<service::etcd::Client> TestEtcd() {
  service::etcd::Config ec;
  ec.Endpoints = {EtcdEndpoint()};
  ec.DialTimeout = 5;
  return *service::etcd::NewConn(ec);
}

// The host must be a numeric IPv4 address, as inet_pton resolves no names. The answer is read
// until the server closes, without looking at any length header; a failed connect gives an empty
// string.
std::string HttpGet(const std::string& host, int port, const std::string& path, const std::string& token) {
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

int HealthStatus(const std::string& target) {
  auto ch = grpc::CreateChannel(target, grpc::InsecureChannelCredentials());
  grpc::ClientContext cc;
  cc.set_deadline(std::chrono::system_clock::now() + 5s);
  grpc::ByteBuffer rq, rp;  // an empty request: the empty service name
  grpc::Slice empty("");
  rq = grpc::ByteBuffer(&empty, 1);
  // Raw byte buffers go both ways, so no generated health message classes are needed and the reply
  // is decoded by hand below.
  grpc::Status st = grpc::internal::BlockingUnaryCall(
      ch.get(), grpc::internal::RpcMethod("/grpc.health.v1.Health/Check", grpc::internal::RpcMethod::NORMAL_RPC, ch),
      &cc, rq, &rp);
  if (!st.ok()) return -1;
  std::vector<grpc::Slice> slices;
  if (!rp.Dump(&slices).ok()) return -1;
  std::string bytes;
  // The reply may come in several slices; joined, the bytes 0x08 0x01 give 1 wherever the split
  // was.
  for (auto& sl : slices) bytes.append(reinterpret_cast<const char*>(sl.begin()), sl.size());
  // field 1, varint; an absent field is 0 (UNKNOWN)
  if (bytes.size() >= 2 && bytes[0] == 0x08) return bytes[1];
  return bytes.empty() ? 0 : -1;
}

// The watcher is the last member declared, so the mutex, the condition variable and the list exist
// before a callback can run, and the watcher is destroyed before them.
Registrations::Registrations(service::etcd::Client& client, const std::string& name)
    : w_(client.WatchPrefix("/microservices/" + name + "/", 0, [this](const std::vector<service::etcd::Event>& e) {
        std::lock_guard lk(mu_);
        events_.insert(events_.end(), e.begin(), e.end());
        cv_.notify_all();
      })) {}

bool Registrations::Watching() { return w_->WaitCreated(5s); }

std::optional<service::etcd::Event> Registrations::First(std::chrono::seconds d) {
  std::unique_lock lk(mu_);
  // The predicate also covers events that came before the call. The event stays in the list, so
  // later calls return the same one at once.
  if (!cv_.wait_for(lk, d, [&] { return !events_.empty(); })) return std::nullopt;
  return events_[0];
}

}  // namespace testkit::binary
