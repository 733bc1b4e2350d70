// The service registry in etcd: each registered instance is the JSON of ServiceInstance under
// "<namespace>/<name>/<id>", bound to a lease that a background task keeps alive. When a lease is lost
// (expired, revoked, the server restarted without it), the key is written again under a new lease,
// as often as it takes.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ctx/context.h"
#include "errors/errors.h"
#include "json/json.h"
#include "service/etcd/etcd.h"

namespace service::etcd {

struct ServiceInstance {
  std::string ID;
  std::string Name;
  std::string Version;
  std::optional<std::map<std::string, std::string>> Metadata;  // null when none
  std::vector<std::string> Endpoints;                          // "http://host:port", "grpc://host:port"
};
JSON_FIELDS(ServiceInstance, JF(ID, "id"), JF(Name, "name"), JF(Version, "version"), JF(Metadata, "metadata"),
            JF(Endpoints, "endpoints"))

struct RegistryOptions {
  std::string Namespace = "/microservices";
  std::chrono::seconds TTL{15};
  int MaxRetry = 0;                                // re-registration attempts; 0: no limit
  std::chrono::milliseconds AttemptTimeout{3000};  // one re-registration attempt
  std::chrono::milliseconds RetryPause{1000};      // between failed attempts
};

class Registry {
 public:
  explicit Registry(std::shared_ptr<Client> client, RegistryOptions o = {});
  ~Registry();
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  errors::Error Register(const ctx::Context& c, const ServiceInstance& s);
  // Deletes the instance's key and stops keeping its lease alive.
  errors::Error Deregister(const ctx::Context& c, const ServiceInstance& s);

  // The instances registered under a name, as stored.
  errors::Result<std::vector<ServiceInstance>> GetService(const ctx::Context& c, const std::string& name);

  std::string Key(const ServiceInstance& s) const;
  // Times a lost lease was replaced by a new registration (for observers and tests).
  int64_t Renewals() const;

 private:
  struct Reg;
  // Lost leases waiting for re-registration; shared with the keep-alive callbacks, which may still run
  // while the registry goes away.
  struct LostQueue {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<std::weak_ptr<Reg>> items;
    bool stop = false;
  };
  errors::Error Write(const ctx::Context& c, const std::shared_ptr<Reg>& r);
  void Worker();

  std::shared_ptr<Client> client_;
  RegistryOptions opts_;
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<Reg>> regs_;
  std::shared_ptr<LostQueue> lost_ = std::make_shared<LostQueue>();
  int64_t renewals_ = 0;
  std::thread worker_;
};

}  // namespace service::etcd
