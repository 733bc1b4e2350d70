#include "service/util/executor/stop.h"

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

void Abandon(const std::string& what) {
  logger::Warnf("停止超时,放弃未结束的工作: {}", what);
  std::function<void()> tell;
  {
    Stop& s = TheStop();
    std::lock_guard lk(s.mu);
    if (!s.deadline) return;
    tell = std::exchange(s.abandoned, nullptr);
  }
  if (tell) tell();
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

}  // namespace service::executor
