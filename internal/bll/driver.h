// The driver control object: the one object through which the HTTP handlers, the gRPC endpoints and the
// background tasks reach the connected drivers. It owns the link's in-memory registries and holds the
// collaborators its operations use; each registry guards itself, and no field changes after
// construction. Its operations live in one source file per topic:
//   requests.cpp          the stream requests (Grpc*), blocking and with a callback
//   listings.cpp          the connected drivers, services and placements
//   direct_requests.cpp   schema, debug and HTTP-proxy requests
//   command.cpp           the command road and the frame every command-like attempt runs in
//   convert.cpp           the numeric conversion of command parameters
//   tag_write.cpp         data-point writes
//   batch.cpp             batch runs and their results
//   background.h          the pool the callback forms finish on, and the batches running there
//   trail.cpp             what follows the answers: status logs and their retries, triggers, operation logs
// The reloads and the drivers' device lookups are the reload object's (reload.h), which works on these
// registries.
#pragma once

#include <atomic>
#include <chrono>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ctx/clock.h"
#include "ctx/context.h"
#include "ctx/scheduler.h"
#include "errors/errors.h"
#include "internal/bll/driver_ports.h"
#include "internal/bll/record_writes.h"
#include "internal/model/entity/command.h"
#include "internal/bll/reload.h"
#include "internal/model/entity/driver.h"
#include "internal/model/model/pending_errors.h"
#include "internal/model/model/placement.h"
#include "internal/model/model/registry.h"
#include "internal/pkg/pubsub/pubsub.h"
#include "json/json.h"
#include "service/flow/trigger.h"

namespace jsvm {
class Cache;
}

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

class DriverInstruct;
class DriverInstructLog;
class BatchResults;
namespace detail {
struct Attempt;
class Background;
class Trail;
class TrailOrder;
}  // namespace detail

// The settings of section Service that commands read, taken afresh by every operation.
struct CommandSettings {
  std::chrono::seconds Timeout{60};  // each background attempt, and the flow lookups of the triggers
  bool CloseLogWithService = false;  // no operation log for trigger type "service"
  bool CloseDriverInstruct = false;  // no instruction records, relations or status logs
  bool ShowAllCommand = false;       // definitions match by their record alone
};

// The collaborators a Driver is built with; the wiring owns them. Commands need all but the first.
struct DriverParts {
  std::shared_ptr<InstanceReader> DriverInstanceBaseBll;
  std::shared_ptr<DriverInstruct> Instructs;        // instruction records
  std::shared_ptr<DriverInstructLog> InstructLogs;  // status logs; its store keeps the relations
  // The command frame's writes of records, relations and status logs; null: over the two above.
  std::shared_ptr<RecordWrites> Records;
  TrailLimits Trail;                                  // what follows the answers, status logs among it
  std::shared_ptr<service::flow::Triggers> Triggers;  // the command flow trigger
  std::shared_ptr<CommandPlatform> Platform;
  std::shared_ptr<jsvm::Cache> Scripts;  // parameter scripts; the process's shared cache when null
  std::function<CommandSettings()> Settings;
  ctx::Clock* Clock = nullptr;  // record times, batch pauses, status-log retries; the system clock when null
  // batch-result expiry and status-log retries; when null the process's scheduler (one of the Driver's
  // own on a test's clock)
  ctx::Scheduler* Scheduler = nullptr;
  size_t AsyncBatchLimit = 64;  // records of one "async" batch that run at once
  // The platform's tables and devices of a group; without it a reload fails on its table query.
  std::shared_ptr<const DevicePlatform> Devices;
  // The scheduler of the timed auto reloads and the limit of each timed run (Timeout of section Service).
  std::shared_ptr<service::cron::CustomCron> Cron;
  std::chrono::seconds ReloadTimeout{60};
};

// Who asks for a command-like operation.
struct Caller {
  service::flow::TriggerType type;  // "service" for platform services, else the HTTP Request-Type
  std::string user;                 // the token's user id
  std::string ip;                   // the request's address; empty for gRPC callers
};

// Header name -> values, as an HTTP request carries them.
using HeaderMap = std::map<std::string, std::vector<std::string>>;

template <class T>
using Done = std::function<void(errors::Result<T>)>;

namespace detail {
// Why a stream request got no reply body.
struct Failure {
  enum Step {
    kLookup,        // the service is not connected
    kNoStream,      // it has no stream of the kind
    kNotSent,       // the caller's context ended before the send; cause: its Err()
    kStopping,      // the Driver stops sending
    kSend,          // the send failed, or the service left while the request waited
    kContextEnded,  // the wait ended without a reply (the caller's context, or the stop)
  } step = kLookup;
  errors::Error cause;
};
// The answer of work that was not sent because its context ended with `ended`: a time-out for a
// deadline, else the 503 around the context's error.
errors::Error Unsent(const errors::Error& ended);
// The reply's JSON member, or why there is none.
using Raw = std::expected<std::string, Failure>;
// Turns a raw outcome into an operation's answer.
template <class T>
using Convert = errors::Result<T> (*)(Raw);
}  // namespace detail

class Driver {
 public:
  explicit Driver(DriverParts parts);
  ~Driver();  // Close()
  Driver(const Driver&) = delete;
  Driver& operator=(const Driver&) = delete;

  // --- commands. Each waits for the driver until the caller's context ends. The callback forms do the
  // work before the send (records, platform lookups, scripts) on the Driver's start workers, never on the
  // caller's thread, wait for the driver without a thread, and finish (further attempts) on the
  // Driver's pool, where `done` runs; when every start worker is taken and their queue is full, the
  // command is refused at once with a 503 (errors/unavailable.h). The status log, the trigger and the
  // operation log of an attempt follow its answer in the background, in the order of the attempts: they
  // never hold or change it. No wait for a driver holds a thread. The blocking forms are the callback forms waited for.
  //
  // One command on one device, tried again up to `Retry` times while it fails, every attempt from the
  // command as given.
  errors::Result<json::Value> Run(const ctx::Context& c, const Caller& who, const std::string& project,
                                  const entity::Command& cmd);
  void Run(const ctx::Context& c, const Caller& who, const std::string& project, const entity::Command& cmd,
           Done<json::Value> done);
  // One data-point write, one attempt.
  errors::Result<json::Value> WriteTag(const ctx::Context& c, const Caller& who, const std::string& project,
                                       const entity::WriteTag& tag);
  void WriteTag(const ctx::Context& c, const Caller& who, const std::string& project, const entity::WriteTag& tag,
                Done<json::Value> done);
  // One command on many records; answers the batch id. "sync" and "async" go on in the background, on the
  // Driver's pool, however many batches run; "all" has run when it answers.
  errors::Result<std::string> BatchRun(const ctx::Context& c, const Caller& who, const std::string& project,
                                       const entity::BatchRunConfig& cfg);
  void BatchRun(const ctx::Context& c, const Caller& who, const std::string& project, const entity::BatchRunConfig& cfg,
                Done<std::string> done);
  // A copy of the batch's results (record id, or "batchRun", to a text); empty for an unknown batch.
  std::map<std::string, std::string> GetBatchRunLog(const ctx::Context& c, const std::string& id);
  // Blocks until no batch runs; for tests and the shutdown.
  void WaitBatchesForTest();
  // Blocks until no batch runs and the Driver's pools are idle: the steps that follow the answers are
  // done. For tests.
  void WaitIdleForTest();
  // Status logs whose write failed: waiting to be written again, and given up (logged) so far.
  size_t StatusLogsWaiting() const;
  uint64_t StatusLogsGivenUp() const;
  // Triggers and operation logs that found the trail full or stopped, given up (logged) so far.
  uint64_t TrailStepsGivenUp() const;
  // Ends the Driver's work before the parts it writes to go (the store among them): its batches and
  // pools, then the trail after the answers, within the process's stop (see detail::Trail::Stop).
  // Idempotent; not from one of its pools.
  void Close();
  // Runs `job` on the Driver's pool, for callers whose own thread must not block (gRPC's callback
  // threads); when the pool's queue is full, here.
  void Defer(const ctx::Context& c, std::function<void()> job);

  // The placement cache: project, table and device to the services that run it.
  model::DriverCache& Placement() { return srvIdConfig; }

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

  // --- the stop. StopSending: from now on nothing is sent to a driver; each request is refused at once
  // with errors::ErrStopping. AbandonWaits: the waits for a driver's reply still open end now, as at
  // their caller's deadline (130010028: what the driver did is not known), and later ones at once.
  void StopSending();
  void AbandonWaits();
  // Whether StopSending has been called.
  bool Stopping() const { return closed_.load(std::memory_order_acquire); }

  // --- stream requests: one request on the stream of that kind of the chosen service, one reply.
  // Nothing is sent once the caller's context has ended (its deadline: errors::ErrTimedOut; cancelled:
  // a 503 with the context's error) or the Driver stops sending. The wait ends only with the reply, the
  // service leaving the registry (130010027), the end of the caller's context or AbandonWaits
  // (130010028); there is no timer of its own.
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

  void GrpcSchema(const ctx::Context& c, const std::string& project, const std::string& driver, Done<std::string> done);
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
  void GrpcDebug(const ctx::Context& c, const std::string& project, const std::string& service, const std::string& data,
                 Done<json::Value> done);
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

  // --- the registries
  model::ProjectService Service;    // connected driver services
  model::ProjectDriverError Error;  // errors handed over by the health check
  pkg::pubsub::PubSub AutoReload;   // made empty; nothing publishes through it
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

  // --- the command frame (command.cpp, tag_write.cpp, batch.cpp)
  friend struct detail::Attempt;
  CommandSettings settings() const;
  // One attempt of Run; `done` runs on the Driver's pool. The attempt's trailing steps take their place
  // in `trail` (null: an order of their own).
  void run(const ctx::Context& c, const Caller& who, const std::string& project, const entity::Command& cmd,
           std::shared_ptr<detail::TrailOrder> trail, Done<json::Value> done);
  // The end of an attempt, on the Driver's pool: its status log, trigger and operation log handed to the
  // trail in `trail`'s order (null: an order of their own), then `done`.
  void finish(std::shared_ptr<detail::Attempt> a, std::shared_ptr<detail::TrailOrder> trail,
              errors::Result<json::Value> out, Done<json::Value> done);
  // Runs `job` on a start worker. `refused` gets the answer instead when the workers and their queue are
  // full, or when the context ended before a worker took the job; never inside this call.
  void start(const ctx::Context& c, std::function<void()> job, std::function<void(errors::Error)> refused);
  // The matched definition with its "params" prepared, and the device it targets. `shared`: its
  // "params" are the request's own, so what the script makes of them shows in the request too.
  struct Definition {
    std::string table, device;
    json::Value object;
    bool shared = false;
  };
  errors::Result<Definition> command(const ctx::Context& c, const std::string& project, const entity::Command& cmd);
  // Runs the definition's parameter script over each member of its "params"; `who` starts the log texts.
  errors::Error script(const ctx::Context& c, json::Value& def, bool batch, const std::string& who);
  struct Prepared;
  std::shared_ptr<detail::Attempt> newCommandAttempt(const ctx::Context& c, const Caller& who,
                                                     const std::string& project, const entity::Command& cmd);
  errors::Result<Prepared> prepareRun(detail::Attempt& a, entity::Command& cmd);
  errors::Result<Prepared> prepareTag(detail::Attempt& a, const entity::WriteTag& tag);
  errors::Result<Prepared> prepareBatch(detail::Attempt& a, const std::vector<std::string>& ids,
                                        const entity::Command& cmd);
  std::shared_ptr<detail::Attempt> newTagAttempt(const ctx::Context& c, const Caller& who, const std::string& project,
                                                 const entity::WriteTag& tag);
  // One attempt of an "all" batch: one request naming every record; `done` runs on the Driver's pool.
  void batchRun(const ctx::Context& c, const Caller& who, const std::string& project, const std::string& table,
                const std::vector<std::string>& ids, const entity::Command& cmd,
                std::shared_ptr<detail::TrailOrder> trail, Done<json::Value> done);
  // BatchRun on a start worker.
  void startBatch(const ctx::Context& c, const Caller& who, const std::string& project,
                  const entity::BatchRunConfig& cfg, Done<std::string> done);
  // A "sync", "async" or "all" batch in the background (batch.cpp).
  struct BatchJob;

  // Nothing is sent to a driver once the stop has closed it (StopSending); `abandon_` ends the waits.
  std::atomic<bool> closed_{false};
  const std::pair<ctx::Context, ctx::CancelFunc> abandon_ = ctx::WithCancel(ctx::Context::Background());
  // Why a request may not go out now, if it may not.
  std::optional<detail::Failure> refusal(const ctx::Context& c) const;

  model::DriverCache srvIdConfig;  // placement: project, table and device to the services that run it
  DriverParts parts_;
  ctx::Clock* clock_;
  ctx::SchedulerFor scheduler_;  // batch-result expiry, status-log retries
  std::shared_ptr<BatchResults> batches_;
  std::shared_ptr<RecordWrites> records_;           // null: records are not written
  std::unique_ptr<detail::Trail> trail_;            // on the scheduler above
  std::unique_ptr<detail::Background> background_;  // last: its workers use the members above

 public:
  // Last: it works on the registries above and goes first.
  const std::shared_ptr<DriverReload> Reloads;
};

std::shared_ptr<Driver> NewDriver(DriverParts parts);

}  // namespace internal::bll
