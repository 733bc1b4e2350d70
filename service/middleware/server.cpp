#include "service/middleware/server.h"

#include <sched.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <future>
#include <mutex>
#include <semaphore>
#include <shared_mutex>
#include <thread>
#include <unordered_map>

#include <restinio/all.hpp>

#include "logger/logger.h"
#include "service/httpx/httpx.h"
#include "service/httpx/localize.h"

#ifndef DRIVER_SWAGGER_UI_DIR
#define DRIVER_SWAGGER_UI_DIR ""
#endif

namespace middleware {

// ---------------------------------------------------------------- worker pool

// Idle workers sleep on their own semaphore, newest on top, so a post wakes at most one thread and only
// when no awake worker is free to take it. Up to `cores` workers are woken for ordinary load; beyond
// that a worker is woken only once the oldest queued task has waited kStale, which is what happens
// when the running ones block (database, platform calls) rather than compute.
namespace {
constexpr auto kStale = std::chrono::microseconds(500);

size_t UsableCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<size_t>(n);
  }
  unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 1 : n;
}
}  // namespace

struct WorkerPool::State {
  struct Task {
    std::shared_ptr<httpx::Request> req;  // a chain to run, without wrapping it in a function
    std::function<void()> fn;
    std::chrono::steady_clock::time_point queued;
  };
  struct Worker {
    std::binary_semaphore wake{0};
  };

  std::mutex mu;
  std::deque<Task> queue;
  std::vector<Worker*> idle;  // sleeping, the most recent last
  size_t searching = 0;       // awake and not running a task
  size_t running = 0;         // running a task
  size_t active_limit = 1;
  bool stopping = false;
  std::condition_variable monitor_cv;  // the monitor waits on it while nothing is queued
  std::vector<std::unique_ptr<Worker>> workers;
  std::vector<std::thread> threads;
  std::thread monitor;

  bool monitor_idle = false;  // the monitor waits without a time limit

  struct Wake {
    Worker* worker = nullptr;
    bool monitor = false;
  };

  // With mu held: whom to wake for the queued work. Past the limit the monitor watches the queue.
  Wake PickLocked(bool urgent) {
    Wake out;
    if (queue.empty() || searching > 0 || idle.empty()) return out;
    if (!urgent && running >= active_limit) {
      if (monitor_idle) {
        monitor_idle = false;
        out.monitor = true;
      }
      return out;
    }
    out.worker = idle.back();
    idle.pop_back();
    ++searching;
    return out;
  }

  void Notify(Wake w) {
    if (w.worker) w.worker->wake.release();
    if (w.monitor) monitor_cv.notify_one();
  }

  void Push(Task t) {
    Wake w;
    {
      std::lock_guard lk(mu);
      t.queued = std::chrono::steady_clock::now();
      queue.push_back(std::move(t));
      w = PickLocked(false);
    }
    Notify(w);
  }

  void Work(Worker* self) {
    std::unique_lock lk(mu);
    ++searching;
    while (true) {
      if (!queue.empty()) {
        Task t = std::move(queue.front());
        queue.pop_front();
        --searching;
        ++running;
        Wake next = PickLocked(false);  // more queued: hand it on rather than leave it waiting
        lk.unlock();
        Notify(next);
        if (t.req) {
          t.req->Run();
        } else {
          t.fn();
        }
        t = {};
        lk.lock();
        --running;
        ++searching;
        continue;
      }
      --searching;
      if (stopping) return;
      idle.push_back(self);
      lk.unlock();
      self->wake.acquire();
      lk.lock();  // the waker counted this worker as searching
    }
  }

  void Monitor() {
    std::unique_lock lk(mu);
    while (!stopping) {
      if (queue.empty() || idle.empty()) {
        monitor_idle = true;
        monitor_cv.wait(lk);
        continue;
      }
      auto waited = std::chrono::steady_clock::now() - queue.front().queued;
      if (waited >= kStale) {
        Wake w = PickLocked(true);
        lk.unlock();
        Notify(w);
        lk.lock();
        monitor_cv.wait_for(lk, kStale);
      } else {
        monitor_cv.wait_for(lk, kStale - waited);
      }
    }
  }
};

WorkerPool::WorkerPool(size_t threads) : state_(std::make_shared<State>()) {
  if (threads == 0) threads = DefaultWorkers();
  State* s = state_.get();
  s->active_limit = std::min(threads, UsableCores());
  for (size_t i = 0; i < threads; ++i) s->workers.push_back(std::make_unique<State::Worker>());
  for (size_t i = 0; i < threads; ++i) {
    s->threads.emplace_back([s, w = s->workers[i].get()] { s->Work(w); });
  }
  s->monitor = std::thread([s] { s->Monitor(); });
}

WorkerPool::~WorkerPool() {
  State* s = state_.get();
  std::vector<State::Worker*> sleeping;
  {
    std::lock_guard lk(s->mu);
    s->stopping = true;
    sleeping.swap(s->idle);
    s->searching += sleeping.size();
  }
  for (auto* w : sleeping) w->wake.release();
  s->monitor_cv.notify_all();
  for (auto& t : s->threads) t.join();
  s->monitor.join();
}

void WorkerPool::Post(std::function<void()> task) { state_->Push({nullptr, std::move(task), {}}); }

void WorkerPool::Run(std::shared_ptr<httpx::Request> r) { state_->Push({std::move(r), nullptr, {}}); }

size_t WorkerPool::DefaultWorkers() { return std::max<size_t>(16, 4 * UsableCores()); }

// ---------------------------------------------------------------- transport

namespace {

// The contexts of running requests per connection, so that a closed connection ends them.
class Tracker {
 public:
  uint64_t Add(uint64_t conn, ctx::CancelFunc cancel) {
    std::lock_guard lk(mu_);
    uint64_t id = ++next_;
    live_[conn][id] = std::move(cancel);
    return id;
  }
  void Remove(uint64_t conn, uint64_t id) {
    std::lock_guard lk(mu_);
    auto it = live_.find(conn);
    if (it == live_.end()) return;
    it->second.erase(id);
    if (it->second.empty()) live_.erase(it);
  }
  void Closed(uint64_t conn) {
    std::unordered_map<uint64_t, ctx::CancelFunc> gone;
    {
      std::lock_guard lk(mu_);
      auto it = live_.find(conn);
      if (it == live_.end()) return;
      gone = std::move(it->second);
      live_.erase(it);
    }
    for (auto& [id, cancel] : gone) cancel();
  }
  // Runs the write unless the server has stopped: answers given later (a Responder kept past Stop)
  // must not reach a loop that is gone.
  template <class F>
  void Write(F&& write) {
    std::shared_lock lk(gate_);
    if (!gone_) write();
  }
  void Gone() {
    std::lock_guard lk(gate_);
    gone_ = true;
  }
  void CancelAll() {
    std::unordered_map<uint64_t, std::unordered_map<uint64_t, ctx::CancelFunc>> all;
    {
      std::lock_guard lk(mu_);
      all.swap(live_);
    }
    for (auto& [conn, m] : all) {
      for (auto& [id, cancel] : m) cancel();
    }
  }

 private:
  std::mutex mu_;
  std::shared_mutex gate_;
  bool gone_ = false;
  uint64_t next_ = 0;
  std::unordered_map<uint64_t, std::unordered_map<uint64_t, ctx::CancelFunc>> live_;
};

struct ConnListener {
  std::shared_ptr<Tracker> tracker;
  void state_changed(const restinio::connection_state::notice_t& n) noexcept {
    if (restinio::holds_alternative<restinio::connection_state::closed_t>(n.cause())) {
      tracker->Closed(n.connection_id());
    }
  }
};

struct Traits : public restinio::default_traits_t {
  using connection_state_listener_t = ConnListener;
};

const char* Reason(int code) {
  switch (code) {
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 409: return "Conflict";
    case 413: return "Request Entity Too Large";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "Status";
  }
}

std::string HostPort(const std::string& host, int port) {
  if (host.find(':') != std::string::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

}  // namespace

std::string DefaultSwaggerUIDir() { return DRIVER_SWAGGER_UI_DIR; }

struct HttpServer::Impl {
  asio::io_context io;
  std::unique_ptr<restinio::http_server_t<Traits>> server;
  std::vector<std::thread> io_threads;
  std::unique_ptr<WorkerPool> pool;
  std::shared_ptr<Tracker> tracker = std::make_shared<Tracker>();
  std::atomic<int> port{0};
  bool started = false;
  bool stopped = false;
  std::mutex mu;
};

HttpServer::HttpServer(HttpOptions opts, std::unique_ptr<Engine> engine)
    : opts_(std::move(opts)), engine_(std::move(engine)), impl_(std::make_unique<Impl>()) {}

HttpServer::~HttpServer() { Stop(); }

int HttpServer::Port() const { return impl_->port.load(); }

std::string HttpServer::Address() const { return HostPort(opts_.Host, opts_.Port); }

errors::Error HttpServer::Start() {
  std::lock_guard lk(impl_->mu);
  if (impl_->started) return errors::Plain("http server already started");
  impl_->started = true;
  Impl* im = impl_.get();
  im->pool = std::make_unique<WorkerPool>(opts_.Workers);
  engine_->SetExecutor([pool = im->pool.get()](std::function<void()> f) { pool->Post(std::move(f)); });
  engine_->SetRequestExecutor([pool = im->pool.get()](std::shared_ptr<Request> r) { pool->Run(std::move(r)); });

  Engine* engine = engine_.get();
  auto tracker = im->tracker;
  auto timeout = opts_.Timeout;
  auto handler = [engine, tracker, timeout](const restinio::request_handle_t& req) {
    auto r = std::make_shared<httpx::Request>();
    const auto& h = req->header();
    r->Method = std::string(h.method().c_str());
    r->Path = httpx::Unescape(std::string_view(h.path().data(), h.path().size()), false);
    r->RawQuery = std::string(h.query());
    h.for_each_field([&](const auto& f) { r->Header.Add(std::string(f.name()), std::string(f.value())); });
    r->Host = r->Header.Get("Host");
    r->Body = req->body();
    const auto& ep = req->remote_endpoint();
    r->RemoteAddr = HostPort(ep.address().to_string(), ep.port());
    auto [c, cancel] = ctx::WithCancel(ctx::Context::Background());
    ctx::CancelFunc cancel_timeout;
    if (timeout.count() > 0) std::tie(c, cancel_timeout) = ctx::WithTimeout(c, timeout);
    r->Ctx = c;
    uint64_t conn = req->connection_id();
    uint64_t id = tracker->Add(conn, cancel);
    r->SetSink([req, tracker, conn, id, cancel, cancel_timeout](httpx::Request& w) {
      tracker->Remove(conn, id);
      tracker->Write([&] {
        auto resp = req->create_response(restinio::http_status_line_t{
            restinio::http_status_code_t{static_cast<std::uint16_t>(w.Status)}, Reason(w.Status)});
        for (const auto& f : w.ResponseHeader.All()) {
          if (f.name == "Content-Length") continue;  // the transport sets it
          resp.append_header(f.name, f.value);
        }
        resp.set_body(std::move(w.ResponseBody));
        resp.done();
      });
      if (cancel_timeout) cancel_timeout();
      cancel();
    });
    engine->Dispatch(r);
    return restinio::request_accepted();
  };

  // no limit: still bounded so a lost answer cannot hold a connection forever
  auto handle_limit = timeout.count() > 0 ? std::chrono::steady_clock::duration(timeout + std::chrono::seconds(5))
                                          : std::chrono::steady_clock::duration(std::chrono::hours(24));
  std::promise<errors::Error> opened;
  auto opened_f = opened.get_future();
  try {
    restinio::server_settings_t<Traits> s;
    s.port(static_cast<std::uint16_t>(opts_.Port))
        .request_handler(std::move(handler))
        .connection_state_listener(std::make_shared<ConnListener>(ConnListener{tracker}))
        .handle_request_timeout(handle_limit)
        .max_pipelined_requests(16)
        .acceptor_post_bind_hook([im](asio::ip::tcp::acceptor& a) { im->port = a.local_endpoint().port(); });
    if (!opts_.Host.empty()) {
      s.address(opts_.Host);
      if (opts_.Host.find(':') != std::string::npos) s.protocol(asio::ip::tcp::v6());
    }
    im->server = std::make_unique<restinio::http_server_t<Traits>>(restinio::external_io_context(im->io), std::move(s));
  } catch (const std::exception& e) {
    return errors::Errorf("http server {}: {}", Address(), e.what());
  }
  auto* opened_p = &opened;
  im->server->open_async([opened_p] { opened_p->set_value(nullptr); },
                         [opened_p, addr = Address()](std::exception_ptr ex) {
                           try {
                             std::rethrow_exception(ex);
                           } catch (const std::exception& e) {
                             opened_p->set_value(errors::Errorf("listen tcp {}: {}", addr, e.what()));
                           }
                         });
  size_t n = opts_.IOThreads == 0 ? 1 : opts_.IOThreads;
  for (size_t i = 0; i < n; ++i) {
    im->io_threads.emplace_back([im] {
      auto guard = asio::make_work_guard(im->io);
      im->io.run();
    });
  }
  errors::Error err = opened_f.get();
  if (err) {
    im->io.stop();
    for (auto& t : im->io_threads) t.join();
    im->io_threads.clear();
    im->server.reset();
    im->pool.reset();
    im->stopped = true;
  }
  return err;
}

void HttpServer::Stop() {
  std::lock_guard lk(impl_->mu);
  Impl* im = impl_.get();
  if (!im->started || im->stopped) return;
  im->stopped = true;
  std::promise<void> closed;
  auto closed_f = closed.get_future();
  im->server->close_async([&closed] { closed.set_value(); }, [&closed](std::exception_ptr) { closed.set_value(); });
  closed_f.wait();
  im->tracker->CancelAll();
  im->pool.reset();  // running chains finish and answer
  im->tracker->Gone();  // later answers go nowhere
  im->io.stop();
  for (auto& t : im->io_threads) t.join();
  im->io_threads.clear();
  im->server.reset();
}

// ---------------------------------------------------------------- the fixed chain

errors::Result<std::unique_ptr<HttpServer>> InitHttpServer(const HttpOptions& opts, const Http& http,
                                                          std::shared_ptr<httpx::RateLimiter> ring) {
  if (!opts.RunMode.empty() && opts.RunMode != "debug" && opts.RunMode != "release" && opts.RunMode != "test") {
    return errors::Fail(errors::Errorf("unknown router mode {:?} (valid modes: debug, release, test)", opts.RunMode));
  }
  auto engine = std::make_unique<Engine>();
  engine->NoRoute(NoRouteHandler);
  std::string prefix = http.Router ? http.Router->Prefixes() : std::string();
  RegisterProfiling(*engine, JoinPaths(prefix.empty() ? "/" : prefix, "/pprof"));

  engine->Use(TraceMiddleware({AllowPathPrefixNoSkipper({prefix})}));
  engine->Use(RecoveryMiddleware());
  std::error_code ec;
  if (!opts.LocaleDir.empty() && std::filesystem::exists(opts.LocaleDir, ec)) {
    auto loc = httpx::LocalizeMiddleware(opts.LocaleDir);
    if (!loc) return errors::Fail(loc.error());
    engine->Use(std::move(*loc));
  }
  if (opts.CORS.Enable) {
    auto cors = CORSMiddleware(opts.CORS);
    if (!cors) return errors::Fail(cors.error());
    engine->Use(std::move(*cors));
  }
  for (const auto& m : http.Middlewares) engine->Use(m);
  if (ring && opts.RateLimiter.Enable) engine->Use(RateLimiterMiddleware(ring, opts.RateLimiter.Count, {}));
  if (opts.GZIP.Enable) engine->Use(GzipMiddleware(opts.GZIP));

  if (http.Router) {
    if (errors::Error e = http.Router->Register(*engine)) {
      // the service still starts, as it always has; the failure must at least be seen
      logger::Errorf("注册HTTP路由错误: {}", e);
    }
  }
  if (opts.Swagger) {
    engine->GET(JoinPaths(prefix.empty() ? "/" : prefix, "/swagger/*any"),
                SwaggerHandler(opts.SwaggerDoc, opts.SwaggerUIDir.empty() ? DefaultSwaggerUIDir() : opts.SwaggerUIDir));
  }
  return std::make_unique<HttpServer>(opts, std::move(engine));
}

}  // namespace middleware
