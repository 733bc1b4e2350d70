// The VM cache: one VM per script id, kept while it is used at least every five minutes.
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <memory>
#include <utility>
#include <vector>

#include "errors/codes.h"
#include "jsvm/jsvm.h"
#include "logger/logger.h"

namespace jsvm {
namespace {

namespace code = errors::code;

// Releases a CallLock taken by Lock.
class Held {
 public:
  explicit Held(CallLock& l) : l_(l) {}
  ~Held() { l_.Unlock(); }
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;

 private:
  CallLock& l_;
};

// The digest of a script as 32 lower-case hex digits.
void Digest(std::string_view script, char (&out)[32]) {
  // Fetched once and a context per thread: the implicit fetch of EVP_Digest costs more than hashing a
  // short script.
  static EVP_MD* const kMd5 = EVP_MD_fetch(nullptr, "MD5", nullptr);
  thread_local std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> mdc(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (!kMd5 || !mdc || EVP_DigestInit_ex2(mdc.get(), kMd5, nullptr) != 1 ||
      EVP_DigestUpdate(mdc.get(), script.data(), script.size()) != 1 || EVP_DigestFinal_ex(mdc.get(), md, &n) != 1) {
    EVP_Digest(script.data(), script.size(), md, &n, EVP_md5(), nullptr);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  for (unsigned i = 0; i < 16; ++i) {
    out[2 * i] = kHex[md[i] >> 4];
    out[2 * i + 1] = kHex[md[i] & 0xF];
  }
}

// The ids this thread last computed, by a quick hash of the script: a guess that a hit confirms
// against an entry whose id is known to be its script's digest and whose script is the same text.
struct IdGuess {
  size_t hash = 0;
  bool set = false;
  char id[32];
};
thread_local std::array<IdGuess, 8> id_guesses;

}  // namespace

std::string ScriptId(std::string_view script) {
  char id[32];
  Digest(script, id);
  return std::string(id, sizeof id);
}

errors::Error CallLock::Lock(const ctx::Context& c) {
  State* s = state_.get();
  bool free = false;
  if (s->busy.compare_exchange_strong(free, true, std::memory_order_acquire)) return nullptr;
  auto sub = c.OnDone([st = state_] {
    std::lock_guard g(st->mu);
    st->cv.notify_all();
  });
  std::unique_lock lk(s->mu);
  // Counted before looking again, so that Unlock either sees us waiting or we see it released.
  s->waiters.fetch_add(1);
  for (;;) {
    free = false;
    if (s->busy.compare_exchange_strong(free, true)) break;
    if (c.Done()) {
      s->waiters.fetch_sub(1);
      return c.Err();
    }
    s->cv.wait(lk);
  }
  s->waiters.fetch_sub(1);
  return nullptr;
}

void CallLock::Unlock() {
  State* s = state_.get();
  s->busy.store(false);
  if (s->waiters.load() > 0) {
    { std::lock_guard lk(s->mu); }  // a waiter between its look and its wait is in the wait after this
    s->cv.notify_all();
  }
}

JSvm::JSvm(VM vm, std::string script) : vm_(std::move(vm)), script_(std::move(script)) {}

errors::Error JSvm::SetObj(std::string_view name, const json::Value& value) {
  if (auto e = lock_.Lock(ctx::Context::Background())) return errors::Wrap400Err(e, code::kJsSetGlobal);
  Held h(lock_);
  return vm_.SetObj(name, value);
}

std::string JSvm::Script() {
  std::lock_guard g(meta_);
  return script_;
}

Cache::Cache(ctx::Clock& clock) : Cache(clock, Options{}) {}

Cache::Cache(ctx::Clock& clock, Options options) : clock_(clock), sched_(clock, "vm-sweep"), opts_(std::move(options)) {
  sweeper_ = sched_->Every(opts_.sweep, [this] {
    DeleteExpired();
    if (opts_.after_sweep) opts_.after_sweep();
  });
}

Cache::Cache(ctx::Scheduler& sched, Options options)
    : clock_(sched.GetClock()), sched_(sched), opts_(std::move(options)) {
  sweeper_ = sched_->Every(opts_.sweep, [this] {
    DeleteExpired();
    if (opts_.after_sweep) opts_.after_sweep();
  });
}

Cache::~Cache() { sweeper_.Cancel(); }

size_t Cache::Len() const {
  size_t n = 0;
  for (const Shard& sh : shards_) {
    std::lock_guard g(sh.mu);
    n += sh.items.size();
  }
  return n;
}

void Cache::DeleteExpired() {
  std::vector<std::shared_ptr<JSvm>> dropped;  // disposed after the shard's lock is released
  for (Shard& sh : shards_) {
    {
      std::lock_guard g(sh.mu);
      auto now = clock_.Now();
      for (auto it = sh.items.begin(); it != sh.items.end();) {
        if (it->second.expires <= now) {
          dropped.push_back(std::move(it->second.vm));
          it = sh.items.erase(it);
          count_.fetch_sub(1, std::memory_order_relaxed);
        } else {
          ++it;
        }
      }
    }
    dropped.clear();
  }
}

void Cache::Store(std::string_view id, std::shared_ptr<JSvm> vm, std::string_view script, bool digest) {
  std::shared_ptr<JSvm> old;
  bool added = false;
  Shard& sh = ShardOf(id);
  std::unique_lock g(sh.mu);
  auto it = sh.items.find(id);
  if (it == sh.items.end()) {
    it = sh.items.emplace(std::string(id), Entry{}).first;
    count_.fetch_add(1, std::memory_order_relaxed);
    added = true;
  }
  Entry& e = it->second;
  old = std::exchange(e.vm, std::move(vm));
  if (e.script != script) {
    e.script.assign(script);
    e.digest = digest;
  } else {
    e.digest = e.digest || digest;
  }
  e.expires = clock_.Now() + opts_.expiry;
  g.unlock();
  // `old` (a VM another first call built at the same time) is released after the lock.
  old.reset();
  if (added) EvictBeyondCap(id);
}

void Cache::Discard(std::string_view id, const JSvm& vm) {
  std::shared_ptr<JSvm> dropped;  // disposed after the lock
  Shard& sh = ShardOf(id);
  std::lock_guard g(sh.mu);
  auto it = sh.items.find(id);
  if (it == sh.items.end() || it->second.vm.get() != &vm) return;
  dropped = std::move(it->second.vm);
  sh.items.erase(it);
  count_.fetch_sub(1, std::memory_order_relaxed);
}

void Cache::EvictBeyondCap(std::string_view keep) {
  // A miss builds a VM, which costs far more than this scan of every entry.
  while (count_.load(std::memory_order_relaxed) > opts_.max_vms) {
    Shard* oldest_shard = nullptr;
    std::string oldest_id;
    ctx::Time oldest = ctx::Time::max();
    for (Shard& sh : shards_) {
      std::lock_guard g(sh.mu);
      for (const auto& [id, e] : sh.items) {
        if (e.expires < oldest && id != keep) {
          oldest = e.expires;
          oldest_id = id;
          oldest_shard = &sh;
        }
      }
    }
    if (!oldest_shard) return;
    std::shared_ptr<JSvm> dropped;  // disposed after the lock
    std::lock_guard g(oldest_shard->mu);
    auto it = oldest_shard->items.find(oldest_id);
    // used again meanwhile: look again
    if (it == oldest_shard->items.end() || it->second.expires != oldest) continue;
    dropped = std::move(it->second.vm);
    oldest_shard->items.erase(it);
    count_.fetch_sub(1, std::memory_order_relaxed);
  }
}

std::shared_ptr<JSvm> Cache::Hit(std::string_view id, std::string_view script, bool need_digest, bool digest) {
  Shard& sh = ShardOf(id);
  std::lock_guard g(sh.mu);
  auto it = sh.items.find(id);
  if (it == sh.items.end()) return nullptr;
  Entry& e = it->second;
  auto now = clock_.Now();
  // Same text, same digest: cheaper than hashing again.
  if (e.expires <= now || (need_digest && !e.digest) || e.script != script) return nullptr;
  e.expires = now + opts_.expiry;
  e.digest = e.digest || digest;
  return e.vm;
}

errors::Result<std::shared_ptr<JSvm>> Cache::Get(const ctx::Context& c, std::string_view id, std::string_view script,
                                                 bool digest) {
  if (auto vm = Hit(id, script, false, digest)) return vm;  // the usual case: stored again in one look-up
  std::shared_ptr<JSvm> vm;
  {
    Shard& sh = ShardOf(id);
    std::lock_guard g(sh.mu);
    auto it = sh.items.find(id);
    if (it != sh.items.end() && it->second.expires > clock_.Now()) vm = it->second.vm;
  }
  if (vm) {
    bool same = false;
    {
      std::lock_guard g(vm->meta_);
      same = vm->script_ == script;
    }
    if (!same) {
      if (auto e = vm->lock_.Lock(c)) return errors::Fail(errors::Wrap400Err(e, code::kJsScript));
      Held h(vm->lock_);
      if (auto e = vm->vm_.Load(c, script)) {
        if (vm->vm_.Exhausted()) Discard(id, *vm);
        return errors::Fail(e);
      }
      std::lock_guard g(vm->meta_);
      vm->script_ = std::string(script);
    }
  } else {
    auto fresh = GetVm(clock_, opts_.heap_limit);
    if (!fresh) return errors::Fail(fresh.error());
    if (auto e = fresh->Load(c, script)) return errors::Fail(e);
    vm = std::make_shared<JSvm>(std::move(*fresh), std::string(script));
  }
  Store(id, vm, script, digest);
  return vm;
}

errors::Result<std::shared_ptr<JSvm>> Cache::GetJsVm(const ctx::Context& c, std::string_view id,
                                                     std::string_view script) {
  return Get(c, id, script, false);
}

errors::Result<Value> Cache::Call(const ctx::Context& c, std::string_view id, JSvm& j,
                                  std::span<const json::Value> args) {
  if (auto e = j.lock_.Lock(c)) return errors::Fail(errors::Wrap400Err(e, code::kJsHandler));
  auto r = [&] {
    Held h(j.lock_);
    return j.vm_.Call(c, args);
  }();
  if (!r && j.vm_.Exhausted()) {
    logger::Errorf("脚本内存超出限制, 丢弃脚本虚拟机: id={}", id);
    Discard(id, j);
  }
  return r;
}

errors::Result<Value> Cache::RunByIdAndScript(const ctx::Context& c, std::string_view id, std::string_view script,
                                              std::span<const json::Value> args) {
  auto vm = Get(c, id, script, false);
  if (!vm) return errors::Fail(vm.error());
  return Call(c, id, **vm, args);
}

errors::Result<Value> Cache::Run(const ctx::Context& c, std::string_view script, std::span<const json::Value> args) {
  size_t h = std::hash<std::string_view>{}(script);
  IdGuess& guess = id_guesses[h % id_guesses.size()];
  if (guess.set && guess.hash == h) {
    std::string_view gid(guess.id, sizeof guess.id);
    if (auto vm = Hit(gid, script, true, true)) return Call(c, gid, *vm, args);
  }
  char id[32];
  Digest(script, id);
  std::copy(std::begin(id), std::end(id), guess.id);
  guess.hash = h;
  guess.set = true;
  std::string_view sid(id, sizeof id);
  auto vm = Get(c, sid, script, true);
  if (!vm) return errors::Fail(vm.error());
  return Call(c, sid, **vm, args);
}

Cache& DefaultCache() {
  static Cache* cache = new Cache();  // lives until exit: VMs are never disposed during static teardown
  return *cache;
}

}  // namespace jsvm
