// The simulated driver against a bare gRPC server on loopback.
#include <sched.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

#include <grpcpp/create_channel.h>
#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>
#include <grpcpp/support/channel_arguments.h>
#include <grpcpp/support/server_callback.h>
#include <gtest/gtest.h>

#include "testkit/driversim/driversim.h"

namespace testkit::driversim {
namespace {

using namespace std::chrono_literals;

// Takes every call and holds it open until the client's side ends.
class Holding final : public grpc::CallbackGenericService {
 public:
  // Waits until `n` calls have been taken in all.
  bool WaitTaken(int n) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, 30s, [&] { return taken_ >= n; });
  }

 private:
  class Reactor final : public grpc::ServerGenericBidiReactor {
   public:
    Reactor() { StartRead(&in_); }
    void OnReadDone(bool ok) override {
      if (ok) {
        StartRead(&in_);
      } else {
        Finish(grpc::Status::OK);
      }
    }
    void OnDone() override { delete this; }

   private:
    grpc::ByteBuffer in_;
  };

  grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext*) override {
    std::lock_guard lk(mu_);
    ++taken_;
    cv_.notify_all();
    return new Reactor;
  }

  std::mutex mu_;
  std::condition_variable cv_;
  int taken_ = 0;
};

// A driver stopped while its seven streams run lets go of its channel before its destructor returns,
// on the thread that destroys it. The last reference to a channel dropped on one of gRPC's callback
// threads may shut the process's callback queue down under that very thread, and the runtime aborts
// (driver-sim did at its stop). The process runs on one CPU, where a stream's last callback is often
// switched out as soon as it has woken the destroying thread: a stream that it still held shows here.
TEST(SimulatedDriver, StoppedMidCallItLetsGoOfItsChannelBeforeItsDestructorReturns) {
  cpu_set_t cpus;
  ASSERT_EQ(sched_getaffinity(0, sizeof cpus, &cpus), 0);
  int cpu = 0;
  while (!CPU_ISSET(cpu, &cpus)) ++cpu;
  CPU_ZERO(&cpus);
  CPU_SET(cpu, &cpus);
  // before gRPC starts its threads, which inherit it
  ASSERT_EQ(sched_setaffinity(0, sizeof cpus, &cpus), 0);

  Holding service;
  grpc::ServerBuilder b;
  int port = 0;
  b.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
  b.RegisterCallbackGenericService(&service);
  auto server = b.BuildAndStart();
  ASSERT_TRUE(server);
  const std::string target = "127.0.0.1:" + std::to_string(port);

  for (int i = 0; i < 200; ++i) {
    std::weak_ptr<grpc::Channel> weak;
    {
      grpc::ChannelArguments args;
      args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
      auto channel = grpc::CreateCustomChannel(target, grpc::InsecureChannelCredentials(), args);
      weak = channel;
      Driver d(std::move(channel), Identity{"p1", "modbus", "sim", "svc-1"});
      d.OpenAllAnswering();
      ASSERT_TRUE(service.WaitTaken(7 * (i + 1))) << i;
    }
    ASSERT_TRUE(weak.expired()) << "the channel outlived its driver, at stop " << i;
  }
  server->Shutdown(std::chrono::system_clock::now() + 5s);
}

}  // namespace
}  // namespace testkit::driversim
