// Running the service's program in tests: a child process with exactly the environment it is given,
// its output in a file, the settings of the local test servers, and its registrations as etcd shows
// them.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "service/etcd/etcd.h"

namespace testkit::binary {

// A child process; killed when the object goes while it still runs.
struct Proc {
  pid_t pid = -1;
  std::filesystem::path out;  // standard output and standard error
  // Waits for the end; the exit status, or 128 + the signal that ended it.
  int Wait();
  // The same within `limit`; nothing when the process still runs then.
  std::optional<int> WaitFor(std::chrono::milliseconds limit);
  std::string Output() const;
  ~Proc();
};

// Starts `binary` with `args` and exactly `env` (names with dots included; PATH is added), standard
// input from /dev/null, both outputs into `out`.
std::unique_ptr<Proc> Spawn(const std::string& binary, std::vector<std::string> args, std::vector<std::string> env,
                            const std::filesystem::path& out);

// Whether the process has written `text` within `limit`.
bool WaitOutput(const Proc& p, const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(10));

// The local test servers (scripts/services.sh env); a missing variable fails the test.
std::string RedisAddr();
std::string EtcdEndpoint();
// The test PostgreSQL server as the "DB" member of section App, indented for it, with a connection pool;
// with `port`, reached at that port of 127.0.0.1 instead (a proxy in front of it).
std::string PostgresYaml(int port = 0);
// The test MariaDB server the same way.
std::string MysqlYaml();
// A client of the test etcd server.
std::shared_ptr<service::etcd::Client> TestEtcd();

// One plain HTTP/1.0 GET; the whole answer, head and body.
std::string HttpGet(const std::string& host, int port, const std::string& path, const std::string& token = "");

// The grpc.health.v1 check of a whole server: the status of the reply (1: SERVING), -1 on error.
int HealthStatus(const std::string& target);

// The registrations of service `name` as they are written in etcd.
class Registrations {
 public:
  Registrations(service::etcd::Client& client, const std::string& name);
  bool Watching();
  // The first event, once there is one.
  std::optional<service::etcd::Event> First(std::chrono::seconds d);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<service::etcd::Event> events_;
  std::unique_ptr<service::etcd::Watcher> w_;
};

}  // namespace testkit::binary
