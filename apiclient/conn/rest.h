// The HTTP side of a platform connection: requests to one of the service's discovered instances that
// pass the node filter, through a chain of middlewares, with a time limit per request.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "apiclient/conn/config.h"
#include "apiclient/conn/filter.h"
#include "apiclient/conn/registry.h"
#include "ctx/context.h"
#include "errors/errors.h"

namespace apiclient::conn {

struct HeaderLess {
  bool operator()(const std::string& a, const std::string& b) const;
};
// Header names compare without regard to case.
using Headers = std::map<std::string, std::string, HeaderLess>;

struct RestRequest {
  std::string method = "GET";
  std::string path;  // with its query, e.g. "/core/t/schema?query=..."
  Headers headers;
  std::string body;
};

struct RestReply {
  int status = 0;
  Headers headers;
  std::string body;
};

using RestHandler = std::function<::errors::Result<RestReply>(const ctx::Context&, RestRequest&)>;
using RestMiddleware = std::function<RestHandler(RestHandler next)>;

class RestClient : public std::enable_shared_from_this<RestClient> {
 public:
  RestClient(std::string service, config::Config cfg, std::vector<RestMiddleware> mws);
  ~RestClient();

  // Runs the middlewares, then the request on an instance. An answer outside 200-299 is an error
  // (ParseBody of its status and body). No passing instance: a 503 error at once.
  ::errors::Result<RestReply> Do(const ctx::Context& c, RestRequest req);

  ::errors::Error Close();
  const std::string& Service() const { return service_; }

 private:
  friend ::errors::Result<std::shared_ptr<RestClient>> CreateRestConn(const std::string&, const config::Config&,
                                                                      std::shared_ptr<const Registry>,
                                                                      std::vector<RestMiddleware>);
  void Update(const Instances& list);
  ::errors::Result<RestReply> Send(const ctx::Context& c, RestRequest& req);

  std::string service_;
  config::Config cfg_;
  std::map<std::string, std::string> filter_;
  RestHandler chain_;
  std::atomic<uint64_t> next_{0};
  mutable std::mutex mu_;
  std::vector<filter::Node> nodes_;  // instances with an HTTP endpoint
  std::unique_ptr<InstanceWatch> watch_;
};

// Watches the registry for `service` and returns at once. `Timeout` 0 becomes 60 s. The middlewares
// run after the recovery middleware, in the given order.
::errors::Result<std::shared_ptr<RestClient>> CreateRestConn(const std::string& service, const config::Config& cfg,
                                                             std::shared_ptr<const Registry> registry,
                                                             std::vector<RestMiddleware> mws);

}  // namespace apiclient::conn
