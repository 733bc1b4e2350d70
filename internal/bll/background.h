// The Driver's background work: one bounded pool for everything it finishes or runs away from its callers,
// and the batches it tracks so that its end can stop them and wait for them.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "ctx/context.h"
#include "service/util/executor/executor.h"

namespace internal::bll::detail {

class Background {
 public:
  // The closing steps of the callback forms with their further attempts, and every attempt of every
  // batch. None of it waits for a driver (an attempt in flight holds no thread), so 16 threads serve any
  // number of batches and commands: the process's threads stay bounded. When 4,096 jobs wait, the thread
  // that hands one over runs it itself.
  service::executor::Bounded pool{
      {.name = "driver-commands", .workers = 16, .queue = 4096, .full = service::executor::Bounded::Full::kRunHere}};

  Background() = default;
  ~Background() { Close(); }
  Background(const Background&) = delete;
  Background& operator=(const Background&) = delete;

  // Stops the batches, waits for them to end and for what the pool holds. Idempotent; not from the pool.
  void Close() {
    Stop();
    Wait();
    pool.Shutdown();
  }

  // A batch starts: a context with the values of `values` that ends when the batches are stopped, and the
  // ticket that End takes once the batch has finished.
  std::pair<ctx::Context, uint64_t> Begin(const ctx::Context& values) {
    auto [c, cancel] = ctx::WithCancel(ctx::WithoutCancel(values));
    uint64_t id;
    bool stopped;
    {
      std::lock_guard lk(mu_);
      id = next_++;
      cancels_[id] = cancel;
      ++running_;
      stopped = stopping_;
    }
    if (stopped) cancel();
    return {c, id};
  }

  void End(uint64_t id) {
    std::lock_guard lk(mu_);
    cancels_.erase(id);
    if (--running_ == 0) cv_.notify_all();
  }

  // Ends the contexts of the batches. The cancellations run outside the lock: what they set off (a wait
  // that fails, a batch that ends or begins) may come back here on this thread.
  void Stop() {
    std::vector<ctx::CancelFunc> all;
    {
      std::lock_guard lk(mu_);
      stopping_ = true;
      for (const auto& [id, cancel] : cancels_) all.push_back(cancel);
    }
    for (auto& cancel : all) cancel();
  }

  // Blocks until every batch begun has ended.
  void Wait() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return running_ == 0; });
  }

 private:
  std::mutex mu_;  // guards the members below
  std::condition_variable cv_;
  std::map<uint64_t, ctx::CancelFunc> cancels_;
  uint64_t next_ = 0;
  size_t running_ = 0;
  bool stopping_ = false;
};

}  // namespace internal::bll::detail
