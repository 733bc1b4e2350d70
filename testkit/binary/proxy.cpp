/*
 * Forwards TCP connections from a loopback port to one upstream server, while switches let a test
 * freeze the traffic, turn new connections away, hold back one piece of client data or send
 * PostgreSQL cancel requests twice. One thread accepts, and each accepted connection gets a Pipe
 * thread that copies both ways. The threads share the switches, the counters and stop_, and they
 * wait in short polls so that a change is soon noticed.
 */
#include "testkit/binary/proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

#include <gtest/gtest.h>

namespace testkit::binary {

namespace {
constexpr int kTick = 20;  // ms: how soon a freeze, a thaw or the end is seen
// How long a repeated cancel waits for another connection's bytes.
constexpr auto kRepeatAfter = std::chrono::milliseconds(500);

// Reads until the peer closes (or the proxy ends).
void Drain(int fd, const std::atomic<bool>& stop) {
  char buf[256];
  while (!stop) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, kTick) <= 0) continue;
    if (read(fd, buf, sizeof buf) <= 0) return;
  }
}
}  // namespace

FreezingProxy::FreezingProxy(std::string host, int port) : host_(std::move(host)), upstream_port_(port) {
  listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The port stays zero, so the kernel picks a free one, which getsockname reads back below.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  EXPECT_EQ(bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  EXPECT_EQ(listen(listen_fd_, 128), 0);
  getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  accept_ = std::thread([this] { Accept(); });
}

FreezingProxy::~FreezingProxy() {
  stop_ = true;
  // The accept thread is joined first: after that nobody polls the listening socket, and no new
  // thread can join pipes_ while its threads are being joined.
  accept_.join();
  close(listen_fd_);
  std::lock_guard lk(mu_);
  for (auto& t : pipes_) t.join();
}

void FreezingProxy::Accept() {
  while (!stop_) {
    pollfd p{listen_fd_, POLLIN, 0};
    if (poll(&p, 1, kTick) <= 0) continue;
    int c = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    // The client's connect succeeds and is followed by a close, unlike a port where nobody
    // listens. Connections already piped go on.
    if (refusing_) {
      close(c);
      continue;
    }
    std::lock_guard lk(mu_);
    pipes_.emplace_back([this, c] { Pipe(c); });
  }
}

int FreezingProxy::Dial() const {
  int up = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(upstream_port_));
  inet_pton(AF_INET, host_ == "localhost" ? "127.0.0.1" : host_.c_str(), &a.sin_addr);
  if (connect(up, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(up);
    return -1;
  }
  return up;
}

// False means the bytes were only peeked at, so Pipe can forward the stream from its first byte.
// True means the connection was used up here and Pipe just closes it.
bool FreezingProxy::Cancel(int client) {
  // length 16, then the cancel request's code 80877102
  static constexpr unsigned char kHead[8] = {0, 0, 0, 16, 0x04, 0xd2, 0x16, 0x2e};
  unsigned char req[16];
  ssize_t n = 0;
  while (!stop_ && n < 8) {
    pollfd p{client, POLLIN, 0};
    if (poll(&p, 1, kTick) <= 0) continue;
    n = recv(client, req, sizeof req, MSG_PEEK);
    if (n <= 0) return false;
  }
  if (n < 8 || std::memcmp(req, kHead, sizeof kHead) != 0) return false;
  if (recv(client, req, sizeof req, MSG_WAITALL) != ssize_t(sizeof req)) return true;
  // Taken before the first cancel goes out, so client data forwarded by another connection during
  // that round also releases the repeat.
  const uint64_t before = sent_;
  for (int round = 0; round < 2; ++round) {
    if (round == 1) {
      const auto until = std::chrono::steady_clock::now() + kRepeatAfter;
      while (!stop_ && sent_ == before && std::chrono::steady_clock::now() < until) poll(nullptr, 0, kTick / 4);
    }
    int up = Dial();
    if (up < 0) break;
    // Draining until the server closes keeps the two cancels apart: the second is not sent while
    // the first connection is still open.
    if (send(up, req, sizeof req, MSG_NOSIGNAL) == ssize_t(sizeof req)) Drain(up, stop_);
    close(up);
    if (round == 1) ++repeated_;
  }
  return true;
}

void FreezingProxy::Pipe(int client) {
  // With repeated cancels on, the upstream is dialled only after the client has sent its first
  // eight bytes, so this mode needs a protocol in which the client speaks first.
  if (repeat_cancels_ && Cancel(client)) {
    close(client);
    return;
  }
  int up = Dial();
  if (up < 0) {
    close(client);
    return;
  }
  char buf[16384];
  bool open = true;
  while (open && !stop_) {
    if (frozen_) {
      // nothing is read, so nothing is answered: the bytes wait in the sockets' buffers
      poll(nullptr, 0, kTick);
      continue;
    }
    pollfd p[2] = {{client, POLLIN, 0}, {up, POLLIN, 0}};
    if (poll(p, 2, kTick) <= 0) continue;
    for (int i = 0; i < 2 && open; ++i) {
      // A hangup or error also leads to the read, whose result of zero or less then ends both
      // directions.
      if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = read(p[i].fd, buf, sizeof buf);
      if (n <= 0) {
        open = false;
        break;
      }
      // The exchange runs only while hold_ is set, and just the first piece to reach it is held.
      // That connection passes nothing either way meanwhile; others carry on.
      if (i == 0 && hold_ && !held_.exchange(true)) {
        while (hold_ && !stop_) poll(nullptr, 0, kTick / 4);
      }
      int to = i == 0 ? up : client;
      for (ssize_t off = 0; off < n;) {
        // A send may take only part: of 16384 bytes with 10000 taken, the next round sends 6384.
        // MSG_NOSIGNAL turns a closed peer into an error instead of a SIGPIPE that would end the
        // test program.
        ssize_t w = send(to, buf + off, static_cast<size_t>(n - off), MSG_NOSIGNAL);
        if (w <= 0) {
          open = false;
          break;
        }
        off += w;
      }
      // Counts reads, not bytes or statements, and only after the send loop, so Cancel does not
      // see the count move before then.
      if (i == 0)
        ++sent_;
      else
        ++answers_;
    }
  }
  close(up);
  close(client);
}

}  // namespace testkit::binary
