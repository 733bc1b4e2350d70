/*
 * Holds one process-wide stop (a deadline and a one-shot callback) and one registry of naming
 * callbacks, each behind its own mutex. BeginStop arms the stop, WithinStop cuts waits short at
 * its deadline, and work that outlasts its wait is passed to Abandon. Abandon returns when no stop
 * is armed; otherwise it runs the registered names, then the callback, and parks its thread for
 * good. Callbacks are taken out under a lock and run after it is released.
 */
#include "service/util/executor/stop.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "logger/logger.h"

namespace service::executor {

namespace {

struct Stop {
  std::mutex mu;
  std::optional<StopClock::time_point> deadline;
  std::function<void()> abandoned;
};
Stop& TheStop() {
  static auto* s = new Stop;  // used by threads that outlive the static destructors
  return *s;
}

struct Namers {
  std::mutex mu;  // guards the members below; never held while a namer runs
  std::condition_variable cv;
  std::map<uint64_t, std::function<void()>> all;
  uint64_t next = 0;
  bool naming = false;
};
Namers& TheNamers() {
  static auto* n = new Namers;
  return *n;
}

}  // namespace

void BeginStop(StopClock::time_point deadline, std::function<void()> abandoned) {
  Stop& s = TheStop();
  std::lock_guard lk(s.mu);
  s.deadline = deadline;
  s.abandoned = std::move(abandoned);
}

void EndStop() {
  Stop& s = TheStop();
  std::lock_guard lk(s.mu);
  s.deadline.reset();
  s.abandoned = nullptr;
}

std::optional<StopClock::time_point> StopDeadline() {
  Stop& s = TheStop();
  std::lock_guard lk(s.mu);
  return s.deadline;
}

StopClock::time_point WithinStop(std::chrono::milliseconds limit) {
  const auto until = StopClock::now() + limit;
  const auto deadline = StopDeadline();
  // With a limit of 5 s and a deadline 2 s away the deadline wins; with none, or one 10 s away, it
  // is now + 5 s. A deadline already past is returned as it is.
  return deadline && *deadline < until ? *deadline : until;
}

void Abandon(const std::string& what) {
  logger::Warnf("停止超时,放弃未结束的工作: {}", what);
  std::function<void()> tell;
  {
    Stop& s = TheStop();
    std::lock_guard lk(s.mu);
    if (!s.deadline) return;
    // The exchange leaves nullptr behind, so when two threads give up together one gets the
    // callback and the other an empty function.
    tell = std::exchange(s.abandoned, nullptr);
  }
  NameAbandoned();
  if (tell) tell();
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

uint64_t OnAbandon(std::function<void()> name) {
  Namers& n = TheNamers();
  std::lock_guard lk(n.mu);
  n.all.emplace(++n.next, std::move(name));
  return n.next;
}

void ForgetOnAbandon(uint64_t ticket) {
  Namers& n = TheNamers();
  std::lock_guard lk(n.mu);
  n.all.erase(ticket);
}

void NameAbandoned() {
  Namers& n = TheNamers();
  std::map<uint64_t, std::function<void()>> taken;
  {
    std::unique_lock lk(n.mu);
    // a pool and the runner may give up at once: the process ends only after the names are out
    n.cv.wait(lk, [&] { return !n.naming; });
    // The swap empties the registry: a second caller finds these names gone, and ForgetOnAbandon
    // can no longer take them back.
    taken.swap(n.all);
    n.naming = true;
  }
  for (auto& [ticket, name] : taken) {
    // A std::exception from one name is logged here so that the later names still run and naming
    // is cleared for the waiters.
    try {
      name();
    } catch (const std::exception& e) {
      logger::Errorf("停止时记录放弃的工作失败: {}", e.what());
    }
  }
  std::lock_guard lk(n.mu);
  n.naming = false;
  n.cv.notify_all();
}

}  // namespace service::executor
