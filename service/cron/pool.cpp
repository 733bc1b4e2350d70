/*
 * Runs submitted jobs on threads that share one queue, with the mutex released while a job or
 * callback runs. Submit queues a job and may add a thread; Work takes jobs off in order of
 * arrival, and the worker that leaves the pool idle calls what WhenIdle stored.
 */
#include "service/cron/pool.h"

#include <exception>

#include "logger/logger.h"

namespace service::cron {

namespace {
thread_local const WorkerPool* current_pool = nullptr;
}  // namespace

// At least one, or Submit would queue jobs that no thread ever takes.
WorkerPool::WorkerPool(size_t max_workers) : max_(max_workers == 0 ? 1 : max_workers) {}

WorkerPool::~WorkerPool() {
  {
    std::lock_guard lk(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  for (auto& t : threads_) t.join();
}

void WorkerPool::Submit(std::function<void()> job) {
  {
    std::lock_guard lk(mu_);
    queue_.push_back(std::move(job));
    if (waiting_ == 0 && threads_.size() < max_) threads_.emplace_back([this] { Work(); });
  }
  cv_.notify_one();
}

void WorkerPool::WhenIdle(std::function<void()> f) {
  std::unique_lock lk(mu_);
  if (queue_.empty() && busy_ == 0) {
    lk.unlock();
    f();
    return;
  }
  idle_waiters_.push_back(std::move(f));
}

bool WorkerPool::OnWorkerThread() const { return current_pool == this; }

void WorkerPool::Work() {
  current_pool = this;
  std::unique_lock lk(mu_);
  for (;;) {
    ++waiting_;
    cv_.wait(lk, [&] { return stop_ || !queue_.empty(); });
    --waiting_;
    // Tests the queue, not stop_, so jobs still queued when the destructor starts are run.
    if (queue_.empty()) return;  // stopping
    auto job = std::move(queue_.front());
    queue_.pop_front();
    // Raised under the lock that popped the job, so WhenIdle cannot miss it between queued and
    // running.
    ++busy_;
    lk.unlock();
    try {
      job();
    } catch (const std::exception& e) {
      logger::Errorf("定时任务执行异常: {}", e.what());
    } catch (...) {
      logger::Errorf("定时任务执行异常");
    }
    // What the job holds goes before the pool counts it done, so an idle pool holds nothing of its jobs.
    job = nullptr;
    lk.lock();
    --busy_;
    if (busy_ == 0 && queue_.empty() && !idle_waiters_.empty()) {
      // Taken out under the lock, so each callback is called once.
      auto waiters = std::move(idle_waiters_);
      idle_waiters_.clear();
      lk.unlock();
      for (auto& w : waiters) w();
      lk.lock();
    }
  }
}

}  // namespace service::cron
