// The script VM: user JavaScript that defines a global function "handler", run in cached V8 isolates
// that come preloaded with the script libraries and the host helpers (crc, apilib, logger, _state,
// console, require of the preloaded modules only).
//
// Every call takes a context: when it ends (deadline or cancel) the running script is terminated, a
// sleeping one wakes, and the call fails with the context's error; the VM stays usable.
//
// crc.checksum64 gives a Number while the result is below 2^53 and a BigInt above (a Number would
// round it); its polynomial may be given as a BigInt too, since reversed 64-bit polynomials do not fit
// a Number either.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>

#include "ctx/clock.h"
#include "ctx/context.h"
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

  Impl& impl() { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

// Builds the start-up snapshot holding the libraries, once per process. Optional: the first VM does it
// otherwise. Fails with "compile <path> err,<error>" when a bundle does not compile.
errors::Error Init();

// A new VM with all globals installed (100040002 when the libraries could not be loaded). SleepMill
// measures its sleeps on `clock`.
errors::Result<VM> GetVm(ctx::Clock& clock = ctx::SystemClock());

// Lower-case hex MD5 of a text: the cache id of a script.
std::string ScriptId(std::string_view script);

// Calls of one VM, one at a time; a waiting call gives up when its context ends.
class CallLock {
 public:
  errors::Error Lock(const ctx::Context& c);
  void Unlock();

 private:
  struct State {  // shared with the wake-up callbacks of waiting contexts
    std::mutex mu;
    std::condition_variable cv;
    bool busy = false;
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
// expired entries are swept every `sweep`.
class Cache {
 public:
  struct Options {
    std::chrono::system_clock::duration expiry = std::chrono::minutes(5);
    std::chrono::system_clock::duration sweep = std::chrono::minutes(10);
    std::function<void()> after_sweep;  // runs after each sweep (for tests)
  };
  explicit Cache(ctx::Clock& clock = ctx::SystemClock());
  Cache(ctx::Clock& clock, Options options);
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
    ctx::Time expires;
  };
  void Store(const std::string& id, std::shared_ptr<JSvm> vm);
  void SweepLoop(ctx::Time next);

  ctx::Clock& clock_;
  Options opts_;
  mutable std::mutex mu_;
  std::map<std::string, Entry, std::less<>> items_;
  std::mutex stop_mu_;
  std::condition_variable stop_cv_;
  bool stop_ = false;
  std::thread sweeper_;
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
