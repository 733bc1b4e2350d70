// The in-memory layer of the platform data caches: entries that expire on their own, spread over shards
// that each have a read/write lock, and a janitor task that sweeps expired entries at a fixed interval on
// a scheduler. Time comes from an injectable clock, so expiry and sweeps can be driven by tests.
#pragma once

#include <array>
#include <chrono>
#include <functional>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>

#include "ctx/clock.h"
#include "ctx/scheduler.h"

namespace service::cache {

inline constexpr std::chrono::minutes kDefaultExpiration{5};
inline constexpr std::chrono::minutes kCleanupInterval{10};
// What every read-through stores its entries with.
inline constexpr std::chrono::seconds kEntryExpiration{60};

template <class V>
class MemoryCache {
 public:
  using Duration = std::chrono::system_clock::duration;

  // Sweeps on the process-wide scheduler for the wall clock, else on one of its own for `clock`.
  MemoryCache(ctx::Clock& clock, Duration defaultExpiration = kDefaultExpiration,
              Duration cleanupInterval = kCleanupInterval)
      : clock_(clock), sched_(clock, "janitor"), default_(defaultExpiration), interval_(cleanupInterval) {
    Arm();
  }
  MemoryCache(ctx::Scheduler& sched, Duration defaultExpiration, Duration cleanupInterval)
      : clock_(sched.GetClock()), sched_(sched), default_(defaultExpiration), interval_(cleanupInterval) {
    Arm();
  }
  ~MemoryCache() { janitor_.Cancel(); }
  MemoryCache(const MemoryCache&) = delete;
  MemoryCache& operator=(const MemoryCache&) = delete;

  // The value under `key`, unless there is none or its moment has passed.
  std::optional<V> Get(const std::string& key) const {
    auto now = clock_.Now();
    const Shard& sh = ShardOf(key);
    std::shared_lock lk(sh.mu);
    auto it = sh.items.find(key);
    if (it == sh.items.end() || it->second.expires <= now) return std::nullopt;
    return it->second.value;
  }
  // Replaces any entry of `key`; a ttl of zero takes the default expiry.
  void Set(const std::string& key, V value, Duration ttl) {
    if (ttl == Duration::zero()) ttl = default_;
    auto expires = clock_.Now() + ttl;
    Shard& sh = ShardOf(key);
    std::unique_lock lk(sh.mu);
    sh.items.insert_or_assign(key, Item{std::move(value), expires});
  }
  void DeleteExpired() {
    auto now = clock_.Now();
    for (auto& sh : shards_) {
      std::unique_lock lk(sh.mu);
      std::erase_if(sh.items, [&](const auto& kv) { return kv.second.expires <= now; });
    }
  }
  // Entries held, expired ones not yet swept included.
  size_t ItemCount() const {
    size_t n = 0;
    for (const auto& sh : shards_) {
      std::shared_lock lk(sh.mu);
      n += sh.items.size();
    }
    return n;
  }
  // Blocks until the janitor has swept `n` times in all, or `timeout` of real time has passed.
  bool WaitSweeps(uint64_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock lk(sweep_mu_);
    return sweep_cv_.wait_for(lk, timeout, [&] { return sweeps_ >= n; });
  }

 private:
  struct Item {
    V value;
    ctx::Time expires;
  };

  // The first sweep is due one interval after the cache was made.
  void Arm() {
    janitor_ = sched_->Every(interval_, [this] {
      DeleteExpired();
      std::lock_guard lk(sweep_mu_);
      ++sweeps_;
      sweep_cv_.notify_all();
    });
  }

  // The entries are spread over shards by key, each under its own read/write lock, so that readers on
  // many threads do not all meet on one lock.
  struct alignas(64) Shard {
    mutable std::shared_mutex mu;
    std::unordered_map<std::string, Item> items;
  };
  static constexpr size_t kShards = 16;
  Shard& ShardOf(const std::string& key) { return shards_[std::hash<std::string>{}(key) % kShards]; }
  const Shard& ShardOf(const std::string& key) const { return shards_[std::hash<std::string>{}(key) % kShards]; }

  ctx::Clock& clock_;
  ctx::SchedulerFor sched_;
  const Duration default_;
  const Duration interval_;
  std::array<Shard, kShards> shards_;

  mutable std::mutex sweep_mu_;
  mutable std::condition_variable sweep_cv_;
  uint64_t sweeps_ = 0;
  ctx::TaskHandle janitor_;  // last: cancelled before the members its runs use
};

}  // namespace service::cache
