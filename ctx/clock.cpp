#include "ctx/clock.h"

#include <pthread.h>

#include <algorithm>
#include <map>
#include <thread>
#include <unordered_map>
#include <vector>

namespace ctx {
namespace detail {

// Timers by due time, on the wall clock or on steady time; ids stay unique for the queue's life.
class TimerQueue {
 public:
  uint64_t Add(Time at, std::function<void()> f) {
    std::lock_guard lk(mu);
    uint64_t id = ++next_;
    by_id_.emplace(id, Ref{wall_.emplace(at, Entry{id, std::move(f)}), {}, false});
    cv.notify_all();
    return id;
  }
  uint64_t AddSteady(SteadyTime at, std::function<void()> f) {
    std::lock_guard lk(mu);
    uint64_t id = ++next_;
    by_id_.emplace(id, Ref{{}, steady_.emplace(at, Entry{id, std::move(f)}), true});
    cv.notify_all();
    return id;
  }
  bool Remove(uint64_t id) {
    std::lock_guard lk(mu);
    auto it = by_id_.find(id);
    if (it == by_id_.end()) return false;
    if (it->second.steady) {
      steady_.erase(it->second.s);
    } else {
      wall_.erase(it->second.w);
    }
    by_id_.erase(it);
    return true;
  }
  // Takes the earliest wall-clock timer due at `now`, if any.
  std::function<void()> TakeDue(Time now) {
    std::lock_guard lk(mu);
    return Take(wall_, now);
  }
  // Takes a timer due at either time, if any.
  std::function<void()> TakeDueLocked(Time now, SteadyTime steady_now) {
    if (auto f = Take(wall_, now)) return f;
    return Take(steady_, steady_now);
  }
  size_t Size() const {
    std::lock_guard lk(mu);
    return by_id_.size();
  }
  bool EmptyLocked() const { return by_id_.empty(); }
  // How long until the next timer is due (only when not empty).
  std::chrono::nanoseconds NextInLocked(Time now, SteadyTime steady_now) const {
    auto in = std::chrono::nanoseconds::max();
    if (!wall_.empty()) in = std::min<std::chrono::nanoseconds>(in, wall_.begin()->first - now);
    if (!steady_.empty()) in = std::min<std::chrono::nanoseconds>(in, steady_.begin()->first - steady_now);
    return in;
  }

  mutable std::mutex mu;
  std::condition_variable cv;  // wakes the wall-clock timer thread

 private:
  struct Entry {
    uint64_t id;
    std::function<void()> f;
  };
  template <class Map, class TP>
  std::function<void()> Take(Map& m, TP now) {
    if (m.empty() || m.begin()->first > now) return nullptr;
    auto f = std::move(m.begin()->second.f);
    by_id_.erase(m.begin()->second.id);
    m.erase(m.begin());
    return f;
  }
  struct Ref {
    std::multimap<Time, Entry>::iterator w;
    std::multimap<SteadyTime, Entry>::iterator s;
    bool steady;
  };
  std::multimap<Time, Entry> wall_;
  std::multimap<SteadyTime, Entry> steady_;
  std::unordered_map<uint64_t, Ref> by_id_;
  uint64_t next_ = 0;
};

}  // namespace detail

namespace {

// One thread runs the wall-clock timers and the steady ones of request deadlines. It lives until exit:
// timers may fire during static destruction.
class WallTimers {
 public:
  static WallTimers& Get() {
    static WallTimers* t = new WallTimers();
    return *t;
  }
  Timer Add(Time at, std::function<void()> f) {
    uint64_t id = q_->Add(at, std::move(f));
    Start();
    return Timer(q_, id);
  }
  Timer AddSteady(SteadyTime at, std::function<void()> f) {
    uint64_t id = q_->AddSteady(at, std::move(f));
    Start();
    return Timer(q_, id);
  }

 private:
  void Start() {
    std::call_once(started_, [this] {
      std::thread t([this] { Loop(); });
      pthread_setname_np(t.native_handle(), "timers");
      t.detach();
    });
  }
  void Loop() {
    std::unique_lock lk(q_->mu);
    for (;;) {
      if (q_->EmptyLocked()) {
        q_->cv.wait(lk);
        continue;
      }
      auto now = std::chrono::system_clock::now();
      auto steady_now = std::chrono::steady_clock::now();
      if (auto f = q_->TakeDueLocked(now, steady_now)) {
        lk.unlock();
        f();
        lk.lock();
        continue;
      }
      // bounded so that a step of the wall clock is noticed soon
      auto wait = std::min<std::chrono::nanoseconds>(q_->NextInLocked(now, steady_now), std::chrono::seconds(1));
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

Timer detail::AddSteadyTimer(SteadyTime at, std::function<void()> f) {
  return WallTimers::Get().AddSteady(at, std::move(f));
}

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
