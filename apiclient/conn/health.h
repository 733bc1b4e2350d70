// Health of one instance, followed through the standard health service's watch stream on the
// instance's channel. The stream carries no credentials.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace grpc {
class Channel;
class ClientContext;
}  // namespace grpc

namespace apiclient::conn {

class HealthWatch {
 public:
  // Starts watching `service` ("" for the whole server) at once; Serving() is true until the
  // instance answers otherwise, so that no call waits for the first answer.
  HealthWatch(std::shared_ptr<grpc::Channel> ch, std::string service);
  ~HealthWatch();
  HealthWatch(const HealthWatch&) = delete;
  HealthWatch& operator=(const HealthWatch&) = delete;

  // Ends the stream for good; the last status stays.
  void Stop();

  bool Serving() const { return serving_.load(std::memory_order_relaxed); }
  // Answers received so far (lets tests wait for a status change to arrive).
  int64_t Answers() const { return answers_.load(std::memory_order_relaxed); }

 private:
  void Run();

  std::shared_ptr<grpc::Channel> channel_;
  std::string service_;
  std::atomic<bool> serving_{true};
  std::atomic<int64_t> answers_{0};

  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  grpc::ClientContext* current_ = nullptr;  // the open stream, cancelled on stop
  std::mutex join_mu_;
  std::thread thread_;
};

}  // namespace apiclient::conn
