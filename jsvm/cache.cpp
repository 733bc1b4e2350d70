// The VM cache: per script id the VMs its callers need at once, kept while they are used at least every
// five minutes.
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

struct JSvm::Instance {
  explicit Instance(VM v) : vm(std::move(v)) {}
  VM vm;
  std::string script;  // the script it last ran
  uint64_t gen = 0;    // the entry's gen_ when `script` is the entry's script (0: not known to be)
  ctx::Time used;      // last taken
  bool busy = true;    // held by a lease; a new VM is made for the call that waits for it
};

namespace {

namespace code = errors::code;

// A script that keeps data in _state counts on one state for all its calls: it gets one VM.
size_t PerScript(std::string_view script, size_t most) {
  return script.find("_state") == std::string_view::npos ? most : 1;
}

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

// A VM held for one call; it goes back to its entry when the lease ends.
class Cache::Lease {
 public:
  Lease() = default;  // none: the entry left the cache
  Lease(Cache& cache, std::shared_ptr<JSvm> j, std::shared_ptr<JSvm::Instance> in)
      : cache_(&cache), j_(std::move(j)), in_(std::move(in)) {}
  Lease(Lease&& o) noexcept : cache_(o.cache_), j_(std::move(o.j_)), in_(std::move(o.in_)) {}
  Lease& operator=(Lease&&) = delete;
  ~Lease() {
    if (in_) cache_->Give(*j_, in_);
  }
  explicit operator bool() const { return in_ != nullptr; }
  VM& vm() { return in_->vm; }
  JSvm::Instance& instance() { return *in_; }
  const std::shared_ptr<JSvm>& entry() const { return j_; }

 private:
  Cache* cache_ = nullptr;
  std::shared_ptr<JSvm> j_;
  std::shared_ptr<JSvm::Instance> in_;  // released after Give, so a dropped VM is disposed outside the locks
};

std::string ScriptId(std::string_view script) {
  char id[32];
  Digest(script, id);
  return std::string(id, sizeof id);
}

JSvm::JSvm(std::string id, std::string_view script, bool digest, size_t per_script)
    : id_(std::move(id)), per_script_(per_script), script_(script), digest_(digest) {}

errors::Error JSvm::SetObj(std::string_view name, const json::Value& value) {
  std::vector<std::shared_ptr<Instance>> vms;
  {
    std::lock_guard g(mu_);
    globals_.insert_or_assign(std::string(name), value);
    vms = vms_;
  }
  errors::Error err;
  for (const auto& in : vms) {
    {
      std::unique_lock lk(mu_);
      auto held = [&] { return std::find(vms_.begin(), vms_.end(), in) != vms_.end(); };
      ++waiters_;
      freed_.wait(lk, [&] { return !in->busy || !held(); });
      --waiters_;
      if (in->busy || !held()) continue;  // dropped meanwhile
      in->busy = true;
    }
    auto e = in->vm.SetObj(name, value);
    {
      std::lock_guard g(mu_);
      in->busy = false;
      if (waiters_ > 0) freed_.notify_all();
    }
    if (e && !err) err = e;
  }
  return err;
}

std::string JSvm::Script() {
  std::lock_guard g(mu_);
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
    for (const auto& [id, j] : sh.items) {
      std::lock_guard jg(j->mu_);
      n += j->vms_.size();
    }
  }
  return n;
}

void Cache::DeleteExpired() {
  // disposed after the shard's lock is released
  std::vector<std::shared_ptr<JSvm>> gone;
  std::vector<std::shared_ptr<JSvm::Instance>> idle;
  for (Shard& sh : shards_) {
    {
      std::lock_guard g(sh.mu);
      auto now = clock_.Now();
      for (auto it = sh.items.begin(); it != sh.items.end();) {
        JSvm& j = *it->second;
        std::lock_guard jg(j.mu_);
        if (j.expires_ > now) {
          // VMs made for a burst of callers that has passed
          std::erase_if(j.vms_, [&](const std::shared_ptr<JSvm::Instance>& in) {
            if (in->busy || in->used + opts_.expiry > now) return false;
            idle.push_back(in);
            count_.fetch_sub(1, std::memory_order_relaxed);
            return true;
          });
          if (!j.vms_.empty() || j.making_ > 0) {
            ++it;
            continue;
          }
        }
        Uncache(j);
        gone.push_back(std::move(it->second));
        it = sh.items.erase(it);
      }
    }
    gone.clear();
    idle.clear();
  }
}

std::shared_ptr<JSvm> Cache::Entry(std::string_view id, std::string_view script, bool need_digest, bool digest) {
  std::shared_ptr<JSvm> old;  // an expired entry, disposed after the lock
  Shard& sh = ShardOf(id);
  std::lock_guard g(sh.mu);
  auto now = clock_.Now();
  auto it = sh.items.find(id);
  if (it != sh.items.end()) {
    JSvm& j = *it->second;
    std::lock_guard jg(j.mu_);
    if (j.expires_ > now) {
      // Same text, same digest: cheaper than hashing again.
      if (need_digest && (!j.digest_ || j.script_ != script)) return nullptr;
      j.expires_ = now + opts_.expiry;
      return it->second;
    }
  }
  if (need_digest) return nullptr;
  std::shared_ptr<JSvm> fresh(new JSvm(std::string(id), script, digest, PerScript(script, opts_.max_vms_per_script)));
  fresh->expires_ = now + opts_.expiry;
  if (it == sh.items.end()) {
    sh.items.emplace(std::string(id), fresh);
  } else {
    old = std::exchange(it->second, fresh);
    std::lock_guard og(old->mu_);
    Uncache(*old);
  }
  return fresh;
}

void Cache::Uncache(JSvm& j) {
  j.cached_ = false;
  count_.fetch_sub(j.vms_.size() + j.making_, std::memory_order_relaxed);
  if (j.waiters_ > 0) j.freed_.notify_all();  // to look the id up again
}

bool Cache::Reserve(JSvm& j) {
  if (j.vms_.size() + j.making_ >= j.per_script_) return false;
  if (j.vms_.empty() && j.making_ == 0) {
    count_.fetch_add(1, std::memory_order_relaxed);  // a script's first VM is always made; others make room
    return true;
  }
  size_t n = count_.load(std::memory_order_relaxed);
  while (n < opts_.max_vms) {
    if (count_.compare_exchange_weak(n, n + 1, std::memory_order_relaxed)) return true;
  }
  return false;
}

errors::Result<Cache::Lease> Cache::Take(const ctx::Context& c, const std::shared_ptr<JSvm>& jp,
                                         std::string_view script, bool digest, errors::code::Row wait_code) {
  JSvm& j = *jp;
  std::shared_ptr<JSvm::Instance> in;
  bool load = false;
  ctx::Subscription sub;  // wakes the wait below when the context ends
  bool subscribed = false;
  std::unique_lock lk(j.mu_);
  for (;;) {
    if (!j.cached_) return Lease();
    // The first free VM, preferring one that runs the script already.
    const bool same = j.script_ == script;
    const size_t n = std::min(j.vms_.size(), j.per_script_);
    size_t found = n;
    for (size_t i = 0; i < n; ++i) {
      const JSvm::Instance& v = *j.vms_[i];
      if (v.busy) continue;
      if ((same && v.gen == j.gen_) || v.script == script) {
        in = j.vms_[i];
        break;
      }
      if (found == n) found = i;
    }
    if (!in && found < n) {
      in = j.vms_[found];
      load = true;
    }
    if (in) {
      in->busy = true;
      in->used = clock_.Now();
      if (!load) Ran(j, *in, script, digest);
      break;
    }
    if (Reserve(j)) {
      ++j.making_;
      break;
    }
    if (c.Done()) return errors::Fail(errors::WrapCoded(c.Err(), wait_code));
    if (!subscribed) {
      // OnDone may run the callback at once, which takes the lock
      lk.unlock();
      sub = c.OnDone([jp] {
        std::lock_guard g(jp->mu_);
        jp->freed_.notify_all();
      });
      subscribed = true;
      lk.lock();
      continue;
    }
    ++j.waiters_;
    j.freed_.wait(lk);
    --j.waiters_;
  }
  lk.unlock();
  sub.Reset();
  if (!in) return Make(c, jp, script, digest);
  Lease lease(*this, jp, std::move(in));
  if (load) {
    if (auto e = lease.vm().Load(c, script)) return errors::Fail(e);
    std::lock_guard g(j.mu_);
    lease.instance().script.assign(script);
    lease.instance().gen = 0;
    Ran(j, lease.instance(), script, digest);
  }
  return lease;
}

errors::Result<Cache::Lease> Cache::Make(const ctx::Context& c, const std::shared_ptr<JSvm>& jp,
                                         std::string_view script, bool digest) {
  JSvm& j = *jp;
  auto built = [&]() -> errors::Result<VM> {
    auto vm = GetVm(clock_, opts_.heap_limit);
    if (!vm) return vm;
    if (auto e = vm->Load(c, script)) return errors::Fail(e);
    return vm;
  }();
  std::unique_lock lk(j.mu_);
  --j.making_;
  if (j.waiters_ > 0) j.freed_.notify_all();  // one may make a VM in its place, or wait for this one
  if (!built) {
    if (j.cached_) count_.fetch_sub(1, std::memory_order_relaxed);
    const bool empty = j.vms_.empty() && j.making_ == 0;
    lk.unlock();
    if (empty) DropIfEmpty(j);
    return errors::Fail(built.error());
  }
  auto in = std::make_shared<JSvm::Instance>(std::move(*built));
  in->script.assign(script);
  in->used = clock_.Now();
  j.vms_.push_back(in);
  // SetObj after this sees the new VM and waits for this call; before, it left its value here.
  auto globals = j.globals_;
  Lease lease(*this, jp, in);
  Ran(j, *in, script, digest);
  lk.unlock();
  for (const auto& [name, value] : globals) {
    if (auto e = lease.vm().SetObj(name, value)) return errors::Fail(e);
  }
  if (count_.load(std::memory_order_relaxed) > opts_.max_vms) EvictBeyondCap(j);
  return lease;
}

void Cache::Ran(JSvm& j, JSvm::Instance& in, std::string_view script, bool digest) {
  if (in.gen == j.gen_) {  // it runs the entry's script, which is `script`
    j.digest_ = j.digest_ || digest;
    return;
  }
  if (j.script_ != script) {
    j.script_.assign(script);
    ++j.gen_;
    j.digest_ = digest;
    j.per_script_ = PerScript(script, opts_.max_vms_per_script);
  } else {
    j.digest_ = j.digest_ || digest;
  }
  in.gen = j.gen_;
}

void Cache::Give(JSvm& j, const std::shared_ptr<JSvm::Instance>& in) {
  bool emptied = false;
  {
    std::lock_guard g(j.mu_);
    in->busy = false;
    auto it = std::find(j.vms_.begin(), j.vms_.end(), in);
    if (it != j.vms_.end() && (in->vm.Exhausted() || static_cast<size_t>(it - j.vms_.begin()) >= j.per_script_)) {
      j.vms_.erase(it);
      if (j.cached_) count_.fetch_sub(1, std::memory_order_relaxed);
      emptied = j.vms_.empty() && j.making_ == 0;
    }
    if (j.waiters_ > 0) j.freed_.notify_all();
  }
  if (emptied) DropIfEmpty(j);
}

void Cache::DropIfEmpty(JSvm& j) {
  std::shared_ptr<JSvm> gone;  // released after the locks
  Shard& sh = ShardOf(j.id_);
  std::lock_guard g(sh.mu);
  auto it = sh.items.find(j.id_);
  if (it == sh.items.end() || it->second.get() != &j) return;
  std::lock_guard jg(j.mu_);
  if (!j.vms_.empty() || j.making_ > 0) return;
  Uncache(j);
  gone = std::move(it->second);
  sh.items.erase(it);
}

void Cache::EvictBeyondCap(const JSvm& keep) {
  // A miss builds a VM, which costs far more than this scan of every VM.
  while (count_.load(std::memory_order_relaxed) > opts_.max_vms) {
    std::shared_ptr<JSvm> owner;
    std::shared_ptr<JSvm::Instance> victim;  // disposed after the locks
    ctx::Time oldest = ctx::Time::max();
    for (Shard& sh : shards_) {
      std::lock_guard g(sh.mu);
      for (const auto& [id, j] : sh.items) {
        if (j.get() == &keep) continue;
        std::lock_guard jg(j->mu_);
        for (const auto& in : j->vms_) {
          if (in->used < oldest) {
            oldest = in->used;
            victim = in;
            owner = j;
          }
        }
      }
    }
    if (!victim) return;
    std::shared_ptr<JSvm> gone;
    Shard& sh = ShardOf(owner->id_);
    std::lock_guard g(sh.mu);
    std::lock_guard jg(owner->mu_);
    auto it = std::find(owner->vms_.begin(), owner->vms_.end(), victim);
    // used again meanwhile, or its entry went: look again
    if (it == owner->vms_.end() || victim->used != oldest || !owner->cached_) continue;
    owner->vms_.erase(it);
    count_.fetch_sub(1, std::memory_order_relaxed);
    if (owner->waiters_ > 0) owner->freed_.notify_all();
    if (owner->vms_.empty() && owner->making_ == 0) {
      auto e = sh.items.find(owner->id_);
      if (e != sh.items.end() && e->second == owner) {
        Uncache(*owner);
        gone = std::move(e->second);
        sh.items.erase(e);
      }
    }
  }
}

errors::Result<Cache::Lease> Cache::Hold(const ctx::Context& c, std::string_view id, std::string_view script,
                                         bool need_digest, bool digest, errors::code::Row wait_code) {
  for (;;) {
    auto j = Entry(id, script, need_digest, digest);
    if (!j) return Lease();
    auto lease = Take(c, j, script, digest, wait_code);
    if (!lease || *lease) return lease;
  }
}

errors::Result<std::shared_ptr<JSvm>> Cache::GetJsVm(const ctx::Context& c, std::string_view id,
                                                     std::string_view script) {
  auto lease = Hold(c, id, script, false, false, code::kJsScript);
  if (!lease) return errors::Fail(lease.error());
  return lease->entry();
}

errors::Result<Value> Cache::Call(const ctx::Context& c, Lease& lease, std::span<const json::Value> args) {
  auto r = lease.vm().Call(c, args);
  if (!r && lease.vm().Exhausted()) logger::Errorf("脚本内存超出限制, 丢弃脚本虚拟机: id={}", lease.entry()->id_);
  return r;  // the lease's end drops an exhausted VM
}

errors::Result<Value> Cache::RunByIdAndScript(const ctx::Context& c, std::string_view id, std::string_view script,
                                              std::span<const json::Value> args) {
  auto lease = Hold(c, id, script, false, false, code::kJsHandler);
  if (!lease) return errors::Fail(lease.error());
  return Call(c, *lease, args);
}

errors::Result<Value> Cache::Run(const ctx::Context& c, std::string_view script, std::span<const json::Value> args) {
  size_t h = std::hash<std::string_view>{}(script);
  IdGuess& guess = id_guesses[h % id_guesses.size()];
  if (guess.set && guess.hash == h) {
    auto lease = Hold(c, std::string_view(guess.id, sizeof guess.id), script, true, true, code::kJsHandler);
    if (!lease) return errors::Fail(lease.error());
    if (*lease) return Call(c, *lease, args);
  }
  char id[32];
  Digest(script, id);
  std::copy(std::begin(id), std::end(id), guess.id);
  guess.hash = h;
  guess.set = true;
  auto lease = Hold(c, std::string_view(id, sizeof id), script, false, true, code::kJsHandler);
  if (!lease) return errors::Fail(lease.error());
  return Call(c, *lease, args);
}

Cache& DefaultCache() {
  static Cache* cache = new Cache();  // lives until exit: VMs are never disposed during static teardown
  return *cache;
}

}  // namespace jsvm
