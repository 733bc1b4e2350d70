// A TCP proxy on 127.0.0.1 in front of a server of the tests, that can freeze: it goes on accepting and
// holds every connection open but forwards nothing either way, as a server whose machine was paused or
// whose network was lost looks to its clients (a cancel or a new connection gets no answer either). It
// can also refuse new connections while those it holds go on, as a server without a connection to spare,
// pass a PostgreSQL cancel request on a second time, late, as the server may signal it twice, and hold
// back what a client sends next, as a statement still on its way while another connection's bytes
// overtake it.
#pragma once

#include <atomic>
#include <cstdint>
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
  // PostgreSQL's server may signal a backend twice for one cancel request, the second time after the
  // statement has ended; its client learns the cancel is done with only when the server closes the
  // request's connection. Repeating makes that so every time: each cancel request is passed on at once
  // and again once another connection has sent something (the next statement) or half a second has
  // passed, and its connection is closed after the second.
  void RepeatCancels(bool repeat) { repeat_cancels_ = repeat; }
  // The cancel requests passed on a second time.
  int CancelsRepeated() const { return repeated_; }
  // The next bytes a client sends (on whichever connection) are held, and that connection's later ones
  // behind them, until Release; the other connections go on.
  void HoldNext() {
    held_ = false;
    hold_ = true;
  }
  bool Held() const { return held_; }
  void Release() { hold_ = false; }
  // The server's writes passed on to the clients.
  uint64_t Answers() const { return answers_; }

 private:
  void Accept();
  void Pipe(int client);
  int Dial() const;
  // Reads what `client` sends first; true when it is a cancel request, then passed on twice.
  bool Cancel(int client);

  std::string host_;
  int upstream_port_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> frozen_{false}, refusing_{false}, repeat_cancels_{false}, stop_{false};
  std::atomic<bool> hold_{false}, held_{false};
  std::atomic<uint64_t> sent_{0};  // client writes passed on
  std::atomic<uint64_t> answers_{0};
  std::atomic<int> repeated_{0};
  std::mutex mu_;
  std::vector<std::thread> pipes_;
  std::thread accept_;
};

}  // namespace testkit::binary
