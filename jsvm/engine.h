// Inside the script VM: the V8 side. Only the jsvm sources and their tests include this header.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <utility>

#include <v8.h>

#include "ctx/clock.h"
#include "ctx/context.h"
#include "errors/codes.h"
#include "errors/errors.h"
#include "json/json.h"
#include "jsvm/crc.h"
#include "jsvm/jsvm.h"

namespace jsvm {

// Ends a running call from another thread when its context ends. Shared with the context's
// callback, which may still run after the call has finished.
struct Watch {
  enum State { kIdle, kArmed, kFiring, kFired };
  std::atomic<int> state{kIdle};  // armed while a call runs; the callback moves it on to fired
  v8::Isolate* isolate = nullptr;
};

// A callable borrowed for the length of a call: no copy, no allocation.
template <class Sig>
class FnRef;
template <class R, class... A>
class FnRef<R(A...)> {
 public:
  template <class F>
  requires(!std::is_same_v<std::remove_cvref_t<F>, FnRef> && std::is_invocable_r_v<R, F&, A...>)
      FnRef(F&& f)  // NOLINT: implicit, like std::function
      : obj_(const_cast<void*>(static_cast<const void*>(std::addressof(f)))), call_([](void* o, A... a) -> R {
          return (*static_cast<std::remove_reference_t<F>*>(o))(std::forward<A>(a)...);
        }) {}
  R operator()(A... a) const { return call_(obj_, std::forward<A>(a)...); }

 private:
  void* obj_;
  R (*call_)(void*, A...);
};

struct VM::Impl {
  v8::Isolate* isolate = nullptr;
  v8::Global<v8::Context> context;
  v8::Global<v8::Function> handler;
  v8::Global<v8::String> to_json_key;  // "toJSON", looked up on every object a handler gives back
  ctx::Clock* clock = nullptr;
  std::shared_ptr<Watch> watch = std::make_shared<Watch>();

  // Set on the VM's thread by the heap-limit callback: the VM is spent and takes no more calls.
  bool exhausted = false;
  int heap_raises = 0;  // how often the callback gave room to unwind
  size_t heap_limit = 0;

  // The running call (under the VM's lock).
  const ctx::Context* call_ctx = nullptr;
  std::optional<std::string> stop_error;  // set by a host helper that stopped the script

  crc::TableCache<uint16_t> crc16;
  crc::TableCache<uint32_t> crc32;
  crc::TableCache<uint64_t> crc64;

  ~Impl();
  static Impl* From(v8::Isolate* iso) { return static_cast<Impl*>(iso->GetData(0)); }

  // Stops the running script at once with an error that the script cannot catch.
  void Stop(std::string text);

  // Runs body inside the isolate with the context entered, under a TryCatch, ended early when `c`
  // ends. Its failures become ResponseErrors with `code`: the context's error when it ended, a host
  // helper's stop text, or the exception's text.
  using Body = FnRef<errors::Error(v8::Local<v8::Context>, v8::TryCatch&)>;
  errors::Error Guarded(const ctx::Context& c, errors::code::Row code, Body body);
};

// Whether a script value is a Buffer-like object: an object with a property "buffer".
bool IsBuffer(v8::Local<v8::Context> c, v8::Local<v8::Value> v);
// The bytes a Buffer views (its own memory, valid while the value lives), or 100040007 to 100040010.
errors::Result<std::span<uint8_t>> BufferToBytes(v8::Local<v8::Context> c, v8::Local<v8::Value> v);

// Script value to plain value, as JSON.stringify would give it (toJSON honoured, so dates become ISO
// texts and Buffers {"type":"Buffer","data":[...]}; functions and undefined left out of objects, null in
// lists), and numbers that are whole and fit become integers. Beyond JSON: undefined and functions at
// the top give null, BigInts give integers (their decimal text beyond 64 bits). Fails when a getter or
// toJSON throws or the value nests too deeply.
errors::Result<json::Value> Export(v8::Local<v8::Context> c, v8::Local<v8::Value> v);
// Plain value to script value.
v8::Local<v8::Value> Import(v8::Isolate* iso, const json::Value& v);
// A plain value printed as "%+v" prints it: texts unchanged, numbers in decimal, objects as
// map[k:v ...], lists as [a b].
std::string GoFormat(const json::Value& v);
// The text of a caught exception, with the script position when there is one.
std::string ExceptionText(v8::Isolate* iso, v8::TryCatch& tc);
// String(v), or a description for values that refuse it.
std::string ToText(v8::Isolate* iso, v8::Local<v8::Context> c, v8::Local<v8::Value> v);
v8::Local<v8::String> Str(v8::Isolate* iso, std::string_view s);

// Evaluates an expression in the VM and hands its value to `fn` inside the VM (for tests and tools).
errors::Error Eval(VM& vm, std::string_view expr,
                   const std::function<void(v8::Local<v8::Context>, v8::Local<v8::Value>)>& fn);

// An allocator of buffer memory that refuses what would pass `budget` bytes in all, which the script
// sees as a RangeError. Buffers may be freed on any thread.
std::shared_ptr<v8::ArrayBuffer::Allocator> NewBudgetAllocator(size_t budget);

// The bundled libraries, in load order.
struct Bundle {
  const char* name;    // module name for require
  const char* global;  // the global it defines
  const char* path;    // shown in errors
  std::string_view text;
};
std::span<const Bundle> Bundles();

}  // namespace jsvm
