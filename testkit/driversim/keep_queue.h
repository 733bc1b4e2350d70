// For test programs that make and drop gRPC servers and channels (test after test, or several in one
// test).
//
// gRPC shares one completion queue, with threads of its own, among the callback servers and channels of
// a process (the health watch of a discovered instance is one), and shuts it down and makes it anew
// whenever the last of them has gone; a program that does so rarely aborts in that hand-over
// (grpc_cq_internal_unref: prior > 0 on one of the queue's threads). One idle callback server, kept for
// the whole program, keeps the queue.
#pragma once

#include <memory>

#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>
#include <gtest/gtest.h>

namespace testkit::driversim {

class KeepCallbackQueue final : public ::testing::Environment {
 public:
  void SetUp() override {
    grpc::ServerBuilder b;
    int port = 0;
    b.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
    b.RegisterCallbackGenericService(&service_);
    server_ = b.BuildAndStart();
  }
  void TearDown() override {
    if (server_) server_->Shutdown();
    server_.reset();
  }

 private:
  grpc::CallbackGenericService service_;  // answers every call UNIMPLEMENTED; nothing calls it
  std::unique_ptr<grpc::Server> server_;
};

inline ::testing::Environment* const kKeepCallbackQueue = ::testing::AddGlobalTestEnvironment(new KeepCallbackQueue);

}  // namespace testkit::driversim
