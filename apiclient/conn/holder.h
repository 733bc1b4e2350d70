// The connection holder of one platform service: connects on first use, at most once, under its
// exclusive lock; a failed connect changes nothing and the next use tries again. Each service package
// derives its `Client` from it and adds its stubs.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "apiclient/conn/config.h"
#include "apiclient/conn/conn.h"
#include "apiclient/conn/registry.h"
#include "apiclient/conn/rest.h"
#include "apiclient/errors/errors.h"
#include "errors/errors.h"

namespace apiclient::conn {

using CleanupFunc = std::function<void()>;

class Holder {
 public:
  Holder(std::string service, config::Config cfg, std::shared_ptr<const Registry> registry,
         std::shared_ptr<CallCredentials> cred, RestMiddleware http_cred);
  virtual ~Holder() = default;
  Holder(const Holder&) = delete;
  Holder& operator=(const Holder&) = delete;

  // The HTTP client, created on first use.
  ::errors::Result<std::shared_ptr<RestClient>> GetRestClient();
  // Closes the HTTP client, then the connection, when they exist; failures are logged.
  void Close();

  const std::string& Service() const { return service_; }
  const config::Config& Settings() const { return config_; }
  // Successful connects so far (0 or 1), for observers and tests.
  int Connects() const { return connects_.load(); }

  ::errors::Error createConn();
  ::errors::Error createRestConn();

 protected:
  // Builds every stub of the package on `c`, in the package's order; runs under the exclusive lock.
  virtual void BuildStubs(const std::shared_ptr<Conn>& c) = 0;

  // A stub getter: connects when unconnected, then reads the stub under the shared lock.
  template <class T>
  ::errors::Result<std::shared_ptr<T>> Stub(const std::shared_ptr<T>& member) {
    bool connected;
    {
      std::shared_lock lk(lock_);
      connected = conn_ != nullptr;
    }
    if (!connected) {
      if (auto err = createConn()) return ::errors::Fail(err);
    }
    std::shared_lock lk(lock_);
    if (!member) return ::errors::Fail(apiclient::errors::NewMsg("客户端是空"));
    return member;
  }

  template <class T>
  static std::shared_ptr<ServiceStub<T>> MakeStub(const std::shared_ptr<Conn>& c) {
    return std::make_shared<ServiceStub<T>>(c);
  }

 private:
  std::shared_mutex lock_;
  std::shared_ptr<Conn> conn_;
  std::shared_ptr<RestClient> restClient_;
  std::shared_ptr<const Registry> registry_;
  config::Config config_;
  std::shared_ptr<CallCredentials> opts_;
  std::vector<RestMiddleware> middlewares_;
  std::string service_;
  std::atomic<int> connects_{0};
};

// NewClient of a lazily connected holder: the unconnected holder and its clean-up.
template <class H>
std::pair<std::shared_ptr<H>, CleanupFunc> NewHolder(const config::Config& cfg,
                                                     std::shared_ptr<const Registry> registry,
                                                     std::shared_ptr<CallCredentials> cred, RestMiddleware http_cred) {
  auto h = std::make_shared<H>(cfg, std::move(registry), std::move(cred), std::move(http_cred));
  return {h, [h] { h->Close(); }};
}

}  // namespace apiclient::conn
