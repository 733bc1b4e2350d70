// A bounded pool for background work: at most `workers` threads (started as work arrives) and at most
// `queue` jobs waiting. When the queue is full a job is dropped, not run later: the submitter learns it,
// one error record is written and the drop counter goes up, so a storm of work cannot exhaust threads
// or memory. Shutdown runs what is queued and joins the threads.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ctx/context.h"

namespace service::executor {

class Bounded {
 public:
  struct Options {
    std::string name;     // names the pool in log records
    size_t workers = 4;   // 0 counts as 1
    size_t queue = 1024;  // jobs waiting for a worker; 0 lets a job in only when a worker is free
  };
  explicit Bounded(Options o);
  ~Bounded();  // Shutdown()
  Bounded(const Bounded&) = delete;
  Bounded& operator=(const Bounded&) = delete;

  // Queues `job`; false when the queue is full or the pool is shut down, and the job was dropped. The
  // drop is logged at error level with the fields of `c`. A job that throws is logged and ends alone.
  bool TrySubmit(const ctx::Context& c, std::function<void()> job);

  // Refuses new jobs, waits for the queued and running ones and joins the workers. Idempotent.
  void Shutdown();
  // Waits until nothing is queued or running; false when `timeout` passed first.
  bool WaitIdle(std::chrono::milliseconds timeout) const;

  uint64_t Dropped() const;
  uint64_t Done() const;
  const std::string& Name() const { return opts_.name; }

 private:
  void Work();

  const Options opts_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  mutable std::condition_variable idle_cv_;
  std::deque<std::function<void()>> queue_;
  std::vector<std::thread> threads_;
  size_t busy_ = 0;
  size_t waiting_ = 0;
  uint64_t dropped_ = 0;
  uint64_t done_ = 0;
  bool stop_ = false;
};

}  // namespace service::executor
