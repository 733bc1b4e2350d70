// The HTTP server's worker pool, which runs the chains of the routes that may block.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

#include "service/httpx/request.h"

namespace service::middleware {

// A fixed pool of threads running queued tasks, at most `queue` of them waiting (at least one): a task
// that finds the queue full is refused, and its submitter answers for it.
//
// It is not the process's background pool (service::executor::Bounded) because of how it wakes its
// threads, which decides what a request costs: a task wakes a sleeping thread only when no awake one is
// free to take it, no more threads are kept awake than there are cores unless some look blocked, and
// a thread woken does not preempt the I/O thread that woke it. The background pool wakes a thread for
// every task and lets them all run at once; measured with bench_http's full chain on two cores, it
// took 106-109 us of CPU per request against 40-50 us with this one.
class WorkerPool {
 public:
  WorkerPool(size_t threads, size_t queue);  // threads 0: DefaultWorkers()
  ~WorkerPool();                             // Stop without a time limit
  // Takes nothing new, runs what is queued and joins the threads, waiting until `until` at most: the
  // number of workers still busy then, left to finish alone (what the pool needs stays with them).
  // Idempotent.
  size_t Stop(std::chrono::steady_clock::time_point until);
  // False, with the task not run, when the queue is full.
  bool Post(std::function<void()> task);
  // Runs the request's chain (Request::Run); false, with it not run, when the queue is full.
  bool Run(std::shared_ptr<service::httpx::Request> r);
  // Enough threads for handlers that block, at least four per usable core.
  static size_t DefaultWorkers();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace service::middleware
