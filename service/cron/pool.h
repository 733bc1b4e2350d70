// A bounded pool of worker threads for scheduled jobs: threads are started on demand up to the limit
// and joined when the pool goes away; a job that throws is logged and does not end its worker.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace service::cron {

class WorkerPool {
 public:
  explicit WorkerPool(size_t max_workers);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  void Submit(std::function<void()> job);
  // Calls `f` once nothing is queued or running (at once when idle now).
  void WhenIdle(std::function<void()> f);
  // Whether the calling thread is one of this pool's workers.
  bool OnWorkerThread() const;

 private:
  void Work();
  size_t max_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  std::vector<std::function<void()>> idle_waiters_;
  std::vector<std::thread> threads_;
  size_t busy_ = 0;
  size_t waiting_ = 0;
  bool stop_ = false;
};

}  // namespace service::cron
