/*
 * Runs background jobs on a limited set of threads that share one state block with the pool
 * object. TrySubmit admits a job under the lock and starts a thread when too few are waiting, Work
 * takes jobs until the pool is stopped and its queue drained, and Join sets the stop flag and
 * waits for the loops to end. The mutex guards the queue, counters and flags; jobs and idle
 * callbacks run outside it, so they may submit more work.
 */
#include "service/util/executor/executor.h"

#include <pthread.h>

#include <exception>

#include <fmt/format.h>

#include "logger/logger.h"
#include "service/util/executor/stop.h"

namespace service::executor {

struct Bounded::State {
  explicit State(Options o) : opts(std::move(o)) {}

  void Work();
  static void RunGuarded(const std::string& name, std::function<void()>& job);

  const Options opts;
  mutable std::mutex mu;
  std::condition_variable cv;
  mutable std::condition_variable idle_cv;
  std::condition_variable ended_cv;  // Shutdown waits on it for the workers' end
  std::deque<std::function<void()>> queue;
  std::vector<std::function<void()>> idle_waiters;
  std::vector<std::thread> threads;
  size_t live = 0;  // workers whose loop has not ended
  size_t busy = 0;
  size_t waiting = 0;
  uint64_t dropped = 0;
  uint64_t done = 0;
  bool stop = false;
  bool joined = false;  // a Shutdown has taken the threads
};

namespace {
// Identity of the pool this thread works for; it is compared, never followed.
thread_local const void* current_pool = nullptr;
}  // namespace

Bounded::Bounded(Options o) : s_(std::make_shared<State>(std::move(o))) {}

Bounded::~Bounded() { Shutdown(); }

const std::string& Bounded::Name() const { return s_->opts.name; }

bool Bounded::TrySubmit(const ctx::Context& c, std::function<void()> job) {
  State& s = *s_;
  bool stopped = false;
  uint64_t dropped = 0;
  {
    std::lock_guard lk(s.mu);
    const size_t workers = s.opts.workers == 0 ? 1 : s.opts.workers;
    // Jobs beyond the workers wait in the queue.
    const bool fits = s.queue.size() + s.busy < workers + s.opts.queue;
    // Running and queued jobs count against one limit, so it does not matter whether a worker has
    // picked its job up yet: with 2 workers and a queue of 1, three jobs get in and the fourth
    // fails 3 < 3.
    if (!s.stop && fits) {
      s.queue.push_back(std::move(job));
      // Waiting workers may already be needed for earlier jobs, hence the comparison with the
      // queue length. live goes up here, not in Work, so that a Join right after still counts the
      // new thread.
      if (s.waiting < s.queue.size() && s.threads.size() < workers) {
        ++s.live;
        s.threads.emplace_back([state = s_] { state->Work(); });
      }
      s.cv.notify_one();
      return true;
    }
    stopped = s.stop;
    if (s.opts.full == Full::kDrop) dropped = ++s.dropped;
  }
  if (s.opts.full == Full::kRunHere) {
    State::RunGuarded(s.opts.name, job);
    return true;
  }
  if (!s.opts.log_drops) return false;
  if (stopped) {
    logger::WithContext(c).Errorf("后台任务被丢弃: 任务池={}已关闭,丢弃总数={}", s.opts.name, dropped);
  } else {
    logger::WithContext(c).Errorf("后台任务被丢弃: 任务池={}队列已满,队列长度={},丢弃总数={}", s.opts.name,
                                  s.opts.queue, dropped);
  }
  return false;
}

void Bounded::State::RunGuarded(const std::string& name, std::function<void()>& job) {
  try {
    job();
  } catch (const std::exception& e) {
    logger::Errorf("后台任务异常: 任务池={},错误={}", name, e.what());
  } catch (...) {
    logger::Errorf("后台任务异常: 任务池={}", name);
  }
  job = nullptr;  // the job's captures go before the pool counts it done
}

void Bounded::State::Work() {
  current_pool = this;
  // the pool's name, as far as a thread name holds it
  pthread_setname_np(pthread_self(), opts.name.substr(0, 15).c_str());
  std::unique_lock lk(mu);
  for (;;) {
    ++waiting;
    // Stop alone does not end the loop: jobs queued earlier still run.
    cv.wait(lk, [&] { return stop || !queue.empty(); });
    --waiting;
    if (queue.empty()) {  // shutting down and drained
      --live;
      ended_cv.notify_all();
      return;
    }
    auto job = std::move(queue.front());
    queue.pop_front();
    // Raised under the same lock that took the job, so nobody sees the pool as idle in between.
    ++busy;
    lk.unlock();
    RunGuarded(opts.name, job);
    lk.lock();
    --busy;
    ++done;
    if (busy == 0 && queue.empty()) {
      idle_cv.notify_all();
      if (!idle_waiters.empty()) {
        auto waiters = std::move(idle_waiters);
        idle_waiters.clear();
        lk.unlock();
        for (auto& w : waiters) w();
        lk.lock();
      }
    }
  }
}

void Bounded::Shutdown() {
  size_t left = Join(StopDeadline());
  if (left > 0) Abandon(fmt::format("任务池={},线程数={}", s_->opts.name, left));
}

size_t Bounded::Shutdown(std::chrono::steady_clock::time_point until) { return Join(until); }

size_t Bounded::Join(std::optional<std::chrono::steady_clock::time_point> until) {
  State& s = *s_;
  std::vector<std::thread> threads;
  size_t left;
  {
    std::unique_lock lk(s.mu);
    if (s.joined) return 0;  // shut down before: what was left then is on its own
    s.joined = true;
    s.stop = true;
    threads.swap(s.threads);
    s.cv.notify_all();
    auto ended = [&] { return s.live == 0; };
    if (until) {
      s.ended_cv.wait_until(lk, *until, ended);
    } else {
      s.ended_cv.wait(lk, ended);
    }
    left = s.live;
  }
  // left is zero only when no loop is running, so the joins are short; otherwise all the threads
  // are detached, ended ones included, and the shared_ptr each worker holds keeps the state alive.
  for (auto& t : threads) {
    if (left == 0) {
      t.join();  // past its last use of the state
    } else {
      t.detach();
    }
  }
  if (left > 0) return left;
  std::vector<std::function<void()>> waiters;
  {
    std::lock_guard lk(s.mu);
    waiters.swap(s.idle_waiters);
  }
  for (auto& w : waiters) w();
  return 0;
}

// Called from one of the pool's own jobs it can only time out, since that job keeps busy above
// zero.
bool Bounded::WaitIdle(std::chrono::milliseconds timeout) const {
  std::unique_lock lk(s_->mu);
  return s_->idle_cv.wait_for(lk, timeout, [&] { return s_->busy == 0 && s_->queue.empty(); });
}

void Bounded::WhenIdle(std::function<void()> f) {
  std::unique_lock lk(s_->mu);
  // Test and registration share one lock, so the last job cannot end between them and leave f
  // uncalled.
  if ((s_->busy == 0 && s_->queue.empty()) || (s_->stop && s_->live == 0)) {
    lk.unlock();
    f();
    return;
  }
  s_->idle_waiters.push_back(std::move(f));
}

bool Bounded::OnWorkerThread() const { return current_pool == s_.get(); }

uint64_t Bounded::Dropped() const {
  std::lock_guard lk(s_->mu);
  return s_->dropped;
}

// Jobs that threw count too; those run on the submitting thread do not.
uint64_t Bounded::Done() const {
  std::lock_guard lk(s_->mu);
  return s_->done;
}

size_t Bounded::Threads() const {
  std::lock_guard lk(s_->mu);
  return s_->threads.size();
}

}  // namespace service::executor
