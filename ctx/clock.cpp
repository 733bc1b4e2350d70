#include "ctx/clock.h"

namespace ctx {
namespace {

class RealClock final : public Clock {
 public:
  Time Now() const override { return std::chrono::system_clock::now(); }
  bool WaitUntil(std::unique_lock<std::mutex>& lk, std::condition_variable& cv, Time until,
                 const std::function<bool()>& done) override {
    return cv.wait_until(lk, until, done);
  }
};

}  // namespace

Clock& SystemClock() {
  static RealClock c;
  return c;
}

FakeClock::FakeClock(Time start) : now_(start) {}

Time FakeClock::Now() const {
  std::lock_guard lk(mu_);
  return now_;
}

bool FakeClock::WaitUntil(std::unique_lock<std::mutex>& lk, std::condition_variable& cv, Time until,
                          const std::function<bool()>& done) {
  {
    std::lock_guard g(mu_);
    waiting_.insert(&cv);
  }
  while (!done() && Now() < until) {
    // A short real-time bound covers a move of time between the check and the wait.
    cv.wait_for(lk, std::chrono::milliseconds(5));
  }
  {
    std::lock_guard g(mu_);
    waiting_.erase(waiting_.find(&cv));
  }
  return done();
}

void FakeClock::Advance(std::chrono::system_clock::duration d) {
  {
    std::lock_guard lk(mu_);
    now_ += d;
  }
  Wake();
}

void FakeClock::Set(Time t) {
  {
    std::lock_guard lk(mu_);
    now_ = t;
  }
  Wake();
}

int FakeClock::Waiters() const {
  std::lock_guard lk(mu_);
  return static_cast<int>(waiting_.size());
}

void FakeClock::Wake() {
  std::lock_guard lk(mu_);
  for (auto* cv : waiting_) cv->notify_all();
}

}  // namespace ctx
