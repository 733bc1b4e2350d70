// gRPC statuses as errors: a handler that must answer with a particular status code returns a
// StatusError; any other error reaches the caller as Unknown with the error's text.
#pragma once

#include <string>

#include "errors/errors.h"

namespace grpc {
class Status;
}

namespace apiclient::driver {

// The gRPC status codes, by their numbers on the wire.
enum class Code : int {
  OK = 0,
  Canceled = 1,
  Unknown = 2,
  InvalidArgument = 3,
  DeadlineExceeded = 4,
  NotFound = 5,
  AlreadyExists = 6,
  PermissionDenied = 7,
  ResourceExhausted = 8,
  FailedPrecondition = 9,
  Aborted = 10,
  OutOfRange = 11,
  Unimplemented = 12,
  Internal = 13,
  Unavailable = 14,
  DataLoss = 15,
  Unauthenticated = 16,
};

// `cause`, when given, is what the status stands for here (ctx::DeadlineExceeded for a call that ended
// at its caller's deadline); the text stays the status' message.
class StatusError final : public ::errors::ErrorValue {
 public:
  StatusError(Code code, std::string message, ::errors::Error cause = nullptr)
      : code_(code), message_(std::move(message)), cause_(std::move(cause)) {}
  Code StatusCode() const { return code_; }
  const std::string& Message() const { return message_; }
  std::string Text() const override { return message_; }
  ::errors::Error Unwrap() const override { return cause_; }

 private:
  Code code_;
  std::string message_;
  ::errors::Error cause_;
};

::errors::Error NewStatus(Code code, std::string message);
// "method <name> not implemented", code Unimplemented: the answer of an rpc left to its default.
::errors::Error Unimplemented(std::string_view method);

// The code an error answers with: a StatusError's own (searched through the chain), Unknown for any
// other error, OK for none.
Code CodeOf(const ::errors::Error& err);

// Conversions at the runtime's edge.
grpc::Status ToGrpcStatus(const ::errors::Error& err);
// nullptr for an OK status, else a StatusError with the status' code and message.
::errors::Error FromGrpcStatus(const grpc::Status& s);

}  // namespace apiclient::driver
