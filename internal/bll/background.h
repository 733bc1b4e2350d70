// The Driver's background work: the bounded pools for what it runs away from its callers, and the
// batches it tracks so that its end can stop them and wait for them. What follows the answers is the
// trail's (trail.h).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "ctx/context.h"
#include "logger/logger.h"
#include "service/util/executor/executor.h"
#include "service/util/executor/stop.h"

namespace internal::bll::detail {

class Background {
 public:
  using Bounded = service::executor::Bounded;

  // A command's work up to its send (its records, the platform's lookups, its script), taken off the
  // caller's thread so that an HTTP or gRPC thread never waits on the platform for it. Those waits end
  // with the caller's deadline, so a thread is held for at most that long; 64 let as many commands wait
  // on a slow platform at once, 1,024 more wait for one of them. Beyond that a command is refused at once
  // (503, nothing done): a caller may send it again, and the process's threads stay bounded.
  Bounded starts{{.name = "driver-command-starts",
                  .workers = 64,
                  .queue = 1024,
                  .full = Bounded::Full::kDrop,
                  .log_drops = false}};
  // The closing steps of the callback forms with their further attempts, and every attempt of every
  // batch. None of it waits for a driver (an attempt in flight holds no thread), so 16 threads serve any
  // number of batches and commands: the process's threads stay bounded. When 4,096 jobs wait, the thread
  // that hands one over runs it itself.
  Bounded pool{{.name = "driver-commands", .workers = 16, .queue = 4096, .full = Bounded::Full::kRunHere}};

  Background() = default;
  ~Background() { Close(); }
  Background(const Background&) = delete;
  Background& operator=(const Background&) = delete;

  // Stops the batches, waits for them to end and for what the pools hold. Idempotent; not from a pool.
  // During the process's stop, no longer than it allows: what is still running then (start workers
  // waiting on a platform that does not answer, say) is abandoned.
  void Close() {
    Stop();
    starts.Shutdown();
    if (size_t left = Wait(service::executor::StopDeadline())) {
      service::executor::Abandon(fmt::format("批量指令,数量={}", left));
    }
    pool.Shutdown();
  }

  // Until no batch runs and the pools are idle (a job may hand work to the ones after it); false when
  // `limit` passed first.
  bool WaitIdle(std::chrono::milliseconds limit) {
    Wait();
    return starts.WaitIdle(limit) && pool.WaitIdle(limit);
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
  void Wait() { Wait(std::nullopt); }
  // The same until `until` at most: the batches still running then.
  size_t Wait(std::optional<std::chrono::steady_clock::time_point> until) {
    std::unique_lock lk(mu_);
    auto ended = [&] { return running_ == 0; };
    if (until) {
      cv_.wait_until(lk, *until, ended);
    } else {
      cv_.wait(lk, ended);
    }
    return running_;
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
