// Connections to one Redis address: a bounded pool of hiredis connections with time limits.
#pragma once

#include <condition_variable>
#include <optional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "service/redisdb/redisdb.h"

struct redisContext;

namespace service::redisdb::detail {

class Conn {
 public:
  ~Conn();
  static errors::Result<std::unique_ptr<Conn>> Dial(const std::string& addr, const Options& o,
                                                    const ctx::Context& c);
  // Sends the commands and reads one reply each. Any failure leaves the connection unusable.
  errors::Error RoundTrip(const ctx::Context& c, std::span<const Args* const> cmds, std::vector<Reply>& out);
  bool Broken() const { return broken_; }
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
