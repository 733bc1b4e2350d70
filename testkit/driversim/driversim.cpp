/*
 * Plays the driver's end of the service's streams and unary calls on gRPC's generic callback API,
 * so one reactor class serves all seven stream kinds. A request arrives on a gRPC thread, is
 * parsed in StreamImpl and passed to the handler set in Open's setup; the handler's reply goes
 * back through that stream's write queue. Scripted streams use Impl::Handle as the handler, which
 * also records requests and holds replies back. Each stream guards its queue and its end with its
 * own lock, script_mu guards scripts, recorded requests and held replies, and mu the list of
 * streams. Streams stay in that list until the Driver is destroyed.
 */
#include "testkit/driversim/driversim.h"

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <vector>

#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/impl/codegen/proto_utils.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/channel_arguments.h>
#include <grpcpp/support/client_callback.h>

#include "driver/driver.grpc.pb.h"
#include "json/json.h"

namespace testkit::driversim {
namespace {

// What differs between the stream kinds. The two messages are default instances, which last as
// long as the process and serve only as prototypes: New() on them gives a fresh, empty message of
// that type.
struct KindInfo {
  const char* name;
  const char* method;
  const google::protobuf::Message* request;  // what the service sends
  const google::protobuf::Message* result;   // what the driver sends
};

// The table is indexed by the enum's value, so its rows must stay in the order of StreamKind:
// WriteTag is 3 and finds the fourth row. A new kind needs a row here at the same position, and
// larger arrays in Driver::Impl.
const KindInfo& Info(StreamKind k) {
  static const KindInfo infos[] = {
      {"SchemaStream", "/driver.DriverService/SchemaStream", &driver::SchemaRequest::default_instance(),
       &driver::SchemaResult::default_instance()},
      {"StartStream", "/driver.DriverService/StartStream", &driver::StartRequest::default_instance(),
       &driver::StartResult::default_instance()},
      {"RunStream", "/driver.DriverService/RunStream", &driver::RunRequest::default_instance(),
       &driver::RunResult::default_instance()},
      {"WriteTagStream", "/driver.DriverService/WriteTagStream", &driver::RunRequest::default_instance(),
       &driver::RunResult::default_instance()},
      {"BatchRunStream", "/driver.DriverService/BatchRunStream", &driver::BatchRunRequest::default_instance(),
       &driver::BatchRunResult::default_instance()},
      {"DebugStream", "/driver.DriverService/DebugStream", &driver::Debug::default_instance(),
       &driver::Debug::default_instance()},
      {"HttpProxyStream", "/driver.DriverService/HttpProxyStream", &driver::HttpProxyRequest::default_instance(),
       &driver::HttpProxyResult::default_instance()},
  };
  return infos[static_cast<int>(k)];
}

// Fills the context before its call starts, since metadata leaves with the start of the call. Raw
// pairs go out exactly as given, without hex encoding, and the four named fields are then ignored;
// an empty Raw list therefore sends no identity at all.
void AddIdentity(grpc::ClientContext& c, const Identity& id) {
  if (id.Raw) {
    for (const auto& [k, v] : *id.Raw) c.AddMetadata(k, v);
    return;
  }
  // gRPC metadata keys are lower case on the wire.
  c.AddMetadata("projectid", HexEncode(id.projectId));
  c.AddMetadata("driverid", HexEncode(id.driverId));
  c.AddMetadata("drivername", HexEncode(id.driverName));
  c.AddMetadata("serviceid", HexEncode(id.serviceId));
}

using RawClientReactor = grpc::ClientBidiReactor<grpc::ByteBuffer, grpc::ByteBuffer>;

// One stream: a hold keeps the call open while sends may still start from outside the reactions. The
// driver owns it and destroys it once Wait has seen the call done.
class StreamImpl final : public ClientStream, private RawClientReactor {
 public:
  // The one message that every read of this stream is parsed into; a handler that wants to keep a
  // request has to copy it.
  explicit StreamImpl(StreamKind k) : kind_(k), buffer_(Info(k).request->New()) {}

  StreamKind Kind() const override { return kind_; }

  void Start(grpc::GenericStub& stub, const Identity& id) {
    AddIdentity(ctx_, id);
    stub.PrepareBidiStreamingCall(&ctx_, Info(kind_).method, grpc::StubOptions(), this);
    // Sends come from threads outside the reactions, and gRPC may finish a call once no operation
    // or hold is left. The hold must be in place before StartCall, or OnDone could run while such
    // a thread is about to start a write.
    AddHold();
    StartRead(&in_);
    StartCall();
  }

  // The message is serialized before the lock is taken, so the caller may destroy it as soon as
  // Send returns. A null error means queued, not delivered: a later write failure drops what is
  // still in the queue.
  errors::Error Send(const google::protobuf::MessageLite& m) override {
    grpc::ByteBuffer bb;
    bool own = false;
    if (!grpc::GenericSerialize<grpc::ProtoBufferWriter, google::protobuf::MessageLite>(m, &bb, &own).ok()) {
      return errors::Plain("serialize failed");
    }
    const grpc::ByteBuffer* next = nullptr;
    {
      std::lock_guard lk(mu_);
      if (closing_) return errors::Plain("stream closed");
      // A deque keeps references to its elements valid when others are added at the back, so the
      // buffer that gRPC is writing from the front stays where it is.
      queue_.push_back(std::move(bb));
      // Only the sender that finds the stream idle starts a write. Of three quick sends the first
      // calls Write and the other two just queue; OnWriteDone then starts the second and the third
      // in turn.
      if (!writing_) {
        writing_ = true;
        next = &queue_.front();
      }
    }
    if (next) Write(next);
    return nullptr;
  }

  void CloseSend() override {
    bool done_writing = false, release = false;
    {
      std::lock_guard lk(mu_);
      if (closing_) return;
      closing_ = true;
      // With a write in flight nothing more is done here: OnWriteDone drains the queue, sees
      // closing_, and closes the sending side itself. When idle, this caller takes the hold and
      // does both steps below.
      if (!writing_) done_writing = release = TakeHoldLocked();
    }
    // StartWritesDone is started from outside the reactions, so it has to come before the hold is
    // given up.
    if (done_writing) StartWritesDone();
    if (release) RemoveHold();
  }

  void Cancel() override {
    {
      std::lock_guard lk(mu_);
      // gRPC releases a finished call before OnDone: cancel only while our hold keeps it alive, and
      // keep it alive for the cancel with a hold of its own.
      if (hold_released_ || done_) return;
      // Taken under the lock that also guards hold_released_, so the stream's own hold is
      // certainly still there when this one is added. TryCancel then runs without the lock.
      AddHold();
    }
    ctx_.TryCancel();
    RemoveHold();
  }

  std::optional<grpc::Status> Wait(std::chrono::milliseconds limit) override {
    std::unique_lock lk(mu_);
    // done_ stays set, so waiting again after the end returns the same status at once.
    if (!cv_.wait_for(lk, limit, [&] { return done_; })) return std::nullopt;
    return status_;
  }

  // Takes no lock, which is why the handler has to be in place before the call starts and reads
  // begin.
  void OnRecv(std::function<void(google::protobuf::Message&)> f) override { on_recv_ = std::move(f); }

 private:
  void Write(const grpc::ByteBuffer* b) {
    // gRPC allows one outstanding write per stream. The counter goes 0 to 1 here and back to 0 in
    // OnWriteDone; finding anything but 0 means the queue logic is broken, and the process stops
    // rather than go on with a misused call.
    if (in_flight_.fetch_add(1) != 0) {
      std::fputs("driversim: overlapping writes\n", stderr);
      std::abort();
    }
    StartWrite(b);
  }
  // The hold is released once, when no further write can start.
  bool TakeHoldLocked() {
    if (hold_released_) return false;
    hold_released_ = true;
    return true;
  }

  void OnReadDone(bool ok) override {
    if (!ok) {
      // The service finished the call (or it broke): nothing more will be sent.
      bool release = false;
      {
        std::lock_guard lk(mu_);
        closing_ = true;
        // If a write is still in flight, its OnWriteDone finds closing_ set and releases the hold
        // instead; either way it is released once.
        if (!writing_) release = TakeHoldLocked();
      }
      if (release) RemoveHold();
      return;
    }
    buffer_->Clear();
    bool parsed =
        grpc::GenericDeserialize<grpc::ProtoBufferReader, google::protobuf::MessageLite>(&in_, buffer_.get()).ok();
    // A message that does not parse is skipped and reading goes on. The handler returns before the
    // next read starts, so buffer_ is not overwritten under it and requests are handled one at a
    // time, in order.
    if (parsed && on_recv_) on_recv_(*buffer_);
    StartRead(&in_);
  }

  void OnWriteDone(bool ok) override {
    // Must come before the next Write, which would otherwise count two writes in flight and abort.
    in_flight_.fetch_sub(1);
    const grpc::ByteBuffer* next = nullptr;
    bool done_writing = false, release = false;
    {
      std::lock_guard lk(mu_);
      // The front buffer was left in the queue for as long as gRPC was using it; only now may it
      // go.
      queue_.pop_front();
      if (!ok) {
        // After a failed write no other can succeed, so the rest of the queue is dropped and later
        // sends are refused.
        closing_ = true;
        queue_.clear();
      }
      if (!queue_.empty()) {
        next = &queue_.front();
      } else {
        writing_ = false;
        // Reached only with an empty queue, so messages queued before CloseSend have all gone out
        // first. The sending side is closed only after a successful write; after a failed one just
        // the hold is released.
        if (closing_) {
          release = TakeHoldLocked();
          done_writing = release && ok;
        }
      }
    }
    if (next) Write(next);
    if (done_writing) StartWritesDone();
    if (release) RemoveHold();
  }

  void OnDone(const grpc::Status& s) override {
    // Nothing of the stream is touched once the lock is let go: the driver may destroy it from then on.
    // It must not be destroyed here: its context holds the channel, and the channel's last reference
    // dropped on one of gRPC's callback threads may shut the callback queue down under that thread.
    std::lock_guard lk(mu_);
    done_ = true;
    status_ = s;
    cv_.notify_all();
  }

  StreamKind kind_;
  grpc::ClientContext ctx_;
  grpc::ByteBuffer in_;
  std::unique_ptr<google::protobuf::Message> buffer_;
  std::function<void(google::protobuf::Message&)> on_recv_;
  std::atomic<int> in_flight_{0};

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<grpc::ByteBuffer> queue_;
  bool writing_ = false;
  bool closing_ = false;
  bool hold_released_ = false;
  bool done_ = false;
  grpc::Status status_;
};

}  // namespace

const char* StreamMethod(StreamKind k) { return Info(k).method; }
const char* StreamName(StreamKind k) { return Info(k).name; }

// Two digits per byte, high half first: "p1" is the bytes 0x70 0x31 and gives "7031". The loop
// variable is unsigned so that bytes from 0x80 up, as in UTF-8 text, do not become negative
// indexes into digits.
std::string HexEncode(const std::string& s) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(s.size() * 2);
  for (unsigned char ch : s) {
    out.push_back(digits[ch >> 4]);
    out.push_back(digits[ch & 15]);
  }
  return out;
}

// Goes by field name through reflection, so one function serves all message types; the message
// must have a string field called request.
std::string RequestId(const google::protobuf::Message& m) {
  return m.GetReflection()->GetString(m, m.GetDescriptor()->FindFieldByName("request"));
}

std::unique_ptr<google::protobuf::Message> NewResult(StreamKind k, const std::string& request_id,
                                                     const std::string& body) {
  std::unique_ptr<google::protobuf::Message> out(Info(k).result->New());
  const auto* d = out->GetDescriptor();
  const auto* r = out->GetReflection();
  r->SetString(out.get(), d->FindFieldByName("request"), request_id);
  // These two result types carry their body in another field than the rest; a wrong name would
  // give SetString a null field.
  const bool data = k == StreamKind::Debug || k == StreamKind::HttpProxy;
  r->SetString(out.get(), d->FindFieldByName(data ? "data" : "message"), body);
  return out;
}

std::unique_ptr<google::protobuf::Message> Answer(StreamKind k, const google::protobuf::Message& request,
                                                  const std::string& reply) {
  std::string body = reply;
  if (k == StreamKind::Debug && body.empty()) {
    body = request.GetReflection()->GetString(request, request.GetDescriptor()->FindFieldByName("data"));
  }
  return NewResult(k, RequestId(request), body);
}

struct Driver::Impl {
  Identity id;
  // scripted streams
  mutable std::mutex script_mu;
  mutable std::condition_variable received_cv;
  std::array<Script, 7> scripts;
  std::array<std::vector<std::shared_ptr<google::protobuf::Message>>, 7> received;
  std::array<std::vector<std::pair<ClientStream*, std::unique_ptr<google::protobuf::Message>>>, 7> held;

  void Handle(StreamKind k, ClientStream& s, const google::protobuf::Message& req) {
    // The request is the stream's read buffer, cleared for the next message, so the record needs a
    // copy of its own.
    std::shared_ptr<google::protobuf::Message> copy(req.New());
    copy->CopyFrom(req);
    Script script;
    {
      std::lock_guard lk(script_mu);
      // Copied out and run without the lock, so a script may itself call SetScript or Received. A
      // script replaced meanwhile still answers this request; the new one starts with the next.
      script = scripts[static_cast<int>(k)];
    }
    Reply r;
    if (script) {
      r = script(req);
    } else if (k == StreamKind::Debug) {
      // dump() turns the text into a quoted, escaped JSON string: data of {"a":1} is answered with
      // the body {"code":200,"result":"{\"a\":1}"}.
      json::Value data = req.GetReflection()->GetString(req, req.GetDescriptor()->FindFieldByName("data"));
      r = Reply::Result(data.dump());
    } else {
      r = Reply::Result("null");
    }
    const std::string id = RequestId(req);
    // Counted before any answer leaves, so a caller that has its reply also sees its request here;
    // a held reply is stored under the same lock, so a test that waits for the request can release it.
    {
      std::lock_guard lk(script_mu);
      // Built now, with this request's id, so Release only has to send it. The stream pointer
      // stays good because streams are kept until the driver is destroyed.
      if (r.kind == Reply::kHold) held[static_cast<int>(k)].emplace_back(&s, NewResult(k, id, r.body));
      received[static_cast<int>(k)].push_back(copy);
      received_cv.notify_all();
    }
    switch (r.kind) {
      case Reply::kAnswer:
        (void)s.Send(*NewResult(k, id, r.body));
        break;
      case Reply::kSilence:
        break;
      case Reply::kDuplicate:
        (void)s.Send(*NewResult(k, id, r.body));
        (void)s.Send(*NewResult(k, id, r.body));
        break;
      case Reply::kWrongId:
        (void)s.Send(*NewResult(k, "not-" + id, r.body));
        (void)s.Send(*NewResult(k, id, r.body));
        break;
      case Reply::kHold:
        break;
    }
  }

  std::shared_ptr<grpc::Channel> channel;
  std::unique_ptr<driver::DriverService::Stub> stub;
  std::unique_ptr<grpc::GenericStub> generic;
  // Links::PerStream: the target, and each stream's own channel and stub, kept while the driver lives.
  std::string per_stream_target;
  std::vector<std::shared_ptr<grpc::Channel>> stream_channels;
  std::vector<std::unique_ptr<grpc::GenericStub>> stream_stubs;

  void Connect(std::shared_ptr<grpc::Channel> c) {
    channel = std::move(c);
    stub = driver::DriverService::NewStub(channel);
    generic = std::make_unique<grpc::GenericStub>(channel);
  }
  static std::shared_ptr<grpc::Channel> NewChannel(const std::string& target, bool own) {
    grpc::ChannelArguments args;
    // Channels to the same target normally share connections through a process-wide pool; a pool
    // of its own makes this channel open its own connection.
    if (own) args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
    return grpc::CreateCustomChannel(target, grpc::InsecureChannelCredentials(), args);
  }
  std::mutex mu;
  // Declared after the channels and stubs and so destroyed before them; each stream's context also
  // holds a reference to its channel. The pointers keep a stream's address fixed while the vector
  // grows, which the references returned by Open and those captured by handlers rely on.
  std::vector<std::unique_ptr<StreamImpl>> streams;
  std::array<StreamImpl*, 7> last{};

  template <class Req, class Rep, class Fn>
  grpc::Status Call(Fn fn, const Req& req, Rep* reply) {
    // A context serves a single call, so each call makes a new one. It gets no deadline, so the
    // call lasts until the service answers or the connection fails.
    grpc::ClientContext c;
    AddIdentity(c, id);
    return ((*stub).*fn)(&c, req, reply);
  }
};

Driver::Driver(const std::string& target, Identity id, Links links) : impl_(std::make_unique<Impl>()) {
  impl_->id = std::move(id);
  // The unary calls go over a connection of their own too when every stream has one.
  impl_->Connect(Impl::NewChannel(target, links != Links::Shared));
  // Left empty for the other link modes, which is how Open knows to use the shared stub.
  if (links == Links::PerStream) impl_->per_stream_target = target;
}

Driver::Driver(std::shared_ptr<grpc::Channel> channel, Identity id) : impl_(std::make_unique<Impl>()) {
  impl_->id = std::move(id);
  impl_->Connect(std::move(channel));
}

Driver::~Driver() {
  // All streams are cancelled before the first wait, so they end side by side instead of one after
  // another.
  for (auto& s : impl_->streams) s->Cancel();
  for (auto& s : impl_->streams) {
    // OnDone is the last reaction of a stream, so after this wait no handler can still be using
    // Impl. A stream that has not ended cannot be destroyed under gRPC, hence the abort.
    if (!s->Wait(std::chrono::seconds(30))) {
      std::fputs("driversim: a stream did not end after its cancellation\n", stderr);
      std::abort();
    }
  }
}

const Identity& Driver::Id() const { return impl_->id; }

grpc::Status Driver::HealthCheck(const driver::HealthCheckRequest& req, driver::HealthCheckResponse* reply) {
  return impl_->Call(&driver::DriverService::Stub::HealthCheck, req, reply);
}
grpc::Status Driver::Event(const driver::Request& req, driver::Response* reply) {
  return impl_->Call(&driver::DriverService::Stub::Event, req, reply);
}
grpc::Status Driver::CommandLog(const driver::Request& req, driver::Response* reply) {
  return impl_->Call(&driver::DriverService::Stub::CommandLog, req, reply);
}
grpc::Status Driver::UpdateTableData(const driver::Request& req, driver::Response* reply) {
  return impl_->Call(&driver::DriverService::Stub::UpdateTableData, req, reply);
}
grpc::Status Driver::FindTableData(const driver::TableDataRequest& req, driver::Response* reply) {
  return impl_->Call(&driver::DriverService::Stub::FindTableData, req, reply);
}

ClientStream& Driver::Open(StreamKind k, const std::function<void(ClientStream&)>& setup) {
  auto s = std::make_unique<StreamImpl>(k);
  // Runs before the stream is listed or started, so the handler is there for the first request.
  if (setup) setup(*s);
  StreamImpl* raw = s.get();
  grpc::GenericStub* stub = impl_->generic.get();
  {
    std::lock_guard lk(impl_->mu);
    impl_->streams.push_back(std::move(s));
    impl_->last[static_cast<int>(k)] = raw;
    if (!impl_->per_stream_target.empty()) {
      impl_->stream_channels.push_back(Impl::NewChannel(impl_->per_stream_target, true));
      impl_->stream_stubs.push_back(std::make_unique<grpc::GenericStub>(impl_->stream_channels.back()));
      stub = impl_->stream_stubs.back().get();
    }
  }
  // Started after the lock is released, with the stream already owned by the list, so the
  // destructor will cancel it and wait for it.
  raw->Start(*stub, impl_->id);
  return *raw;
}

void Driver::OpenAllAnswering() {
  for (StreamKind k : kAllStreams) {
    Open(k, [k](ClientStream& s) {
      s.OnRecv([k, &s](google::protobuf::Message& req) { (void)s.Send(*Answer(k, req)); });
    });
  }
}

Reply Reply::Result(const std::string& result_json) {
  // The result is pasted in as JSON, not quoted: "null" gives {"code":200,"result":null}, and a
  // string result must bring its own quotes.
  return {kAnswer, R"({"code":200,"result":)" + result_json + "}"};
}

Reply Reply::Error(int code, const std::string& text) {
  // The text, unlike a result, is plain and gets quoted and escaped by dump(): code 400 with the
  // text no "id" gives {"code":400,"error":"no \"id\""}.
  return {kAnswer, R"({"code":)" + std::to_string(code) + R"(,"error":)" + json::Value(text).dump() + "}"};
}

void Driver::SetScript(StreamKind k, Script s) {
  std::lock_guard lk(impl_->script_mu);
  // Setting an empty Script brings back the default answer, since Handle tests it before calling.
  impl_->scripts[static_cast<int>(k)] = std::move(s);
}

ClientStream& Driver::OpenScripted(StreamKind k) {
  Impl* impl = impl_.get();
  return Open(k, [impl, k](ClientStream& s) {
    s.OnRecv([impl, k, &s](google::protobuf::Message& req) { impl->Handle(k, s, req); });
  });
}

void Driver::OpenAllScripted() {
  for (StreamKind k : kAllStreams) OpenScripted(k);
}

std::vector<std::shared_ptr<google::protobuf::Message>> Driver::Received(StreamKind k) const {
  std::lock_guard lk(impl_->script_mu);
  // The returned list is a snapshot that later requests do not change, though it shares the
  // recorded messages themselves.
  return impl_->received[static_cast<int>(k)];
}

bool Driver::WaitReceived(StreamKind k, size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lk(impl_->script_mu);
  // Counts everything received since the driver was made, over all streams of the kind, so a
  // second wait for one more request needs n + 1.
  return impl_->received_cv.wait_for(lk, limit, [&] { return impl_->received[static_cast<int>(k)].size() >= n; });
}

size_t Driver::Release(StreamKind k) {
  std::vector<std::pair<ClientStream*, std::unique_ptr<google::protobuf::Message>>> out;
  {
    std::lock_guard lk(impl_->script_mu);
    // The swap empties the list under the lock, so each held reply is sent by one Release only,
    // and the sends happen without blocking Handle on other streams.
    out.swap(impl_->held[static_cast<int>(k)]);
  }
  for (auto& [s, m] : out) (void)s->Send(*m);
  return out.size();
}

ClientStream* Driver::Stream(StreamKind k) const {
  std::lock_guard lk(impl_->mu);
  return impl_->last[static_cast<int>(k)];
}

}  // namespace testkit::driversim
