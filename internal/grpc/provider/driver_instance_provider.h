// driver.DriverInstanceService: the platform's other services read and maintain driver instances over
// gRPC. A thin layer over the instance logic: the project (and for some methods the token) from the call
// metadata, JSON in the request, the logic's answer as JSON in the reply's result.
#pragma once

#include <memory>

#include "apiclient/driver/server.h"
#include "internal/bll/instance.h"
#include "service/pkg/auth/auth.h"

namespace grpc {
class Service;
}
namespace service::grpcx {
class UnaryChain;
}

namespace internal::grpc::provider {

class DriverInstanceProvider final : public apiclient::driver::UnimplementedDriverInstanceServiceServer {
 public:
  DriverInstanceProvider(std::shared_ptr<service::auth::Auther> auth, std::shared_ptr<bll::DriverInstance> instances);

  errors::Result<::api::Response> Create(const ctx::Context& c, const ::api::CreateRequest& req) override;
  errors::Result<::api::Response> Delete(const ctx::Context& c, const ::api::GetOrDeleteRequest& req) override;
  errors::Result<::api::Response> Get(const ctx::Context& c, const ::api::GetOrDeleteRequest& req) override;
  // The reply's count is always 0.
  errors::Result<::api::Response> Query(const ctx::Context& c, const ::api::QueryRequest& req) override;
  errors::Result<::api::Response> Replace(const ctx::Context& c, const ::api::UpdateRequest& req) override;
  errors::Result<::api::Response> Update(const ctx::Context& c, const ::api::UpdateRequest& req) override;

  std::shared_ptr<service::auth::Auther> Auth;
  std::shared_ptr<bll::DriverInstance> DriverInstanceBll;
};

// The service as the service's gRPC server serves it: every call runs through the server's unary chain.
// Keep the returned service until the server has stopped.
std::unique_ptr<::grpc::Service> NewDriverInstanceService(
    std::shared_ptr<apiclient::driver::DriverInstanceServiceServer> impl,
    std::shared_ptr<const service::grpcx::UnaryChain> chain);

}  // namespace internal::grpc::provider
