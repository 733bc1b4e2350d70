/*
 * Loads one fake gRPC server with default answers and announces it in etcd once for each name in
 * kPlatformServices. The constructor only sets answers. Register creates the registry on its first
 * call and adds to instances_; Deregister, which the destructor also runs, walks that list and
 * empties it.
 */
#include "testkit/core/platform.h"

#include <chrono>
#include <ctime>

#include <fmt/format.h>

#include "api/api.pb.h"

namespace testkit::core {

Platform::Platform(const std::string& projects) {
  grpc.Set("", Ok("[]"));
  // The expiry is Unix time in seconds, computed once here, so both token methods give the same
  // text for the object's whole life.
  const std::string token = fmt::format(R"({{"tokenType":"service","expiresAt":{},"accessToken":"platform-token"}})",
                                        std::time(nullptr) + 86400);
  grpc.Set("/spm.UserService/GetToken", Ok(token));
  grpc.Set("/core.AppService/GetToken", Ok(token));
  grpc.Respond("/core.UserService/Get", [](const std::string& request) {
    ::api::GetOrDeleteRequest rq;
    rq.ParseFromString(request);
    return Ok(json::Value({{"id", rq.id()}, {"name", "user " + rq.id()}}).dump());
  });
  // the start-up restores the plans of every listed project
  grpc.Set("/spm.ProjectService/Query", Ok(projects));
}

Platform::~Platform() { Deregister(); }

bool Platform::Register(std::shared_ptr<service::etcd::Client> etcd, const std::string& id,
                        const std::map<std::string, std::string>& metadata) {
  if (!registry_) registry_ = std::make_unique<service::etcd::Registry>(std::move(etcd));
  bool ok = true;
  for (const char* name : kPlatformServices) {
    service::etcd::ServiceInstance s;
    s.ID = id;
    s.Name = name;
    s.Version = "test";
    if (!metadata.empty()) s.Metadata = metadata;
    s.Endpoints = {fmt::format("grpc://127.0.0.1:{}", grpc.Port())};
    auto [c, cancel] = ctx::WithTimeout(ctx::Context::Background(), std::chrono::seconds(5));
    // Register stands left of && so that every name is still tried after an earlier one failed.
    ok = registry_->Register(c, s) == nullptr && ok;
    cancel();
    // Kept even when the write failed, so Deregister tries this key too.
    instances_.push_back(std::move(s));
  }
  return ok;
}

void Platform::Deregister() {
  if (!registry_) return;
  for (const auto& s : instances_) {
    auto [c, cancel] = ctx::WithTimeout(ctx::Context::Background(), std::chrono::seconds(5));
    (void)registry_->Deregister(c, s);
    cancel();
  }
  instances_.clear();
}

}  // namespace testkit::core
