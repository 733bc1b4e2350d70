#include "apiclient/conn/health.h"

#include <algorithm>
#include <random>

#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>

#include "ctx/clock.h"
#include "health/health.grpc.pb.h"

namespace apiclient::conn {
namespace {

using ::grpc::health::v1::HealthCheckResponse;

// the runtime's own retry pacing for health streams
constexpr std::chrono::milliseconds kInitialBackoff{1000};
constexpr double kMultiplier = 1.6;
constexpr double kJitter = 0.2;
constexpr std::chrono::milliseconds kMaxBackoff{120000};

}  // namespace

HealthWatch::HealthWatch(std::shared_ptr<grpc::Channel> ch, std::string service)
    : channel_(std::move(ch)), service_(std::move(service)) {
  thread_ = std::thread([this] { Run(); });
}

HealthWatch::~HealthWatch() { Stop(); }

void HealthWatch::Stop() {
  {
    std::lock_guard lk(mu_);
    stop_ = true;
    if (current_) current_->TryCancel();
  }
  cv_.notify_all();
  std::lock_guard lk(join_mu_);
  if (thread_.joinable()) thread_.join();
}

void HealthWatch::Run() {
  auto stub = ::grpc::health::v1::Health::NewStub(channel_);
  ::grpc::health::v1::HealthCheckRequest req;
  req.set_service(service_);
  std::mt19937 rng(std::random_device{}());
  std::uniform_real_distribution<double> jitter(1 - kJitter, 1 + kJitter);
  auto backoff = kInitialBackoff;
  for (;;) {
    grpc::ClientContext cc;
    {
      std::lock_guard lk(mu_);
      if (stop_) return;
      current_ = &cc;
    }
    auto reader = stub->Watch(&cc, req);
    HealthCheckResponse rep;
    bool answered = false;
    while (reader->Read(&rep)) {
      answered = true;
      answers_.fetch_add(1, std::memory_order_relaxed);
      serving_.store(rep.status() == HealthCheckResponse::SERVING, std::memory_order_relaxed);
    }
    grpc::Status st = reader->Finish();
    {
      std::lock_guard lk(mu_);
      current_ = nullptr;
      if (stop_) return;
    }
    if (st.error_code() == grpc::StatusCode::UNIMPLEMENTED) {
      // a server without the health service is taken as serving, and is not asked again
      serving_.store(true, std::memory_order_relaxed);
      return;
    }
    // a stream that delivered answers was healthy: start pacing afresh
    if (answered) backoff = kInitialBackoff;
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(backoff * jitter(rng));
    backoff = std::min(std::chrono::duration_cast<std::chrono::milliseconds>(backoff * kMultiplier), kMaxBackoff);
    std::unique_lock lk(mu_);
    if (ctx::SystemClock().WaitUntil(lk, cv_, ctx::SystemClock().Now() + wait, [this] { return stop_; })) return;
  }
}

}  // namespace apiclient::conn
