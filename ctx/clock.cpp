#include "ctx/clock.h"

#include <map>
#include <thread>
#include <unordered_map>
#include <vector>

namespace ctx {
namespace detail {

// Timers by due time; ids stay unique for the queue's life.
class TimerQueue {
 public:
  uint64_t Add(Time at, std::function<void()> f) {
    std::lock_guard lk(mu);
    uint64_t id = ++next_;
    auto it = by_time_.emplace(at, Entry{id, std::move(f)});
    by_id_.emplace(id, it);
    cv.notify_all();
    return id;
  }
  bool Remove(uint64_t id) {
    std::lock_guard lk(mu);
    auto it = by_id_.find(id);
    if (it == by_id_.end()) return false;
    by_time_.erase(it->second);
    by_id_.erase(it);
    return true;
  }
  // Takes the earliest timer due at `now`, if any.
  std::function<void()> TakeDue(Time now) {
    std::lock_guard lk(mu);
    return TakeDueLocked(now);
  }
  std::function<void()> TakeDueLocked(Time now) {
    if (by_time_.empty() || by_time_.begin()->first > now) return nullptr;
    auto f = std::move(by_time_.begin()->second.f);
    by_id_.erase(by_time_.begin()->second.id);
    by_time_.erase(by_time_.begin());
    return f;
  }
  size_t Size() const {
    std::lock_guard lk(mu);
    return by_time_.size();
  }
  bool EmptyLocked() const { return by_time_.empty(); }
  Time NextLocked() const { return by_time_.begin()->first; }

  mutable std::mutex mu;
  std::condition_variable cv;  // wakes the wall-clock timer thread

 private:
  struct Entry {
    uint64_t id;
    std::function<void()> f;
  };
  std::multimap<Time, Entry> by_time_;
  std::unordered_map<uint64_t, std::multimap<Time, Entry>::iterator> by_id_;
  uint64_t next_ = 0;
};

}  // namespace detail

namespace {

// One thread runs the wall-clock timers. It lives until exit: timers may fire during static destruction.
class WallTimers {
 public:
  static WallTimers& Get() {
    static WallTimers* t = new WallTimers();
    return *t;
  }
  Timer Add(Time at, std::function<void()> f) {
    uint64_t id = q_->Add(at, std::move(f));
    std::call_once(started_, [this] { std::thread([this] { Loop(); }).detach(); });
    return Timer(q_, id);
  }

 private:
  void Loop() {
    std::unique_lock lk(q_->mu);
    for (;;) {
      if (q_->EmptyLocked()) {
        q_->cv.wait(lk);
        continue;
      }
      auto now = std::chrono::system_clock::now();
      if (auto f = q_->TakeDueLocked(now)) {
        lk.unlock();
        f();
        lk.lock();
        continue;
      }
      // bounded so that a step of the wall clock is noticed soon
      auto wait = std::min<std::chrono::system_clock::duration>(q_->NextLocked() - now, std::chrono::seconds(1));
      q_->cv.wait_for(lk, wait);
    }
  }
  std::shared_ptr<detail::TimerQueue> q_ = std::make_shared<detail::TimerQueue>();
  std::once_flag started_;
};

class RealClock final : public Clock {
 public:
  Time Now() const override { return std::chrono::system_clock::now(); }
  bool WaitUntil(std::unique_lock<std::mutex>& lk, std::condition_variable& cv, Time until,
                 const std::function<bool()>& done) override {
    return cv.wait_until(lk, until, done);
  }
};

}  // namespace

bool Timer::Stop() {
  if (id_ == 0) return false;
  bool removed = false;
  if (auto q = q_.lock()) removed = q->Remove(id_);
  q_.reset();
  id_ = 0;
  return removed;
}

Timer Clock::AddTimer(Time at, std::function<void()> f) { return WallTimers::Get().Add(at, std::move(f)); }

Clock& SystemClock() {
  static RealClock c;
  return c;
}

FakeClock::FakeClock(Time start) : now_(start), timers_(std::make_shared<detail::TimerQueue>()) {}

FakeClock::~FakeClock() = default;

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

Timer FakeClock::AddTimer(Time at, std::function<void()> f) {
  uint64_t id = timers_->Add(at, std::move(f));
  Timer t(timers_, id);
  if (at <= Now()) RunDue();
  return t;
}

void FakeClock::Advance(std::chrono::system_clock::duration d) {
  {
    std::lock_guard lk(mu_);
    now_ += d;
  }
  RunDue();
  Wake();
}

void FakeClock::Set(Time t) {
  {
    std::lock_guard lk(mu_);
    now_ = t;
  }
  RunDue();
  Wake();
}

void FakeClock::RunDue() {
  // timers added by a running timer that are already due run in the same pass
  while (auto f = timers_->TakeDue(Now())) f();
}

int FakeClock::Waiters() const {
  std::lock_guard lk(mu_);
  return static_cast<int>(waiting_.size());
}

size_t FakeClock::PendingTimers() const { return timers_->Size(); }

void FakeClock::Wake() {
  std::lock_guard lk(mu_);
  for (auto* cv : waiting_) cv->notify_all();
}

}  // namespace ctx
