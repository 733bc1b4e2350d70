// driver.DriverInstanceService on the runtime's synchronous API.
#include <grpcpp/server_builder.h>

#include "apiclient/driver/glue.h"
#include "driver/driver.grpc.pb.h"

namespace apiclient::driver {
namespace {

// Adapts the generated synchronous service to DriverInstanceServiceServer. All six rpcs reply with
// an api.Response, so the macro needs just the name and the request type. A call keeps its gRPC
// thread until the handler has answered.
class DriverInstanceServiceGlue final : public ::driver::DriverInstanceService::Service {
 public:
  DriverInstanceServiceGlue(std::shared_ptr<DriverInstanceServiceServer> impl, ServerOptions opts)
      : impl_(std::move(impl)), opts_(std::move(opts)) {}

// The lambda can rely on `this` because glue::Unary returns only once the outcome is known. For
// Query the interceptor sees "/driver.DriverInstanceService/Query".
#define INSTANCE_UNARY(Name, Req)                                                                    \
  grpc::Status Name(grpc::ServerContext* call, const Req* req, ::api::Response* reply) override {    \
    return glue::Unary(call, opts_, impl_.get(), "/driver.DriverInstanceService/" #Name, req, reply, \
                       [this](const ctx::Context& c, const Req& r) { return impl_->Name(c, r); });   \
  }
  INSTANCE_UNARY(Query, ::api::QueryRequest)
  INSTANCE_UNARY(Get, ::api::GetOrDeleteRequest)
  INSTANCE_UNARY(Delete, ::api::GetOrDeleteRequest)
  INSTANCE_UNARY(Update, ::api::UpdateRequest)
  INSTANCE_UNARY(Replace, ::api::UpdateRequest)
  INSTANCE_UNARY(Create, ::api::CreateRequest)
#undef INSTANCE_UNARY

 private:
  // Must not be null; each rpc dereferences it.
  std::shared_ptr<DriverInstanceServiceServer> impl_;
  ServerOptions opts_;
};

}  // namespace

std::unique_ptr<grpc::Service> RegisterDriverInstanceServiceServer(grpc::ServerBuilder& server,
                                                                   std::shared_ptr<DriverInstanceServiceServer> impl,
                                                                   ServerOptions opts) {
  auto svc = std::make_unique<DriverInstanceServiceGlue>(std::move(impl), std::move(opts));
  // Registration stores a raw pointer, so ownership goes back to the caller, who keeps the service
  // until the server has shut down.
  server.RegisterService(svc.get());
  return svc;
}

}  // namespace apiclient::driver
