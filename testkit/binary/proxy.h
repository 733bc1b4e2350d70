// A TCP proxy on 127.0.0.1 in front of a server of the tests, that can freeze: it goes on accepting and
// holds every connection open but forwards nothing either way, as a server whose machine was paused or
// whose network was lost looks to its clients (a cancel or a new connection gets no answer either). It
// can also refuse new connections while those it holds go on, as a server without a connection to spare.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testkit::binary {

class FreezingProxy {
 public:
  FreezingProxy(std::string host, int port);
  ~FreezingProxy();
  FreezingProxy(const FreezingProxy&) = delete;
  FreezingProxy& operator=(const FreezingProxy&) = delete;

  int Port() const { return port_; }
  void Freeze() { frozen_ = true; }
  void Thaw() { frozen_ = false; }
  // New connections are closed at once (or, after false, forwarded again).
  void RefuseNew(bool refuse) { refusing_ = refuse; }

 private:
  void Accept();
  void Pipe(int client);

  std::string host_;
  int upstream_port_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> frozen_{false}, refusing_{false}, stop_{false};
  std::mutex mu_;
  std::vector<std::thread> pipes_;
  std::thread accept_;
};

}  // namespace testkit::binary
