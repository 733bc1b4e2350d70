#include "apiclient/driver/status.h"

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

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

namespace {

// The synchronous API tells a handler of its caller's cancellation only when asked: one thread asks for
// every running call, and ends the call's context when its caller has gone.
class CancelWatch {
 public:
  static CancelWatch& Get() {
    static auto* w = new CancelWatch();  // never destroyed: its thread runs until the process ends
    return *w;
  }

  uint64_t Add(grpc::ServerContext* call, ctx::CancelFunc cancel) {
    std::lock_guard lk(mu_);
    uint64_t id = next_++;
    calls_.emplace(id, Entry{call, std::move(cancel)});
    if (!thread_.joinable()) thread_ = std::thread([this] { Loop(); });
    cv_.notify_one();
    return id;
  }
  // After this the call is not looked at any more.
  void Remove(uint64_t id) {
    std::lock_guard lk(mu_);
    calls_.erase(id);
  }

 private:
  struct Entry {
    grpc::ServerContext* call;
    ctx::CancelFunc cancel;
  };
  static constexpr auto kPoll = std::chrono::milliseconds(5);

  void Loop() {
    std::unique_lock lk(mu_);
    for (;;) {
      cv_.wait(lk, [&] { return !calls_.empty(); });
      std::vector<ctx::CancelFunc> gone;
      for (auto it = calls_.begin(); it != calls_.end();) {
        if (it->second.call->IsCancelled()) {
          gone.push_back(std::move(it->second.cancel));
          it = calls_.erase(it);
        } else {
          ++it;
        }
      }
      lk.unlock();
      for (auto& cancel : gone) cancel();
      std::this_thread::sleep_for(kPoll);
      lk.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<uint64_t, Entry> calls_;
  uint64_t next_ = 0;
  std::thread thread_;
};

}  // namespace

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
  // a caller that goes away ends the call's context too
  auto [cc, end] = ctx::WithCancel(c);
  const uint64_t watched = CancelWatch::Get().Add(call, end);
  errors::Error err = opts.interceptor ? opts.interceptor(cc, req, reply, UnaryServerInfo{impl, full_method}, handler)
                                       : handler(cc, req, reply);
  CancelWatch::Get().Remove(watched);
  end();
  if (cancel) cancel();
  return ToGrpcStatus(err);
}

}  // namespace glue
}  // namespace apiclient::driver
