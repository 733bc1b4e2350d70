// The gRPC side of the service frame: the unary middleware chain as a wrapper that each handler runs
// through (a synchronous one, or one that answers later from another thread), the call-context helpers
// (incoming metadata, method, peer), and the mapping of errors to gRPC statuses. Streams get only the call
// context: no middleware and no time limit.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <grpcpp/server_context.h>
#include <grpcpp/support/status.h>

#include "ctx/context.h"
#include "errors/errors.h"

namespace google::protobuf {
class Message;
}

namespace service::grpcx {

using google::protobuf::Message;

struct UnaryInfo {
  std::string_view FullMethod;  // "/driver.DriverService/Event"
};
// A handler fills the reply in place and gives an error (nullptr: success).
using UnaryHandler = std::function<errors::Error(const ctx::Context&, const Message& req, Message& reply)>;
// Ends a call with its error (nullptr: success, the reply is filled). Called once.
using UnaryDone = std::function<void(errors::Error)>;
// A handler that may answer later: it fills the reply and calls `done` once, from any thread. The request
// and the reply stay valid until then.
using AsyncUnaryHandler = std::function<void(const ctx::Context&, const Message& req, Message& reply, UnaryDone done)>;
// A middleware runs around the next handler; the first in the chain runs outermost. Before it returns it
// either calls `next` once, with `done` or with a wrapper of it that does the middleware's work on the
// outcome, or answers itself through `done`. It never waits for the outcome: the handler may answer from
// another thread after `next` returned.
using UnaryMiddleware = std::function<void(const ctx::Context&, const Message& req, Message& reply,
                                           const UnaryInfo& info, const AsyncUnaryHandler& next, UnaryDone done)>;

// True: the middleware lets the call pass untouched.
using SkipperFunc = std::function<bool(const ctx::Context&)>;
bool SkipHandler(const ctx::Context& c, const std::vector<SkipperFunc>& skippers);
// True when the call's method begins with one of the prefixes; false outside a call.
SkipperFunc AllowOperationSkipper(std::vector<std::string> prefixes);

// The remote IP of a TCP peer (no port), the address text of another peer, empty outside a call.
std::string GetPeerAddr(const ctx::Context& c);
// The full method name of the current call, empty outside a call.
std::string GetMethod(const ctx::Context& c);

// The context a call's code sees: the incoming metadata (":authority" included), the method and the
// peer. No deadline: the unary chain adds the time limit, streams run without one.
ctx::Context CallContext(const ctx::Context& parent, const grpc::ServerContextBase& sc, std::string_view method);
// A context as CallContext gives, from parts (for tests and stand-ins).
ctx::Context WithCallInfo(const ctx::Context& parent, std::string method, std::string peer);

// An error that carries its own gRPC status code.
class StatusError final : public errors::ErrorValue {
 public:
  StatusError(grpc::StatusCode code, std::string text) : code_(code), text_(std::move(text)) {}
  std::string Text() const override { return text_; }
  grpc::StatusCode Code() const { return code_; }

 private:
  grpc::StatusCode code_;
  std::string text_;
};
errors::Error NewStatusError(grpc::StatusCode code, std::string text);
// UNKNOWN with the error's text, unless the error is a StatusError or a context's end.
grpc::Status ToStatus(const errors::Error& err);

// The unary chain of a server. Services of the synchronous API call Unary from each method; callback
// services call Start.
class UnaryChain {
 public:
  UnaryChain(std::vector<UnaryMiddleware> middlewares, std::chrono::milliseconds timeout);

  // Runs the chain and the handler with the call's context and the time limit; an exception that
  // escapes anything in it becomes INTERNAL.
  grpc::Status Run(grpc::ServerContext* sc, std::string_view method, const Message& req, Message& reply,
                   const UnaryHandler& handler) const;
  // The same over a context already made (tests, stand-ins).
  grpc::Status RunWith(const ctx::Context& call, std::string_view method, const Message& req, Message& reply,
                       const UnaryHandler& handler) const;
  // The chain around a handler that answers later: returns once the handler has started; `done` gets the
  // call's outcome once, on the thread where the handler answers (here when something answers at once).
  // The time limit ends with the call.
  void Start(const ctx::Context& call, std::string_view method, const Message& req, Message& reply,
             AsyncUnaryHandler handler, UnaryDone done) const;

  template <class Req, class Resp, class F>
  grpc::Status Unary(grpc::ServerContext* sc, std::string_view method, const Req* req, Resp* reply, F&& f) const {
    return Run(sc, method, *req, *reply, [&f](const ctx::Context& c, const Message& rq, Message& rp) -> errors::Error {
      return f(c, static_cast<const Req&>(rq), static_cast<Resp&>(rp));
    });
  }

  std::chrono::milliseconds Timeout() const { return timeout_; }

 private:
  void Call(size_t i, const ctx::Context& c, const Message& req, Message& reply, const UnaryInfo& info,
            const AsyncUnaryHandler& handler, UnaryDone done) const;
  std::vector<UnaryMiddleware> middlewares_;
  std::chrono::milliseconds timeout_;
};

}  // namespace service::grpcx
