/*
 * Reads the instances under an etcd prefix, then applies watch events to the same map and hands
 * the resulting list to a callback. The first read, the events and the callback share one State,
 * whose mutex is held from the change of the map through the callback. The watch starts right
 * after the revision that was read, so the order of the two steps matters.
 */
#include "apiclient/conn/registry.h"

#include <atomic>

#include "logger/logger.h"

namespace apiclient::conn {
namespace etcd = service::etcd;

namespace {

class PrefixWatch final : public InstanceWatch {
 public:
  // Held by shared pointer so that the event callback can refer to it weakly and find it gone once
  // the watch is destroyed.
  struct State {
    std::mutex mu;
    std::map<std::string, etcd::ServiceInstance> by_key;
    bool had_any = false;
    std::function<void(const Instances&)> on_change;
    std::string name;
    std::atomic<int64_t> events{0};

    // The caller holds mu, so on_change runs under it and must not wait for another event. With
    // keys a and b, losing a publishes only b; losing b too publishes nothing.
    void Publish() {
      if (by_key.empty() && had_any) {
        logger::Warnf("discovery {}: every instance left, keeping the last list", name);
        return;
      }
      Instances list;
      list.reserve(by_key.size());
      for (const auto& [k, v] : by_key) list.push_back(v);
      had_any = had_any || !list.empty();
      on_change(list);
    }
  };

  std::shared_ptr<State> state = std::make_shared<State>();
  std::unique_ptr<etcd::Watcher> watcher;

  int64_t Events() const override { return state->events.load(); }
  ~PrefixWatch() override {
    if (watcher) watcher->Stop();
  }
};

bool Decode(const std::string& name, const etcd::KeyValue& kv, etcd::ServiceInstance& out) {
  if (auto err = json::Unmarshal(kv.value, out)) {
    logger::Warnf("discovery {}: instance {} is not readable: {}", name, kv.key, err);
    return false;
  }
  return true;
}

}  // namespace

Registry::Registry(std::shared_ptr<etcd::Client> client, std::string ns)
    : client_(std::move(client)), ns_(std::move(ns)) {}

::errors::Result<std::unique_ptr<InstanceWatch>> Registry::Watch(
    const std::string& name, std::chrono::milliseconds timeout, std::function<void(const Instances&)> on_change) const {
  if (!client_) return ::errors::Fail(::errors::New("discovery: no etcd client"));
  // The closing slash keeps a service "core" from matching the keys of "core2".
  const std::string prefix = ns_ + "/" + name + "/";
  auto w = std::make_unique<PrefixWatch>();
  auto st = w->state;
  st->on_change = std::move(on_change);
  st->name = name;

  auto [c, cancel] = ctx::WithTimeout(ctx::Context::Background(), timeout);
  auto got = client_->GetPrefix(c, prefix);
  cancel();
  if (!got) return ::errors::Fail(got.error());
  {
    std::lock_guard lk(st->mu);
    for (const auto& kv : got->kvs) {
      etcd::ServiceInstance s;
      if (Decode(name, kv, s)) st->by_key[kv.key] = std::move(s);
    }
    st->Publish();
  }
  std::weak_ptr<PrefixWatch::State> weak = st;
  // A read at revision 41 is followed from 42, so no change is missed or applied twice.
  w->watcher = client_->WatchPrefix(prefix, got->revision + 1, [weak](const std::vector<etcd::Event>& events) {
    auto s = weak.lock();
    if (!s) return;
    std::lock_guard lk(s->mu);
    for (const auto& e : events) {
      if (e.type == etcd::Event::Type::kDelete) {
        s->by_key.erase(e.kv.key);
      } else {
        etcd::ServiceInstance inst;
        // An unreadable update leaves the key's earlier instance in place.
        if (Decode(s->name, e.kv, inst)) s->by_key[e.kv.key] = std::move(inst);
      }
    }
    s->Publish();
    // Counted after Publish, so whoever sees the new count knows the callback has already run.
    s->events.fetch_add(static_cast<int64_t>(events.size()));
  });
  // On failure the destructor of `w` stops the watcher, though on_change has already had the first
  // list.
  if (!w->watcher || !w->watcher->WaitCreated(timeout)) {
    return ::errors::Fail(::errors::Errorf("discovery {}: watch of {} not set up in time", name, prefix));
  }
  return std::unique_ptr<InstanceWatch>(std::move(w));
}

bool SplitEndpoint(const std::string& endpoint, std::string& scheme, std::string& address) {
  auto p = endpoint.find("://");
  if (p == std::string::npos) return false;
  scheme = endpoint.substr(0, p);
  address = endpoint.substr(p + 3);
  if (auto q = address.find_first_of("?/"); q != std::string::npos) address.resize(q);
  return !address.empty();
}

}  // namespace apiclient::conn
