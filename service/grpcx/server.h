// The service's gRPC server: the caller's services behind the unary chain, message size limits, the
// per-call time limit, and on the same port health checking, reflection, channelz and the metadata
// service.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "errors/errors.h"
#include "service/grpcx/grpcx.h"
#include "service/httpx/guards.h"

namespace grpc {
class Service;
}

namespace service::grpcx {

// What the server reads of the settings; the wiring fills it from section App.
struct GrpcOptions {
  std::string Host;                           // empty: every interface
  int Port = 0;                               // 0: any free port
  std::chrono::milliseconds Timeout{0};       // unary calls end after it; 0: no limit
  int64_t Limit = 0;                          // MiB per message, both ways; 0: 100 MiB
  bool RateLimit = false;                     // RateLimiter.Enable
  int64_t RateCount = 0;                      // RateLimiter.Count
  std::string LocaleDir;                      // UnaryError when the path exists
  std::chrono::milliseconds StopGrace{1000};  // open calls and streams get this long at Stop
};

// The largest message in bytes for a Limit in MiB.
int64_t MaxMessageBytes(int64_t limit_mib);

class Server;

class GrpcIRouter {
 public:
  virtual ~GrpcIRouter() = default;
  virtual errors::Error Register(Server& server) = 0;
};

struct Grpc {
  std::shared_ptr<GrpcIRouter> Router;
  std::vector<UnaryMiddleware> Middlewares;  // first in the chain
};

class Server {
 public:
  Server(GrpcOptions opts, std::shared_ptr<const UnaryChain> chain);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Before Start. The service must outlive the server.
  void RegisterService(grpc::Service* service);
  // The chain the services' unary methods run through.
  const std::shared_ptr<const UnaryChain>& Chain() const { return chain_; }

  errors::Error Start();
  void Stop();  // idempotent
  int Port() const;
  std::string Address() const;  // "host:port" as configured
  // The services served (after Start).
  std::vector<std::string> Services() const;

 private:
  struct Impl;
  GrpcOptions opts_;
  std::shared_ptr<const UnaryChain> chain_;
  std::unique_ptr<Impl> impl_;
};

// The chain in its fixed order (the caller's middlewares, recovery, tracing, project, rate limiter,
// errors-to-replies), the server over it and the caller's services (not started).
errors::Result<std::unique_ptr<Server>> InitGrpcServer(const GrpcOptions& opts, const Grpc& grpc,
                                                       std::shared_ptr<service::httpx::RateLimiter> ring);

}  // namespace service::grpcx
