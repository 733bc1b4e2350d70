#include "service/etcd/registry.h"

#include <fmt/format.h>

namespace service::etcd {

struct Registry::Reg {
  std::string key;
  std::string value;
  int64_t lease = 0;
  bool gone = false;  // deregistered: a late re-registration must undo itself
  std::unique_ptr<KeepAliveHandle> keep;
};

Registry::Registry(std::shared_ptr<Client> client, RegistryOptions o)
    : client_(std::move(client)), opts_(std::move(o)) {
  worker_ = std::thread([this] { Worker(); });
}

Registry::~Registry() {
  std::map<std::string, std::shared_ptr<Reg>> regs;
  {
    std::lock_guard lk(lost_->mu);
    lost_->stop = true;
    lost_->cv.notify_all();
  }
  {
    std::lock_guard lk(mu_);
    regs.swap(regs_);
  }
  worker_.join();
  for (auto& [k, r] : regs) {
    std::unique_ptr<KeepAliveHandle> keep;
    {
      std::lock_guard lk(mu_);
      keep = std::move(r->keep);
    }
    if (keep) keep->Stop();
  }
}

std::string Registry::Key(const ServiceInstance& s) const {
  return fmt::format("{}/{}/{}", opts_.Namespace, s.Name, s.ID);
}

int64_t Registry::Renewals() const {
  std::lock_guard lk(mu_);
  return renewals_;
}

errors::Error Registry::Write(const ctx::Context& c, const std::shared_ptr<Reg>& r) {
  auto lease = client_->Grant(c, opts_.TTL.count());
  if (!lease) return lease.error();
  if (auto put = client_->Put(c, r->key, r->value, lease->id); !put) {
    // A put that was cancelled or timed out may be applied all the same, even after a deregistration
    // deleted the key: with its lease revoked it cannot land, and if it did, the key goes with it.
    auto [rc, cancel] = ctx::WithTimeout(ctx::Context::Background(), opts_.AttemptTimeout);
    (void)client_->Revoke(rc, lease->id);
    cancel();
    return put.error();
  }
  std::weak_ptr<Reg> weak = r;
  std::weak_ptr<LostQueue> q = lost_;
  auto keep = client_->KeepAlive(lease->id, opts_.TTL.count(), [q, weak] {
    if (auto queue = q.lock()) {
      std::lock_guard lk(queue->mu);
      queue->items.push_back(weak);
      queue->cv.notify_all();
    }
  });
  std::unique_ptr<KeepAliveHandle> old;
  {
    std::lock_guard lk(mu_);
    old = std::move(r->keep);
    r->keep = std::move(keep);
    r->lease = lease->id;
  }
  if (old) old->Stop();
  return nullptr;
}

errors::Error Registry::Register(const ctx::Context& c, const ServiceInstance& s) {
  auto value = json::Marshal(s);
  if (!value) return value.error();
  auto r = std::make_shared<Reg>();
  r->key = Key(s);
  r->value = *value;
  if (errors::Error e = Write(c, r)) return e;  // a failed write keeps nothing: no keep-alive, no lease
  std::unique_ptr<KeepAliveHandle> previous_keep;
  {
    std::lock_guard lk(mu_);
    std::shared_ptr<Reg> previous = std::exchange(regs_[r->key], r);
    if (previous) {
      previous->gone = true;
      previous_keep = std::move(previous->keep);
    }
  }
  if (previous_keep) previous_keep->Stop();
  return nullptr;
}

errors::Error Registry::Deregister(const ctx::Context& c, const ServiceInstance& s) {
  std::string key = Key(s);
  // The worker may be renewing this registration at the same moment and swapping its keep-alive:
  // the handle is taken out under the lock, so that only one side stops (and frees) it.
  std::unique_ptr<KeepAliveHandle> keep;
  {
    std::lock_guard lk(mu_);
    if (auto it = regs_.find(key); it != regs_.end()) {
      it->second->gone = true;
      keep = std::move(it->second->keep);
      regs_.erase(it);
    }
  }
  if (keep) keep->Stop();
  auto d = client_->Delete(c, key);
  return d ? nullptr : d.error();
}

void Registry::Worker() {
  for (;;) {
    std::shared_ptr<Reg> r;
    {
      std::unique_lock lk(lost_->mu);
      lost_->cv.wait(lk, [&] { return lost_->stop || !lost_->items.empty(); });
      if (lost_->stop) return;
      r = lost_->items.front().lock();
      lost_->items.pop_front();
    }
    {
      std::lock_guard lk(mu_);
      if (!r || r->gone) continue;
    }
    for (int attempt = 1;; ++attempt) {
      auto [c, cancel] = ctx::WithTimeout(ctx::Context::Background(), opts_.AttemptTimeout);
      errors::Error e = Write(c, r);
      cancel();
      std::unique_lock lk(mu_);
      if (!e) {
        ++renewals_;
        if (r->gone) {
          // deregistered meanwhile: take the fresh key away again
          std::unique_ptr<KeepAliveHandle> keep = std::move(r->keep);
          lk.unlock();
          if (keep) keep->Stop();
          auto [dc, dcancel] = ctx::WithTimeout(ctx::Context::Background(), opts_.AttemptTimeout);
          (void)client_->Delete(dc, r->key);
          dcancel();
        }
        break;
      }
      if (r->gone || (opts_.MaxRetry > 0 && attempt >= opts_.MaxRetry)) break;
      lk.unlock();
      std::unique_lock ql(lost_->mu);
      if (lost_->cv.wait_for(ql, opts_.RetryPause, [&] { return lost_->stop; })) return;
    }
  }
}

errors::Result<std::vector<ServiceInstance>> Registry::GetService(const ctx::Context& c, const std::string& name) {
  auto got = client_->GetPrefix(c, fmt::format("{}/{}/", opts_.Namespace, name));
  if (!got) return errors::Fail(got.error());
  std::vector<ServiceInstance> out;
  for (const auto& kv : got->kvs) {
    ServiceInstance s;
    if (errors::Error e = json::Unmarshal(kv.value, s)) return errors::Fail(e);
    out.push_back(std::move(s));
  }
  return out;
}

}  // namespace service::etcd
