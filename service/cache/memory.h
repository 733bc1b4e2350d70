// The in-memory layer of the platform data caches: entries that expire on their own, a read/write lock
// per cache and a janitor thread that sweeps expired entries at a fixed interval. Time comes from an
// injectable clock, so expiry and sweeps can be driven by tests.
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
#include <thread>
#include <unordered_map>

#include "ctx/clock.h"

namespace service::cache {

inline constexpr std::chrono::minutes kDefaultExpiration{5};
inline constexpr std::chrono::minutes kCleanupInterval{10};
// What every read-through stores its entries with.
inline constexpr std::chrono::seconds kEntryExpiration{60};

template <class V>
class MemoryCache {
 public:
  using Duration = std::chrono::system_clock::duration;

  MemoryCache(ctx::Clock& clock, Duration defaultExpiration = kDefaultExpiration,
              Duration cleanupInterval = kCleanupInterval)
      : clock_(clock), default_(defaultExpiration), interval_(cleanupInterval) {
    // The first sweep is due one interval after the cache was made, whenever the thread gets going.
    janitor_ = std::thread([this, first = clock_.Now() + interval_] { Janitor(first); });
  }
  ~MemoryCache() {
    {
      std::lock_guard lk(stop_mu_);
      stop_ = true;
    }
    stop_cv_.notify_all();
    janitor_.join();
  }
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
    std::unique_lock lk(stop_mu_);
    return sweep_cv_.wait_for(lk, timeout, [&] { return sweeps_ >= n; });
  }

 private:
  struct Item {
    V value;
    ctx::Time expires;
  };

  void Janitor(ctx::Time until) {
    std::unique_lock lk(stop_mu_);
    while (!stop_) {
      if (clock_.WaitUntil(lk, stop_cv_, until, [&] { return stop_; })) return;
      // Sweeps stay on their fixed beat; after a jump of the clock the next one comes one interval on.
      until += interval_;
      if (auto now = clock_.Now(); until <= now) until = now + interval_;
      lk.unlock();
      DeleteExpired();
      lk.lock();
      ++sweeps_;
      sweep_cv_.notify_all();
    }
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
  const Duration default_;
  const Duration interval_;
  std::array<Shard, kShards> shards_;

  mutable std::mutex stop_mu_;
  std::condition_variable stop_cv_;
  mutable std::condition_variable sweep_cv_;
  bool stop_ = false;
  uint64_t sweeps_ = 0;
  std::thread janitor_;
};

}  // namespace service::cache
