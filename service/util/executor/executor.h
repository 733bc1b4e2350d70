// The one pool class of the process for background work: at most `workers` threads (started as work
// arrives, joined at Shutdown) and at most `queue` jobs waiting for one. Where a pool is made, its
// options say what becomes of a job that finds the queue full:
//   kDrop     the job does not run: TrySubmit answers false and the drop is counted (and logged at error
//             level, unless the submitter logs its drops itself), so a storm of work cannot exhaust
//             threads or memory;
//   kRunHere  the submitting thread runs the job before TrySubmit returns: nothing is lost, and the
//             submitter slows down instead of the process growing.
// Shutdown runs what is queued and joins the threads; during the process's stop (stop.h) it waits until
// the stop's deadline at most.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ctx/context.h"

namespace service::executor {

class Bounded {
 public:
  enum class Full {
    kDrop,     // the job is dropped
    kRunHere,  // the submitting thread runs it (also once the pool is shut down)
  };
  struct Options {
    std::string name;     // names the pool in log records
    size_t workers = 4;   // 0 counts as 1
    size_t queue = 1024;  // jobs waiting for a worker; 0 lets a job in only when a worker is free
    Full full = Full::kDrop;
    bool log_drops = true;  // false: the submitter logs each drop with what it knows of the job
  };
  explicit Bounded(Options o);
  ~Bounded();  // Shutdown()
  Bounded(const Bounded&) = delete;
  Bounded& operator=(const Bounded&) = delete;

  // Queues `job` (or runs it here, see Full); false when it was dropped. A drop is logged with the fields
  // of `c`. A job that throws is logged and ends alone.
  bool TrySubmit(const ctx::Context& c, std::function<void()> job);

  // Refuses new jobs, waits for the queued and running ones and joins the workers. Idempotent; not from
  // one of the pool's own jobs. During the process's stop it waits until the stop's deadline at most:
  // workers still busy then are abandoned (stop.h: logged, and the process ends without going further).
  void Shutdown();
  // The same within `until`: the number of workers still busy then, left to finish alone (the pool's
  // own state stays with them; what their jobs use is the caller's to keep).
  size_t Shutdown(std::chrono::steady_clock::time_point until);
  // Waits until nothing is queued or running; false when `timeout` passed first.
  bool WaitIdle(std::chrono::milliseconds timeout) const;
  // Calls `f` once nothing is queued or running: at once when the pool is idle now, else on the worker
  // that finishes the last job.
  void WhenIdle(std::function<void()> f);
  // Whether the calling thread is one of this pool's workers.
  bool OnWorkerThread() const;

  uint64_t Dropped() const;
  uint64_t Done() const;
  // Threads started so far (never more than the workers).
  size_t Threads() const;
  const std::string& Name() const;

 private:
  struct State;  // shared with the workers, so that one abandoned at a stop outlives the pool
  std::size_t Join(std::optional<std::chrono::steady_clock::time_point> until);
  std::shared_ptr<State> s_;
};

}  // namespace service::executor
