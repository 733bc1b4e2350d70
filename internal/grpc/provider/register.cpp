#include "internal/grpc/provider/register.h"

#include <grpcpp/impl/service_type.h>

#include "service/grpcx/grpcx.h"
#include "service/grpcx/server.h"

namespace internal::grpc::provider {

std::unique_ptr<::grpc::Service> RegisterDriverService(service::grpcx::Server& server,
                                                       std::shared_ptr<apiclient::driver::DriverServiceServer> impl) {
  apiclient::driver::ServerOptions opts;
  opts.base_context = [](::grpc::ServerContextBase& call, std::string_view method) {
    // Streams run none of the chain: the incoming metadata the glue adds is all they read, and an open
    // stream is kept small.
    if (method.ends_with("Stream")) return ctx::Context::Background();
    return service::grpcx::CallContext(ctx::Context::Background(), call, method);
  };
  opts.interceptor = [chain = server.Chain()](const ctx::Context& c, const google::protobuf::Message& req,
                                              google::protobuf::Message* reply,
                                              const apiclient::driver::UnaryServerInfo& info,
                                              const apiclient::driver::UnaryHandler& next) -> errors::Error {
    ::grpc::Status st = chain->RunWith(c, info.full_method, req, *reply,
                                       [&next](const ctx::Context& cc, const google::protobuf::Message& rq,
                                               google::protobuf::Message& rp) { return next(cc, rq, &rp); });
    return apiclient::driver::FromGrpcStatus(st);
  };
  auto svc = apiclient::driver::NewDriverService(std::move(impl), std::move(opts));
  server.RegisterService(svc.get());
  return svc;
}

}  // namespace internal::grpc::provider
