// Connections to one Redis address: a bounded pool of hiredis connections with time limits.
#pragma once

#include <condition_variable>
#include <functional>
#include <optional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "service/redisdb/redisdb.h"

struct redisContext;

namespace service::redisdb::detail {

class Conn {
 public:
  ~Conn();
  static errors::Result<std::unique_ptr<Conn>> Dial(const std::string& addr, const Options& o, const ctx::Context& c);
  // Sends the commands and reads one reply each. Any failure leaves the connection unusable.
  errors::Error RoundTrip(const ctx::Context& c, std::span<const Args* const> cmds, std::vector<Reply>& out);
  bool Broken() const { return broken_; }
  // The socket, for callers that speak the protocol on it themselves once it is set up.
  int Fd() const;
  // Whether an idle connection still looks usable (no EOF or stray data waiting).
  bool Healthy() const;

  std::chrono::steady_clock::time_point last_used{};

 private:
  Conn(redisContext* rc, std::string addr, const Options& o) : rc_(rc), addr_(std::move(addr)), o_(o) {}
  errors::Error Fail(std::string what);
  redisContext* rc_;
  std::string addr_;
  Options o_;
  bool broken_ = false;
  // The socket holds a time-out shorter than write_timeout (a context deadline was nearer).
  bool short_timeout_ = false;
};

class Node {
 public:
  Node(std::string addr, Options o);
  ~Node();
  const std::string& Addr() const { return addr_; }
  // One command; the reply may be an error reply.
  errors::Result<Reply> Do(const ctx::Context& c, const Args& a);
  // Several commands on one connection, one reply each.
  errors::Result<std::vector<Reply>> DoMany(const ctx::Context& c, std::span<const Args* const> cmds);
  void Close();

 private:
  errors::Result<std::unique_ptr<Conn>> Acquire(const ctx::Context& c);
  void Release(std::unique_ptr<Conn> conn);

  std::string addr_;
  Options o_;
  size_t max_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::unique_ptr<Conn>> idle_;
  size_t total_ = 0;
  bool closed_ = false;
};

// One pipelined connection to one address: its thread sends the commands queued by every task as
// they come, without waiting for the replies of those sent before, and hands each reply to its
// command's callback in order. A waiting task holds no thread, and a busy server gets one write and
// one read for many commands. The thread starts with the first command.
class AsyncNode {
 public:
  // Gets the reply (an error reply too) or the failure; runs on the node's thread.
  using Callback = std::function<void(errors::Result<Reply>)>;
  AsyncNode(std::string addr, Options o);
  ~AsyncNode();
  // A command whose context has ended before it is sent is not sent.
  void Do(const ctx::Context& c, Args a, Callback done);
  // Fails what is queued and stops the thread.
  void Close();

 private:
  struct Item {
    ctx::Context c;
    Args a;
    Callback done;
    std::chrono::steady_clock::time_point sent{};
    std::optional<std::chrono::steady_clock::time_point> deadline;  // the context's, read once
  };
  void Loop();

  std::string addr_;
  Options o_;
  int wake_fd_ = -1;  // eventfd: something was queued while the thread waited
  std::mutex mu_;
  std::vector<Item> queue_;
  bool waiting_ = false;
  bool closed_ = false;
  std::thread thread_;
};

// The transaction form of commands: MULTI, the commands, EXEC; and reading its result back.
std::vector<Args> WrapTx(std::span<const Args* const> cmds);
errors::Result<std::vector<Reply>> UnwrapTx(std::vector<Reply> replies);

// "MOVED 3999 127.0.0.1:6381" / "ASK 3999 127.0.0.1:6381".
struct Redirect {
  bool ask = false;
  int slot = 0;
  std::string addr;
};
std::optional<Redirect> ParseRedirect(const Reply& r);

}  // namespace service::redisdb::detail
