// Helpers for tests that talk to a real etcd: the address from DRIVER_TEST_ETCD, and a private etcd
// process that a test may stop and start again.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>

extern char** environ;

namespace service::etcd::testing {

// The shared test server; throws (failing the test) with the way to start it when it is not set.
inline std::string TestEndpoint() {
  const char* e = std::getenv("DRIVER_TEST_ETCD");
  if (!e || !*e) {
    throw std::runtime_error(
        "DRIVER_TEST_ETCD is not set: run scripts/services.sh start, then eval \"$(scripts/services.sh env)\"");
  }
  return e;
}

// An etcd server of the test's own, on fixed ports, keeping its data across Restart().
class OwnEtcd {
 public:
  OwnEtcd(int client_port, int peer_port) : client_(client_port), peer_(peer_port) {
    dir_ = std::filesystem::temp_directory_path() / fmt::format("etcd-test-{}-{}", getpid(), client_port);
    std::filesystem::remove_all(dir_);
    Start();
  }
  ~OwnEtcd() {
    Stop();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  std::string Endpoint() const { return fmt::format("127.0.0.1:{}", client_); }
  void Start() {
    std::string c = fmt::format("http://127.0.0.1:{}", client_), p = fmt::format("http://127.0.0.1:{}", peer_);
    std::vector<std::string> args = {"etcd",
                                     "--name",
                                     "t",
                                     "--data-dir",
                                     dir_.string(),
                                     "--listen-client-urls",
                                     c,
                                     "--advertise-client-urls",
                                     c,
                                     "--listen-peer-urls",
                                     p,
                                     "--initial-advertise-peer-urls",
                                     p,
                                     "--initial-cluster",
                                     "t=" + p,
                                     "--logger=zap",
                                     "--log-outputs=stderr"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    std::string log = (dir_.parent_path() / fmt::format("etcd-test-{}-{}.log", getpid(), client_)).string();
    posix_spawn_file_actions_addopen(&fa, 2, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    int rc = posix_spawnp(&pid_, "etcd", &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) throw std::runtime_error("cannot start etcd (is etcd-server installed?)");
  }
  void Stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    int st = 0;
    waitpid(pid_, &st, 0);
    pid_ = -1;
  }

 private:
  int client_, peer_;
  std::filesystem::path dir_;
  pid_t pid_ = -1;
};

}  // namespace service::etcd::testing
