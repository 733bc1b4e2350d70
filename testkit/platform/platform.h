// Stand-ins for the platform's services: a gRPC server on 127.0.0.1 (port chosen by the system) with
// the token rpcs of spm and core, spm's project query and algorithm's run, and a small HTTP server;
// both record what they received. Register() writes the instance into etcd as platform services do.
#pragma once

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ctx/context.h"
#include "service/etcd/etcd.h"

namespace testkit::platform {

struct Received {
  std::string method;                                // gRPC full method, or "GET /path?query" for HTTP
  std::multimap<std::string, std::string> metadata;  // gRPC metadata or HTTP headers (names lower-cased)
  std::string body;                                  // HTTP body
};

struct TokenReply {
  bool status = true;
  std::string tokenType = "service";
  int64_t expiresAt = 0;
  std::string accessToken = "tok";
  std::string info, detail;
  std::string rawResult;  // when set, sent as `result` instead of the token document
};

class FakeService {
 public:
  // `id` names the instance; it comes back in every answer ("server" of the result).
  explicit FakeService(std::string id);
  ~FakeService();
  FakeService(const FakeService&) = delete;
  FakeService& operator=(const FakeService&) = delete;

  const std::string& Id() const { return id_; }
  int GrpcPort() const { return grpc_port_; }
  int HttpPort() const { return http_port_; }

  // Registers the instance of service `name` under `ns` (e.g. "/microservices") with both endpoints.
  void Register(service::etcd::Client& etcd, const std::string& ns, const std::string& name,
                std::map<std::string, std::string> metadata = {});
  void Deregister(service::etcd::Client& etcd);

  void SetToken(TokenReply t);
  // What the server's health service answers, for the whole server and every service.
  void SetServing(bool serving);
  // HTTP answers: status and body.
  void SetHttpReply(int status, std::string body);
  // The result text of the project query (a JSON list of projects); unset, it answers like the others.
  void SetProjects(std::string result);

  std::vector<Received> Calls() const;
  int Count(const std::string& method) const;
  // Waits until `method` was received `n` times; false after `d`.
  bool WaitCount(const std::string& method, int n, std::chrono::milliseconds d) const;

  struct Impl;

 private:
  void Record(Received r);
  void HttpLoop();

  std::string id_;
  int grpc_port_ = 0;
  int http_port_ = 0;
  int http_fd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread http_thread_;
  std::unique_ptr<Impl> impl_;
  std::string key_;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<Received> calls_;
  TokenReply token_;
  int http_status_ = 200;
  std::string http_body_ = "{}";
  std::string projects_;
  friend struct Impl;
};

}  // namespace testkit::platform
