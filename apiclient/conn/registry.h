// The discovery source: the instances that platform services register in etcd under
// "<namespace>/<name>/", read once and then followed through a prefix watch.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "errors/errors.h"
#include "service/etcd/etcd.h"
#include "service/etcd/registry.h"

namespace apiclient::conn {

using Instances = std::vector<service::etcd::ServiceInstance>;

// A running watch of one service; stops when destroyed.
class InstanceWatch {
 public:
  virtual ~InstanceWatch() = default;
  // Watch events handled so far (those that did not change the list included).
  virtual int64_t Events() const = 0;
};

class Registry {
 public:
  explicit Registry(std::shared_ptr<service::etcd::Client> client, std::string ns = "/microservices");
  virtual ~Registry() = default;

  // Reads the instances of `name` and follows their changes. `on_change` gets the whole list, in key
  // order: once before Watch returns (also when empty), then after every change, never concurrently.
  // A change that would leave no instance is not passed on: the last list stays in force. Fails when
  // the read or the watch cannot be set up within `timeout`.
  // Another source may stand in (a fixed list for tests).
  virtual ::errors::Result<std::unique_ptr<InstanceWatch>> Watch(const std::string& name,
                                                                 std::chrono::milliseconds timeout,
                                                                 std::function<void(const Instances&)> on_change) const;

  const std::string& Namespace() const { return ns_; }
  const std::shared_ptr<service::etcd::Client>& Etcd() const { return client_; }

 private:
  std::shared_ptr<service::etcd::Client> client_;
  std::string ns_;
};

// "grpc://host:port?x=y" -> scheme "grpc", address "host:port"; false when `endpoint` has no scheme.
bool SplitEndpoint(const std::string& endpoint, std::string& scheme, std::string& address);

}  // namespace apiclient::conn
