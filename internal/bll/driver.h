// The driver control object: the one object through which the HTTP handlers, the gRPC endpoints and the
// background tasks reach the connected drivers. It owns the link's in-memory registries and holds the
// collaborators its operations use; each registry guards itself, and no field changes after
// construction. Its operations live in one source file per topic:
//   requests.cpp          the stream requests (Grpc*), blocking and with a callback
//   listings.cpp          the connected drivers, services and placements
//   direct_requests.cpp   schema, debug and HTTP-proxy requests
// The reloads and the drivers' device lookups are the reload object's (reload.h), which works on these
// registries.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ctx/context.h"
#include "errors/errors.h"
#include "internal/bll/driver_ports.h"
#include "internal/bll/reload.h"
#include "internal/model/entity/driver.h"
#include "internal/model/model/pending_errors.h"
#include "internal/model/model/placement.h"
#include "internal/model/model/registry.h"
#include "internal/pkg/pubsub/pubsub.h"
#include "json/json.h"

namespace internal::bll {

// 400/130010020 "原始值为空": a parameter without a value. Callers recognise it by identity.
extern const errors::Error ErrValNil;

// The JSON document a driver puts into a stream reply.
struct grpcResult {
  int64_t Code = 0;  // 200: success
  std::string Error;
  json::Value Result;
};
JSON_FIELDS(grpcResult, JF(Code, "code"), JF(Error, "error"), JF(Result, "result"))

// The collaborators a Driver is built with; the wiring owns them.
struct DriverParts {
  std::shared_ptr<InstanceReader> DriverInstanceBaseBll;
  // The platform's tables and devices of a group; without it a reload fails on its table query.
  std::shared_ptr<const DevicePlatform> Platform;
  // The scheduler of the timed auto reloads and the limit of each timed run (Timeout of section Service).
  std::shared_ptr<service::cron::CustomCron> Cron;
  std::chrono::seconds ReloadTimeout{60};
  ctx::Clock* Clock = &ctx::SystemClock();
};

// Header name -> values, as an HTTP request carries them.
using HeaderMap = std::map<std::string, std::vector<std::string>>;

template <class T>
using Done = std::function<void(errors::Result<T>)>;

namespace detail {
// Why a stream request got no reply body.
struct Failure {
  enum Step { kLookup, kNoStream, kSend, kContextEnded } step = kLookup;
  errors::Error cause;
};
// The reply's JSON member, or why there is none.
using Raw = std::expected<std::string, Failure>;
// Turns a raw outcome into an operation's answer.
template <class T>
using Convert = errors::Result<T> (*)(Raw);
}  // namespace detail

class Driver {
 public:
  explicit Driver(DriverParts parts);
  Driver(const Driver&) = delete;
  Driver& operator=(const Driver&) = delete;

  // --- listings
  std::vector<entity::Driver> FindDrivers(const std::string& project);
  std::vector<std::shared_ptr<model::Service>> FindDriverService(const std::string& project);
  model::TablePlacement FindDriverMapping(const std::string& project);

  // --- direct requests to a driver type or to the first enabled one/cluster instance of a group. The
  // callback forms do the instance lookup on the caller's thread and wait for the driver without one;
  // `done` runs where the wait ends (see the Grpc* callback forms).
  errors::Result<std::string> Schema(const ctx::Context& c, const std::string& project, const std::string& driver);
  void Schema(const ctx::Context& c, const std::string& project, const std::string& driver, Done<std::string> done);
  errors::Result<json::Value> Debug(const ctx::Context& c, const std::string& project, const std::string& group,
                                    const std::string& data);
  void Debug(const ctx::Context& c, const std::string& project, const std::string& group, const std::string& data,
             Done<json::Value> done);
  errors::Result<json::Value> HttpProxy(const ctx::Context& c, const std::string& project, const std::string& group,
                                        const std::string& type, const std::optional<HeaderMap>& headers,
                                        const std::string& body);
  void HttpProxy(const ctx::Context& c, const std::string& project, const std::string& group, const std::string& type,
                 const std::optional<HeaderMap>& headers, const std::string& body, Done<json::Value> done);

  // --- stream requests: one request on the stream of that kind of the chosen service, one reply. The
  // wait ends only with the reply, the service leaving the registry (130010027) or the end of the
  // caller's context (130010028); there is no timer of its own.
  //
  // The callback forms return once the request is sent (or failed); `done` runs once, on the thread that
  // ends the wait: a stream's receive thread, the thread that ends the context or removes the service,
  // or the caller's. It must be short: hand real work to a pool (an HTTP handler resumes its request).
  errors::Result<std::string> GrpcSchema(const ctx::Context& c, const std::string& project, const std::string& driver);
  errors::Error GrpcStart(const ctx::Context& c, const std::string& project, const std::string& service,
                          const std::string& config);
  errors::Result<json::Value> GrpcRun(const ctx::Context& c, const std::string& project, const std::string& service,
                                      const std::string& table, const std::string& id, const std::string& serial,
                                      const std::string& command);
  errors::Result<json::Value> GrpcWriteTag(const ctx::Context& c, const std::string& project,
                                           const std::string& service, const std::string& table, const std::string& id,
                                           const std::string& serial, const std::string& command);
  errors::Result<json::Value> GrpcBatchRun(const ctx::Context& c, const std::string& project,
                                           const std::string& service, const std::string& table,
                                           const std::vector<std::string>& ids, const std::string& serial,
                                           const std::string& command);
  errors::Result<json::Value> GrpcDebug(const ctx::Context& c, const std::string& project, const std::string& service,
                                        const std::string& data);
  errors::Result<json::Value> GrpcHttpProxy(const ctx::Context& c, const std::string& project,
                                            const std::string& service, const std::string& type,
                                            const std::string& headers, const std::string& body);

  void GrpcSchema(const ctx::Context& c, const std::string& project, const std::string& driver,
                  Done<std::string> done);
  void GrpcStart(const ctx::Context& c, const std::string& project, const std::string& service,
                 const std::string& config, std::function<void(errors::Error)> done);
  void GrpcRun(const ctx::Context& c, const std::string& project, const std::string& service, const std::string& table,
               const std::string& id, const std::string& serial, const std::string& command, Done<json::Value> done);
  void GrpcWriteTag(const ctx::Context& c, const std::string& project, const std::string& service,
                    const std::string& table, const std::string& id, const std::string& serial,
                    const std::string& command, Done<json::Value> done);
  void GrpcBatchRun(const ctx::Context& c, const std::string& project, const std::string& service,
                    const std::string& table, const std::vector<std::string>& ids, const std::string& serial,
                    const std::string& command, Done<json::Value> done);
  void GrpcDebug(const ctx::Context& c, const std::string& project, const std::string& service,
                 const std::string& data, Done<json::Value> done);
  void GrpcHttpProxy(const ctx::Context& c, const std::string& project, const std::string& service,
                     const std::string& type, const std::string& headers, const std::string& body,
                     Done<json::Value> done);

  // --- reloads and device lookups (see DriverReload)
  errors::Error Reload(const ctx::Context& c, const std::string& loc, const std::string& project,
                       const std::string& group) {
    return Reloads->Reload(c, loc, project, group);
  }
  errors::Result<entity::TableDataSchemaConfig> FindDevice(const ctx::Context& c, const std::string& project,
                                                           const std::string& driver, const std::string& instance,
                                                           const std::string& table, const std::string& device) {
    return Reloads->FindDevice(c, project, driver, instance, table, device);
  }
  model::DriverCache& Placement() { return srvIdConfig; }

  // --- the registries
  model::ProjectService Service;      // connected driver services
  model::ProjectDriverError Error;    // errors handed over by the health check
  pkg::pubsub::PubSub AutoReload;     // made empty; nothing publishes through it
  const std::shared_ptr<InstanceReader> DriverInstanceBaseBll;

 private:
  // One exchange on the service's stream of kind K: `req` goes out with a new request id, and the reply's
  // JSON member comes back through `conv`. The blocking form waits in the caller's thread, so the reply is
  // read there; the callback form reads it where the wait ends.
  template <model::StreamKind K, class T>
  errors::Result<T> Exchange(const ctx::Context& c, errors::Result<std::shared_ptr<model::Service>> svc,
                             typename model::StreamTraits<K>::Request req, detail::Convert<T> conv);
  template <model::StreamKind K, class T>
  void Exchange(const ctx::Context& c, errors::Result<std::shared_ptr<model::Service>> svc,
                typename model::StreamTraits<K>::Request req, detail::Convert<T> conv, Done<T> done);
  // The first enabled one/cluster instance of the group, or the error to answer with.
  errors::Result<std::string> FirstEnabledInstance(const ctx::Context& c, const std::string& project,
                                                   const std::string& group);

  model::DriverCache srvIdConfig;  // placement: project, table and device to the services that run it

 public:
  // Last: it works on the registries above and goes first.
  const std::shared_ptr<DriverReload> Reloads;
};

std::shared_ptr<Driver> NewDriver(DriverParts parts);

}  // namespace internal::bll
