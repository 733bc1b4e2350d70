// The Driver's own background work: a pool that finishes the callback forms of the commands (closing
// writes, further attempts), and the batch workers, which it tracks so that its end can stop and wait
// for them.
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "ctx/context.h"
#include "internal/bll/driver.h"
#include "service/util/executor/executor.h"

namespace internal::bll {

struct Driver::Background {
  service::executor::Bounded pool{{.name = "driver-commands", .workers = 8, .queue = 4096}};

  ~Background() {
    {
      std::lock_guard lk(mu);
      stopping = true;
      for (auto& [id, cancel] : cancels) cancel();
    }
    Wait();
    pool.Shutdown();
  }

  // Runs `f` on a thread of its own with a context that ends when the Driver goes; `f` gets it.
  void Spawn(const ctx::Context& values, std::function<void(const ctx::Context&)> f) {
    auto [c, cancel] = ctx::WithCancel(ctx::WithoutCancel(values));
    uint64_t id;
    {
      std::lock_guard lk(mu);
      id = next++;
      cancels[id] = cancel;
      ++running;
      if (stopping) cancel();
    }
    std::thread([this, id, c = c, f = std::move(f)]() mutable {
      {
        auto run = std::move(f);  // gone before the Driver may be
        run(c);
      }
      std::lock_guard lk(mu);
      cancels.erase(id);
      if (--running == 0) cv.notify_all();
    }).detach();
  }

  void Wait() {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return running == 0; });
  }

  std::mutex mu;
  std::condition_variable cv;
  std::map<uint64_t, ctx::CancelFunc> cancels;
  uint64_t next = 0;
  size_t running = 0;
  bool stopping = false;
};

}  // namespace internal::bll
