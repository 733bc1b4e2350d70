// The clock that everything which waits or expires reads, so that tests move time instead of sleeping.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <utility>

namespace ctx {

using Time = std::chrono::system_clock::time_point;
using SteadyTime = std::chrono::steady_clock::time_point;

namespace detail {
class TimerQueue;
}

// A pending timer of a clock. Stop() keeps it from running; it is harmless after the timer ran or its
// clock went away. Dropping the handle leaves the timer pending.
class Timer {
 public:
  Timer() = default;
  Timer(std::weak_ptr<detail::TimerQueue> q, uint64_t id) : q_(std::move(q)), id_(id) {}
  Timer(Timer&& o) noexcept : q_(std::move(o.q_)), id_(std::exchange(o.id_, 0)) {}
  Timer& operator=(Timer&& o) noexcept {
    q_ = std::move(o.q_);
    id_ = std::exchange(o.id_, 0);
    return *this;
  }
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;
  // True when the timer was still pending and now never runs.
  bool Stop();
  explicit operator bool() const { return id_ != 0; }

 private:
  std::weak_ptr<detail::TimerQueue> q_;
  uint64_t id_ = 0;
};

class Clock {
 public:
  virtual ~Clock() = default;
  virtual Time Now() const = 0;
  // Waits on `cv` (whose mutex `lk` holds) until `done()` or until Now() reaches `until`. Returns
  // done(). Whoever makes done() true notifies `cv`; the clock wakes the waiter when time moves.
  virtual bool WaitUntil(std::unique_lock<std::mutex>& lk, std::condition_variable& cv, Time until,
                         const std::function<bool()>& done) = 0;
  // Runs f once when Now() reaches `at`: on the clock's timer thread for wall time, on the thread that
  // moves a FakeClock past `at`. f must be short (hand real work to a pool). The default treats `at` as
  // wall time.
  virtual Timer AddTimer(Time at, std::function<void()> f);
};

// Wall-clock time.
Clock& SystemClock();

namespace detail {
// Runs f once at a steady time, on the same thread as the wall clock's timers (request deadlines).
Timer AddSteadyTimer(SteadyTime at, std::function<void()> f);
}  // namespace detail

// Time that moves only when a test moves it. Timers that come due run on the thread that moves time,
// in the order of their times, before Advance or Set returns.
class FakeClock final : public Clock {
 public:
  explicit FakeClock(Time start = Time(std::chrono::seconds(1700000000)));
  ~FakeClock() override;
  Time Now() const override;
  bool WaitUntil(std::unique_lock<std::mutex>& lk, std::condition_variable& cv, Time until,
                 const std::function<bool()>& done) override;
  Timer AddTimer(Time at, std::function<void()> f) override;
  void Advance(std::chrono::system_clock::duration d);
  void Set(Time t);
  // Number of callers blocked in WaitUntil right now: lets a test wait for a scheduler to settle.
  int Waiters() const;
  // Number of timers not yet run.
  size_t PendingTimers() const;

 private:
  void Wake();
  void RunDue();
  mutable std::mutex mu_;
  Time now_;
  std::multiset<std::condition_variable*> waiting_;
  std::shared_ptr<detail::TimerQueue> timers_;
};

}  // namespace ctx
