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
#include <vector>

#include "ctx/clock.h"
#include "ctx/context.h"
#include "ctx/scheduler.h"
#include "errors/codes.h"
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

// The cached VMs of one id. A call takes one of them and has it alone, so calls of one VM never overlap;
// a call that finds them all busy gets a VM of its own while the caps allow, and otherwise waits for
// one (giving up when its context ends). A script whose text names `_state` has one VM only, so that
// its calls see one state; other globals that a script changes belong to the VM that ran it.
class JSvm {
 public:
  // Sets a global in every VM of the id, and in those made later (100040001 on failure).
  errors::Error SetObj(std::string_view name, const json::Value& value);
  // The script the id was last asked to run.
  std::string Script();

 private:
  friend class Cache;
  struct Instance;
  JSvm(std::string id, std::string_view script, bool digest, size_t per_script);

  const std::string id_;
  std::mutex mu_;                  // guards everything below
  std::condition_variable freed_;  // a VM was given back or dropped, or a waiter's context ended
  // First made first: calls take the first free one, so the later ones idle and expire after a burst.
  std::vector<std::shared_ptr<Instance>> vms_;
  size_t making_ = 0;    // VMs being made for callers that found none free
  int waiters_ = 0;      // callers waiting for a VM
  size_t per_script_;    // most VMs for script_: one when it keeps state
  std::string script_;   // the script last asked for
  uint64_t gen_ = 1;     // counts changes of script_; a VM that last ran script_ carries it
  bool digest_ = false;  // id_ is known to be ScriptId(script_)
  ctx::Time expires_;    // last use + expiry
  bool cached_ = true;   // held by the cache, which counts its VMs; callers look a dropped entry up again
  std::map<std::string, json::Value, std::less<>> globals_;  // set by SetObj, given to VMs made later
};

// The VM cache: entries expire `expiry` after they were last used, and the VMs of an entry that were
// not used for `expiry` go too; both are swept every `sweep`. An entry holds up to
// `max_vms_per_script` VMs, made only while callers of it would otherwise wait and fewer than `max_vms`
// are held in all. Beyond `max_vms` (the first VM of a script is always made) the VM used longest ago
// is dropped, and a VM that reached its heap limit is dropped after the call that reached it.
class Cache {
 public:
  struct Options {
    std::chrono::system_clock::duration expiry = std::chrono::minutes(5);
    std::chrono::system_clock::duration sweep = std::chrono::minutes(10);
    size_t max_vms = 128;  // about 4.3 MB each, so about 550 MB in all
    // So up to about 17 MB for a busy script. A VM takes about 7 ms to make on an idle machine and far
    // longer on a busy one, paid by the caller that makes it: with more per script, callers of a quick
    // script make VMs where they would have waited microseconds for one.
    size_t max_vms_per_script = 4;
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
  // The cached VMs of `id`, made, or updated to `script` when the VM it takes runs another script, and
  // stored again.
  errors::Result<std::shared_ptr<JSvm>> GetJsVm(const ctx::Context& c, std::string_view id, std::string_view script);
  errors::Result<std::shared_ptr<JSvm>> GetJsVm(std::string_view id, std::string_view script) {
    return GetJsVm(ctx::Context::Background(), id, script);
  }

  // VMs held, those of expired entries included until they are swept.
  size_t Len() const;
  void DeleteExpired();

 private:
  class Lease;
  struct IdHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  // Entries are spread over shards by id, so that calls of different scripts seldom share a lock.
  struct alignas(64) Shard {
    mutable std::mutex mu;  // taken before the lock of an entry
    std::unordered_map<std::string, std::shared_ptr<JSvm>, IdHash, std::equal_to<>> items;
  };
  static constexpr size_t kShards = 64;
  Shard& ShardOf(std::string_view id) { return shards_[IdHash{}(id) % kShards]; }
  // The unexpired entry of `id`, used again, or a new one in place of a missing or expired one. With
  // `need_digest` only an entry known to be the digest of `script` is given, and none is made.
  std::shared_ptr<JSvm> Entry(std::string_view id, std::string_view script, bool need_digest, bool digest);
  // A VM of `id` that runs `script`, held until the lease ends (Entry, then Take). With `need_digest`
  // no lease when Entry gives none.
  errors::Result<Lease> Hold(const ctx::Context& c, std::string_view id, std::string_view script, bool need_digest,
                             bool digest, errors::code::Row wait_code);
  // A VM of `j` that runs `script`, held until the lease ends: a free one, one made for this call, or
  // one waited for; no lease once `j` has left the cache. A wait ended by the context fails with
  // `wait_code`.
  errors::Result<Lease> Take(const ctx::Context& c, const std::shared_ptr<JSvm>& j, std::string_view script,
                             bool digest, errors::code::Row wait_code);
  // Makes a VM of `j` for `script`, counted by Take's reservation.
  errors::Result<Lease> Make(const ctx::Context& c, const std::shared_ptr<JSvm>& j, std::string_view script,
                             bool digest);
  // Notes (under j's lock) that `in`, held by a lease, runs `script` (its `script` already), which the
  // entry takes as its script.
  void Ran(JSvm& j, JSvm::Instance& in, std::string_view script, bool digest);
  // Whether `j` may make another VM (under j's lock); counts it when so.
  bool Reserve(JSvm& j);
  // Ends a lease: the VM is free again, or dropped when it reached its heap limit or is beyond its
  // entry's number.
  void Give(JSvm& j, const std::shared_ptr<JSvm::Instance>& in);
  errors::Result<Value> Call(const ctx::Context& c, Lease& lease, std::span<const json::Value> args);
  // Takes `j` (under its lock) out of the count, and sends its waiters back to the cache.
  void Uncache(JSvm& j);
  // Takes the entry out of the cache when it is still there and holds no VM.
  void DropIfEmpty(JSvm& j);
  // Drops the VMs used longest ago while more than max_vms are held, never one of `keep`.
  void EvictBeyondCap(const JSvm& keep);

  ctx::Clock& clock_;
  ctx::SchedulerFor sched_;
  Options opts_;
  std::array<Shard, kShards> shards_;
  std::atomic<size_t> count_{0};  // VMs held and being made by entries in the cache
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
