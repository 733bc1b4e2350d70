#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <utility>

#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>

#include "apiclient/conn/health.h"
#include "ctx/clock.h"
#include "health/health.grpc.pb.h"
#include "testkit/wait.h"
#include "testkit/driversim/keep_queue.h"

namespace apiclient::conn {
namespace {

using ::grpc::health::v1::HealthCheckRequest;
using ::grpc::health::v1::HealthCheckResponse;
using testkit::Eventually;

// A server of `svc` on a port of its own, and a channel to it.
std::pair<std::unique_ptr<grpc::Server>, std::shared_ptr<grpc::Channel>> Serve(grpc::Service& svc) {
  int port = 0;
  grpc::ServerBuilder b;
  b.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
  b.RegisterService(&svc);
  auto server = b.BuildAndStart();
  auto ch = grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials());
  return {std::move(server), std::move(ch)};
}

// Answers NOT_SERVING once and then says the health service is not there after all: the instance
// must count as serving from then on.
class Flaky final : public ::grpc::health::v1::Health::Service {
 public:
  grpc::Status Watch(grpc::ServerContext* sc, const HealthCheckRequest* req,
                     grpc::ServerWriter<HealthCheckResponse>* w) override {
    service = req->service();
    authorization = sc->client_metadata().count("authorization");
    HealthCheckResponse rep;
    rep.set_status(HealthCheckResponse::NOT_SERVING);
    w->Write(rep);
    released.wait(false);
    calls++;
    return grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "gone");
  }
  std::string service;
  size_t authorization = 0;
  std::atomic<bool> released{false};
  std::atomic<int> calls{0};
};

TEST(HealthWatch, NotServingUntilTheServerHasNoHealthService) {
  Flaky svc;
  auto [server, ch] = Serve(svc);
  ASSERT_TRUE(server);

  HealthWatch w(ch, "");
  EXPECT_TRUE(w.Serving());  // nothing heard yet
  ASSERT_TRUE(Eventually([&] { return w.Answers() == 1; }));
  EXPECT_FALSE(w.Serving());
  EXPECT_EQ(svc.service, "");
  EXPECT_EQ(svc.authorization, 0u);

  svc.released = true;
  svc.released.notify_all();
  ASSERT_TRUE(Eventually([&] { return w.Serving(); }));
  EXPECT_EQ(svc.calls.load(), 1);  // not asked again
  w.Stop();
  server->Shutdown();
}

// Ends every stream at once, as an instance that is going away does.
class Unavailable final : public ::grpc::health::v1::Health::Service {
 public:
  grpc::Status Watch(grpc::ServerContext*, const HealthCheckRequest*,
                     grpc::ServerWriter<HealthCheckResponse>*) override {
    calls++;
    return grpc::Status(grpc::StatusCode::UNAVAILABLE, "leaving");
  }
  std::atomic<int> calls{0};
};

TEST(HealthWatch, EndedStreamsOpenAgainAfterTheBackOffOnTheClock) {
  Unavailable svc;
  auto [server, ch] = Serve(svc);
  ASSERT_TRUE(server);

  ctx::FakeClock clock;
  ctx::Scheduler sched(clock);
  HealthWatch w(ch, "", sched);
  // The first retry is due after one second, give or take a fifth; the next after 1.6 s more.
  ASSERT_TRUE(Eventually([&] { return svc.calls == 1 && clock.PendingTimers() == 1; }));
  clock.Advance(std::chrono::milliseconds(790));
  sched.WaitIdle();
  EXPECT_EQ(clock.PendingTimers(), 1u);
  clock.Advance(std::chrono::milliseconds(420));
  ASSERT_TRUE(Eventually([&] { return svc.calls == 2 && clock.PendingTimers() == 1; }));
  clock.Advance(std::chrono::milliseconds(1270));
  sched.WaitIdle();
  EXPECT_EQ(svc.calls, 2);
  EXPECT_TRUE(w.Serving());  // never told otherwise
  w.Stop();
  EXPECT_EQ(clock.PendingTimers(), 0u);
  server->Shutdown();
}

// Stop while a stream is ending: the stream's last callback deletes its call while Stop cancels the open
// stream, so the two must never meet on one call (the runtime aborts on a call cancelled while it goes).
// The stops fall at many points of the streams' short lives, which the server ends at once.
TEST(HealthWatch, StopWhileTheStreamEndsLeavesTheEndingCallAlone) {
  Unavailable svc;
  auto [server, ch] = Serve(svc);
  ASSERT_TRUE(server);
  ctx::FakeClock clock;  // the retries never come due
  ctx::Scheduler sched(clock);
  using Steady = std::chrono::steady_clock;
  for (int i = 0; i < 2000; ++i) {
    HealthWatch w(ch, "", sched);
    const auto until = Steady::now() + std::chrono::microseconds((i * 37) % 400);
    while (Steady::now() < until) {
    }
    w.Stop();
  }
  EXPECT_GT(svc.calls, 0);
  server->Shutdown();
}

}  // namespace
}  // namespace apiclient::conn
