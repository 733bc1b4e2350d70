// The HTTP server's worker pool, which runs the chains of the routes that may block.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>

#include "service/httpx/request.h"

namespace service::middleware {

// A fixed pool of threads running queued tasks.
class WorkerPool {
 public:
  explicit WorkerPool(size_t threads);  // 0: DefaultWorkers()
  ~WorkerPool();                        // runs what is queued, then joins
  void Post(std::function<void()> task);
  // Runs the request's chain (Request::Run).
  void Run(std::shared_ptr<service::httpx::Request> r);
  // Enough threads for handlers that block, at least four per usable core.
  static size_t DefaultWorkers();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace service::middleware
