#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iterator>
#include <list>
#include <mutex>
#include <optional>
#include <set>

#include <grpcpp/impl/codegen/proto_utils.h>

#include "apiclient/driver/glue.h"
#include "apiclient/metadata/metadata.h"

namespace apiclient::driver {

const errors::Error ErrStreamClosed = errors::Plain("driver stream closed");
const errors::Error ErrStreamCanceled = errors::Plain("driver stream canceled");
const errors::Error ErrStreamQueueFull = errors::Plain("driver stream send queue full");

const char* StreamEndName(StreamEnd e) {
  switch (e) {
    case StreamEnd::HalfClosed:
      return "half-closed";
    case StreamEnd::Canceled:
      return "canceled";
    case StreamEnd::Finished:
      return "finished";
    case StreamEnd::Failed:
      return "failed";
  }
  return "unknown";
}

namespace glue {
namespace {

class Reactor;

// The stream's state, shared by the gRPC-owned reactor and the typed wrappers the service holds; it
// outlives the reactor, which is gone after OnDone.
//
// Invariants, all under mu_: at most one StartWrite is outstanding (writing_); Finish is called once,
// only when no write is outstanding; after closed_ no message is queued; reactor_ is valid while the
// call is not done, and it is only used for a write or the finish decided under mu_.
const errors::Error& ErrCanceledStatus() {
  static const errors::Error e = NewStatus(Code::Canceled, "stream canceled");
  return e;
}

// The method names, one copy for every stream: nodes of a set stay where they are.
const std::string& InternMethod(std::string name) {
  static std::mutex mu;
  static std::set<std::string> names;
  std::lock_guard lk(mu);
  return *names.insert(std::move(name)).first;
}

class Core final : public StreamCore {
 public:
  Core(Reactor* r, ctx::Context open_ctx, const std::string& method)
      : reactor_(r), open_ctx_(std::move(open_ctx)), method_(method) {}

  errors::Error Send(const google::protobuf::MessageLite& m) override;
  // Set in the stream operation, before reading starts; read by the reads alone, let go in Done.
  void SetOnRecv(const google::protobuf::MessageLite& prototype,
                 std::function<void(google::protobuf::MessageLite&)> f) override {
    std::lock_guard lk(mu_);
    prototype_ = &prototype;
    on_recv_ = std::move(f);
  }
  void SetOnEnd(std::function<void(const StreamEndInfo&)> f) override {
    std::lock_guard lk(mu_);
    on_end_ = std::move(f);
  }
  void Finish(errors::Error status) override;
  bool Closed() const override {
    std::lock_guard lk(mu_);
    return closed_;
  }
  ctx::Context Context() const override {
    std::lock_guard lk(mu_);
    if (!started_) {
      // The metadata, on a context that still ends with the stream; the stream keeps only its cancel
      // once the operation has returned.
      if (!op_ctx_) {
        auto [c, cancel] = ctx::WithCancel(open_ctx_);
        op_ctx_ = std::move(c);
        if (closed_) {
          cancel();
        } else {
          op_cancel_ = std::move(cancel);
        }
      }
      return *op_ctx_;
    }
    if (!end_) {
      auto [c, cancel] = ctx::WithCancel(ctx::Context::Background());
      end_ = std::make_unique<End>(End{std::move(c), nullptr});
      if (closed_) {
        cancel();
      } else {
        end_->cancel = std::move(cancel);
      }
    }
    return end_->ctx;
  }
  const std::string& Method() const override { return method_; }

  // From the reactor.
  void Start(errors::Error refused);
  void ReadDone(bool ok, grpc::ByteBuffer* in);
  void WriteDone(bool ok);
  void Cancel();
  void Done();

 private:
  // The context of Context() after the stream operation, and what ends it.
  struct End {
    ctx::Context ctx;
    ctx::CancelFunc cancel;
  };
  // What to do once mu_ is released.
  struct Step {
    Reactor* reactor = nullptr;  // read under mu_: valid for the write or finish decided with it
    bool read = false;
    const grpc::ByteBuffer* write = nullptr;
    bool finish = false;
    grpc::Status status;
    ctx::CancelFunc cancel_ctx;  // ends the stream's context
    ctx::CancelFunc cancel_op;   // ends the context handed out during the stream operation
  };

  // First cause of the end for sending; the reason reported unless the call was cancelled.
  void CloseLocked(StreamEnd cause, errors::Error err, Step& st) {
    if (closed_) return;
    closed_ = true;
    cause_ = cause;
    cause_err_ = std::move(err);
    if (end_) st.cancel_ctx = std::move(end_->cancel);
    st.cancel_op = std::move(op_cancel_);
  }
  // `s`: the status to finish with (nullptr for OK).
  void WantFinishLocked(errors::Error s) {
    if (finish_wanted_) return;
    finish_wanted_ = true;
    finish_status_ = std::move(s);
  }
  // Starts the next write, or the finish when nothing is left to write.
  void NextLocked(Step& st) {
    st.reactor = reactor_;
    if (!started_ || writing_ || finish_called_) return;
    if (!queue_.empty()) {
      writing_ = true;
      st.write = &queue_.front();
      return;
    }
    if (finish_wanted_) {
      finish_called_ = true;
      st.finish = true;
      st.status = ToGrpcStatus(finish_status_);
    }
  }
  void Run(Step& st);

  void PushLocked(grpc::ByteBuffer&& bb) {
    queued_bytes_ += bb.Length();
    queue_.push_back(std::move(bb));
  }
  void PopFrontLocked() {
    queued_bytes_ -= queue_.front().Length();
    queue_.pop_front();
  }
  // Drops what is queued, except the message being written.
  void DropQueuedLocked() {
    while (queue_.size() > (writing_ ? 1 : 0)) {
      queued_bytes_ -= queue_.back().Length();
      queue_.pop_back();
    }
  }

  mutable std::mutex mu_;
  Reactor* reactor_;
  // front() is being written while writing_. A list, not a deque: most streams sit idle, and an empty
  // deque already holds a block of its own.
  std::list<grpc::ByteBuffer> queue_;
  size_t queued_bytes_ = 0;
  bool started_ = false;  // the stream operation has returned
  bool writing_ = false;
  bool closed_ = false;
  bool finish_wanted_ = false;
  bool finish_called_ = false;
  bool explicit_finish_ = false;  // Finish called by the service
  bool canceled_ = false;
  bool done_ = false;
  errors::Error finish_status_;  // nullptr: OK
  StreamEnd cause_ = StreamEnd::Finished;
  errors::Error cause_err_;
  const google::protobuf::MessageLite* prototype_ = nullptr;  // of buffer_
  std::unique_ptr<google::protobuf::MessageLite> buffer_;     // each message is read into it for on_recv_
  std::function<void(google::protobuf::MessageLite&)> on_recv_;
  std::function<void(const StreamEndInfo&)> on_end_;
  std::atomic<int> in_flight_{0};

  ctx::Context open_ctx_;                       // with the incoming metadata, until the stream operation has returned
  mutable std::optional<ctx::Context> op_ctx_;  // the same, as Context() handed it out meanwhile
  mutable ctx::CancelFunc op_cancel_;
  mutable std::unique_ptr<End> end_;
  const std::string& method_;
};

class Reactor final : public RawReactor {
 public:
  void Bind(std::shared_ptr<Core> core) { core_ = std::move(core); }
  void Read() { StartRead(&in_); }
  void OnReadDone(bool ok) override { core_->ReadDone(ok, &in_); }
  void OnWriteDone(bool ok) override { core_->WriteDone(ok); }
  void OnCancel() override { core_->Cancel(); }
  void OnDone() override {
    core_->Done();
    delete this;
  }

 private:
  std::shared_ptr<Core> core_;
  grpc::ByteBuffer in_;
};

void Core::Run(Step& st) {
  if (st.cancel_ctx) st.cancel_ctx();
  if (st.cancel_op) st.cancel_op();
  if (st.read) st.reactor->Read();
  if (st.write != nullptr) {
    // The write discipline is what keeps the call alive; a second one in flight would corrupt it.
    if (in_flight_.fetch_add(1) != 0) {
      std::fputs("driver stream: overlapping writes\n", stderr);
      std::abort();
    }
    st.reactor->StartWrite(st.write);
  } else if (st.finish) {
    st.reactor->Finish(std::move(st.status));
  }
}

errors::Error Core::Send(const google::protobuf::MessageLite& m) {
  grpc::ByteBuffer bb;
  bool own = false;
  grpc::Status s = grpc::GenericSerialize<grpc::ProtoBufferWriter, google::protobuf::MessageLite>(m, &bb, &own);
  if (!s.ok()) return FromGrpcStatus(s);
  Step st;
  {
    std::lock_guard lk(mu_);
    if (closed_) return ErrStreamClosed;
    if (!queue_.empty() && (queue_.size() >= kMaxQueuedMessages || queued_bytes_ + bb.Length() > kMaxQueuedBytes)) {
      return ErrStreamQueueFull;
    }
    PushLocked(std::move(bb));
    NextLocked(st);
  }
  Run(st);
  return nullptr;
}

void Core::Finish(errors::Error status) {
  Step st;
  {
    std::lock_guard lk(mu_);
    if (explicit_finish_ || finish_called_) return;
    explicit_finish_ = true;
    CloseLocked(StreamEnd::Finished, status, st);
    // The service's status wins over the OK a half-close asked for, until the finish has started.
    finish_wanted_ = true;
    finish_status_ = status;
    NextLocked(st);
  }
  Run(st);
}

void Core::Start(errors::Error refused) {
  Step st;
  {
    std::lock_guard lk(mu_);
    started_ = true;
    open_ctx_ = ctx::Context();  // the metadata was for the stream operation
    // Nobody kept the context handed out: nothing is left to end, and the kept cancel would hold the
    // context's memory for the stream's life.
    if (op_ctx_ && !op_ctx_->Shared()) op_cancel_ = nullptr;
    op_ctx_.reset();
    if (refused) {
      CloseLocked(StreamEnd::Finished, refused, st);
      DropQueuedLocked();  // nothing is being written yet
      if (!explicit_finish_) {
        finish_wanted_ = true;
        finish_status_ = refused;
      }
    } else {
      st.read = !closed_;
    }
    NextLocked(st);
  }
  Run(st);
}

void Core::ReadDone(bool ok, grpc::ByteBuffer* in) {
  if (ok) {
    Reactor* reactor;
    {
      std::lock_guard lk(mu_);
      reactor = reactor_;
    }
    grpc::Status s = grpc::Status::OK;
    const bool sink = on_recv_ && prototype_ != nullptr;
    if (sink) {
      if (!buffer_) buffer_.reset(prototype_->New());
      buffer_->Clear();
      s = grpc::GenericDeserialize<grpc::ProtoBufferReader, google::protobuf::MessageLite>(in, buffer_.get());
    } else {
      in->Clear();
    }
    std::string text;
    if (s.ok()) {
      try {
        if (sink) on_recv_(*buffer_);
        reactor->Read();
        return;
      } catch (const std::exception& e) {
        text = std::string("driver stream handler failed: ") + e.what();
      }
    } else {
      text = "grpc: failed to unmarshal the received message: " +
             (s.error_message().empty() ? std::string("invalid encoding") : s.error_message());
    }
    Step st;
    {
      std::lock_guard lk(mu_);
      CloseLocked(StreamEnd::Failed, NewStatus(Code::Internal, text), st);
      // What was not yet written goes nowhere useful: the driver's request was refused.
      DropQueuedLocked();
      WantFinishLocked(NewStatus(Code::Internal, text));
      NextLocked(st);
    }
    Run(st);
    return;
  }
  // No more messages: the driver closed its sending side, or the call is gone (then OnCancel follows
  // before OnDone and decides the reason).
  Step st;
  {
    std::lock_guard lk(mu_);
    CloseLocked(StreamEnd::HalfClosed, nullptr, st);
    WantFinishLocked(nullptr);
    NextLocked(st);
  }
  Run(st);
}

void Core::WriteDone(bool ok) {
  in_flight_.fetch_sub(1);
  Step st;
  {
    std::lock_guard lk(mu_);
    PopFrontLocked();
    writing_ = false;
    if (!ok) {
      // A write fails only when the call is gone; OnCancel reports it.
      CloseLocked(StreamEnd::Canceled, ErrStreamCanceled, st);
      DropQueuedLocked();
      WantFinishLocked(ErrCanceledStatus());
    }
    NextLocked(st);
  }
  Run(st);
}

void Core::Cancel() {
  Step st;
  {
    std::lock_guard lk(mu_);
    canceled_ = true;
    CloseLocked(StreamEnd::Canceled, ErrStreamCanceled, st);
    DropQueuedLocked();
    // Every call must be finished, cancelled or not.
    WantFinishLocked(ErrCanceledStatus());
    NextLocked(st);
  }
  Run(st);
}

void Core::Done() {
  StreamEndInfo info;
  std::function<void(const StreamEndInfo&)> on_end;
  std::function<void(google::protobuf::MessageLite&)> on_recv;
  Step st;
  {
    std::lock_guard lk(mu_);
    CloseLocked(StreamEnd::Canceled, ErrStreamCanceled, st);
    done_ = true;
    reactor_ = nullptr;
    queue_.clear();
    queued_bytes_ = 0;
    if (canceled_) {
      info = {StreamEnd::Canceled, ErrStreamCanceled};
    } else {
      info = {cause_, cause_err_};
    }
    on_end = std::move(on_end_);
    on_end_ = nullptr;
    // Callbacks may hold the wrapper that holds this core; let go of them.
    on_recv = std::move(on_recv_);
    on_recv_ = nullptr;
  }
  if (st.cancel_ctx) st.cancel_ctx();
  if (st.cancel_op) st.cancel_op();
  if (on_end) on_end(info);
}

}  // namespace

ctx::Context CallContext(grpc::ServerContextBase& call, std::string_view full_method, const ServerOptions& opts) {
  ctx::Context base = opts.base_context ? opts.base_context(call, full_method) : ctx::Context::Background();
  metadata::MD md;
  for (const auto& [k, v] : call.client_metadata()) {
    md[std::string(k.data(), k.size())].emplace_back(v.data(), v.size());
  }
  return metadata::WithIncoming(base, std::move(md));
}

RawReactor* OpenStream(grpc::CallbackServerContext* call, std::string full_method, const ServerOptions& opts,
                       const StreamOpener& open) {
  ctx::Context c = CallContext(*call, full_method, opts);
  auto* reactor = new Reactor();
  auto core = std::make_shared<Core>(reactor, std::move(c), InternMethod(std::move(full_method)));
  reactor->Bind(core);
  errors::Error refused;
  try {
    refused = open(core);
  } catch (const std::exception& e) {
    refused = NewStatus(Code::Internal, std::string("driver stream handler failed: ") + e.what());
  }
  core->Start(std::move(refused));
  return reactor;
}

}  // namespace glue
}  // namespace apiclient::driver
