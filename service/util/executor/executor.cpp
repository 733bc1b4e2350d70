#include "service/util/executor/executor.h"

#include <pthread.h>

#include <exception>

#include "logger/logger.h"

namespace service::executor {

namespace {
thread_local const Bounded* current_pool = nullptr;
}  // namespace

Bounded::Bounded(Options o) : opts_(std::move(o)) {}

Bounded::~Bounded() { Shutdown(); }

bool Bounded::TrySubmit(const ctx::Context& c, std::function<void()> job) {
  bool stopped = false;
  uint64_t dropped = 0;
  {
    std::lock_guard lk(mu_);
    const size_t workers = opts_.workers == 0 ? 1 : opts_.workers;
    // Jobs beyond the workers wait in the queue.
    const bool fits = queue_.size() + busy_ < workers + opts_.queue;
    if (!stop_ && fits) {
      queue_.push_back(std::move(job));
      if (waiting_ < queue_.size() && threads_.size() < workers) threads_.emplace_back([this] { Work(); });
      cv_.notify_one();
      return true;
    }
    stopped = stop_;
    if (opts_.full == Full::kDrop) dropped = ++dropped_;
  }
  if (opts_.full == Full::kRunHere) {
    RunGuarded(opts_.name, job);
    return true;
  }
  if (!opts_.log_drops) return false;
  if (stopped) {
    logger::WithContext(c).Errorf("后台任务被丢弃: 任务池={}已关闭,丢弃总数={}", opts_.name, dropped);
  } else {
    logger::WithContext(c).Errorf("后台任务被丢弃: 任务池={}队列已满,队列长度={},丢弃总数={}", opts_.name, opts_.queue,
                                  dropped);
  }
  return false;
}

void Bounded::RunGuarded(const std::string& name, std::function<void()>& job) {
  try {
    job();
  } catch (const std::exception& e) {
    logger::Errorf("后台任务异常: 任务池={},错误={}", name, e.what());
  } catch (...) {
    logger::Errorf("后台任务异常: 任务池={}", name);
  }
  job = nullptr;  // the job's captures go before the pool counts it done
}

void Bounded::Work() {
  current_pool = this;
  // the pool's name, as far as a thread name holds it
  pthread_setname_np(pthread_self(), opts_.name.substr(0, 15).c_str());
  std::unique_lock lk(mu_);
  for (;;) {
    ++waiting_;
    cv_.wait(lk, [&] { return stop_ || !queue_.empty(); });
    --waiting_;
    if (queue_.empty()) return;  // shutting down and drained
    auto job = std::move(queue_.front());
    queue_.pop_front();
    ++busy_;
    lk.unlock();
    RunGuarded(opts_.name, job);
    lk.lock();
    --busy_;
    ++done_;
    if (busy_ == 0 && queue_.empty()) {
      idle_cv_.notify_all();
      if (!idle_waiters_.empty()) {
        auto waiters = std::move(idle_waiters_);
        idle_waiters_.clear();
        lk.unlock();
        for (auto& w : waiters) w();
        lk.lock();
      }
    }
  }
}

void Bounded::Shutdown() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lk(mu_);
    stop_ = true;
    threads.swap(threads_);
  }
  cv_.notify_all();
  for (auto& t : threads) t.join();
  std::vector<std::function<void()>> waiters;
  {
    std::lock_guard lk(mu_);
    waiters.swap(idle_waiters_);
  }
  for (auto& w : waiters) w();
}

bool Bounded::WaitIdle(std::chrono::milliseconds timeout) const {
  std::unique_lock lk(mu_);
  return idle_cv_.wait_for(lk, timeout, [&] { return busy_ == 0 && queue_.empty(); });
}

void Bounded::WhenIdle(std::function<void()> f) {
  std::unique_lock lk(mu_);
  if ((busy_ == 0 && queue_.empty()) || (stop_ && threads_.empty())) {
    lk.unlock();
    f();
    return;
  }
  idle_waiters_.push_back(std::move(f));
}

bool Bounded::OnWorkerThread() const { return current_pool == this; }

uint64_t Bounded::Dropped() const {
  std::lock_guard lk(mu_);
  return dropped_;
}

uint64_t Bounded::Done() const {
  std::lock_guard lk(mu_);
  return done_;
}

size_t Bounded::Threads() const {
  std::lock_guard lk(mu_);
  return threads_.size();
}

}  // namespace service::executor
