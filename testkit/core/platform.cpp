#include "testkit/core/platform.h"

#include <chrono>
#include <ctime>

#include <fmt/format.h>

#include "api/api.pb.h"
#include "service/etcd/registry.h"

namespace testkit::core {

Platform::Platform(const std::string& projects) {
  grpc.Set("", Ok("[]"));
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

bool Platform::Register(service::etcd::Client& etcd, const std::string& id,
                        const std::map<std::string, std::string>& metadata) {
  etcd_ = &etcd;
  bool ok = true;
  for (const char* name : kPlatformServices) {
    service::etcd::ServiceInstance s;
    s.ID = id;
    s.Name = name;
    s.Version = "test";
    if (!metadata.empty()) s.Metadata = metadata;
    s.Endpoints = {fmt::format("grpc://127.0.0.1:{}", grpc.Port())};
    std::string key = fmt::format("/microservices/{}/{}", name, id);
    auto [c, cancel] = ctx::WithTimeout(ctx::Context::Background(), std::chrono::seconds(5));
    ok = etcd.Put(c, key, *json::Marshal(s)).has_value() && ok;
    cancel();
    keys_.push_back(std::move(key));
  }
  return ok;
}

void Platform::Deregister() {
  if (!etcd_) return;
  for (const auto& key : keys_) {
    auto [c, cancel] = ctx::WithTimeout(ctx::Context::Background(), std::chrono::seconds(5));
    (void)etcd_->Delete(c, key);
    cancel();
  }
  keys_.clear();
}

}  // namespace testkit::core
