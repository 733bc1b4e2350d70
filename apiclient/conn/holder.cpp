/*
 * Builds the connection and the HTTP client on demand and keeps both as shared pointers under one
 * reader-writer lock. A getter looks under the shared lock and, finding nothing, calls the create
 * method, which looks again under the exclusive lock, so callers that race build one object. Both
 * create methods store their result only after success.
 */
#include "apiclient/conn/holder.h"

#include <mutex>

#include "logger/logger.h"

namespace apiclient::conn {

Holder::Holder(std::string service, config::Config cfg, std::shared_ptr<const Registry> registry,
               std::shared_ptr<CallCredentials> cred, RestMiddleware http_cred)
    : registry_(std::move(registry)), config_(std::move(cfg)), opts_(std::move(cred)), service_(std::move(service)) {
  // An empty middleware would throw when the chain is wrapped around it, so it is left out here.
  if (http_cred) middlewares_.push_back(std::move(http_cred));
}

::errors::Error Holder::createConn() {
  std::unique_lock lk(lock_);
  if (conn_) return nullptr;  // another task connected first
  logger::Infof("{} grpc client cc, {}", service_, config::Masked(config_));
  auto c = CreateConn(service_, config_, registry_, opts_);
  if (!c) return apiclient::errors::NewMsg("grpc.Dial error: {}", ::errors::Text(c.error()));
  BuildStubs(*c);
  // Set after the stubs are built: if BuildStubs throws, the holder still counts as unconnected.
  conn_ = std::move(*c);
  connects_.fetch_add(1);
  return nullptr;
}

::errors::Error Holder::createRestConn() {
  std::unique_lock lk(lock_);
  if (restClient_) return nullptr;
  logger::Infof("{} http client createConn, {}", service_, config::Masked(config_));
  auto c = CreateRestConn(service_, config_, registry_, middlewares_);
  if (!c) return apiclient::errors::NewMsg("rest error: {}", ::errors::Text(c.error()));
  restClient_ = std::move(*c);
  return nullptr;
}

::errors::Result<std::shared_ptr<RestClient>> Holder::GetRestClient() {
  bool have;
  {
    std::shared_lock lk(lock_);
    have = restClient_ != nullptr;
  }
  if (!have) {
    if (auto err = createRestConn()) return ::errors::Fail(err);
  }
  std::shared_lock lk(lock_);
  return restClient_;
}

void Holder::Close() {
  std::shared_ptr<RestClient> rest;
  std::shared_ptr<Conn> conn;
  {
    // Copies keep both objects alive while they are closed without the lock.
    std::shared_lock lk(lock_);
    rest = restClient_;
    conn = conn_;
  }
  if (rest) {
    if (auto err = rest->Close()) logger::Errorf("rest close error: {}", err);
  }
  if (conn) {
    if (auto err = conn::Close(*conn)) logger::Errorf("grpc close error: {}", err);
  }
}

}  // namespace apiclient::conn
