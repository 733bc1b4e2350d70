#include "apiclient/conn/health.h"

#include <algorithm>

#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>
#include <grpcpp/support/client_callback.h>

#include "health/health.grpc.pb.h"

namespace apiclient::conn {
namespace {

using ::grpc::health::v1::HealthCheckRequest;
using ::grpc::health::v1::HealthCheckResponse;

// the runtime's own retry pacing for health streams
constexpr std::chrono::milliseconds kInitialBackoff{1000};
constexpr double kMultiplier = 1.6;
constexpr double kJitter = 0.2;
constexpr std::chrono::milliseconds kMaxBackoff{120000};

}  // namespace

struct HealthWatch::Stub {
  std::unique_ptr<::grpc::health::v1::Health::Stub> stub;
};

// One watch call; it deletes itself when the call is over.
class HealthWatch::Reader final : public grpc::ClientReadReactor<HealthCheckResponse> {
 public:
  explicit Reader(HealthWatch* w) : w_(w) { req_.set_service(w->service_); }
  void Start() {
    w_->stub_->stub->async()->Watch(&cc_, &req_, this);
    StartRead(&rep_);
    StartCall();
  }
  void Cancel() { cc_.TryCancel(); }

  void OnReadDone(bool ok) override {
    if (!ok) return;  // OnDone follows
    answered_ = true;
    w_->answers_.fetch_add(1, std::memory_order_relaxed);
    w_->serving_.store(rep_.status() == HealthCheckResponse::SERVING, std::memory_order_relaxed);
    StartRead(&rep_);
  }
  void OnDone(const grpc::Status& st) override {
    // Ended deletes this reader: nothing of it may be touched after the call
    HealthWatch* w = w_;
    w->Ended(this, st.error_code() == grpc::StatusCode::UNIMPLEMENTED, answered_);
  }

 private:
  HealthWatch* w_;
  grpc::ClientContext cc_;
  HealthCheckRequest req_;
  HealthCheckResponse rep_;
  bool answered_ = false;
};

HealthWatch::HealthWatch(std::shared_ptr<grpc::Channel> ch, std::string service, ctx::Scheduler& sched)
    : channel_(std::move(ch)),
      service_(std::move(service)),
      sched_(sched),
      stub_(std::make_unique<Stub>(Stub{::grpc::health::v1::Health::NewStub(channel_)})),
      backoff_(kInitialBackoff),
      rng_(std::random_device{}()) {
  Open();
}

HealthWatch::~HealthWatch() { Stop(); }

void HealthWatch::Stop() {
  ctx::TaskHandle retry;
  {
    std::lock_guard lk(mu_);
    stop_ = true;
    retry = std::move(retry_);
    if (current_) current_->Cancel();
  }
  retry.Cancel();  // waits for an Open in progress, which then sees stop_
  std::unique_lock lk(mu_);
  cv_.wait(lk, [this] { return current_ == nullptr; });
}

void HealthWatch::Open() {
  auto* r = new Reader(this);
  {
    std::lock_guard lk(mu_);
    if (stop_) {
      delete r;
      return;
    }
    current_ = r;
  }
  r->Start();  // Ended may come on any thread from here on
}

void HealthWatch::Ended(Reader* r, bool unimplemented, bool answered) {
  std::lock_guard lk(mu_);
  // The ended stream's call goes under the lock that Stop cancels the open stream under, so a cancel
  // never reaches a call being released (the runtime aborts on that); and before Stop can return,
  // since a client context released after the runtime's shutdown trips its reference counts.
  delete r;
  current_ = nullptr;
  cv_.notify_all();
  if (stop_) return;
  if (unimplemented) {
    // a server without the health service is taken as serving, and is not asked again
    serving_.store(true, std::memory_order_relaxed);
    return;
  }
  // a stream that delivered answers was healthy: start pacing afresh
  if (answered) backoff_ = kInitialBackoff;
  std::uniform_real_distribution<double> jitter(1 - kJitter, 1 + kJitter);
  auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(backoff_ * jitter(rng_));
  backoff_ = std::min(std::chrono::duration_cast<std::chrono::milliseconds>(backoff_ * kMultiplier), kMaxBackoff);
  // The task that opened this stream may still be in its run: let it end on its own.
  retry_.Detach();
  retry_ = sched_.After(wait, [this] { Open(); });
}

}  // namespace apiclient::conn
