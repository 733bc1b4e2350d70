// The call side of a platform connection. Includes gRPC: include it only where calls are made.
//
//   auto stub = holder.GetTableDataServiceClient();          // std::shared_ptr<ServiceStub<...>>
//   auto rep = (*stub)->Unary(c, &core::TableDataService::Stub::Get, req);
//
// Every call picks an instance, copies the context's outgoing metadata, adds the credentials' metadata,
// and ends at the context's deadline (and, for unary calls, at the connection's time limit), or when the
// context is cancelled.
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <typeindex>
#include <unordered_map>
#include <vector>

#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>
#include <grpcpp/support/status.h>

#include "apiclient/conn/conn.h"
#include "apiclient/conn/filter.h"
#include "apiclient/conn/health.h"

namespace apiclient::conn {

// A gRPC status as the service's error (StatusError of the driver glue: code and message kept). With
// `request_deadline` (the call carried its caller's deadline), DEADLINE_EXCEEDED wraps
// ctx::DeadlineExceeded: the caller's deadline ended the call, not a limit of the connection.
::errors::Error StatusToError(const grpc::Status& s, bool request_deadline = false);

// One discovered instance with its channel, the health watch on it and the stubs made on it.
class Instance {
 public:
  Instance(filter::Node node, std::shared_ptr<grpc::Channel> ch, std::shared_ptr<HealthWatch> health = nullptr)
      : node_(std::move(node)), channel_(std::move(ch)), health_(std::move(health)) {}
  const filter::Node& Node() const { return node_; }
  const std::shared_ptr<grpc::Channel>& Channel() const { return channel_; }
  const std::shared_ptr<HealthWatch>& Health() const { return health_; }
  // False only while the instance's health service answers that it is not serving.
  bool Serving() const { return !health_ || health_->Serving(); }

  template <class Service>
  typename Service::Stub& StubOf() {
    std::lock_guard lk(mu_);
    auto& slot = stubs_[std::type_index(typeid(Service))];
    if (!slot) slot = std::make_shared<typename Service::Stub>(channel_);
    return *static_cast<typename Service::Stub*>(slot.get());
  }

 private:
  filter::Node node_;
  std::shared_ptr<grpc::Channel> channel_;
  std::shared_ptr<HealthWatch> health_;
  std::mutex mu_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> stubs_;
};

// One prepared call: its gRPC context (metadata, deadline) and the instance it goes to. Cancelling
// the caller's context cancels the call while this object lives.
class Call {
 public:
  Call();
  ~Call();
  Call(const Call&) = delete;
  Call& operator=(const Call&) = delete;
  grpc::ClientContext& Context() { return *context_; }
  Instance& Target() { return *instance_; }
  // Whether the call ends at its caller's deadline (not at the connection's time limit, sooner).
  bool CarriesRequestDeadline() const { return request_deadline_; }

 private:
  friend class Conn;
  struct CancelTarget {
    std::mutex mu;
    grpc::ClientContext* context = nullptr;
  };
  std::unique_ptr<grpc::ClientContext> context_;
  std::shared_ptr<Instance> instance_;
  std::shared_ptr<CancelTarget> cancel_target_;
  ctx::Subscription cancel_;
  bool request_deadline_ = false;
};

class Conn : public std::enable_shared_from_this<Conn> {
 public:
  Conn(std::string service, config::Config cfg, std::shared_ptr<CallCredentials> cred);
  ~Conn();

  // Picks an instance and prepares the call. With no instance listed it waits for one until the
  // call's deadline (DEADLINE_EXCEEDED); with instances but none passing the filter it fails at once
  // (UNAVAILABLE). A credentials failure fails the call with the credentials' error. A context whose
  // deadline has passed by the clock fails at once, its timer fired or not (DEADLINE_EXCEEDED wrapping
  // ctx::DeadlineExceeded, as every DEADLINE_EXCEEDED that the caller's deadline brought about).
  ::errors::Result<std::unique_ptr<Call>> Begin(const ctx::Context& c, const CallOptions& o);

  const std::string& Service() const { return service_; }
  const config::Config& Settings() const { return cfg_; }
  // The instances calls may use now (for tests and logs).
  std::vector<filter::Node> Passing() const;
  // Health answers received from the instance at `address` (for tests); -1 when it is not listed.
  int64_t HealthAnswers(const std::string& address) const;
  // Registry events the connection has seen.
  int64_t WatchEvents() const;

 private:
  friend ::errors::Result<std::shared_ptr<Conn>> CreateConn(const std::string&, const config::Config&,
                                                            std::shared_ptr<const Registry>,
                                                            std::shared_ptr<CallCredentials>);
  friend ::errors::Error Close(Conn&);
  struct Snapshot {
    std::vector<std::shared_ptr<Instance>> listed;   // every instance with a gRPC endpoint
    std::vector<std::shared_ptr<Instance>> passing;  // those the node filter lets through
  };
  void Update(const Instances& list);
  std::shared_ptr<Instance> Pick(const Snapshot& s);

  std::string service_;
  config::Config cfg_;
  std::shared_ptr<CallCredentials> cred_;
  filter::NodeFilter filter_;
  uint64_t seed_;
  std::atomic<uint64_t> next_{0};

  mutable std::mutex mu_;
  std::condition_variable changed_;
  std::shared_ptr<const Snapshot> snap_ = std::make_shared<Snapshot>();
  std::map<std::string, std::shared_ptr<Instance>> by_address_;
  std::unique_ptr<InstanceWatch> watch_;
  int waiting_ = 0;  // calls waiting for a first instance; the first of them says so in the log
};

template <class Service>
class ServiceStub {
 public:
  using Stub = typename Service::Stub;
  template <class Req, class Rep>
  using Method = grpc::Status (Stub::*)(grpc::ClientContext*, const Req&, Rep*);

  explicit ServiceStub(std::shared_ptr<Conn> c) : conn_(std::move(c)) {}

  template <class Req, class Rep>
  ::errors::Result<Rep> Unary(const ctx::Context& c, Method<Req, Rep> m, const Req& req, CallOptions o = {}) const {
    o.stream = false;
    auto call = conn_->Begin(c, o);
    if (!call) return ::errors::Fail(call.error());
    Rep rep;
    grpc::Status st = ((*call)->Target().template StubOf<Service>().*m)(&(*call)->Context(), req, &rep);
    if (!st.ok()) return ::errors::Fail(StatusToError(st, (*call)->CarriesRequestDeadline()));
    return rep;
  }

  // For streams: a prepared call (keep it as long as the stream) and the stub to open it on.
  struct Prepared {
    std::unique_ptr<Call> call;
    Stub* stub = nullptr;
  };
  ::errors::Result<Prepared> Prepare(const ctx::Context& c, CallOptions o = {.method = {}, .stream = true}) const {
    auto call = conn_->Begin(c, o);
    if (!call) return ::errors::Fail(call.error());
    Prepared p;
    p.stub = &(*call)->Target().template StubOf<Service>();
    p.call = std::move(*call);
    return p;
  }

  const std::shared_ptr<Conn>& Connection() const { return conn_; }

 private:
  std::shared_ptr<Conn> conn_;
};

}  // namespace apiclient::conn
