#include "ctx/scheduler.h"

#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_set>
#include <vector>

namespace ctx {
namespace detail {

struct SchedTask {
  std::function<void()> fn;
  std::chrono::system_clock::duration period{0};  // zero for a one-time task
  std::weak_ptr<SchedImpl> sched;

  // guarded by SchedImpl::mu
  Timer timer;
  uint64_t arms = 0;  // which arming `timer` belongs to
  bool cancelled = false;
  bool running = false;
  std::thread::id runner;
};

struct SchedImpl : std::enable_shared_from_this<SchedImpl> {
  SchedImpl(Clock& c, int max, std::string n) : clock(c), max_threads(max), name(std::move(n)) {}
  Clock& clock;
  const int max_threads;
  const std::string name;
  std::mutex mu;
  std::condition_variable work_cv;  // a task became ready, or stop
  std::condition_variable idle_cv;  // a run ended, or the ready queue emptied
  std::deque<std::shared_ptr<SchedTask>> ready;
  std::unordered_set<std::shared_ptr<SchedTask>> armed;  // waiting for their time
  int running = 0;
  int idle = 0;  // threads waiting for work
  bool stopping = false;
  std::vector<std::thread> threads;  // started on demand, up to max_threads

  void Arm(const std::shared_ptr<SchedTask>& t, Time at) {
    // the timer only moves the task to the ready queue: bodies never run on the clock's thread
    std::weak_ptr<SchedTask> wt = t;
    std::weak_ptr<SchedImpl> ws = weak_from_this();
    uint64_t arm = 0;
    {
      std::lock_guard lk(mu);
      if (stopping || t->cancelled) return;
      armed.insert(t);
      arm = ++t->arms;
    }
    Timer timer = clock.AddTimer(at, [wt, ws] {
      auto s = ws.lock();
      auto task = wt.lock();
      if (s && task) s->MakeReady(task);
    });
    std::lock_guard lk(mu);
    // Otherwise it already came due (a time that had passed), maybe ran and was armed again: this
    // handle is spent and must not replace the newer one.
    if (armed.count(t) && t->arms == arm) t->timer = std::move(timer);
  }

  void MakeReady(const std::shared_ptr<SchedTask>& t) {
    std::lock_guard lk(mu);
    if (!armed.erase(t) || stopping || t->cancelled) return;
    t->timer = Timer();
    ready.push_back(t);
    if (idle == 0 && static_cast<int>(threads.size()) < max_threads) {
      // a thread for the work that has come, so an idle process keeps none
      threads.emplace_back([self = shared_from_this()] { self->Loop(); });
      pthread_setname_np(threads.back().native_handle(), name.substr(0, 15).c_str());
    } else {
      work_cv.notify_one();
    }
  }

  void Loop() {
    std::unique_lock lk(mu);
    for (;;) {
      ++idle;
      work_cv.wait(lk, [&] { return stopping || !ready.empty(); });
      --idle;
      if (stopping) return;
      auto t = std::move(ready.front());
      ready.pop_front();
      if (t->cancelled) {
        idle_cv.notify_all();
        continue;
      }
      t->running = true;
      t->runner = std::this_thread::get_id();
      ++running;
      lk.unlock();
      Time began = clock.Now();
      t->fn();
      lk.lock();
      t->running = false;
      t->runner = {};
      bool again = t->period.count() > 0 && !t->cancelled && !stopping;
      idle_cv.notify_all();  // a Cancel waiting for this run
      if (again) {
        // still counted as running, so WaitIdle sees the task armed again
        lk.unlock();
        // on the beat of the run's start, so that time moved during a run is not lost
        Arm(t, std::max(began + t->period, clock.Now()));
        lk.lock();
      }
      --running;
      idle_cv.notify_all();
    }
  }

  void Cancel(const std::shared_ptr<SchedTask>& t) {
    Timer timer;
    {
      std::unique_lock lk(mu);
      t->cancelled = true;
      armed.erase(t);
      timer = std::move(t->timer);
      if (t->runner != std::this_thread::get_id()) idle_cv.wait(lk, [&] { return !t->running; });
    }
    timer.Stop();
  }
};

}  // namespace detail

using detail::SchedImpl;
using detail::SchedTask;

void TaskHandle::Cancel() {
  if (!t_) return;
  if (auto s = t_->sched.lock()) s->Cancel(t_);
  t_.reset();
}

Scheduler::Scheduler(Clock& clock) : Scheduler(clock, Options{}) {}

Scheduler::Scheduler(Clock& clock, Options o)
    : clock_(clock), impl_(std::make_shared<SchedImpl>(clock, o.threads < 1 ? 1 : o.threads, std::move(o.name))) {}

Scheduler::~Scheduler() { Stop(); }

TaskHandle Scheduler::At(Time at, std::function<void()> f) {
  auto t = std::make_shared<SchedTask>();
  t->fn = std::move(f);
  t->sched = impl_;
  impl_->Arm(t, at);
  return TaskHandle(t);
}

TaskHandle Scheduler::After(std::chrono::system_clock::duration d, std::function<void()> f) {
  return At(clock_.Now() + d, std::move(f));
}

TaskHandle Scheduler::Every(std::chrono::system_clock::duration period, std::function<void()> f,
                            std::optional<std::chrono::system_clock::duration> first) {
  auto t = std::make_shared<SchedTask>();
  t->fn = std::move(f);
  t->period = period.count() > 0 ? period : std::chrono::system_clock::duration(1);
  t->sched = impl_;
  impl_->Arm(t, clock_.Now() + first.value_or(t->period));
  return TaskHandle(t);
}

void Scheduler::Stop() {
  std::vector<std::thread> threads;
  std::vector<Timer> timers;
  {
    std::lock_guard lk(impl_->mu);
    if (impl_->stopping && impl_->threads.empty()) return;
    impl_->stopping = true;
    for (auto& t : impl_->armed) timers.push_back(std::move(t->timer));
    impl_->armed.clear();
    impl_->ready.clear();
    threads.swap(impl_->threads);
    impl_->work_cv.notify_all();
    impl_->idle_cv.notify_all();
  }
  for (auto& t : timers) t.Stop();
  for (auto& t : threads) {
    if (t.get_id() == std::this_thread::get_id()) {
      t.detach();  // stopped from inside a task: its thread ends when the task returns
    } else {
      t.join();
    }
  }
}

void Scheduler::WaitIdle() {
  std::unique_lock lk(impl_->mu);
  impl_->idle_cv.wait(lk, [&] { return impl_->stopping || (impl_->ready.empty() && impl_->running == 0); });
}

SchedulerFor::SchedulerFor(Clock& clock, const char* name) {
  if (&clock == &SystemClock()) {
    s_ = &DefaultScheduler();
  } else {
    own_ = std::make_unique<Scheduler>(clock, Scheduler::Options{1, name});
    s_ = own_.get();
  }
}

Scheduler& DefaultScheduler() {
  static Scheduler* s = new Scheduler(SystemClock(), Scheduler::Options{2, "chores"});
  return *s;
}

}  // namespace ctx
