// The server side of driver.DriverService: for driver processes the seven streams, the health check and
// the four unary reports and lookups (no token: drivers cannot send one); for the platform's services
// one command, a batch run and an HTTP call to a driver group, each with the caller's token.
//
// A stream is registered in the control object's registry under the identity in its metadata and the
// order its call arrived in, every reply it carries goes to the request table of its kind, and its end
// takes it out again (an end that leaves its kind without a live stream takes the id out of the
// registry). A start stream first reads its instance row and reloads the instance's group when it
// connects and when it ends, and an id that comes back on another kind reloads the group of its start
// stream; the reloads asked for a group while one waits are one reload. Stream callbacks run on gRPC's
// threads and only touch memory; the instance reads (with the registrations after them) and the reloads
// run on two bounded pools of the provider, so that a reload waiting for its drivers never holds up a
// registration. Its destruction drains both.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "apiclient/driver/server.h"
#include "ctx/clock.h"
#include "internal/bll/driver.h"
#include "internal/bll/driver_ports.h"
#include "internal/model/model/stream_kind.h"
#include "service/util/executor/executor.h"
#include "service/util/memtrim/memtrim.h"

namespace service::auth {
class Auther;
}
namespace service::cron {
class CustomCron;
}

namespace internal::bll {
class DriverEvent;
class DriverInstructLog;
}  // namespace internal::bll

namespace internal::grpc::provider {

// The change a driver asks for in one record: JSON {"table", "id", "data"}.
struct DriverTableData {
  std::string TableID;
  std::string ID;
  json::Value Data;
};
JSON_FIELDS(DriverTableData, JF(TableID, "table"), JF(ID, "id"), JF(Data, "data"))

class DriverProvider final : public apiclient::driver::UnimplementedDriverServiceServer,
                             public std::enable_shared_from_this<DriverProvider> {
 public:
  // What the provider works with; the wiring owns them. The endpoints that need a missing one answer
  // with an error (tests leave out what they do not use).
  struct Parts {
    std::shared_ptr<service::auth::Auther> Auth;  // the platform callers' tokens
    std::shared_ptr<bll::Driver> Driver;
    std::shared_ptr<bll::InstanceReader> Instances;  // start streams: their instance rows
    std::shared_ptr<bll::Reloader> Reloader;         // start streams: their groups' reloads
    std::shared_ptr<service::cron::CustomCron> Cron;
    std::shared_ptr<bll::DriverEvent> Events;
    std::shared_ptr<bll::DriverInstructLog> InstructLogs;
    std::shared_ptr<bll::CommandPlatform> Platform;
    std::shared_ptr<bll::DeviceFinder> Devices;  // the drivers' device lookups
  };
  struct Options {
    std::chrono::seconds ReloadTimeout{60};   // Timeout of section Service: the limit of a start-stream reload
    size_t Workers = 8;                       // threads for the start streams' instance reads
    size_t ReloadWorkers = 8;                 // threads for the start-stream reloads
    ctx::Clock* Clock = &ctx::SystemClock();  // health times and reload deadlines
    // Called after a stream was registered (up) or its exit action ran (down); for tests to wait on.
    std::function<void(const model::MetaData&, model::StreamKind, bool up)> OnLinkForTest;
  };

  DriverProvider(Parts parts, Options opts);
  ~DriverProvider() override;

  errors::Result<::driver::HealthCheckResponse> HealthCheck(const ctx::Context& c,
                                                            const ::driver::HealthCheckRequest& req) override;
  errors::Error SchemaStream(std::shared_ptr<apiclient::driver::DriverService_SchemaStreamServer> s) override;
  errors::Error StartStream(std::shared_ptr<apiclient::driver::DriverService_StartStreamServer> s) override;
  errors::Error RunStream(std::shared_ptr<apiclient::driver::DriverService_RunStreamServer> s) override;
  errors::Error WriteTagStream(std::shared_ptr<apiclient::driver::DriverService_WriteTagStreamServer> s) override;
  errors::Error BatchRunStream(std::shared_ptr<apiclient::driver::DriverService_BatchRunStreamServer> s) override;
  errors::Error DebugStream(std::shared_ptr<apiclient::driver::DriverService_DebugStreamServer> s) override;
  errors::Error HttpProxyStream(std::shared_ptr<apiclient::driver::DriverService_HttpProxyStreamServer> s) override;

  errors::Result<::driver::Response> Event(const ctx::Context& c, const ::driver::Request& req) override;
  errors::Result<::driver::Response> CommandLog(const ctx::Context& c, const ::driver::Request& req) override;
  errors::Result<::driver::Response> UpdateTableData(const ctx::Context& c, const ::driver::Request& req) override;
  errors::Result<::driver::Response> FindTableData(const ctx::Context& c,
                                                   const ::driver::TableDataRequest& req) override;
  // These three wait for the driver without a thread; `done` runs where the wait ends.
  void ChangeCommand(const ctx::Context& c, const ::api::UpdateRequest& req,
                     apiclient::driver::Answer<::api::Response> done) override;
  void BatchCommand(const ctx::Context& c, const ::api::CreateRequest& req,
                    apiclient::driver::Answer<::api::Response> done) override;
  void HttpProxy(const ctx::Context& c, const ::driver::ClientHttpProxyRequest& req,
                 apiclient::driver::Answer<::api::Response> done) override;

  // Blocks until no instance read or reload is queued or running.
  void WaitIdleForTest();

  const std::shared_ptr<service::auth::Auther> Auth;
  const std::shared_ptr<bll::Driver> DriverBll;
  const std::shared_ptr<service::cron::CustomCron> Cron;  // held for the unary endpoints' wiring
  // What the unary endpoints call.
  const std::shared_ptr<bll::DriverEvent> EventBll;
  const std::shared_ptr<bll::DriverInstructLog> InstructLogBll;
  const std::shared_ptr<bll::CommandPlatform> Platform;
  const std::shared_ptr<bll::DeviceFinder> Devices;

 private:
  template <model::StreamKind K>
  struct Link;
  template <model::StreamKind K>
  errors::Error Open(std::shared_ptr<model::StreamOf<K>> s);
  template <model::StreamKind K>
  bool Register(const std::shared_ptr<Link<K>>& link, std::shared_ptr<model::StreamOf<K>> s);
  template <model::StreamKind K>
  void Exit(const std::shared_ptr<Link<K>>& link);
  // The stream leaves its Service; a kind left without a live stream takes the id out of the registry.
  template <model::StreamKind K>
  void Leave(const Link<K>& link, const model::MetaData& meta, const std::shared_ptr<model::Service>& svc);

  // The start streams' reloads of a group, asked for by each connect and departure. Requests that come
  // while one waits join it: at most one waits and one runs per group, whatever the number of events.
  using GroupKey = std::pair<std::string, std::string>;  // project, group
  struct ReloadAsk {
    bool on_connect = false;  // a connect is among the requests: its log line says so
    int departures = 0;       // the departures among them, which the memory trim waits for
    std::string service_id;   // of the latest request, for the log line of a failure
    ctx::Context log;         // the latest request's
  };
  struct GroupReload {
    std::optional<ReloadAsk> waiting;
    bool running = false;
  };
  void StartReload(const model::MetaData& meta, const ctx::Context& log, std::string group, bool on_connect);
  // A job of the reload pool: runs the ready groups' reloads until none is left.
  void DrainReloads();
  void RunReload(const GroupKey& key, const ReloadAsk& ask);
  void DepartureReloadsDone(int n);

  const std::shared_ptr<bll::InstanceReader> instances_;
  const std::shared_ptr<bll::Reloader> reloader_;
  Options opts_;
  ctx::SchedulerFor chores_;
  service::util::memtrim::Trimmer trim_;   // the memory of drivers that left goes back to the system
  std::atomic<int> departure_reloads_{0};  // departures whose reloads have not run yet
  std::mutex reload_mu_;
  std::map<GroupKey, GroupReload> group_reloads_;  // groups with a reload waiting or running
  std::deque<GroupKey> ready_;                     // groups whose waiting reload may run now
  size_t drainers_ = 0;                            // reload pool jobs queued or running
  // Last: drained before the members their jobs use go away; the reads first, since they start reloads.
  service::executor::Bounded reloads_;
  service::executor::Bounded reads_;
};

}  // namespace internal::grpc::provider
