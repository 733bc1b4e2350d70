// The driver service on a loopback port, for tests and benchmarks that connect simulated drivers.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include <grpcpp/impl/service_type.h>
#include <grpcpp/resource_quota.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>

#include "apiclient/driver/server.h"
#include "internal/grpc/provider/driver_provider.h"

namespace internal::grpc::provider::testing {

class LoopbackDriverService {
 public:
  // Serves `provider` on 127.0.0.1 at a port the system chooses. `max_threads` (when not 0) caps the
  // threads the server may start for calls.
  explicit LoopbackDriverService(std::shared_ptr<DriverProvider> provider, apiclient::driver::ServerOptions opts = {},
                                 int max_threads = 0)
      : provider_(std::move(provider)) {
    ::grpc::ServerBuilder b;
    int port = 0;
    b.AddListeningPort("127.0.0.1:0", ::grpc::InsecureServerCredentials(), &port);
    if (max_threads > 0) {
      ::grpc::ResourceQuota quota("loopback");
      quota.SetMaxThreads(max_threads);
      b.SetResourceQuota(quota);
    }
    service_ = apiclient::driver::RegisterDriverServiceServer(b, provider_, std::move(opts));
    server_ = b.BuildAndStart();
    target_ = "127.0.0.1:" + std::to_string(port);
  }
  ~LoopbackDriverService() { Stop(); }
  LoopbackDriverService(const LoopbackDriverService&) = delete;
  LoopbackDriverService& operator=(const LoopbackDriverService&) = delete;

  const std::string& Target() const { return target_; }
  // Ends the streams still open and waits until the provider's work is done; once.
  void Stop() {
    if (!server_) return;
    server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(5));
    provider_->WaitIdleForTest();
    server_.reset();
  }

 private:
  std::shared_ptr<DriverProvider> provider_;
  std::unique_ptr<::grpc::Service> service_;
  std::unique_ptr<::grpc::Server> server_;
  std::string target_;
};

}  // namespace internal::grpc::provider::testing
