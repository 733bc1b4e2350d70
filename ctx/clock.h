// The clock that everything which waits or expires reads, so that tests move time instead of sleeping.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>

namespace ctx {

using Time = std::chrono::system_clock::time_point;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual Time Now() const = 0;
  // Waits on `cv` (whose mutex `lk` holds) until `done()` or until Now() reaches `until`. Returns
  // done(). Whoever makes done() true notifies `cv`; the clock wakes the waiter when time moves.
  virtual bool WaitUntil(std::unique_lock<std::mutex>& lk, std::condition_variable& cv, Time until,
                         const std::function<bool()>& done) = 0;
};

// Wall-clock time.
Clock& SystemClock();

// Time that moves only when a test moves it.
class FakeClock final : public Clock {
 public:
  explicit FakeClock(Time start = Time(std::chrono::seconds(1700000000)));
  Time Now() const override;
  bool WaitUntil(std::unique_lock<std::mutex>& lk, std::condition_variable& cv, Time until,
                 const std::function<bool()>& done) override;
  void Advance(std::chrono::system_clock::duration d);
  void Set(Time t);
  // Number of callers blocked in WaitUntil right now: lets a test wait for a scheduler to settle.
  int Waiters() const;

 private:
  void Wake();
  mutable std::mutex mu_;
  Time now_;
  std::multiset<std::condition_variable*> waiting_;
};

}  // namespace ctx
