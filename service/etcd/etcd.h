// etcd v3 client over gRPC: key reads and writes, leases with background keep-alive, prefix watches.
// Safe for concurrent use by the settings loader, the registry and service discovery. Every call has a
// time limit (the context's deadline, at most kCallTimeout) and survives a restart of the server: the
// channel reconnects by itself, keep-alive and watch streams are opened again.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "ctx/context.h"
#include "errors/errors.h"
#include "json/json.h"

namespace service::etcd {

// A settings duration: written as nanoseconds, read from nanoseconds or a text like "30s" or "1m30s".
struct Duration {
  std::chrono::nanoseconds value{0};
  bool operator==(const Duration&) const = default;
};

struct Config {
  std::vector<std::string> Endpoints;
  int64_t DialTimeout = 0;  // seconds; 0: wait until the server answers
  std::string Username;
  std::string Password;
  Duration AutoSyncInterval;  // 0: never refresh the member list
};
JSON_FIELDS(Config, JF(Endpoints), JF(DialTimeout), JF(Username), JF(Password), JF(AutoSyncInterval))

struct KeyValue {
  std::string key;
  std::string value;
  int64_t create_revision = 0;
  int64_t mod_revision = 0;
  int64_t version = 0;
  int64_t lease = 0;
};

struct Event {
  enum class Type { kPut, kDelete };
  Type type = Type::kPut;
  KeyValue kv;
};

struct GetResult {
  std::vector<KeyValue> kvs;  // ascending key order
  int64_t revision = 0;       // the store's revision when read
};

struct LeaseGrant {
  int64_t id = 0;
  int64_t ttl = 0;
};

// Longest time any single request may take, whatever its context allows.
inline constexpr std::chrono::seconds kCallTimeout{5};

// Keeps one lease alive until destroyed or Stop()ped. `on_lost` runs once (on the keep-alive task) when
// the server says the lease is gone or no renewal succeeded before the lease's time ran out.
class KeepAliveHandle {
 public:
  virtual ~KeepAliveHandle() = default;
  virtual void Stop() = 0;
};

// A prefix watch; stopped when destroyed. Events of one response are delivered together, in order, on
// the watch's own task. After a reconnect it resumes after the last revision delivered.
class Watcher {
 public:
  virtual ~Watcher() = default;
  virtual void Stop() = 0;
  // Waits until the server has confirmed the watch (true) or `d` passed (false).
  virtual bool WaitCreated(std::chrono::milliseconds d) = 0;
};

class Client {
 public:
  virtual ~Client() = default;

  virtual errors::Result<GetResult> Get(const ctx::Context& c, const std::string& key) = 0;
  virtual errors::Result<GetResult> GetPrefix(const ctx::Context& c, const std::string& prefix) = 0;
  // Returns the revision of the write.
  virtual errors::Result<int64_t> Put(const ctx::Context& c, const std::string& key, const std::string& value,
                                      int64_t lease = 0) = 0;
  // Returns the number of keys deleted.
  virtual errors::Result<int64_t> Delete(const ctx::Context& c, const std::string& key) = 0;
  virtual errors::Result<int64_t> DeletePrefix(const ctx::Context& c, const std::string& prefix) = 0;

  virtual errors::Result<LeaseGrant> Grant(const ctx::Context& c, int64_t ttl_seconds) = 0;
  virtual errors::Error Revoke(const ctx::Context& c, int64_t lease) = 0;
  virtual std::unique_ptr<KeepAliveHandle> KeepAlive(int64_t lease, int64_t ttl_seconds,
                                                     std::function<void()> on_lost) = 0;

  // Watches every key beginning with `prefix`, from `start_revision` (0: from now on).
  virtual std::unique_ptr<Watcher> WatchPrefix(const std::string& prefix, int64_t start_revision,
                                               std::function<void(const std::vector<Event>&)> on_events) = 0;

  // The endpoints in use (after a member-list refresh they may differ from the settings).
  virtual std::vector<std::string> Endpoints() const = 0;

  // Ends every stream and task; later calls fail. Calling it again does nothing.
  virtual errors::Error Close() = 0;
};

// Connects before returning: blocks until one endpoint answers or DialTimeout seconds passed.
errors::Result<std::shared_ptr<Client>> NewConn(const Config& c);

using CleanupFunc = std::function<void()>;
// NewConn plus a clean-up that closes the client and logs a failure.
errors::Result<std::tuple<std::shared_ptr<Client>, CleanupFunc>> New(const Config& c);

// The end of the key range holding every key that begins with `prefix`.
std::string PrefixEnd(const std::string& prefix);

}  // namespace service::etcd

namespace json {
template <>
struct Codec<service::etcd::Duration> {
  static void Encode(Writer& w, const service::etcd::Duration& d) { w.Int(d.value.count()); }
  static Error Decode(const Value& v, service::etcd::Duration& d);
  static bool IsEmpty(const service::etcd::Duration& d) { return d.value.count() == 0; }
};
}  // namespace json
