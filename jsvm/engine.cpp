// V8 set-up, the start-up snapshot holding the libraries, the host helpers and the VM itself.
#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include <libplatform/libplatform.h>
#include <openssl/rand.h>

#include "errors/codes.h"
#include "jsvm/engine.h"
#include "logger/logger.h"

namespace jsvm {
namespace {

namespace code = errors::code;
using Info = v8::FunctionCallbackInfo<v8::Value>;

// Both powers are exact as doubles. Whole numbers smaller than 2^63 in size fit int64_t; Poly
// reduces larger ones modulo 2^64.
constexpr double kTwo63 = 9223372036854775808.0;
constexpr double kTwo64 = 18446744073709551616.0;

// Runs before the libraries: require of the preloaded modules only, console, _state and the CSPRNG
// that crypto-js looks for when it loads. `host` holds the native helpers; it never becomes a global.
constexpr std::string_view kPrelude = R"JS((function (host) {
  'use strict';
  var g = globalThis;
  var modules = Object.create(null);
  function require(name) {
    var n = String(name);
    if (Object.prototype.hasOwnProperty.call(modules, n)) return modules[n];
    throw new Error("Cannot find module '" + n + "'");
  }
  function inspect(v) {
    if (typeof v === 'string') return v;
    if (typeof v === 'function') return '[Function' + (v.name ? ': ' + v.name : '') + ']';
    if (v instanceof Error) return String(v.stack || v);
    if (v !== null && typeof v === 'object') {
      try { var s = JSON.stringify(v); if (s !== undefined) return s; } catch (e) {}
    }
    return String(v);
  }
  function format(f) {
    var args = arguments, i = 1, k;
    if (typeof f !== 'string') {
      var parts = [];
      for (k = 0; k < args.length; k++) parts.push(inspect(args[k]));
      return parts.join(' ');
    }
    var out = f.replace(/%[sdifjoO%]/g, function (m) {
      if (m === '%%') return '%';
      if (i >= args.length) return m;
      var a = args[i++];
      try {
        switch (m) {
          case '%s': return typeof a === 'string' ? a : inspect(a);
          case '%d': return typeof a === 'bigint' ? a + 'n' : String(Number(a));
          case '%i': return typeof a === 'bigint' ? a + 'n' : String(parseInt(a, 10));
          case '%f': return String(parseFloat(a));
          case '%j': return JSON.stringify(a);
          default: return inspect(a);
        }
      } catch (e) {
        return String(e);
      }
    });
    for (; i < args.length; i++) out += ' ' + inspect(args[i]);
    return out;
  }
  function writer(w) { return function () { w(format.apply(null, arguments)); }; }
  var console = {
    log: writer(host.out), info: writer(host.out), debug: writer(host.out),
    warn: writer(host.err), error: writer(host.err)
  };
  modules.console = console;
  modules.util = { format: format };
  g.console = console;
  g.require = require;
  g._state = {};
  g.crypto = { getRandomValues: host.getRandomValues };
  return {
    define: function (name, global, factory) {
      var m = { exports: {} };
      factory.call(m.exports, m, m.exports, require);
      modules[name] = m.exports;
      g[global] = m.exports;
    },
    finish: function () {
      g._ = g.lodash;
      g.CryptoJS = g.cryptoJs;
      g.Buffer = g.Buffer.Buffer;
      g.formulajs = g.formulajsformulajs;
      g.iconv = g.iconvLite;
      g.apilib = { SleepMill: host.SleepMill };
      g.logger = { Debug: host.Debug, Info: host.Info, Warn: host.Warn, Error: host.Error };
      g.crc = {
        checksum16: host.checksum16, checksum32: host.checksum32,
        checksum64: host.checksum64, checksumModbus: host.checksumModbus
      };
    }
  };
}))JS";

// Finds the script's handler from inside the context, so that `const handler = ...` (a binding of the
// script scope, not a property of the global object) is found too.
constexpr std::string_view kHandlerLookup = "typeof handler === 'function' ? handler : undefined";

// Termination is tested first, as it leaves no exception worth printing. Under Guarded these
// general texts are replaced when the context's end, a helper's stop or the heap limit was the
// cause.
errors::Error Thrown(v8::Isolate* iso, v8::TryCatch& tc) {
  if (tc.HasTerminated()) return errors::Plain("script terminated");
  if (!tc.HasCaught()) return errors::Plain("script failed");
  return errors::Plain(ExceptionText(iso, tc));
}

v8::Local<v8::Context> Current(const Info& info) { return info.GetIsolate()->GetCurrentContext(); }

// ---- host helpers ----

void Print(const Info& info, FILE* f) {
  // The prelude's writer has already joined all arguments into one string, so only the first is
  // read. The line break goes into the same fwrite, so that a line printed by another VM's thread
  // cannot land between text and break.
  std::string line = info.Length() > 0 ? ToText(info.GetIsolate(), Current(info), info[0]) : std::string();
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), f);
  std::fflush(f);
}
void HostOut(const Info& info) { Print(info, stdout); }
void HostErr(const Info& info) { Print(info, stderr); }

void HostRandom(const Info& info) {
  v8::Isolate* iso = info.GetIsolate();
  if (info.Length() < 1 || !info[0]->IsArrayBufferView()) {
    iso->ThrowException(v8::Exception::TypeError(Str(iso, "getRandomValues needs a typed array")));
    return;
  }
  auto view = info[0].As<v8::ArrayBufferView>();
  size_t n = view->ByteLength();
  if (n > 65536) {
    iso->ThrowException(v8::Exception::RangeError(Str(iso, "getRandomValues takes at most 65536 bytes")));
    return;
  }
  // A view may begin part way into its buffer: four bytes at offset 16 fill bytes 16 to 19 and
  // leave the rest alone.
  auto* p = static_cast<uint8_t*>(view->Buffer()->GetBackingStore()->Data()) + view->ByteOffset();
  if (n > 0 && RAND_bytes(p, static_cast<int>(n)) != 1) {
    iso->ThrowException(v8::Exception::Error(Str(iso, "no secure random numbers")));
    return;
  }
  info.GetReturnValue().Set(info[0]);
}

// A script value as "%+v" prints it.
std::string Describe(v8::Local<v8::Context> c, v8::Local<v8::Value> v) {
  // A value that cannot be exported, such as an object whose toJSON throws, is still shown, as its
  // String form.
  auto exported = Export(c, v);
  if (exported) return GoFormat(*exported);
  return ToText(c->GetIsolate(), c, v);
}

template <logger::Level L>
void HostLog(const Info& info) {
  logger::Logger log = logger::Default();
  // Tested before the arguments are turned into text, so that a disabled level neither costs the
  // conversion nor runs getters and toJSON methods of the logged values.
  if (!log.Enabled(L)) return;
  auto c = Current(info);
  std::string text;
  for (int i = 0; i < info.Length(); ++i) {
    if (i > 0) text += ' ';
    // Strings go in as they are and the rest through Describe: Info('a', {b: 1}) logs "a
    // map[b:1]".
    text += info[i]->IsString() ? ToText(info.GetIsolate(), c, info[i]) : Describe(c, info[i]);
  }
  switch (L) {
    case logger::Level::kDebug:
      // The text is passed as an argument and not as the format, so braces a script logs are not
      // read as placeholders.
      log.Debugf("{}", text);
      break;
    case logger::Level::kInfo:
      log.Infof("{}", text);
      break;
    case logger::Level::kWarn:
      log.Warnf("{}", text);
      break;
    case logger::Level::kError:
      log.Errorf("{}", text);
      break;
  }
}

// Sleeps on the VM's clock; ends early when the call's context ends (which also terminates the script).
void HostSleepMill(const Info& info) {
  v8::Isolate* iso = info.GetIsolate();
  auto* vm = VM::Impl::From(iso);
  double ms = 0;
  if (info.Length() > 0) {
    // Number conversion may run the script's valueOf. If that throws, the exception ends here, the
    // time counts as 0 and there is no sleep.
    v8::TryCatch tc(iso);
    ms = info[0]->NumberValue(Current(info)).FromMaybe(0);
  }
  // Written as a negation so that NaN returns here too, along with zero and negative times.
  if (!(ms > 0)) return;
  // Infinity passes the test above and is cut here as well. 1e11 ms are 1e17 ns, about three
  // years, while a signed 64-bit count reaches 9.2e18.
  ms = std::min(ms, 1e11);  // keeps the wake-up time representable
  ctx::Context c = vm->call_ctx ? *vm->call_ctx : ctx::Context::Background();
  struct Wait {
    std::mutex mu;
    std::condition_variable cv;
  };
  auto w = std::make_shared<Wait>();  // the callback may still run after we return
  // Taking the mutex before notifying closes a gap: the context cannot end unnoticed between the
  // sleeper's test of c.Done() and the start of its wait.
  auto sub = c.OnDone([w] {
    std::lock_guard g(w->mu);
    w->cv.notify_all();
  });
  auto until = vm->clock->Now() + std::chrono::duration_cast<std::chrono::system_clock::duration>(
                                      std::chrono::duration<double, std::milli>(ms));
  std::unique_lock lk(w->mu);
  if (vm->clock->WaitUntil(lk, w->cv, until, [&] { return c.Done(); })) {
    // Woken by the end of the call's context: the script is being terminated; throwing keeps the
    // statements after the sleep from running first.
    iso->ThrowException(v8::Exception::Error(Str(iso, errors::Text(c.Err()))));
  }
}

// The polynomial argument as a 64-bit pattern: BigInts exactly, other values as numbers (exact only up
// to 2^53), whole part taken and wrapped into 64 bits. Empty for undefined, null and NaN.
std::optional<uint64_t> Poly(v8::Local<v8::Context> c, v8::Local<v8::Value> v) {
  if (v->IsUndefined() || v->IsNull()) return std::nullopt;
  // Takes the low 64 bits of the two's complement form, so -1n gives a pattern of all ones.
  if (v->IsBigInt()) return v.As<v8::BigInt>()->Uint64Value();
  v8::TryCatch tc(c->GetIsolate());
  double d = 0;
  // A conversion that throws, as for a Symbol, counts as no polynomial; the TryCatch keeps the
  // exception from reaching the script.
  if (!v->NumberValue(c).To(&d) || std::isnan(d)) return std::nullopt;
  if (std::isinf(d)) return 0;
  d = std::trunc(d);
  // Going through int64_t gives negative numbers their two's complement pattern: -1.5 is cut to -1
  // and becomes 0xFFFFFFFFFFFFFFFF. A direct cast of a negative double to uint64_t would be
  // undefined.
  if (std::fabs(d) < kTwo63) return static_cast<uint64_t>(static_cast<int64_t>(d));
  // Wraps what int64_t cannot hold: 2^64 + 4096 gives 4096, and -2^63 - 2048 stays negative after
  // fmod and becomes 2^63 - 2048. The last comparison keeps a value of 2^64 out of the cast, where
  // it would be undefined.
  d = std::fmod(d, kTwo64);
  if (d < 0) d += kTwo64;
  return d >= kTwo64 ? 0 : static_cast<uint64_t>(d);
}

enum class Sum { k16, k32, k64, kModbus };

// One body for four script functions. S picks the width of the table and the type of the result;
// kModbus alone ignores the second argument and uses the fixed polynomial. Tables come from the
// VM's caches, so further calls with the same polynomial skip building one.
template <Sum S>
void HostChecksum(const Info& info) {
  v8::Isolate* iso = info.GetIsolate();
  auto* vm = VM::Impl::From(iso);
  auto c = Current(info);
  v8::Local<v8::Value> data = info.Length() > 0 ? info[0] : v8::Undefined(iso).As<v8::Value>();
  if (!IsBuffer(c, data)) {
    // Stop only requests the termination, which takes effect once control is back in the script.
    // The helper therefore has to return at once and leaves its return value unset.
    vm->Stop(fmt::format("data 参数不是有效的 Buffer 对象, {}", Describe(c, data)));
    return;
  }
  uint64_t poly = crc::kModbusPoly;
  if constexpr (S != Sum::kModbus) {
    auto p = Poly(c, info.Length() > 1 ? info[1] : v8::Undefined(iso).As<v8::Value>());
    if (!p) {
      vm->Stop("无效的二项式");
      return;
    }
    poly = *p;
  }
  // Fetched after Poly on purpose: converting the polynomial may run the script's valueOf, which
  // could alter the buffer. The span points into the buffer's own memory, and nothing from here to
  // the checksum runs script code.
  std::span<const uint8_t> bytes;
  {
    v8::TryCatch tc(iso);
    if (auto b = BufferToBytes(c, data)) bytes = *b;  // not viewable: the checksum of no bytes
  }
  if constexpr (S == Sum::k16 || S == Sum::kModbus) {
    // Only the low 16 bits of the polynomial count, so 0x18005 and 0x8005 share one table.
    auto& t = vm->crc16.Get(static_cast<uint16_t>(poly));
    info.GetReturnValue().Set(v8::Integer::NewFromUnsigned(iso, crc::Checksum16(bytes, t)));
  } else if constexpr (S == Sum::k32) {
    auto& t = vm->crc32.Get(static_cast<uint32_t>(poly));
    // Made from an unsigned value so that a set top bit does not turn negative: 0xCBF43926 reaches
    // the script as 3421780262.
    info.GetReturnValue().Set(v8::Integer::NewFromUnsigned(iso, crc::Checksum32(bytes, t)));
  } else {
    // Always a number, as scripts written for the platform add it to numbers; exact up to 2^53, the
    // nearest double above.
    uint64_t r = crc::Checksum64(bytes, vm->crc64.Get(poly));
    info.GetReturnValue().Set(v8::Number::New(iso, static_cast<double>(r)));
  }
}

// Every native callback, for the snapshot and each isolate made from it (null-terminated).
const intptr_t* ExternalRefs() {
  // The snapshot stores a native callback as its place in this list. The list must therefore be
  // the same, in the same order, when the blob is written and when an isolate reads it, and a
  // callback bound in LoadLibraries needs an entry here.
  static const intptr_t refs[] = {
      reinterpret_cast<intptr_t>(&HostOut),
      reinterpret_cast<intptr_t>(&HostErr),
      reinterpret_cast<intptr_t>(&HostRandom),
      reinterpret_cast<intptr_t>(&HostLog<logger::Level::kDebug>),
      reinterpret_cast<intptr_t>(&HostLog<logger::Level::kInfo>),
      reinterpret_cast<intptr_t>(&HostLog<logger::Level::kWarn>),
      reinterpret_cast<intptr_t>(&HostLog<logger::Level::kError>),
      reinterpret_cast<intptr_t>(&HostSleepMill),
      reinterpret_cast<intptr_t>(&HostChecksum<Sum::k16>),
      reinterpret_cast<intptr_t>(&HostChecksum<Sum::k32>),
      reinterpret_cast<intptr_t>(&HostChecksum<Sum::k64>),
      reinterpret_cast<intptr_t>(&HostChecksum<Sum::kModbus>),
      0,
  };
  return refs;
}

// ---- process-wide engine state ----

// Background threads of the engine (garbage collection, compilation), shared by all VMs: scripts are
// small, and one per core would sit idle.
constexpr int kPlatformThreads = 2;

void EnsurePlatform() {
  static std::once_flag once;
  // V8 can be initialised once per process, platform first. Threads that arrive during the set-up
  // wait here until it is complete.
  std::call_once(once, [] {
    // Never torn down: isolates may live until exit, and the platform's workers with them.
    static v8::Platform* platform = v8::platform::NewDefaultPlatform(kPlatformThreads).release();
    v8::V8::InitializePlatform(platform);
    v8::V8::Initialize();
  });
}

// The engine's own heap limit lies well above the VM's: the VM's is checked after each garbage
// collection, so a script that grows past it is stopped while the engine still has room, even when one
// allocation takes a large step.
constexpr size_t kEngineLimitFactor = 4;

// Terminating only asks the script to stop; Guarded then sees the flag and reports the heap error.
// The flag is never cleared, so one breach spends the VM for good, even if a later collection
// would free the memory.
void CheckHeap(v8::Isolate* iso, v8::GCType, v8::GCCallbackFlags, void* data) {
  auto* vm = static_cast<VM::Impl*>(data);
  v8::HeapStatistics hs;
  iso->GetHeapStatistics(&hs);
  if (hs.used_heap_size() > vm->heap_limit) {
    vm->exhausted = true;
    iso->TerminateExecution();
  }
}

// At the engine's limit: room for the stopped script to unwind instead of ending the process, a few
// times at most. One large allocation may already lie beyond the limit, so the room is counted from
// what the heap holds.
constexpr size_t kHeapHeadroom = size_t{32} << 20;
constexpr int kMaxHeapRaises = 8;

// The value returned is the engine's new limit. With a current limit of 256 MB and 300 MB already
// held, it becomes 332 MB; counting from 256 would give 288 MB, which the heap has passed already.
// Once the raises are used up the limit stays as it is, and V8 ends the process if the heap still
// cannot be kept under it.
size_t NearHeapLimit(void* data, size_t current, size_t /*initial*/) {
  auto* vm = static_cast<VM::Impl*>(data);
  vm->exhausted = true;
  vm->isolate->TerminateExecution();
  if (vm->heap_raises >= kMaxHeapRaises) return current;
  ++vm->heap_raises;
  v8::HeapStatistics hs;
  vm->isolate->GetHeapStatistics(&hs);
  return std::max(current, hs.total_heap_size()) + kHeapHeadroom;
}

// The shift turns bytes into whole megabytes, rounding down: 67108864 is shown as 64.
errors::Error HeapError(size_t limit) { return errors::Errorf("script heap limit of {} MB reached", limit >> 20); }

// An empty result means a syntax error, with the exception left in the caller's TryCatch. The name
// is what exception positions show as the source.
v8::MaybeLocal<v8::Script> Compile(v8::Isolate* iso, v8::Local<v8::Context> c, std::string_view src,
                                   std::string_view name) {
  v8::ScriptOrigin origin(iso, Str(iso, name));
  return v8::Script::Compile(c, Str(iso, src), &origin);
}

// Fills the context in an order that matters. The prelude comes first, because bundles may use
// require and crypto while they load; each bundle then runs through define; finish comes last,
// because its aliases, such as _ for lodash, read globals that the bundles have set. The first
// failure ends the loading.
errors::Error LoadLibraries(v8::Isolate* iso, v8::Local<v8::Context> c) {
  v8::TryCatch tc(iso);
  auto host = v8::Object::New(iso);
  auto fn = [&](const char* name, v8::FunctionCallback cb) {
    return host->Set(c, Str(iso, name), v8::Function::New(c, cb).ToLocalChecked()).FromMaybe(false);
  };
  // The chain stops at the first helper that cannot be set, so the TryCatch still holds that
  // helper's exception.
  bool ok = fn("out", HostOut) && fn("err", HostErr) && fn("getRandomValues", HostRandom) &&
            fn("Debug", HostLog<logger::Level::kDebug>) && fn("Info", HostLog<logger::Level::kInfo>) &&
            fn("Warn", HostLog<logger::Level::kWarn>) && fn("Error", HostLog<logger::Level::kError>) &&
            fn("SleepMill", HostSleepMill) && fn("checksum16", HostChecksum<Sum::k16>) &&
            fn("checksum32", HostChecksum<Sum::k32>) && fn("checksum64", HostChecksum<Sum::k64>) &&
            fn("checksumModbus", HostChecksum<Sum::kModbus>);
  if (!ok) return errors::WrapCoded(Thrown(iso, tc), code::kJsSetGlobal);

  v8::Local<v8::Script> script;
  v8::Local<v8::Value> prelude, loader;
  v8::Local<v8::Value> host_arg[] = {host};
  // Running the prelude yields its outer function, not yet called. Calling that with host gives
  // the loader object, and the helpers stay reachable only through what the prelude chose to
  // expose.
  if (!Compile(iso, c, kPrelude, "prelude.js").ToLocal(&script) || !script->Run(c).ToLocal(&prelude) ||
      !prelude.As<v8::Function>()->Call(c, v8::Undefined(iso), 1, host_arg).ToLocal(&loader)) {
    return errors::WrapCoded(Thrown(iso, tc), code::kJsSetGlobal);
  }
  auto loader_obj = loader.As<v8::Object>();
  auto define = loader_obj->Get(c, Str(iso, "define")).ToLocalChecked().As<v8::Function>();
  auto finish = loader_obj->Get(c, Str(iso, "finish")).ToLocalChecked().As<v8::Function>();

  for (const Bundle& b : Bundles()) {
    std::string src;
    src.reserve(b.text.size() + 64);
    // The opening has no line break, so line numbers in errors match the bundle's own. The closing
    // part starts on a new line, because a bundle ending in a // comment would otherwise swallow
    // the bracket.
    src += "(function (module, exports, require) {";
    src += b.text;
    src += "\n})";
    v8::Local<v8::Value> factory;
    if (!Compile(iso, c, src, b.path).ToLocal(&script)) {
      return errors::Errorf("compile {} err,{}", b.path, ExceptionText(iso, tc));
    }
    bool ran = script->Run(c).ToLocal(&factory);
    if (ran) {
      // Running the wrapper only produced the factory; define calls it and registers its exports
      // afterwards. A bundle can thus require just the modules loaded before it, which makes the
      // order of Bundles() part of the contract.
      v8::Local<v8::Value> argv[] = {Str(iso, b.name), Str(iso, b.global), factory};
      ran = !define->Call(c, v8::Undefined(iso), 3, argv).IsEmpty();
    }
    if (!ran) {
      return errors::WrapCoded(errors::Errorf("{}: {}", b.path, ExceptionText(iso, tc)), code::kJsLoadLibrary);
    }
  }
  if (finish->Call(c, v8::Undefined(iso), 0, nullptr).IsEmpty()) {
    return errors::WrapCoded(Thrown(iso, tc), code::kJsSetGlobal);
  }
  return nullptr;
}

struct Snapshot {
  v8::StartupData blob{nullptr, 0};
  errors::Error err;
};

// The static's initialiser runs once, and threads that come meanwhile wait for it. A failure is
// kept like a success: later calls get the same error without another try. The snapshot is never
// freed, since isolates made from the blob need it as long as they live.
const Snapshot& GetSnapshot() {
  static const Snapshot* snap = [] {
    EnsurePlatform();
    auto* s = new Snapshot();
    v8::SnapshotCreator creator(ExternalRefs());
    v8::Isolate* iso = creator.GetIsolate();
    {
      v8::HandleScope hs(iso);
      auto c = v8::Context::New(iso);
      {
        v8::Context::Scope cs(c);
        s->err = LoadLibraries(iso, c);
      }
      // Being the default context, this is what Context::New copies in each isolate made from the
      // blob, with the libraries already in place.
      creator.SetDefaultContext(c);
    }
    // Comes after the block above because the blob must be made with no handle scope open. kKeep
    // leaves compiled functions in it, so VMs need not compile them again.
    s->blob = creator.CreateBlob(v8::SnapshotCreator::FunctionCodeHandling::kKeep);
    if (!s->err && s->blob.raw_size == 0) s->err = errors::Plain("the library snapshot could not be made");
    if (s->err) logger::Errorf("script libraries: {}", s->err);
    return s;
  }();
  return *snap;
}

}  // namespace

// ---- VM ----

VM::Impl::~Impl() {
  if (!isolate) return;
  {
    // The persistent handles belong to the isolate and must go before it does. The inner block
    // also releases the lock and leaves the isolate, as Dispose may not run on one that is still
    // entered.
    v8::Locker locker(isolate);
    v8::Isolate::Scope scope(isolate);
    handler.Reset();
    to_json_key.Reset();
    context.Reset();
  }
  while (watch->state.load() == Watch::kFiring) std::this_thread::yield();  // no termination after disposal
  watch->state.store(Watch::kIdle);
  isolate->Dispose();
}

void VM::Impl::Stop(std::string text) {
  // The first text wins, so a further stop before the script has unwound cannot hide the original
  // cause. Guarded reports the text and clears it.
  if (!stop_error) stop_error = std::move(text);
  isolate->TerminateExecution();
}

// The end of the call and the end of the context race for the watch: whichever moves it away from
// kArmed first decides. If body finishes first, the state goes to kIdle and the callback finds
// nothing to end. If the callback is first, it passes through kFiring while it requests the
// termination and then sets kFired, and Guarded waits for that before cleaning up.
errors::Error VM::Impl::Guarded(const ctx::Context& c, errors::code::Row code, Body body) {
  if (auto e = c.Err()) return errors::WrapCoded(e, code);
  if (exhausted) return errors::WrapCoded(HeapError(heap_limit), code);
  v8::Locker locker(isolate);
  v8::Isolate::Scope is(isolate);
  v8::HandleScope hs(isolate);
  auto lc = context.Get(isolate);
  v8::Context::Scope cs(lc);

  stop_error.reset();
  // Borrowed from the caller and therefore valid only during this call; it is cleared again before
  // returning.
  call_ctx = &c;
  // Armed before subscribing: a context that ends right after OnDone must find the watch armed, or
  // the script would run on without being stopped.
  watch->state.store(Watch::kArmed);
  ctx::Subscription sub = c.OnDone([w = watch] {
    int armed = Watch::kArmed;
    if (w->state.compare_exchange_strong(armed, Watch::kFiring)) {
      w->isolate->TerminateExecution();
      w->state.store(Watch::kFired);
    }
  });
  errors::Error err;
  {
    v8::TryCatch tc(isolate);
    err = body(lc, tc);
    bool fired = false;
    int armed = Watch::kArmed;
    if (!watch->state.compare_exchange_strong(armed, Watch::kIdle)) {
      // Ended while running: wait for the termination to be requested, so that it is cancelled below
      // rather than hitting a later call.
      while (watch->state.load() == Watch::kFiring) std::this_thread::yield();
      watch->state.store(Watch::kIdle);
      fired = true;
    }
    sub.Reset();
    if (fired || stop_error || exhausted) {
      // The call is over: clear the termination so the VM takes later calls (but for an exhausted
      // VM, which refuses them).
      isolate->CancelTerminateExecution();
      // Replaces whatever body returned, even a success, so a context that ended during the last
      // steps still fails the call. When several causes meet, the heap limit goes before the
      // context's end, and that before a helper's stop text.
      err = exhausted ? HeapError(heap_limit) : fired ? c.Err() : errors::Plain(*stop_error);
    }
  }
  call_ctx = nullptr;
  stop_error.reset();
  // An error that already carries a response keeps its own code, such as the missing handler
  // reported by Load; the others get the caller's code.
  if (!err || errors::UnWrapResponse(err)) return err;
  return errors::WrapCoded(err, code);
}

VM::VM(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Moving hands over just the pointer. The Impl keeps its address, which the isolate's data slot
// and both heap callbacks hold.
VM::VM(VM&&) noexcept = default;
VM& VM::operator=(VM&&) noexcept = default;
VM::~VM() = default;

errors::Error VM::SetObj(std::string_view name, const json::Value& value) {
  return impl_->Guarded(ctx::Context::Background(), code::kJsSetGlobal,
                        [&](v8::Local<v8::Context> c, v8::TryCatch& tc) -> errors::Error {
                          v8::Isolate* iso = impl_->isolate;
                          // A set that throws comes back empty and counts as failed, for instance
                          // when a script has defined a throwing setter under this name.
                          if (!c->Global()->Set(c, Str(iso, name), Import(iso, value)).FromMaybe(false)) {
                            return Thrown(iso, tc);
                          }
                          return nullptr;
                        });
}

// What the script declares at its top level stays in the context, so loading a second script that
// also says const handler fails on the repeated name. The stored handler is replaced only at the
// very end; a failed load leaves the former one in place.
errors::Error VM::Load(const ctx::Context& cx, std::string_view script) {
  return impl_->Guarded(cx, code::kJsScript, [&](v8::Local<v8::Context> c, v8::TryCatch& tc) -> errors::Error {
    v8::Isolate* iso = impl_->isolate;
    v8::Local<v8::Script> s;
    if (!Compile(iso, c, script, "script.js").ToLocal(&s) || s->Run(c).IsEmpty()) return Thrown(iso, tc);
    v8::Local<v8::Value> fn;
    if (!Compile(iso, c, kHandlerLookup, "lookup.js").ToLocal(&s) || !s->Run(c).ToLocal(&fn) || !fn->IsFunction()) {
      // A lookup cut short by a termination says nothing about whether a handler exists, so it
      // must not be reported as a missing one.
      if (tc.HasTerminated()) return Thrown(iso, tc);
      return errors::Coded(code::kJsNoHandler);
    }
    impl_->handler.Reset(iso, fn.As<v8::Function>());
    return nullptr;
  });
}

bool VM::Exhausted() const { return impl_->exhausted; }

errors::Result<Value> VM::Call(const ctx::Context& cx, std::span<const json::Value> args) {
  Value out;
  auto err = impl_->Guarded(cx, code::kJsHandler, [&](v8::Local<v8::Context> c, v8::TryCatch& tc) -> errors::Error {
    v8::Isolate* iso = impl_->isolate;
    if (impl_->handler.IsEmpty()) return errors::Coded(code::kJsNoHandler);
    // Calls with up to eight arguments need no vector; a ninth moves them all to one.
    constexpr size_t kInline = 8;
    v8::Local<v8::Value> inline_argv[kInline];
    std::vector<v8::Local<v8::Value>> heap_argv;
    v8::Local<v8::Value>* argv = inline_argv;
    if (args.size() > kInline) {
      heap_argv.resize(args.size());
      argv = heap_argv.data();
    }
    for (size_t i = 0; i < args.size(); ++i) argv[i] = Import(iso, args[i]);
    v8::Local<v8::Value> r;
    if (!impl_->handler.Get(iso)->Call(c, v8::Undefined(iso), static_cast<int>(args.size()), argv).ToLocal(&r)) {
      return Thrown(iso, tc);
    }
    // Export may run getters and toJSON methods of the script, so it has to stay inside Guarded,
    // where the context's end and the heap limit still apply.
    auto v = Export(c, r);
    if (!v) return v.error();
    out.value = std::move(*v);
    // The text is String of the result and not its JSON: [1, 2] gives "1,2".
    out.text = ToText(iso, c, r);
    return nullptr;
  });
  // A failure drops out even if it was filled in already, as happens when the context ends during
  // the export.
  if (err) return errors::Fail(err);
  return out;
}

// The callback runs with the lock held and the context entered. The handles it gets die when
// Guarded returns, so it must copy out what it wants to keep.
errors::Error Eval(VM& vm, std::string_view expr,
                   const std::function<void(v8::Local<v8::Context>, v8::Local<v8::Value>)>& fn) {
  auto& impl = vm.impl();
  return impl.Guarded(ctx::Context::Background(), code::kJsScript,
                      [&](v8::Local<v8::Context> c, v8::TryCatch& tc) -> errors::Error {
                        v8::Local<v8::Script> s;
                        v8::Local<v8::Value> v;
                        if (!Compile(impl.isolate, c, expr, "eval.js").ToLocal(&s) || !s->Run(c).ToLocal(&v)) {
                          return Thrown(impl.isolate, tc);
                        }
                        fn(c, v);
                        return nullptr;
                      });
}

// Optional, as GetVm makes the snapshot on demand; calling it early moves the cost and any load
// error to start-up.
errors::Error Init() { return GetSnapshot().err; }

// The clock is kept by address and must outlive the VM. The isolate's data slot is filled before
// any script can run, because the host helpers find their Impl through it.
errors::Result<VM> GetVm(ctx::Clock& clock, size_t heap_limit) {
  const Snapshot& snap = GetSnapshot();
  if (snap.err) {
    if (errors::UnWrapResponse(snap.err)) return errors::Fail(snap.err);
    // Some load errors arrive without a code, such as a bundle that does not compile; they get the
    // library code here.
    return errors::Fail(errors::WrapCoded(snap.err, code::kJsLoadLibrary));
  }
  auto impl = std::make_unique<VM::Impl>();
  v8::Isolate::CreateParams params;
  params.snapshot_blob = const_cast<v8::StartupData*>(&snap.blob);
  params.external_references = ExternalRefs();
  // Buffer memory lies outside the script heap and has its own budget of the same size: with a
  // limit of 64 MB a script may hold 64 MB of objects and another 64 MB of buffers.
  params.array_buffer_allocator_shared = NewBudgetAllocator(heap_limit);
  params.constraints.ConfigureDefaultsFromHeapSize(0, heap_limit * kEngineLimitFactor);
  v8::Isolate* iso = v8::Isolate::New(params);
  impl->isolate = iso;
  impl->clock = &clock;
  impl->heap_limit = heap_limit;
  impl->watch->isolate = iso;
  iso->SetData(0, impl.get());
  iso->AddNearHeapLimitCallback(NearHeapLimit, impl.get());
  iso->AddGCEpilogueCallback(CheckHeap, impl.get());
  {
    v8::Locker locker(iso);
    v8::Isolate::Scope scope(iso);
    v8::HandleScope hs(iso);
    auto c = v8::Context::New(iso);
    if (c.IsEmpty()) {
      // On this return the block's scopes close before impl is destroyed, so its destructor can
      // dispose of the isolate.
      return errors::Fail(errors::WrapCoded(errors::Plain("the VM's context could not be made"), code::kJsLoadLibrary));
    }
    impl->context.Reset(iso, c);
    // Made once per VM and internalised, the form V8 uses for property keys, so lookups need not
    // convert it each time.
    impl->to_json_key.Reset(iso, v8::String::NewFromUtf8Literal(iso, "toJSON", v8::NewStringType::kInternalized));
  }
  return VM(std::move(impl));
}

}  // namespace jsvm
