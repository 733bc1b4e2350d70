// Redis access: one small client interface over a single node or a cluster, and the ring of shards
// that the rate limiter runs on. Keys and values always travel as separate arguments of the command,
// never inside a command text. Every command has a time limit (the context's deadline, at most the
// client's read and write time-outs); a missing value (nil) is the error Nil, distinct from failures.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "ctx/context.h"
#include "errors/errors.h"
#include "json/json.h"

namespace service::redisdb {

// Settings section Redis.
struct Redis {
  std::string Type;                // "CLUSTER" in any letter case: the cluster client
  std::vector<std::string> Addrs;  // host:port
  std::string Password;
  int64_t PoolSize = 0;  // connections per node; 0: the default
};
JSON_FIELDS(Redis, JF(Type), JF(Addrs), JF(Password), JF(PoolSize))

// Settings section RateLimiter.
struct RateLimiter {
  bool Enable = false;
  int64_t Count = 0;    // requests per second per project
  int64_t RedisDB = 0;  // database of the ring's shards
};
JSON_FIELDS(RateLimiter, JF(Enable), JF(Count), JF(RedisDB))

using CleanupFunc = std::function<void()>;
// One command: its name and arguments, each sent as it is (binary safe).
using Args = std::vector<std::string>;

// The reply of a missing key or field.
extern const errors::Error Nil;  // "redis: nil"
inline bool IsNil(const errors::Error& e) { return errors::Is(e, Nil); }

// An error reply of the server ("WRONGTYPE ...", "MOVED ...").
class ServerError final : public errors::ErrorValue {
 public:
  explicit ServerError(std::string text) : text_(std::move(text)) {}
  std::string Text() const override { return text_; }

 private:
  std::string text_;
};

// One reply as the server sent it.
struct Reply {
  enum class Type { kNil, kStatus, kError, kInteger, kString, kArray };
  Type type = Type::kNil;
  std::string str;  // status, error and string replies
  int64_t integer = 0;
  std::vector<Reply> elements;

  bool IsNil() const { return type == Type::kNil; }
  bool IsError() const { return type == Type::kError; }
  // The server's error reply as an error (nullptr for any other reply).
  errors::Error Err() const;
};

// Typed readings of a reply; an error reply gives its ServerError, a nil reply Nil where a value is
// required.
errors::Result<std::string> ReplyString(const Reply& r);
errors::Result<int64_t> ReplyInt(const Reply& r);
// Integer replies: not 0; status replies: "OK"; nil: false.
errors::Result<bool> ReplyBool(const Reply& r);
errors::Result<std::map<std::string, std::string>> ReplyStringMap(const Reply& r);
errors::Result<std::vector<std::optional<std::string>>> ReplyOptStrings(const Reply& r);

// The key slot of a cluster (CRC16 of the key, or of its {hash tag}, modulo 16384).
int Slot(std::string_view key);
// The routing key of a command, when it has one.
std::optional<std::string_view> CommandKey(const Args& a);

// Commands queued by one task and sent together on Exec.
class Pipeliner {
 public:
  using ExecFunc = std::function<errors::Result<std::vector<Reply>>(const ctx::Context&, const std::vector<Args>&)>;
  explicit Pipeliner(ExecFunc exec) : exec_(std::move(exec)) {}

  // Queues a command; gives its index in the result of Exec.
  size_t Do(Args a);
  size_t Del(std::vector<std::string> keys);
  size_t Exists(std::vector<std::string> keys);
  size_t Get(std::string key);
  size_t HDel(std::string key, std::vector<std::string> fields);
  size_t HGet(std::string key, std::string field);
  size_t HGetAll(std::string key);
  size_t HSet(std::string key, const std::map<std::string, std::string>& values);
  size_t Set(std::string key, std::string value, std::chrono::nanoseconds expiry);
  size_t SetNX(std::string key, std::string value, std::chrono::nanoseconds expiry);
  size_t Expire(std::string key, std::chrono::nanoseconds expiry);

  size_t Len() const { return cmds_.size(); }
  void Discard() { cmds_.clear(); }
  // Sends the queued commands and empties the queue. Fails when the commands could not be sent or
  // read back, or when a transaction was refused; an error of one command is that command's reply.
  errors::Result<std::vector<Reply>> Exec(const ctx::Context& c);

 private:
  ExecFunc exec_;
  std::vector<Args> cmds_;
};

// The Redis client of the service; safe for any number of tasks at once.
class Client {
 public:
  virtual ~Client() = default;

  // One command. An error reply of the server is the failure; a nil reply is a Reply of type kNil.
  virtual errors::Result<Reply> Do(const ctx::Context& c, Args a) = 0;
  virtual Pipeliner Pipeline() = 0;
  // Commands sent inside MULTI/EXEC. On a cluster every key of one transaction must be in one slot.
  virtual Pipeliner TxPipeline() = 0;
  virtual errors::Error Close() = 0;

  errors::Result<int64_t> Del(const ctx::Context& c, std::vector<std::string> keys);
  errors::Result<int64_t> Exists(const ctx::Context& c, std::vector<std::string> keys);
  // Nil when the key is missing.
  errors::Result<std::string> Get(const ctx::Context& c, std::string key);
  errors::Result<int64_t> HDel(const ctx::Context& c, std::string key, std::vector<std::string> fields);
  // Nil when the field is missing.
  errors::Result<std::string> HGet(const ctx::Context& c, std::string key, std::string field);
  errors::Result<std::map<std::string, std::string>> HGetAll(const ctx::Context& c, std::string key);
  errors::Result<std::vector<std::optional<std::string>>> HMGet(const ctx::Context& c, std::string key,
                                                                std::vector<std::string> fields);
  // field, value, field, value, ...
  errors::Result<bool> HMSet(const ctx::Context& c, std::string key, std::vector<std::string> pairs);
  errors::Result<bool> HMSet(const ctx::Context& c, std::string key, const std::map<std::string, std::string>& m);
  errors::Result<int64_t> HSet(const ctx::Context& c, std::string key, std::vector<std::string> pairs);
  errors::Result<int64_t> HSet(const ctx::Context& c, std::string key, const std::map<std::string, std::string>& m);
  errors::Result<bool> HSetNX(const ctx::Context& c, std::string key, std::string field, std::string value);
  // expiry 0: no expiry; whole seconds go as EX, anything else as PX milliseconds.
  errors::Result<std::string> Set(const ctx::Context& c, std::string key, std::string value,
                                  std::chrono::nanoseconds expiry);
  // expiry 0: SETNX; else SET ... NX with the expiry.
  errors::Result<bool> SetNX(const ctx::Context& c, std::string key, std::string value,
                             std::chrono::nanoseconds expiry);
  // Deletes the key only while it holds `value` (the holder's random value).
  errors::Error Unlock(const ctx::Context& c, std::string key, std::string value);
};

// Connection settings of one client.
struct Options {
  std::string password;
  int64_t db = 0;
  int64_t pool_size = 0;  // 0: ten per processor
  std::chrono::milliseconds dial_timeout{10000};
  std::chrono::milliseconds read_timeout{10000};
  std::chrono::milliseconds write_timeout{10000};
};

namespace detail {
class Node;
class AsyncNode;
struct ClusterState;
}  // namespace detail

// A client of one Redis node.
class RedisClient final : public Client {
 public:
  RedisClient(std::string addr, Options o);
  ~RedisClient() override;
  errors::Result<Reply> Do(const ctx::Context& c, Args a) override;
  Pipeliner Pipeline() override;
  Pipeliner TxPipeline() override;
  errors::Error Close() override;

 private:
  std::shared_ptr<detail::Node> node_;
};

// A client of a Redis cluster: every command goes to the master that owns its key's slot, following
// MOVED (the slot table is updated) and ASK (one command at the importing node) redirections.
class RedisClusterClient final : public Client {
 public:
  RedisClusterClient(std::vector<std::string> seeds, Options o);
  ~RedisClusterClient() override;
  errors::Result<Reply> Do(const ctx::Context& c, Args a) override;
  Pipeliner Pipeline() override;
  Pipeliner TxPipeline() override;
  errors::Error Close() override;
  // Reads the slot table again from the known nodes.
  errors::Error ReloadSlots(const ctx::Context& c);

 private:
  std::shared_ptr<detail::ClusterState> s_;
};

// Builds the service's client from the settings and checks it with PING.
errors::Result<std::tuple<std::shared_ptr<Client>, CleanupFunc>> NewRedisDB(const Redis& cfg);

// Shards named "0", "1", ... spread keys by rendezvous hashing (of the {hash tag} when there is one).
class Ring {
 public:
  Ring(std::vector<std::string> addrs, Options o);
  ~Ring();
  // The command goes to the shard of its routing key (the first shard when it has none).
  errors::Result<Reply> Do(const ctx::Context& c, Args a);
  // The same without holding the caller's thread: the command is sent with the others queued for
  // its shard meanwhile, `done` runs on the shard's sending thread. Error replies are failures.
  void DoAsync(const ctx::Context& c, Args a, std::function<void(errors::Result<Reply>)> done);
  std::vector<std::string> ShardNames() const;
  // The name of the shard that holds `key`; empty without shards.
  std::string ShardFor(std::string_view key) const;
  errors::Error Close();

 private:
  struct Shard {
    std::string name;
    uint64_t name_hash = 0;
    std::shared_ptr<detail::Node> node;
    std::shared_ptr<detail::AsyncNode> async;
  };
  const Shard* Pick(std::string_view key) const;
  std::vector<Shard> shards_;
};

// The rate-limit ring; no ring (nullptr) when rate limiting is off. Nothing is sent at start.
errors::Result<std::tuple<std::shared_ptr<Ring>, CleanupFunc>> NewRing(const RateLimiter& rl, const Redis& cfg);

// A cell rate limit: Rate requests per Period, up to Burst at once.
struct Limit {
  int64_t Rate = 0;
  int64_t Burst = 0;
  std::chrono::nanoseconds Period{std::chrono::seconds(1)};
};
inline Limit PerSecond(int64_t rate) { return Limit{rate, rate, std::chrono::seconds(1)}; }

struct LimitResult {
  Limit limit;
  int64_t Allowed = 0;                      // requests granted by this call (0: refused)
  int64_t Remaining = 0;                    // requests still allowed right now
  std::chrono::nanoseconds RetryAfter{-1};  // when refused: the wait before one more is allowed; else -1
  std::chrono::nanoseconds ResetAfter{0};   // when the state returns to a full burst
};

// The generic cell rate algorithm, kept in Redis as one script run per request so that every process
// sharing the ring shares the budget. State key: "rate:" + key.
class Limiter {
 public:
  explicit Limiter(std::shared_ptr<Ring> ring) : ring_(std::move(ring)) {}
  errors::Result<LimitResult> Allow(const ctx::Context& c, const std::string& key, const Limit& l);
  errors::Result<LimitResult> AllowN(const ctx::Context& c, const std::string& key, const Limit& l, int64_t n);
  // Allow through the ring's batched path: `done` runs once, on the shard's thread (or at once).
  void AllowAsync(const ctx::Context& c, const std::string& key, const Limit& l,
                  std::function<void(errors::Result<LimitResult>)> done);

 private:
  std::shared_ptr<Ring> ring_;
};

// The limiter's key of a project's budget: "<project>:rate" (stored under "rate:<project>:rate").
inline std::string ProjectRateKey(std::string_view project) { return std::string(project) + ":rate"; }

}  // namespace service::redisdb
