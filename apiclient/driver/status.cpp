/*
 * Converts between errors and gRPC statuses and runs unary calls for gRPC's blocking and callback
 * server APIs. RunUnary and StartUnary each build a context from the call, put its deadline and a
 * cancel on it, and pass it to Intercept, which calls the interceptor or the handler and lets one
 * answer through. The blocking path waits on a promise and has a shared polling thread look for
 * cancellation; the callback path hands the answer to a reactor, which gRPC notifies of
 * cancellation itself. Either way the error becomes the call's status through ToGrpcStatus.
 */
#include "apiclient/driver/status.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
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
  // The cast works because Code uses gRPC's own numbers. The code may come from deeper in the
  // chain than the text: an error wrapping a NotFound StatusError answers with 5 and the outer
  // error's text.
  return grpc::Status(static_cast<grpc::StatusCode>(CodeOf(err)), errors::Text(err));
}

errors::Error FromGrpcStatus(const grpc::Status& s) {
  if (s.ok()) return nullptr;
  return NewStatus(static_cast<Code>(s.error_code()), s.error_message());
}

errors::Error SetReply(google::protobuf::Message* reply, google::protobuf::Message&& value) {
  // Reflection can swap only messages of one type, so this case moves the content without a copy
  // and leaves the reply's old content in value. Differing types go through the wire format.
  if (reply->GetDescriptor() == value.GetDescriptor()) {
    reply->GetReflection()->Swap(reply, &value);
    return nullptr;
  }
  return glue::Transcode(value, reply);
}

namespace glue {

errors::Error Transcode(const google::protobuf::Message& from, google::protobuf::Message* to) {
  std::string bytes;
  // Clearing first leaves the target empty if serialization fails; it also means from and to must
  // be different messages.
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
    // Started under mu_ by the first call, so there is one thread however many calls arrive
    // together.
    if (!thread_.joinable()) thread_ = std::thread([this] { Loop(); });
    cv_.notify_one();
    return id;
  }
  // After this the call is not looked at any more.
  void Remove(uint64_t id) {
    std::lock_guard lk(mu_);
    // The loop uses the call pointer only under mu_, so once this returns the ServerContext may go
    // away. An id the loop has already erased is a no-op, and ids are not reused, so a late Remove
    // cannot hit another call.
    calls_.erase(id);
  }
  size_t Size() {
    std::lock_guard lk(mu_);
    return calls_.size();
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
      // The cancels run unlocked, so one that blocks or comes back to Add or Remove cannot
      // deadlock. They were moved out of the map and may still run after Remove has returned.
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

void Intercept(const ctx::Context& c, const ServerOptions& opts, const void* impl, std::string_view full_method,
               const google::protobuf::Message& req, google::protobuf::Message* reply, const UnaryHandler& handler,
               UnaryDone done) {
  // Once: a throw after the handler answered must not answer again.
  auto answered = std::make_shared<std::atomic<bool>>(false);
  UnaryDone once = [answered, done = std::move(done)](errors::Error err) {
    if (!answered->exchange(true)) done(std::move(err));
  };
  try {
    if (opts.interceptor) {
      opts.interceptor(c, req, reply, UnaryServerInfo{impl, full_method}, handler, once);
    } else {
      handler(c, req, reply, once);
    }
  } catch (const std::exception& e) {
    once(NewStatus(Code::Internal, std::string("driver service handler failed: ") + e.what()));
  } catch (...) {
    once(NewStatus(Code::Internal, "driver service handler failed"));
  }
}

namespace {

// The caller's deadline, on the steady clock.
std::pair<ctx::Context, ctx::CancelFunc> WithCallDeadline(const ctx::Context& c, const grpc::ServerContextBase& call) {
  auto deadline = call.deadline();
  if (deadline == std::chrono::system_clock::time_point::max()) return {c, nullptr};
  auto left = deadline - std::chrono::system_clock::now();
  // Carries over the time left, not the clock reading: a deadline 2 s ahead on the system clock
  // becomes steady now plus 2 s, and one already past gives a negative rest and a steady deadline
  // in the past.
  return ctx::WithDeadline(c, std::chrono::steady_clock::now() + std::chrono::duration_cast<ctx::Duration>(left));
}

// The reactor of one callback call. The caller going away ends the call's context at once, which ends a
// wait for a driver; the handler's answer finishes the call.
class UnaryCall final : public grpc::ServerUnaryReactor {
 public:
  UnaryCall(ctx::CancelFunc end, ctx::CancelFunc deadline) : end_(std::move(end)), deadline_(std::move(deadline)) {}

  void Answer(const errors::Error& err) {
    grpc::Status st = ToGrpcStatus(err);
    end_();
    if (deadline_) deadline_();
    // Last, because OnDone may delete this reactor as soon as the call is finished.
    Finish(st);
  }

  void OnCancel() override { end_(); }
  void OnDone() override { delete this; }

 private:
  const ctx::CancelFunc end_;
  const ctx::CancelFunc deadline_;
};

}  // namespace

grpc::Status RunUnary(grpc::ServerContext* call, const ServerOptions& opts, const void* impl,
                      std::string_view full_method, const google::protobuf::Message& req,
                      google::protobuf::Message* reply, const UnaryHandler& handler) {
  auto [c, cancel] = WithCallDeadline(CallContext(*call, full_method, opts), *call);
  // a caller that goes away ends the call's context too
  auto [cc, end] = ctx::WithCancel(c);
  const uint64_t watched = CancelWatch::Get().Add(call, end);
  std::promise<errors::Error> outcome;
  Intercept(cc, opts, impl, full_method, req, reply, handler,
            [&outcome](errors::Error err) { outcome.set_value(std::move(err)); });
  // Blocks until done is called, so a handler or interceptor must answer even after cancellation;
  // the cancelled context only prompts it to.
  errors::Error err = outcome.get_future().get();
  CancelWatch::Get().Remove(watched);
  end();
  if (cancel) cancel();
  return ToGrpcStatus(err);
}

grpc::ServerUnaryReactor* StartUnary(grpc::CallbackServerContext* call, const ServerOptions& opts, const void* impl,
                                     std::string_view full_method, const google::protobuf::Message* req,
                                     google::protobuf::Message* reply, UnaryHandler handler) {
  auto [c, deadline] = WithCallDeadline(CallContext(*call, full_method, opts), *call);
  auto [cc, end] = ctx::WithCancel(c);
  auto* reactor = new UnaryCall(end, deadline);
  // Holds opts by reference and full_method as a view, so both must outlive a start that
  // opts.offload runs later.
  auto start = [&opts, impl, full_method, req, reply, reactor, cc = cc, handler = std::move(handler)] {
    Intercept(cc, opts, impl, full_method, *req, reply, handler,
              [reactor](const errors::Error& err) { reactor->Answer(err); });
  };
  if (opts.offload) {
    opts.offload(std::move(start));
  } else {
    start();
  }
  // The call may already be answered here, so the pointer is handed back without being used.
  return reactor;
}

size_t PolledCallsForTest() { return CancelWatch::Get().Size(); }

}  // namespace glue
}  // namespace apiclient::driver
