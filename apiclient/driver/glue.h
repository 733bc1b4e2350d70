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

// Builds the call's context, runs the interceptor (if any) around `handler`, and turns the outcome
// into the call's status.
grpc::Status RunUnary(grpc::ServerContext* call, const ServerOptions& opts, const void* impl,
                      std::string_view full_method, const google::protobuf::Message& req,
                      google::protobuf::Message* reply, const UnaryHandler& handler);

template <class Req, class Rep, class Call>
grpc::Status Unary(grpc::ServerContext* call, const ServerOptions& opts, const void* impl, std::string_view method,
                   const Req* req, Rep* reply, Call&& fn) {
  UnaryHandler handler = [&fn](const ctx::Context& c, const google::protobuf::Message& m,
                               google::protobuf::Message* out) -> ::errors::Error {
    const Req* r = dynamic_cast<const Req*>(&m);
    Req converted;
    if (r == nullptr) {
      if (auto err = Transcode(m, &converted)) return err;
      r = &converted;
    }
    auto res = fn(c, *r);
    if (!res) return res.error() ? res.error() : NewStatus(Code::Internal, "handler failed without an error");
    return SetReply(out, std::move(*res));
  };
  return RunUnary(call, opts, impl, method, *req, reply, handler);
}

using RawReactor = grpc::ServerBidiReactor<grpc::ByteBuffer, grpc::ByteBuffer>;
// Called with the new stream's core; the implementation's stream operation.
using StreamOpener = std::function<::errors::Error(std::shared_ptr<StreamCore> core)>;

// The reactor of one stream: hands the core to `open`, then reads until the stream ends.
RawReactor* OpenStream(grpc::CallbackServerContext* call, std::string full_method, const ServerOptions& opts,
                       const StreamOpener& open);

}  // namespace apiclient::driver::glue
