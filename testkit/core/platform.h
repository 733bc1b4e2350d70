// The platform's services as a running driver service meets them, on one FakeGrpc: every call without
// an answer of its own succeeds with an empty list (flows, logs and the like), the token calls give a
// token valid for a day, every user looked up exists, the project query answers the projects given; the
// tables, devices and command definitions come from `tables` and `commands`. Register writes the server
// into etcd under every platform service name the driver service calls.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "service/etcd/etcd.h"
#include "service/etcd/registry.h"
#include "testkit/core/commands.h"
#include "testkit/core/fake.h"
#include "testkit/core/tables.h"

namespace testkit::core {

// The platform services the driver service calls, under their discovery names.
inline constexpr const char* kPlatformServices[] = {"spm", "core", "algorithm", "flow", "flow-engine"};

class Platform {
 public:
  // `projects`: the JSON list the project query answers.
  explicit Platform(const std::string& projects = "[]");
  ~Platform();
  Platform(const Platform&) = delete;
  Platform& operator=(const Platform&) = delete;

  // Registers the server as instance `id` of every platform service (keys "/microservices/<name>/<id>")
  // with `metadata`, as the service registers itself: each key under a lease kept alive while this
  // object lives, so that the keys of a process that was killed go away by themselves. False when a
  // write failed. Deregister removes what Register wrote, and nothing else.
  bool Register(std::shared_ptr<service::etcd::Client> etcd, const std::string& id,
                const std::map<std::string, std::string>& metadata);
  void Deregister();

  FakeGrpc grpc;
  DeviceTables tables{grpc};
  CommandTables commands{grpc};

 private:
  std::unique_ptr<service::etcd::Registry> registry_;
  std::vector<service::etcd::ServiceInstance> instances_;
};

}  // namespace testkit::core
