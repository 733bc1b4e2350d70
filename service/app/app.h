// The application: its servers, its registration in etcd and its stop; the registrar that adds the
// configured further registrations; and the process runner that waits for signals.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ctx/context.h"
#include "errors/errors.h"
#include "service/config/config.h"
#include "service/etcd/registry.h"

namespace service::app {

using etcd::ServiceInstance;
using CleanupFunc = std::function<void()>;

// A server the application runs: Start serves until Stop (or a failure); Endpoint is the URL it is
// reached at ("http://host:port", "grpc://host:port").
class Server {
 public:
  virtual ~Server() = default;
  virtual errors::Error Start(const ctx::Context& c) = 0;
  virtual errors::Error Stop(const ctx::Context& c) = 0;
  virtual errors::Result<std::string> Endpoint() = 0;
};

// The HTTP and gRPC parts handed to the application start-up. The routers and middlewares arrive with
// the servers; a null Router means no server of that kind.
class IRouter;
class GrpcIRouter;
struct Http {
  std::shared_ptr<IRouter> Router;
};
struct Grpc {
  std::shared_ptr<GrpcIRouter> Router;
};

// Writes the service's registration and one more for every configured endpoint with a host.
class Registrar {
 public:
  Registrar(std::shared_ptr<etcd::Registry> registry, std::vector<config::Endpoint> endpoints)
      : registry_(std::move(registry)), endpoints_(std::move(endpoints)) {}
  errors::Error Register(const ctx::Context& c, const ServiceInstance& s);
  errors::Error Deregister(const ctx::Context& c, const ServiceInstance& s);
  // The further registrations made by the last Register (ids are random per call).
  std::vector<ServiceInstance> Extras() const;

 private:
  std::shared_ptr<etcd::Registry> registry_;
  std::vector<config::Endpoint> endpoints_;
  mutable std::mutex mu_;
  std::vector<ServiceInstance> extras_;
};

struct AppOptions {
  std::string ID;  // a time-based UUID when empty
  std::string Name;
  std::string Version;
  std::map<std::string, std::string> Metadata;
  std::vector<std::shared_ptr<Server>> Servers;
  std::shared_ptr<app::Registrar> Registrar;
  std::chrono::milliseconds RegistrarTimeout{10000};
  // How long the servers' stop waits for the deregistration: their drain is for the requests under way
  // and must not be spent on a busy host's (or a silent etcd's) round trip. A key it leaves goes with its
  // lease, which is no longer kept alive.
  std::chrono::milliseconds DeregisterTimeout{500};
  std::chrono::milliseconds StopTimeout{10000};
};

class App {
 public:
  explicit App(AppOptions o);
  ~App();
  // Starts the servers, registers, then waits until Stop. Fails when a server does not start or the
  // registration fails. After Stop (or StopAll) it starts nothing and returns nullptr.
  errors::Error Run();
  // Deregisters (DeregisterTimeout at most) and stops the servers; a second call does nothing. A
  // registration under way is cancelled and its key deleted all the same, so that a stop at any moment
  // leaves nothing in etcd.
  errors::Error Stop();
  ServiceInstance Instance() const;
  // Waits until the registration is written (true) or `d` passed.
  bool WaitRegistered(std::chrono::milliseconds d);

 private:
  AppOptions o_;
  ServiceInstance instance_;
  // Held by Run while it starts the servers and registers; Stop waits for it before it deregisters.
  std::mutex start_mu_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool registered_ = false, stopping_ = false, stopped_ = false;
  bool registering_ = false;  // Run has begun to register: Stop deletes the key
  ctx::CancelFunc cancel_registration_;
  errors::Error failed_;
  std::vector<std::thread> threads_;
};

// Stops every application of the process (App::Stop), for a stop that comes before the start-up has
// finished; an application made afterwards is stopped from the start.
void StopAll();

std::string NewUUIDv1();
std::string NewUUIDv4();

// URL parts of an endpoint text "scheme://host:port".
struct URL {
  std::string scheme, host;
  int port = 0;
};
errors::Result<URL> ParseURL(const std::string& text);

// ---- the process runner ----

using InitFunc = std::function<errors::Result<CleanupFunc>()>;
struct RunOptions {
  std::function<void(std::chrono::milliseconds)> pause;  // default: sleep
  std::function<void(int)> exit;                         // default: return the status (errors/exit.h)
  std::function<void()> started;                         // the initialiser returned; signals are awaited
  // How long a stop may take from its signal, the clean-up and the end of what it holds included; 0: as
  // long as it takes. What has not ended by then is abandoned (service/util/executor/stop.h).
  std::chrono::milliseconds stop_limit{0};
};
// Blocks SIGHUP, SIGINT, SIGTERM and SIGQUIT in the calling thread (and the threads it starts later).
void BlockSignals();
// Subscribes to the four signals, runs the initialiser and waits: SIGHUP is logged and ignored; SIGINT,
// SIGTERM and SIGQUIT run the clean-up (and destroy what it holds), log "服务退出", pause one second and
// end with status 0. Quit ends it at once with its status and without the clean-up.
// With a stop_limit the clean-up runs on a thread of its own within that limit: when a pool's join gives
// up at the limit, or the clean-up has not returned shortly after it, a WARN names what was abandoned and
// Run ends at once with the same status ("服务退出" logged, no pause), leaving that thread and what it
// holds alone.
// The initialiser runs on a thread of its own. SIGINT, SIGTERM or SIGQUIT before it returns end the
// start-up at once: every application stops (StopAll, which deregisters), "服务退出" is logged and Run
// ends with status 0 without waiting for the initialiser, whose clean-up never runs.
// Returns the initialiser's error, or the status to end the process with as an errors::ExitStatus;
// nullptr only when the injected exit returns.
errors::Error Run(const ctx::Context& c, const std::function<InitFunc()>& make, RunOptions o = {});
// From any thread (a background part that cannot go on): ends Run at once with `status`, without the
// clean-up; `text` has been reported already. Before Run waits, it ends as soon as it does.
void Quit(int status, std::string text);

}  // namespace service::app
