// driver.DriverService on the runtime: the unary rpcs that wait for a driver (ChangeCommand, BatchCommand,
// HttpProxy) as callback methods, the others on the synchronous API, the seven streams as raw callback
// methods (the glue does its own encoding, so one reactor type serves all of them).
#include <grpcpp/server_builder.h>

#include "apiclient/driver/glue.h"
#include "driver/driver.grpc.pb.h"

namespace apiclient::driver {
namespace {

using G = ::driver::DriverService;
using Streams = G::WithRawCallbackMethod_SchemaStream<G::WithRawCallbackMethod_StartStream<
    G::WithRawCallbackMethod_RunStream<G::WithRawCallbackMethod_WriteTagStream<G::WithRawCallbackMethod_BatchRunStream<
        G::WithRawCallbackMethod_DebugStream<G::WithRawCallbackMethod_HttpProxyStream<G::Service>>>>>>>;
using Base =
    G::WithCallbackMethod_ChangeCommand<G::WithCallbackMethod_BatchCommand<G::WithCallbackMethod_HttpProxy<Streams>>>;

// Adapts the generated service to DriverServiceServer: each override hands gRPC's context and
// messages to the glue, with a lambda that calls the operation of the same name. `Base` and
// `Streams` decide which signature an rpc has, so moving one between the synchronous and the
// callback API means changing the alias and the macro together; otherwise `override` does not
// compile.
class DriverServiceGlue final : public Base {
 public:
  DriverServiceGlue(std::shared_ptr<DriverServiceServer> impl, ServerOptions opts)
      : impl_(std::move(impl)), opts_(std::move(opts)) {}

// Capturing `this` is enough here because the glue waits for the outcome before the method
// returns. `#Name` turns Event into "/driver.DriverService/Event". That literal lives as long as
// the program, which the callback calls below also need, since the glue takes it as a view that
// must outlive the call.
#define DRIVER_UNARY(Name, Req, Rep)                                                               \
  grpc::Status Name(grpc::ServerContext* call, const Req* req, Rep* reply) override {              \
    return glue::Unary(call, opts_, impl_.get(), "/driver.DriverService/" #Name, req, reply,       \
                       [this](const ctx::Context& c, const Req& r) { return impl_->Name(c, r); }); \
  }
  DRIVER_UNARY(HealthCheck, ::driver::HealthCheckRequest, ::driver::HealthCheckResponse)
  DRIVER_UNARY(Event, ::driver::Request, ::driver::Response)
  DRIVER_UNARY(CommandLog, ::driver::Request, ::driver::Response)
  DRIVER_UNARY(UpdateTableData, ::driver::Request, ::driver::Response)
  DRIVER_UNARY(FindTableData, ::driver::TableDataRequest, ::driver::Response)
#undef DRIVER_UNARY

#define DRIVER_CALLBACK(Name, Req, Rep)                                                                                \
  grpc::ServerUnaryReactor* Name(grpc::CallbackServerContext* call, const Req* req, Rep* reply) override {             \
    return glue::CallbackUnary(                                                                                        \
        call, opts_, impl_.get(), "/driver.DriverService/" #Name, req, reply,                                          \
        [impl = impl_](const ctx::Context& c, const Req& r, Answer<Rep> done) { impl->Name(c, r, std::move(done)); }); \
  }
  DRIVER_CALLBACK(BatchCommand, ::api::CreateRequest, ::api::Response)
  DRIVER_CALLBACK(ChangeCommand, ::api::UpdateRequest, ::api::Response)
  DRIVER_CALLBACK(HttpProxy, ::driver::ClientHttpProxyRequest, ::api::Response)
#undef DRIVER_CALLBACK

#define DRIVER_STREAM(Name)                                                                                         \
  glue::RawReactor* Name(grpc::CallbackServerContext* call) override {                                              \
    return glue::OpenStream(call, "/driver.DriverService/" #Name, opts_, [this](std::shared_ptr<StreamCore> core) { \
      return impl_->Name(std::make_shared<DriverService_##Name##Server>(std::move(core)));                          \
    });                                                                                                             \
  }
  DRIVER_STREAM(SchemaStream)
  DRIVER_STREAM(StartStream)
  DRIVER_STREAM(RunStream)
  DRIVER_STREAM(WriteTagStream)
  DRIVER_STREAM(BatchRunStream)
  DRIVER_STREAM(DebugStream)
  DRIVER_STREAM(HttpProxyStream)
#undef DRIVER_STREAM

 private:
  // Must not be null, since every operation goes through it. Callback calls copy this pointer into
  // their handler, because they may still be waiting after the method has returned.
  std::shared_ptr<DriverServiceServer> impl_;
  // Not changed after construction, so concurrent calls can read it without a lock.
  ServerOptions opts_;
};

}  // namespace

// Returns the base type because the glue class is local to this source. Deleting through it works,
// as grpc::Service has a virtual destructor.
std::unique_ptr<grpc::Service> NewDriverService(std::shared_ptr<DriverServiceServer> impl, ServerOptions opts) {
  return std::make_unique<DriverServiceGlue>(std::move(impl), std::move(opts));
}

std::unique_ptr<grpc::Service> RegisterDriverServiceServer(grpc::ServerBuilder& server,
                                                           std::shared_ptr<DriverServiceServer> impl,
                                                           ServerOptions opts) {
  auto svc = NewDriverService(std::move(impl), std::move(opts));
  // The builder keeps the raw pointer and takes no ownership. If the caller dropped the returned
  // service early, gRPC would call into a destroyed object.
  server.RegisterService(svc.get());
  return svc;
}

}  // namespace apiclient::driver
