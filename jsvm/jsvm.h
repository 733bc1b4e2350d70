// The script VM: user JavaScript that defines a global function "handler", run in cached V8 isolates
// that come preloaded with the script libraries and the host helpers (crc, apilib, logger, _state,
// console, require of the preloaded modules only).
//
// Every call takes a context: when it ends (deadline or cancel) the running script is terminated, a
// sleeping one wakes, and the call fails with the context's error; the VM stays usable.
//
// crc.checksum64 gives a Number (exact below 2^53, the nearest double above); its polynomial may be
// given as a BigInt, since reversed 64-bit polynomials do not fit a Number exactly.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "ctx/clock.h"
#include "ctx/context.h"
#include "ctx/scheduler.h"
#include "errors/errors.h"
#include "json/json.h"

namespace jsvm {

// What a handler gave back: its plain value (number, text, boolean, object, list or null) and the
// script's own text form of it (String(value)).
struct Value {
  json::Value value;
  std::string text;
};

// One interpreter instance: an isolate whose context holds every global of the script VM.
class VM {
 public:
  struct Impl;
  explicit VM(std::unique_ptr<Impl> impl);
  VM(VM&&) noexcept;
  VM& operator=(VM&&) noexcept;
  ~VM();

  // Sets a global to a plain value (100040001 on failure).
  errors::Error SetObj(std::string_view name, const json::Value& value);
  // Runs a script text (100040003 when it does not compile or throws) and takes its function
  // "handler" (100040004 when there is none).
  errors::Error Load(const ctx::Context& c, std::string_view script);
  // Calls the loaded handler with `this` undefined (100040005 when it throws or is stopped).
  errors::Result<Value> Call(const ctx::Context& c, std::span<const json::Value> args);
  // True once a call reached the VM's heap limit: that call failed and so does every later one.
  bool Exhausted() const;

  Impl& impl() { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

// Builds the start-up snapshot holding the libraries, once per process. Optional: the first VM does it
// otherwise. Fails with "compile <path> err,<error>" when a bundle does not compile.
errors::Error Init();

// What one VM may take of the script heap, and as much again of buffer memory (ArrayBuffers live
// outside the heap). A script that passes the heap limit is stopped; one that asks for more buffer
// memory gets a RangeError.
inline constexpr size_t kHeapLimit = size_t{64} << 20;

// A new VM with all globals installed (100040002 when the libraries could not be loaded). SleepMill
// measures its sleeps on `clock`.
errors::Result<VM> GetVm(ctx::Clock& clock = ctx::SystemClock(), size_t heap_limit = kHeapLimit);

// Lower-case hex MD5 of a text: the cache id of a script.
std::string ScriptId(std::string_view script);

// Calls of one VM, one at a time; a waiting call gives up when its context ends.
class CallLock {
 public:
  errors::Error Lock(const ctx::Context& c);
  void Unlock();

 private:
  struct State {                    // shared with the wake-up callbacks of waiting contexts
    std::atomic<bool> busy{false};  // taken and released without the mutex while nobody waits
    std::atomic<int> waiters{0};
    std::mutex mu;
    std::condition_variable cv;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// One cached VM and the script it last ran.
class JSvm {
 public:
  JSvm(VM vm, std::string script);
  // Sets a global of the VM under its lock (100040001 on failure).
  errors::Error SetObj(std::string_view name, const json::Value& value);
  std::string Script();

 private:
  friend class Cache;
  CallLock lock_;  // one call at a time; taken before the VM is entered
  VM vm_;
  std::mutex meta_;  // guards script_
  std::string script_;
};

// The VM cache: entries expire `expiry` after they were last stored and every use stores them again;
// expired entries are swept every `sweep`. Beyond `max_vms` the VM used longest ago is dropped, and a
// VM that reached its heap limit is dropped after the call that reached it.
class Cache {
 public:
  struct Options {
    std::chrono::system_clock::duration expiry = std::chrono::minutes(5);
    std::chrono::system_clock::duration sweep = std::chrono::minutes(10);
    size_t max_vms = 128;
    size_t heap_limit = kHeapLimit;     // of each VM
    std::function<void()> after_sweep;  // runs after each sweep (for tests)
  };
  // Sweeps on the process-wide scheduler for the wall clock, else on one of its own for `clock`.
  explicit Cache(ctx::Clock& clock = ctx::SystemClock());
  Cache(ctx::Clock& clock, Options options);
  Cache(ctx::Scheduler& sched, Options options);
  ~Cache();
  Cache(const Cache&) = delete;
  Cache& operator=(const Cache&) = delete;

  // Runs the script's handler with the arguments; the cache id is ScriptId(script).
  errors::Result<Value> Run(const ctx::Context& c, std::string_view script, std::span<const json::Value> args);
  errors::Result<Value> RunByIdAndScript(const ctx::Context& c, std::string_view id, std::string_view script,
                                         std::span<const json::Value> args);
  // The cached VM of `id`, made, or updated to `script` when its script differs, and stored again.
  errors::Result<std::shared_ptr<JSvm>> GetJsVm(const ctx::Context& c, std::string_view id, std::string_view script);
  errors::Result<std::shared_ptr<JSvm>> GetJsVm(std::string_view id, std::string_view script) {
    return GetJsVm(ctx::Context::Background(), id, script);
  }

  // Entries held, expired ones included until they are swept.
  size_t Len() const;
  void DeleteExpired();

 private:
  struct Entry {
    std::shared_ptr<JSvm> vm;
    std::string script;   // the VM's script, compared on every hit
    bool digest = false;  // the id is known to be ScriptId(script)
    ctx::Time expires;    // last use + expiry, so also the order of use
  };
  struct IdHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  // Entries are spread over shards by id, so that calls of different scripts seldom share a lock.
  struct alignas(64) Shard {
    mutable std::mutex mu;
    std::unordered_map<std::string, Entry, IdHash, std::equal_to<>> items;
  };
  static constexpr size_t kShards = 64;
  Shard& ShardOf(std::string_view id) { return shards_[IdHash{}(id) % kShards]; }
  // The cached VM of `id` when it is unexpired and runs `script` (and, with `need_digest`, `id` is
  // known to be the script's digest), stored again; `digest` tells that the caller knows it is.
  std::shared_ptr<JSvm> Hit(std::string_view id, std::string_view script, bool need_digest, bool digest);
  errors::Result<std::shared_ptr<JSvm>> Get(const ctx::Context& c, std::string_view id, std::string_view script,
                                            bool digest);
  errors::Result<Value> Call(const ctx::Context& c, std::string_view id, JSvm& vm, std::span<const json::Value> args);
  void Store(std::string_view id, std::shared_ptr<JSvm> vm, std::string_view script, bool digest);
  // Drops the entry of `id` when it still holds `vm`.
  void Discard(std::string_view id, const JSvm& vm);
  // Drops the VMs used longest ago while more than max_vms are held, never `keep`.
  void EvictBeyondCap(std::string_view keep);

  ctx::Clock& clock_;
  ctx::SchedulerFor sched_;
  Options opts_;
  std::array<Shard, kShards> shards_;
  std::atomic<size_t> count_{0};  // entries in all shards
  ctx::TaskHandle sweeper_;       // last: cancelled before the members its runs use
};

// The process-wide cache and its shortcuts.
Cache& DefaultCache();
inline errors::Result<Value> Run(const ctx::Context& c, std::string_view script, std::span<const json::Value> args) {
  return DefaultCache().Run(c, script, args);
}
inline errors::Result<Value> RunByIdAndScript(const ctx::Context& c, std::string_view id, std::string_view script,
                                              std::span<const json::Value> args) {
  return DefaultCache().RunByIdAndScript(c, id, script, args);
}
inline errors::Result<std::shared_ptr<JSvm>> GetJsVm(std::string_view id, std::string_view script) {
  return DefaultCache().GetJsVm(id, script);
}

}  // namespace jsvm
