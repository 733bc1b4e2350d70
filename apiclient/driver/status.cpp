#include "apiclient/driver/status.h"

#include <chrono>

#include "apiclient/driver/glue.h"

namespace apiclient::driver {

errors::Error NewStatus(Code code, std::string message) {
  return std::make_shared<StatusError>(code, std::move(message));
}

errors::Error Unimplemented(std::string_view method) {
  return NewStatus(Code::Unimplemented, "method " + std::string(method) + " not implemented");
}

Code CodeOf(const errors::Error& err) {
  if (!err) return Code::OK;
  if (const auto* s = errors::As<StatusError>(err)) return s->StatusCode();
  return Code::Unknown;
}

grpc::Status ToGrpcStatus(const errors::Error& err) {
  if (!err) return grpc::Status::OK;
  return grpc::Status(static_cast<grpc::StatusCode>(CodeOf(err)), errors::Text(err));
}

errors::Error FromGrpcStatus(const grpc::Status& s) {
  if (s.ok()) return nullptr;
  return NewStatus(static_cast<Code>(s.error_code()), s.error_message());
}

errors::Error SetReply(google::protobuf::Message* reply, google::protobuf::Message&& value) {
  if (reply->GetDescriptor() == value.GetDescriptor()) {
    reply->GetReflection()->Swap(reply, &value);
    return nullptr;
  }
  return glue::Transcode(value, reply);
}

namespace glue {

errors::Error Transcode(const google::protobuf::Message& from, google::protobuf::Message* to) {
  std::string bytes;
  to->Clear();
  if (!from.SerializeToString(&bytes) || !to->ParseFromString(bytes)) {
    return NewStatus(Code::Internal, from.GetTypeName() + " does not decode as " + to->GetTypeName());
  }
  return nullptr;
}

grpc::Status RunUnary(grpc::ServerContext* call, const ServerOptions& opts, const void* impl,
                      std::string_view full_method, const google::protobuf::Message& req,
                      google::protobuf::Message* reply, const UnaryHandler& handler) {
  ctx::Context c = CallContext(*call, full_method, opts);
  ctx::CancelFunc cancel;
  auto deadline = call->deadline();
  if (deadline != std::chrono::system_clock::time_point::max()) {
    auto left = deadline - std::chrono::system_clock::now();
    auto steady = std::chrono::steady_clock::now() + std::chrono::duration_cast<ctx::Duration>(left);
    std::tie(c, cancel) = ctx::WithDeadline(c, steady);
  }
  errors::Error err = opts.interceptor ? opts.interceptor(c, req, reply, UnaryServerInfo{impl, full_method}, handler)
                                       : handler(c, req, reply);
  if (cancel) cancel();
  return ToGrpcStatus(err);
}

}  // namespace glue
}  // namespace apiclient::driver
