// The process's stop as the pools see it: once the runner has begun it, their joins wait until its
// deadline at most, and what did not end by then is abandoned. The process ends right after: nothing it
// left behind is destroyed under the threads that still use it.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

namespace service::executor {

using StopClock = std::chrono::steady_clock;

// Begins the process's stop: the pools' joins wait until `deadline` at most, and `abandoned` is called
// (from the thread that gives up, at most once) when one gives up. Without it they wait as long as it takes.
void BeginStop(StopClock::time_point deadline, std::function<void()> abandoned);
// The process's stop ended with everything joined: the joins wait as long as it takes again.
void EndStop();
// The deadline of the stop under way.
std::optional<StopClock::time_point> StopDeadline();

// Something that did not end in time is left to finish alone: logs a WARN naming `what`. During the
// process's stop it tells the runner (which ends the process) and never returns, so that what the
// abandoned work still uses is not destroyed under it; outside one it returns.
void Abandon(const std::string& what);

}  // namespace service::executor
