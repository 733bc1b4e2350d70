// Health of one instance, followed through the standard health service's watch stream on the
// instance's channel. The stream carries no credentials and holds no thread while open; after it ends,
// it is opened again with a growing back-off, as a task of a scheduler.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <random>
#include <string>

#include "ctx/scheduler.h"

namespace grpc {
class Channel;
}  // namespace grpc

namespace apiclient::conn {

class HealthWatch {
 public:
  // Starts watching `service` ("" for the whole server) at once; Serving() is true until the
  // instance answers otherwise, so that no call waits for the first answer.
  HealthWatch(std::shared_ptr<grpc::Channel> ch, std::string service, ctx::Scheduler& sched = ctx::DefaultScheduler());
  ~HealthWatch();
  HealthWatch(const HealthWatch&) = delete;
  HealthWatch& operator=(const HealthWatch&) = delete;

  // Ends the stream for good; the last status stays.
  void Stop();

  bool Serving() const { return serving_.load(std::memory_order_relaxed); }
  // Answers received so far (lets tests wait for a status change to arrive).
  int64_t Answers() const { return answers_.load(std::memory_order_relaxed); }

 private:
  class Reader;
  struct Stub;
  void Open();
  // From the ended stream's last callback; deletes the stream's reader.
  void Ended(Reader* r, bool unimplemented, bool answered);

  std::shared_ptr<grpc::Channel> channel_;
  std::string service_;
  ctx::Scheduler& sched_;
  std::unique_ptr<Stub> stub_;
  std::atomic<bool> serving_{true};
  std::atomic<int64_t> answers_{0};

  std::mutex mu_;  // guards everything below
  std::condition_variable cv_;
  bool stop_ = false;
  Reader* current_ = nullptr;  // the open stream, cancelled on stop
  std::chrono::milliseconds backoff_;
  std::mt19937 rng_;
  ctx::TaskHandle retry_;
};

}  // namespace apiclient::conn
