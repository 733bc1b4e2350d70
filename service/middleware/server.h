// The service's HTTP server: the router engine with its fixed middleware chain, the profiling and
// documentation routes, and the transport (a few I/O threads; chains that may block run on a worker
// pool and answer when done).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "errors/errors.h"
#include "service/httpx/guards.h"
#include "service/middleware/engine.h"
#include "service/middleware/middleware.h"
#include "service/middleware/worker_pool.h"

namespace service::middleware {

struct RateLimiterConfig {
  bool Enable = false;
  int64_t Count = 0;  // requests per second per project
};

// What the transport grants slow clients, slow handlers and a stop.
struct ConnectionLimits {
  std::chrono::milliseconds Idle{60000};  // a kept-alive connection waiting for its next request
  std::chrono::milliseconds Head{20000};  // a whole head, from its first byte; then 408
  // A body's first bytes, and the longest pause within it; past that it must keep coming at BodyRate
  // bytes a second on average, or 408.
  std::chrono::milliseconds BodyGrace{20000};
  size_t BodyRate = 500;
  std::chrono::milliseconds Write{60000};  // writing an answer
  // How long past its deadline (Timeout) a running handler may still answer before the transport
  // answers 503 for it. A request still waiting for a worker at its deadline is answered 503 at once.
  std::chrono::milliseconds AnswerGrace{5000};
  std::chrono::milliseconds Drain{1000};  // Stop: for the requests under way to be answered
  // Stop, after the drain: for the answers that StopHooks::Drained brings about
  std::chrono::milliseconds Settle{500};
  // Stop, once every request has its answer: for the answers to be written (a loaded host may keep the
  // I/O threads from it) and the chains still running to return. The workers still running one then are
  // left to finish alone (logged; during the process's stop the process ends).
  std::chrono::milliseconds Abandon{1000};
};

// What the routes keep under way beyond their requests (work sent elsewhere, waits for other
// processes), told of the stop's two moments; either may be empty.
struct StopHooks {
  std::function<void()> Draining;  // no new request is taken: start nothing that cannot end in the drain
  std::function<void()> Drained;   // the drain's time is up and requests still run: answer them now
};

// What the server reads of the settings; the wiring fills it from section App.
struct HttpOptions {
  std::string RunMode;    // "", "debug", "release" or "test"
  std::string LocaleDir;  // localized messages when the path exists
  CORSConfig CORS;
  RateLimiterConfig RateLimiter;
  GZIPConfig GZIP;
  bool Swagger = false;
  std::string SwaggerDoc;                // the API description served as doc.json
  std::string SwaggerUIDir;              // empty: the pages installed with the build
  std::string Host;                      // empty: every interface
  int Port = 0;                          // 0: any free port
  std::chrono::milliseconds Timeout{0};  // a request's context ends after it, from its arrival; 0: no limit
  ConnectionLimits Limits;
  StopHooks Stop;
  size_t IOThreads = 2;
  // Threads of the pool that runs the chains; 0: WorkerPool::DefaultWorkers(). Only about as many as
  // there are cores are kept awake by ordinary load, the others serve handlers that block.
  size_t Workers = 16;
  // Requests that may wait for a worker besides those the workers run: one that finds them all taken
  // is answered 503 at once (as is a suspended chain that would go on then).
  size_t Queue = 1024;
};

// The caller's routes.
class IRouter {
 public:
  virtual ~IRouter() = default;
  virtual std::string Prefixes() const = 0;
  virtual errors::Error Register(Engine& engine) = 0;
};

struct Http {
  std::shared_ptr<IRouter> Router;
  std::vector<HandlerFunc> Middlewares;  // between CORS and the rate limiter
  StopHooks Stop;                        // the server's, when set
};

class HttpServer {
 public:
  HttpServer(HttpOptions opts, std::unique_ptr<Engine> engine);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds and starts serving; fails when the address cannot be bound.
  errors::Error Start();
  // Tells Stop.Draining, stops accepting and closes idle connections; lets the requests under way be
  // answered within Limits.Drain, and the connections that have not had their first request yet send it
  // then (answered 503). Those still running at its end: Stop.Drained is told and their answers get
  // Limits.Settle, then the transport answers for the rest (503, or what their work named:
  // ctx/unfinished.h). Then it ends the contexts of running requests, closes the connections once their
  // answers are written and waits for the workers, Limits.Abandon at most for both (and no longer than
  // the process's stop allows, service/util/executor/stop.h). Requests answered after that reach
  // nothing of the server. Idempotent.
  void Stop();
  // The bound port (after Start).
  int Port() const;
  // "host:port" as configured (a host with ":" in square brackets).
  std::string Address() const;
  Engine& Router() { return *engine_; }

 private:
  struct Impl;
  HttpOptions opts_;
  std::unique_ptr<Engine> engine_;
  std::unique_ptr<Impl> impl_;
};

// The runtime profiling routes under `prefix` (for example "/driver/pprof"), run on the I/O threads.
void RegisterProfiling(Engine& engine, const std::string& prefix);
// The documentation pages for a "*any" route: index.html, doc.json and the Swagger UI files.
HandlerFunc SwaggerHandler(std::string doc, std::string ui_dir);
// Where the Swagger UI files were installed when the service was built.
std::string DefaultSwaggerUIDir();

// Builds the engine with the fixed chain and the caller's routes, and the server over it (not started).
// Fails for an unknown RunMode, CORS settings that contradict each other or a locale directory that
// does not load.
errors::Result<std::unique_ptr<HttpServer>> InitHttpServer(const HttpOptions& opts, const Http& http,
                                                           std::shared_ptr<service::httpx::RateLimiter> ring);

}  // namespace service::middleware
