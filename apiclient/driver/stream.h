// The service's side of one bidirectional driver stream, as the registry holds it.
//
// Sends never block: a message is serialised on the caller's thread and queued, and the stream keeps
// one write in flight at a time. The queue is bounded (kMaxQueuedMessages, kMaxQueuedBytes; a message
// alone is always taken): a driver that stops reading gets ErrStreamQueueFull for what no longer fits. Messages from
// the driver are handed to the OnRecv callback in order, one at a time, on a gRPC thread; the next one is read when the
// callback returns, so a callback must not block. OnEnd is called once, after the last OnRecv, when every operation of
// the stream is over.
//
// The stream ends for sending (Send fails at once with ErrStreamClosed) as soon as the driver closes
// its sending side, cancels, the call breaks, a received message does not decode, or the service
// calls Finish. Messages queued before a half-close or a Finish are still written; a cancellation
// drops them. A callback that throws fails the stream (Failed, status Internal).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "ctx/context.h"
#include "errors/errors.h"

namespace google::protobuf {
class MessageLite;
}

namespace apiclient::driver {

// Send on a stream that has ended.
extern const ::errors::Error ErrStreamClosed;
// Send on a stream whose queue is full: the driver does not take what was sent before.
extern const ::errors::Error ErrStreamQueueFull;

// The bound of a stream's send queue, the message being written included.
inline constexpr size_t kMaxQueuedMessages = 1024;
inline constexpr size_t kMaxQueuedBytes = 16 << 20;
// The reason carried by a cancelled stream's end.
extern const ::errors::Error ErrStreamCanceled;

enum class StreamEnd {
  HalfClosed,  // the driver closed its sending side; the stream was finished with OK
  Canceled,    // the driver cancelled, the connection broke or the server shut down
  Finished,    // the service ended it (Finish, or the stream operation refused it)
  Failed,      // a message from the driver did not decode, or OnRecv threw
};
const char* StreamEndName(StreamEnd e);

struct StreamEndInfo {
  StreamEnd reason = StreamEnd::HalfClosed;
  // Finished: the status given (nullptr for OK); Failed: the failure; Canceled: ErrStreamCanceled.
  ::errors::Error err;
};

// The untyped stream beneath the typed wrappers. The gRPC glue implements it; tests may fake it.
class StreamCore {
 public:
  virtual ~StreamCore() = default;
  virtual ::errors::Error Send(const google::protobuf::MessageLite& m) = 0;
  // Each message is read into a buffer of the prototype's type, made with the first message (most
  // streams never get one), before `f` sees it. The prototype outlives the stream (a default instance).
  virtual void SetOnRecv(const google::protobuf::MessageLite& prototype,
                         std::function<void(google::protobuf::MessageLite&)> f) = 0;
  virtual void SetOnEnd(std::function<void(const StreamEndInfo&)> f) = 0;
  // Ends the stream from the service's side once the queued messages are written; `status` nullptr
  // finishes with OK, else with ToGrpcStatus(status). Later calls do nothing.
  virtual void Finish(::errors::Error status) = 0;
  // Whether sends fail by now.
  virtual bool Closed() const = 0;
  // A context that ends when the stream ends for sending; while the stream operation runs it carries
  // the incoming metadata (made when first asked for: an open stream keeps neither).
  virtual ctx::Context Context() const = 0;
  // The full method name, "/driver.DriverService/RunStream".
  virtual const std::string& Method() const = 0;
};

template <class SendT, class RecvT>
class ServerStream {
 public:
  using SendType = SendT;
  using RecvType = RecvT;

  explicit ServerStream(std::shared_ptr<StreamCore> core) : core_(std::move(core)) {}

  // Queues m; nullptr once queued. The message is serialised before Send returns, so the caller may
  // reuse it at once (but not send one message object from two threads at the same time).
  ::errors::Error Send(const SendT& m) { return core_->Send(m); }

  // Set these in the stream operation: reading starts when it returns.
  // `f` takes a RecvT&&; it is kept as it is given (a small lambda needs no memory of its own).
  template <class F>
  void OnRecv(F f) {
    core_->SetOnRecv(RecvT::default_instance(),
                     [f = std::move(f)](google::protobuf::MessageLite& m) { f(std::move(static_cast<RecvT&>(m))); });
  }
  void OnEnd(std::function<void(const StreamEndInfo&)> f) { core_->SetOnEnd(std::move(f)); }

  void Finish(::errors::Error status = nullptr) { core_->Finish(std::move(status)); }
  bool Closed() const { return core_->Closed(); }
  ctx::Context Context() const { return core_->Context(); }
  const std::string& Method() const { return core_->Method(); }
  StreamCore& Core() const { return *core_; }

 private:
  std::shared_ptr<StreamCore> core_;
};

}  // namespace apiclient::driver
