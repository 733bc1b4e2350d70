/*
 * Joins the driver service to the shared gRPC server: a unary call takes its context from the
 * frame, runs through the server's middleware chain into the handler and finishes back through
 * that chain as a gRPC status, while streams skip both.
 */
#include "internal/grpc/provider/register.h"

#include <grpcpp/impl/service_type.h>

#include "service/grpcx/grpcx.h"
#include "service/grpcx/server.h"

namespace internal::grpc::provider {

std::unique_ptr<::grpc::Service> RegisterDriverService(service::grpcx::Server& server,
                                                       std::shared_ptr<apiclient::driver::DriverServiceServer> impl,
                                                       std::function<void(std::function<void()>)> offload) {
  apiclient::driver::ServerOptions opts;
  opts.base_context = [](::grpc::ServerContextBase& call, std::string_view method) {
    // Streams run none of the chain: the incoming metadata the glue adds is all they read, and an open
    // stream is kept small.
    if (method.ends_with("Stream")) return ctx::Context::Background();
    // Only the name's ending decides: "/driver.DriverService/ChangeCommand" gets here, but a unary
    // method ending in "Stream" would lose its call context.
    return service::grpcx::CallContext(ctx::Context::Background(), call, method);
  };
  opts.interceptor = [chain = server.Chain()](
                         const ctx::Context& c, const google::protobuf::Message& req, google::protobuf::Message* reply,
                         const apiclient::driver::UnaryServerInfo& info, const apiclient::driver::UnaryHandler& next,
                         apiclient::driver::UnaryDone done) {
    // A call may finish after Start has returned, once its driver answers, so the callbacks own
    // copies of next and done; captured references could dangle.
    chain->Start(
        c, info.full_method, req, *reply,
        [next](const ctx::Context& cc, const google::protobuf::Message& rq, google::protobuf::Message& rp,
               service::grpcx::UnaryDone d) { next(cc, rq, &rp, std::move(d)); },
        [done = std::move(done)](errors::Error err) {
          // the chain's status, as the glue answers errors
          done(apiclient::driver::FromGrpcStatus(service::grpcx::ToStatus(err)));
        });
  };
  opts.offload = std::move(offload);
  auto svc = apiclient::driver::NewDriverService(std::move(impl), std::move(opts));
  // The server receives a bare pointer, so ownership stays with svc and passes to the caller.
  server.RegisterService(svc.get());
  return svc;
}

}  // namespace internal::grpc::provider
