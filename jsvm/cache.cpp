// The VM cache: one VM per script id, kept while it is used at least every five minutes.
#include <openssl/evp.h>

#include <memory>
#include <vector>

#include "errors/codes.h"
#include "jsvm/jsvm.h"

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

}  // namespace

std::string ScriptId(std::string_view script) {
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
  std::string out;
  out.reserve(n * 2);
  for (unsigned i = 0; i < n; ++i) {
    out += kHex[md[i] >> 4];
    out += kHex[md[i] & 0xF];
  }
  return out;
}

errors::Error CallLock::Lock(const ctx::Context& c) {
  auto s = state_;
  {
    std::lock_guard lk(s->mu);
    if (!s->busy) {
      s->busy = true;
      return nullptr;
    }
  }
  auto sub = c.OnDone([s] {
    std::lock_guard g(s->mu);
    s->cv.notify_all();
  });
  std::unique_lock lk(s->mu);
  s->cv.wait(lk, [&] { return !s->busy || c.Done(); });
  if (!s->busy) {
    s->busy = true;
    return nullptr;
  }
  return c.Err();
}

void CallLock::Unlock() {
  {
    std::lock_guard lk(state_->mu);
    state_->busy = false;
  }
  state_->cv.notify_all();
}

JSvm::JSvm(VM vm, std::string script)
    : vm_(std::move(vm)), script_(std::move(script)) {}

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

Cache::Cache(ctx::Clock& clock, Options options) : clock_(clock), opts_(std::move(options)) {
  // The first sweep is due a full period after the cache was made, however late the thread starts.
  sweeper_ = std::thread([this, next = clock_.Now() + opts_.sweep] { SweepLoop(next); });
}

Cache::~Cache() {
  {
    std::lock_guard g(stop_mu_);
    stop_ = true;
  }
  stop_cv_.notify_all();
  sweeper_.join();
}

void Cache::SweepLoop(ctx::Time next) {
  std::unique_lock lk(stop_mu_);
  for (;;) {
    if (clock_.WaitUntil(lk, stop_cv_, next, [this] { return stop_; })) return;
    next += opts_.sweep;
    if (auto now = clock_.Now(); next <= now) next = now + opts_.sweep;
    lk.unlock();
    DeleteExpired();
    if (opts_.after_sweep) opts_.after_sweep();
    lk.lock();
  }
}

size_t Cache::Len() const {
  std::lock_guard g(mu_);
  return items_.size();
}

void Cache::DeleteExpired() {
  std::vector<std::shared_ptr<JSvm>> dropped;  // disposed after the cache's lock is released
  {
    std::lock_guard g(mu_);
    auto now = clock_.Now();
    for (auto it = items_.begin(); it != items_.end();) {
      if (it->second.expires <= now) {
        dropped.push_back(std::move(it->second.vm));
        it = items_.erase(it);
      } else {
        ++it;
      }
    }
  }
}

void Cache::Store(const std::string& id, std::shared_ptr<JSvm> vm) {
  std::shared_ptr<JSvm> old;
  std::lock_guard g(mu_);
  auto& e = items_[id];
  old = std::exchange(e.vm, std::move(vm));
  e.expires = clock_.Now() + opts_.expiry;
  // `old` (a VM another first call built at the same time) is released after the lock, in reverse
  // order of declaration.
  (void)old;
}

errors::Result<std::shared_ptr<JSvm>> Cache::GetJsVm(const ctx::Context& c, std::string_view id,
                                                     std::string_view script) {
  std::shared_ptr<JSvm> vm;
  {
    std::lock_guard g(mu_);
    auto it = items_.find(id);
    auto now = clock_.Now();
    if (it != items_.end() && it->second.expires > now) {
      vm = it->second.vm;
      bool same = false;
      {
        std::lock_guard m(vm->meta_);
        same = vm->script_ == script;  // same text, same digest; cheaper than hashing again
      }
      if (same) {  // the usual case: stored again right here, in one look-up
        it->second.expires = now + opts_.expiry;
        return vm;
      }
    }
  }
  std::string key(id);
  if (vm) {
    bool same = false;
    {
      std::lock_guard g(vm->meta_);
      same = vm->script_ == script;  // same text, same digest; cheaper than hashing again
    }
    if (!same) {
      if (auto e = vm->lock_.Lock(c)) return errors::Fail(errors::Wrap400Err(e, code::kJsScript));
      Held h(vm->lock_);
      if (auto e = vm->vm_.Load(c, script)) return errors::Fail(e);
      std::lock_guard g(vm->meta_);
      vm->script_ = std::string(script);
    }
  } else {
    auto fresh = GetVm(clock_);
    if (!fresh) return errors::Fail(fresh.error());
    if (auto e = fresh->Load(c, script)) return errors::Fail(e);
    vm = std::make_shared<JSvm>(std::move(*fresh), std::string(script));
  }
  Store(key, vm);
  return vm;
}

errors::Result<Value> Cache::RunByIdAndScript(const ctx::Context& c, std::string_view id, std::string_view script,
                                              std::span<const json::Value> args) {
  auto vm = GetJsVm(c, id, script);
  if (!vm) return errors::Fail(vm.error());
  JSvm& j = **vm;
  if (auto e = j.lock_.Lock(c)) return errors::Fail(errors::Wrap400Err(e, code::kJsHandler));
  Held h(j.lock_);
  return j.vm_.Call(c, args);
}

errors::Result<Value> Cache::Run(const ctx::Context& c, std::string_view script, std::span<const json::Value> args) {
  return RunByIdAndScript(c, ScriptId(script), script, args);
}

Cache& DefaultCache() {
  static Cache* cache = new Cache();  // lives until exit: VMs are never disposed during static teardown
  return *cache;
}

}  // namespace jsvm
