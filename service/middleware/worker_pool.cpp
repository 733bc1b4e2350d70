#include "service/middleware/worker_pool.h"

#include <linux/futex.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "service/httpx/request.h"

namespace service::middleware {

// Idle workers sleep on their own semaphore, newest on top, so a post wakes at most one thread and only
// when no awake worker is free to take it. Up to `cores` workers are woken for ordinary load; beyond
// that a worker is woken only while the oldest queued task has waited kStale and some running worker
// has been on its task for kStale too, which is what happens when handlers block (database, platform
// calls) rather than compute. A queue that is only long because the cores are busy wakes no one more.
namespace {
constexpr auto kStale = std::chrono::microseconds(500);

size_t UsableCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<size_t>(n);
  }
  unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 1 : n;
}
}  // namespace

struct WorkerPool::State {
  struct Task {
    std::shared_ptr<service::httpx::Request> req;  // a chain to run, without wrapping it in a function
    std::function<void()> fn;
    std::chrono::steady_clock::time_point queued;
  };
  struct Worker {
    // A binary semaphore on a bare futex: a sleeping worker is woken with one system call and
    // sleeps without the yielding spin of std::binary_semaphore, which costs more than it saves
    // when the cores are shared with the I/O threads.
    std::atomic<uint32_t> posted{0};
    void Release() {
      posted.store(1, std::memory_order_release);
      syscall(SYS_futex, &posted, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
    }
    void Acquire() {
      while (posted.exchange(0, std::memory_order_acquire) == 0) {
        syscall(SYS_futex, &posted, FUTEX_WAIT_PRIVATE, 0, nullptr, nullptr, 0);
      }
    }
    std::atomic<int64_t> started{0};  // steady-clock ticks when its running task began; 0: none
  };

  std::mutex mu;
  std::deque<Task> queue;
  std::vector<Worker*> idle;  // sleeping, the most recent last
  size_t searching = 0;       // awake and not running a task
  size_t running = 0;         // running a task
  size_t active_limit = 1;
  size_t queue_limit = 1;
  bool stopping = false;
  bool joined = false;                 // Stop has taken the threads
  size_t live = 0;                     // workers whose loop has not ended
  std::condition_variable ended_cv;    // Stop waits on it for `live` to reach 0
  std::condition_variable monitor_cv;  // the monitor waits on it while nothing is queued
  std::vector<std::unique_ptr<Worker>> workers;
  std::vector<std::thread> threads;
  std::thread monitor;

  bool monitor_idle = false;  // the monitor waits without a time limit

  struct Wake {
    Worker* worker = nullptr;
    bool monitor = false;
  };

  // With mu held: whom to wake for the queued work. Past the limit the monitor watches the queue.
  Wake PickLocked(bool urgent) {
    Wake out;
    if (queue.empty() || searching > 0 || idle.empty()) return out;
    if (!urgent && running >= active_limit) {
      if (monitor_idle) {
        monitor_idle = false;
        out.monitor = true;
      }
      return out;
    }
    out.worker = idle.back();
    idle.pop_back();
    ++searching;
    return out;
  }

  void Notify(Wake w) {
    if (w.worker) w.worker->Release();
    if (w.monitor) monitor_cv.notify_one();
  }

  bool Push(Task t) {
    Wake w;
    {
      std::lock_guard lk(mu);
      if (queue.size() >= queue_limit) return false;
      t.queued = std::chrono::steady_clock::now();
      queue.push_back(std::move(t));
      w = PickLocked(false);
    }
    Notify(w);
    return true;
  }

  void Work(Worker* self) {
    std::unique_lock lk(mu);
    ++searching;
    while (true) {
      if (!queue.empty()) {
        Task t = std::move(queue.front());
        queue.pop_front();
        --searching;
        ++running;
        Wake next = PickLocked(false);  // more queued: hand it on rather than leave it waiting
        lk.unlock();
        Notify(next);
        self->started.store(std::chrono::steady_clock::now().time_since_epoch().count(), std::memory_order_relaxed);
        if (t.req) {
          t.req->Run();
        } else {
          t.fn();
        }
        t = {};
        self->started.store(0, std::memory_order_relaxed);
        lk.lock();
        --running;
        ++searching;
        continue;
      }
      --searching;
      if (stopping) {
        --live;
        ended_cv.notify_all();
        return;
      }
      idle.push_back(self);
      lk.unlock();
      self->Acquire();
      lk.lock();  // the waker counted this worker as searching
    }
  }

  void Monitor() {
    std::unique_lock lk(mu);
    while (!stopping) {
      if (queue.empty() || idle.empty()) {
        monitor_idle = true;
        monitor_cv.wait(lk);
        continue;
      }
      auto now = std::chrono::steady_clock::now();
      auto waited = now - queue.front().queued;
      if (waited >= kStale) {
        // the running workers that look blocked do not count against the limit
        size_t stuck = 0;
        int64_t since = (now - kStale).time_since_epoch().count();
        for (const auto& w : workers) {
          int64_t st = w->started.load(std::memory_order_relaxed);
          if (st != 0 && st <= since) ++stuck;
        }
        Wake w = running - std::min(stuck, running) < active_limit ? PickLocked(true) : Wake{};
        lk.unlock();
        Notify(w);
        lk.lock();
        monitor_cv.wait_for(lk, kStale);
      } else {
        monitor_cv.wait_for(lk, kStale - waited);
      }
    }
  }
};

WorkerPool::WorkerPool(size_t threads, size_t queue) : state_(std::make_shared<State>()) {
  if (threads == 0) threads = DefaultWorkers();
  State* s = state_.get();
  s->active_limit = std::min(threads, UsableCores());
  s->queue_limit = std::max<size_t>(1, queue);
  for (size_t i = 0; i < threads; ++i) s->workers.push_back(std::make_unique<State::Worker>());
  s->live = threads;
  // the threads share the state: one left running at a stop outlives the pool
  for (size_t i = 0; i < threads; ++i) {
    s->threads.emplace_back([s = state_, w = s->workers[i].get()] {
      // A worker woken for a task does not preempt the I/O thread that is running: the I/O threads
      // keep the latency, the workers take the CPU when it is free (or at the next tick).
      sched_param sp{};
      pthread_setschedparam(pthread_self(), SCHED_BATCH, &sp);
      s->Work(w);
    });
  }
  s->monitor = std::thread([s = state_] { s->Monitor(); });
}

WorkerPool::~WorkerPool() { Stop(std::chrono::steady_clock::time_point::max()); }

size_t WorkerPool::Stop(std::chrono::steady_clock::time_point until) {
  State* s = state_.get();
  std::vector<State::Worker*> sleeping;
  std::vector<std::thread> threads;
  std::thread monitor;
  {
    std::lock_guard lk(s->mu);
    if (s->joined) return s->live;  // stopped before: what was left then is on its own
    s->joined = true;
    s->stopping = true;
    sleeping.swap(s->idle);
    s->searching += sleeping.size();
    threads.swap(s->threads);
    monitor = std::move(s->monitor);
  }
  for (auto* w : sleeping) w->Release();
  s->monitor_cv.notify_all();
  if (monitor.joinable()) monitor.join();  // it runs no task: it ends at once
  size_t left;
  {
    std::unique_lock lk(s->mu);
    auto ended = [&] { return s->live == 0; };
    if (until == std::chrono::steady_clock::time_point::max()) {
      s->ended_cv.wait(lk, ended);
    } else {
      s->ended_cv.wait_until(lk, until, ended);
    }
    left = s->live;
  }
  for (auto& t : threads) {
    if (left == 0) {
      t.join();
    } else {
      t.detach();
    }
  }
  return left;
}

bool WorkerPool::Post(std::function<void()> task) { return state_->Push({nullptr, std::move(task), {}}); }

bool WorkerPool::Run(std::shared_ptr<service::httpx::Request> r) { return state_->Push({std::move(r), nullptr, {}}); }

size_t WorkerPool::DefaultWorkers() { return std::max<size_t>(16, 4 * UsableCores()); }

}  // namespace service::middleware
