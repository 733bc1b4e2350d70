// Internal to the server glue: what the two service translation units share. Includes gRPC; never
// include it from a public header.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <grpcpp/server_context.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/server_callback.h>
#include <grpcpp/support/status.h>

#include "apiclient/driver/server.h"

namespace apiclient::driver::glue {

// The context a call or stream starts from: the base context with the incoming metadata.
ctx::Context CallContext(grpc::ServerContextBase& call, std::string_view full_method, const ServerOptions& opts);

// Copies `from` into `to` through its encoding, for messages of different types.
::errors::Error Transcode(const google::protobuf::Message& from, google::protobuf::Message* to);

// Runs the interceptor (if any) around `handler` over the call's context; `done` gets the outcome once.
// An exception of the handler answers INTERNAL.
void Intercept(const ctx::Context& c, const ServerOptions& opts, const void* impl, std::string_view full_method,
               const google::protobuf::Message& req, google::protobuf::Message* reply, const UnaryHandler& handler,
               UnaryDone done);

// A call of the synchronous API: builds the call's context, runs the interceptor around `handler`, waits
// for the outcome and turns it into the call's status.
grpc::Status RunUnary(grpc::ServerContext* call, const ServerOptions& opts, const void* impl,
                      std::string_view full_method, const google::protobuf::Message& req,
                      google::protobuf::Message* reply, const UnaryHandler& handler);

// A call of the callback API: builds the call's context, which ends when the caller goes away (or its
// deadline passes), starts the interceptor and `handler` (through the offload, when there is one) and
// returns the reactor that finishes the call when the handler answers. Holds no thread meanwhile.
// `full_method` must outlive the call.
grpc::ServerUnaryReactor* StartUnary(grpc::CallbackServerContext* call, const ServerOptions& opts, const void* impl,
                                     std::string_view full_method, const google::protobuf::Message* req,
                                     google::protobuf::Message* reply, UnaryHandler handler);

// The request as its own type: the message itself, or a copy decoded from it (kept for the call).
template <class Req>
::errors::Result<std::pair<const Req*, std::shared_ptr<Req>>> AsRequest(const google::protobuf::Message& m) {
  if (const Req* r = dynamic_cast<const Req*>(&m)) return std::make_pair(r, std::shared_ptr<Req>());
  auto converted = std::make_shared<Req>();
  if (auto err = Transcode(m, converted.get())) return ::errors::Fail(err);
  return std::make_pair(static_cast<const Req*>(converted.get()), std::move(converted));
}

// Calls of the synchronous API whose caller's cancellation is being polled right now; for tests.
size_t PolledCallsForTest();

template <class Req, class Rep, class Call>
grpc::Status Unary(grpc::ServerContext* call, const ServerOptions& opts, const void* impl, std::string_view method,
                   const Req* req, Rep* reply, Call&& fn) {
  UnaryHandler handler = [&fn](const ctx::Context& c, const google::protobuf::Message& m,
                               google::protobuf::Message* out, UnaryDone done) {
    auto r = AsRequest<Req>(m);
    if (!r) return done(r.error());
    auto res = fn(c, *r->first);
    if (!res) return done(res.error() ? res.error() : NewStatus(Code::Internal, "handler failed without an error"));
    done(SetReply(out, std::move(*res)));
  };
  return RunUnary(call, opts, impl, method, *req, reply, handler);
}

// `fn(c, request, answer)` answers through `answer`, at once or later.
template <class Req, class Rep, class Call>
grpc::ServerUnaryReactor* CallbackUnary(grpc::CallbackServerContext* call, const ServerOptions& opts, const void* impl,
                                        std::string_view method, const Req* req, Rep* reply, Call fn) {
  UnaryHandler handler = [fn = std::move(fn)](const ctx::Context& c, const google::protobuf::Message& m,
                                              google::protobuf::Message* out, UnaryDone done) {
    auto r = AsRequest<Req>(m);
    if (!r) return done(r.error());
    fn(c, *r->first, [out, done, keep = r->second](::errors::Result<Rep> res) {
      if (!res) return done(res.error() ? res.error() : NewStatus(Code::Internal, "handler failed without an error"));
      done(SetReply(out, std::move(*res)));
    });
  };
  return StartUnary(call, opts, impl, method, req, reply, std::move(handler));
}

using RawReactor = grpc::ServerBidiReactor<grpc::ByteBuffer, grpc::ByteBuffer>;
// Called with the new stream's core; the implementation's stream operation.
using StreamOpener = std::function<::errors::Error(std::shared_ptr<StreamCore> core)>;

// The reactor of one stream: hands the core to `open`, then reads until the stream ends.
RawReactor* OpenStream(grpc::CallbackServerContext* call, std::string full_method, const ServerOptions& opts,
                       const StreamOpener& open);

}  // namespace apiclient::driver::glue
