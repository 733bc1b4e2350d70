// The server side of driver.DriverService and driver.DriverInstanceService: the interfaces the
// providers implement, their "not implemented" defaults, the typed streams and the registration.
//
// Most unary rpcs run on gRPC's synchronous API (a handler may block). ChangeCommand, BatchCommand and
// HttpProxy, which wait for a driver, run on the callback API: their handlers answer through a callback
// and hold no thread while they wait, and a caller that goes away ends their context at once. Each unary
// call builds a context with the incoming metadata and the call's deadline and passes through the
// server's interceptor. The seven streams run on the callback API and hold no thread while open.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "api/api.pb.h"
#include "apiclient/driver/status.h"
#include "apiclient/driver/stream.h"
#include "ctx/context.h"
#include "driver/driver.pb.h"
#include "errors/errors.h"

namespace grpc {
class Service;
class ServerBuilder;
class ServerContextBase;
}  // namespace grpc

namespace apiclient::driver {

// Typed server streams: Send takes what the service sends, OnRecv gets what the driver answers.
using DriverService_SchemaStreamServer = ServerStream<::driver::SchemaRequest, ::driver::SchemaResult>;
using DriverService_StartStreamServer = ServerStream<::driver::StartRequest, ::driver::StartResult>;
using DriverService_RunStreamServer = ServerStream<::driver::RunRequest, ::driver::RunResult>;
using DriverService_WriteTagStreamServer = ServerStream<::driver::RunRequest, ::driver::RunResult>;
using DriverService_BatchRunStreamServer = ServerStream<::driver::BatchRunRequest, ::driver::BatchRunResult>;
using DriverService_DebugStreamServer = ServerStream<::driver::Debug, ::driver::Debug>;
using DriverService_HttpProxyStreamServer = ServerStream<::driver::HttpProxyRequest, ::driver::HttpProxyResult>;

class UnimplementedDriverServiceServer;
class UnimplementedDriverInstanceServiceServer;

// Answers a call that finishes later: once, from any thread.
template <class T>
using Answer = std::function<void(::errors::Result<T>)>;

// Stream operations are called when a driver opens the stream. Returning nullptr keeps it open (set
// OnRecv and OnEnd on it first, and keep the shared pointer to send); an error finishes it at once
// with that status.
class DriverServiceServer {
 public:
  virtual ~DriverServiceServer() = default;
  virtual ::errors::Result<::driver::HealthCheckResponse> HealthCheck(const ctx::Context& c,
                                                                      const ::driver::HealthCheckRequest& req) = 0;
  virtual ::errors::Result<::driver::Response> Event(const ctx::Context& c, const ::driver::Request& req) = 0;
  virtual ::errors::Result<::driver::Response> CommandLog(const ctx::Context& c, const ::driver::Request& req) = 0;
  virtual ::errors::Result<::driver::Response> UpdateTableData(const ctx::Context& c, const ::driver::Request& req) = 0;
  virtual ::errors::Result<::driver::Response> FindTableData(const ctx::Context& c,
                                                             const ::driver::TableDataRequest& req) = 0;
  virtual ::errors::Error SchemaStream(std::shared_ptr<DriverService_SchemaStreamServer> stream) = 0;
  virtual ::errors::Error StartStream(std::shared_ptr<DriverService_StartStreamServer> stream) = 0;
  virtual ::errors::Error RunStream(std::shared_ptr<DriverService_RunStreamServer> stream) = 0;
  virtual ::errors::Error WriteTagStream(std::shared_ptr<DriverService_WriteTagStreamServer> stream) = 0;
  virtual ::errors::Error BatchRunStream(std::shared_ptr<DriverService_BatchRunStreamServer> stream) = 0;
  virtual ::errors::Error DebugStream(std::shared_ptr<DriverService_DebugStreamServer> stream) = 0;
  virtual ::errors::Error HttpProxyStream(std::shared_ptr<DriverService_HttpProxyStreamServer> stream) = 0;
  // The request stays valid until `done` has run.
  virtual void BatchCommand(const ctx::Context& c, const ::api::CreateRequest& req, Answer<::api::Response> done) = 0;
  virtual void ChangeCommand(const ctx::Context& c, const ::api::UpdateRequest& req, Answer<::api::Response> done) = 0;
  virtual void HttpProxy(const ctx::Context& c, const ::driver::ClientHttpProxyRequest& req,
                         Answer<::api::Response> done) = 0;

 private:
  // Implementations derive from UnimplementedDriverServiceServer, so a new rpc never breaks them.
  DriverServiceServer() = default;
  friend class UnimplementedDriverServiceServer;
};

class UnimplementedDriverServiceServer : public DriverServiceServer {
 public:
  ::errors::Result<::driver::HealthCheckResponse> HealthCheck(const ctx::Context& c,
                                                              const ::driver::HealthCheckRequest& req) override;
  ::errors::Result<::driver::Response> Event(const ctx::Context& c, const ::driver::Request& req) override;
  ::errors::Result<::driver::Response> CommandLog(const ctx::Context& c, const ::driver::Request& req) override;
  ::errors::Result<::driver::Response> UpdateTableData(const ctx::Context& c, const ::driver::Request& req) override;
  ::errors::Result<::driver::Response> FindTableData(const ctx::Context& c,
                                                     const ::driver::TableDataRequest& req) override;
  ::errors::Error SchemaStream(std::shared_ptr<DriverService_SchemaStreamServer> stream) override;
  ::errors::Error StartStream(std::shared_ptr<DriverService_StartStreamServer> stream) override;
  ::errors::Error RunStream(std::shared_ptr<DriverService_RunStreamServer> stream) override;
  ::errors::Error WriteTagStream(std::shared_ptr<DriverService_WriteTagStreamServer> stream) override;
  ::errors::Error BatchRunStream(std::shared_ptr<DriverService_BatchRunStreamServer> stream) override;
  ::errors::Error DebugStream(std::shared_ptr<DriverService_DebugStreamServer> stream) override;
  ::errors::Error HttpProxyStream(std::shared_ptr<DriverService_HttpProxyStreamServer> stream) override;
  void BatchCommand(const ctx::Context& c, const ::api::CreateRequest& req, Answer<::api::Response> done) override;
  void ChangeCommand(const ctx::Context& c, const ::api::UpdateRequest& req, Answer<::api::Response> done) override;
  void HttpProxy(const ctx::Context& c, const ::driver::ClientHttpProxyRequest& req,
                 Answer<::api::Response> done) override;
};

class DriverInstanceServiceServer {
 public:
  virtual ~DriverInstanceServiceServer() = default;
  virtual ::errors::Result<::api::Response> Query(const ctx::Context& c, const ::api::QueryRequest& req) = 0;
  virtual ::errors::Result<::api::Response> Get(const ctx::Context& c, const ::api::GetOrDeleteRequest& req) = 0;
  virtual ::errors::Result<::api::Response> Delete(const ctx::Context& c, const ::api::GetOrDeleteRequest& req) = 0;
  virtual ::errors::Result<::api::Response> Update(const ctx::Context& c, const ::api::UpdateRequest& req) = 0;
  virtual ::errors::Result<::api::Response> Replace(const ctx::Context& c, const ::api::UpdateRequest& req) = 0;
  virtual ::errors::Result<::api::Response> Create(const ctx::Context& c, const ::api::CreateRequest& req) = 0;

 private:
  DriverInstanceServiceServer() = default;
  friend class UnimplementedDriverInstanceServiceServer;
};

class UnimplementedDriverInstanceServiceServer : public DriverInstanceServiceServer {
 public:
  ::errors::Result<::api::Response> Query(const ctx::Context& c, const ::api::QueryRequest& req) override;
  ::errors::Result<::api::Response> Get(const ctx::Context& c, const ::api::GetOrDeleteRequest& req) override;
  ::errors::Result<::api::Response> Delete(const ctx::Context& c, const ::api::GetOrDeleteRequest& req) override;
  ::errors::Result<::api::Response> Update(const ctx::Context& c, const ::api::UpdateRequest& req) override;
  ::errors::Result<::api::Response> Replace(const ctx::Context& c, const ::api::UpdateRequest& req) override;
  ::errors::Result<::api::Response> Create(const ctx::Context& c, const ::api::CreateRequest& req) override;
};

// What an interceptor learns about a unary call.
struct UnaryServerInfo {
  const void* server = nullptr;  // the implementation
  std::string_view full_method;  // "/driver.DriverService/Event"
};
// Ends a unary call with its error (nullptr: the reply is filled). Called once, from any thread.
using UnaryDone = std::function<void(::errors::Error)>;
// Calls the implementation: fills `reply` (of the rpc's reply type) from `req` (of its request type) and
// calls `done`, at once or later. The request and the reply stay valid until then.
using UnaryHandler = std::function<void(const ctx::Context& c, const google::protobuf::Message& req,
                                        google::protobuf::Message* reply, UnaryDone done)>;
// The server's unary middleware chain: calls `next` once (or answers through `done` itself) before it
// returns, and may change the context, the reply and the error on the way back. It never waits for the
// outcome. An error answers the call with ToGrpcStatus(error); the reply is then not sent.
using UnaryServerInterceptor =
    std::function<void(const ctx::Context& c, const google::protobuf::Message& req, google::protobuf::Message* reply,
                       const UnaryServerInfo& info, const UnaryHandler& next, UnaryDone done)>;

struct ServerOptions {
  // Runs around every unary call of the service; none: the implementation is called directly.
  UnaryServerInterceptor interceptor;
  // Runs the start of each callback call (the interceptor and the handler up to its wait) away from
  // gRPC's own threads, which must not block; none: on the gRPC thread.
  std::function<void(std::function<void()>)> offload;
  // The context every call and stream starts from (the glue adds the incoming metadata, and for unary
  // calls the deadline); none: the background context.
  std::function<ctx::Context(grpc::ServerContextBase& call, std::string_view full_method)> base_context;
};

// Stores `value` as `reply`: moved when the types match, else re-read from its encoding (the way a
// peer would decode it, e.g. an api.Response as a driver.Response). Fails when it does not decode.
::errors::Error SetReply(google::protobuf::Message* reply, google::protobuf::Message&& value);

// Registers the implementation on the server being built. The returned service must outlive the
// server (keep it until the server has shut down); the implementation is shared with it. Shut the
// server down with a deadline: open streams end only when the shutdown cancels them.
std::unique_ptr<grpc::Service> RegisterDriverServiceServer(grpc::ServerBuilder& server,
                                                           std::shared_ptr<DriverServiceServer> impl,
                                                           ServerOptions opts = {});
// The same service without a builder, for a server that takes services to register (keep it as long).
std::unique_ptr<grpc::Service> NewDriverService(std::shared_ptr<DriverServiceServer> impl, ServerOptions opts = {});
std::unique_ptr<grpc::Service> RegisterDriverInstanceServiceServer(grpc::ServerBuilder& server,
                                                                   std::shared_ptr<DriverInstanceServiceServer> impl,
                                                                   ServerOptions opts = {});

}  // namespace apiclient::driver
