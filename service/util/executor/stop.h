// The process's stop as the pools see it: once the runner has begun it, their joins wait until its
// deadline at most, and what did not end by then is abandoned. The process ends right after: nothing it
// left behind is destroyed under the threads that still use it.
#pragma once

#include <chrono>
#include <cstdint>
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
// `limit` from now, or the deadline of the stop under way when that comes first.
StopClock::time_point WithinStop(std::chrono::milliseconds limit);

// Something that did not end in time is left to finish alone: logs a WARN naming `what`. During the
// process's stop it names what is given up (NameAbandoned), tells the runner (which ends the process)
// and never returns, so that what the abandoned work still uses is not destroyed under it; outside one
// it returns.
void Abandon(const std::string& what);

// What a stop that gives up loses, named by the work it was (each status log by its command), not only
// by the pool that held it: `name` runs once, on the thread that gives up first, before the process
// ends. It must not wait for the work it names (a writer may be stuck), and it holds what it uses: a
// naming that took it before ForgetOnAbandon (which takes the ticket back) may still run it.
uint64_t OnAbandon(std::function<void()> name);
void ForgetOnAbandon(uint64_t ticket);
// Runs what is registered, each once; a second caller waits for a naming under way on another thread.
// Abandon calls it during a stop, and so does a runner that gives up on its clean-up by itself.
void NameAbandoned();

}  // namespace service::executor
