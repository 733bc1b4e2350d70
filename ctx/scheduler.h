// Periodic and delayed chores on one clock: janitors, sweeps, expiries, back-offs, timed reloads, plan
// rounds. Each is a task of a scheduler instead of a thread of its own. The clock decides when a task is
// due; its body runs on one of the scheduler's threads, never on the clock's timer thread, and two runs
// of one task never overlap.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "ctx/clock.h"

namespace ctx {

class Scheduler;

namespace detail {
struct SchedTask;
struct SchedImpl;
}  // namespace detail

// A scheduled task. Cancel() (or the handle's destruction) keeps it from running again and waits for a
// run in progress, unless called from inside that run, so the task's captures may be freed afterwards.
class TaskHandle {
 public:
  TaskHandle() = default;
  explicit TaskHandle(std::shared_ptr<detail::SchedTask> t) : t_(std::move(t)) {}
  TaskHandle(TaskHandle&&) noexcept = default;
  TaskHandle& operator=(TaskHandle&& o) noexcept {
    if (this != &o) {
      Cancel();
      t_ = std::move(o.t_);
    }
    return *this;
  }
  ~TaskHandle() { Cancel(); }
  void Cancel();
  // Lets the task run on without a handle (a one-time chore whose captures outlive it).
  void Detach() { t_.reset(); }
  explicit operator bool() const { return t_ != nullptr; }

 private:
  std::shared_ptr<detail::SchedTask> t_;
};

class Scheduler {
 public:
  struct Options {
    int threads = 1;                 // at most; each is started when work finds no thread free
    std::string name = "scheduler";  // thread name (15 characters at most are kept)
  };
  explicit Scheduler(Clock& clock = SystemClock());
  Scheduler(Clock& clock, Options o);
  ~Scheduler();  // Stop()
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  // Runs f once when the clock reaches `at` (soon, when it has passed).
  [[nodiscard]] TaskHandle At(Time at, std::function<void()> f);
  [[nodiscard]] TaskHandle After(std::chrono::system_clock::duration d, std::function<void()> f);
  // Runs f every `period`, the first time after `first` (one period when not given). The next run is
  // due one period after the previous one began, or as soon as it ends when it took longer: runs
  // never overlap or pile up.
  [[nodiscard]] TaskHandle Every(std::chrono::system_clock::duration period, std::function<void()> f,
                                 std::optional<std::chrono::system_clock::duration> first = std::nullopt);

  // Takes no more work, drops what is pending and waits for running tasks. Called again, does nothing.
  void Stop();
  // Blocks until no task is due or running: for tests, after moving a FakeClock.
  void WaitIdle();
  Clock& GetClock() const { return clock_; }

 private:
  Clock& clock_;
  std::shared_ptr<detail::SchedImpl> impl_;
};

// The process-wide scheduler on the wall clock, with up to two threads, for chores that have no scheduler
// of their own. Lives until exit.
Scheduler& DefaultScheduler();

// The scheduler of a component that is given only a clock: the process-wide one on the wall clock,
// else one of its own on that clock (a test's FakeClock). Declare it before the component's task
// handles, so that they are cancelled first.
class SchedulerFor {
 public:
  explicit SchedulerFor(Clock& clock, const char* name = "chores");
  explicit SchedulerFor(Scheduler& s) : s_(&s) {}
  Scheduler& operator*() const { return *s_; }
  Scheduler* operator->() const { return s_; }

 private:
  std::unique_ptr<Scheduler> own_;
  Scheduler* s_ = nullptr;
};

}  // namespace ctx
