// The driver service on a loopback port, for tests and benchmarks that connect simulated drivers, and the
// token check its platform calls pass in tests.
#pragma once

#include <atomic>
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
#include "service/pkg/auth/auth.h"

namespace internal::grpc::provider::testing {

// The platform callers' token check: tokens "tok-<user>" belong to <user>.
class StubAuth final : public service::auth::Auther {
 public:
  errors::Error DestroyToken(const ctx::Context&, const std::string&) override { return nullptr; }
  errors::Result<std::shared_ptr<service::auth::TokenInfo>> GenerateToken(const ctx::Context&,
                                                                          const service::auth::Custom&,
                                                                          const std::string&,
                                                                          const std::string&) override {
    return errors::Fail(errors::New("unused"));
  }
  errors::Result<service::auth::TokenUser> ParseUserID(const ctx::Context&, const std::string& token) override {
    if (!token.starts_with("tok-")) return errors::Fail(errors::New("无效令牌或者签名方法"));
    service::auth::TokenUser u;
    u.UserID = token.substr(4);
    return u;
  }
};

// A provider of `parts` (with StubAuth when they name no token check) on `clock`, which counts in `links`
// the streams registered so far.
inline std::shared_ptr<DriverProvider> CountingProvider(DriverProvider::Parts parts, ctx::Clock& clock,
                                                        std::atomic<int>& links) {
  if (!parts.Auth) parts.Auth = std::make_shared<StubAuth>();
  DriverProvider::Options o;
  o.Clock = &clock;
  o.OnLinkForTest = [&links](const model::MetaData&, model::StreamKind, bool up) {
    if (up) ++links;
  };
  return std::make_shared<DriverProvider>(std::move(parts), o);
}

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
