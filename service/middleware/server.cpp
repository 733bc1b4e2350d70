#include "service/middleware/server.h"

#include <linux/futex.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <future>
#include <mutex>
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

namespace service::middleware {

// ---------------------------------------------------------------- worker pool

// Idle workers sleep on their own semaphore, newest on top, so a post wakes at most one thread and only
// when no awake worker is free to take it. Up to `cores` workers are woken for ordinary load; beyond
// that a worker is woken only while the oldest queued task has waited kStale and some running worker
// has been on its task for kStale too, which is what happens when handlers block (database, platform
// calls) rather than compute. A queue that is only long because the cores are busy wakes no one more.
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
    std::shared_ptr<service::httpx::Request> req;  // a chain to run, without wrapping it in a function
    std::function<void()> fn;
    std::chrono::steady_clock::time_point queued;
  };
  struct Worker {
    // A binary semaphore on a bare futex: a sleeping worker is woken with one system call and
    // sleeps without the yielding spin of std::binary_semaphore, which costs more than it saves
    // when the cores are shared with the I/O threads.
    std::atomic<uint32_t> posted{0};
    void Release() {
      posted.store(1, std::memory_order_release);
      syscall(SYS_futex, &posted, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
    }
    void Acquire() {
      while (posted.exchange(0, std::memory_order_acquire) == 0) {
        syscall(SYS_futex, &posted, FUTEX_WAIT_PRIVATE, 0, nullptr, nullptr, 0);
      }
    }
    std::atomic<int64_t> started{0};  // steady-clock ticks when its running task began; 0: none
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
    if (w.worker) w.worker->Release();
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
        self->started.store(std::chrono::steady_clock::now().time_since_epoch().count(), std::memory_order_relaxed);
        if (t.req) {
          t.req->Run();
        } else {
          t.fn();
        }
        t = {};
        self->started.store(0, std::memory_order_relaxed);
        lk.lock();
        --running;
        ++searching;
        continue;
      }
      --searching;
      if (stopping) return;
      idle.push_back(self);
      lk.unlock();
      self->Acquire();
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
      auto now = std::chrono::steady_clock::now();
      auto waited = now - queue.front().queued;
      if (waited >= kStale) {
        // the running workers that look blocked do not count against the limit
        size_t stuck = 0;
        int64_t since = (now - kStale).time_since_epoch().count();
        for (const auto& w : workers) {
          int64_t st = w->started.load(std::memory_order_relaxed);
          if (st != 0 && st <= since) ++stuck;
        }
        Wake w = running - std::min(stuck, running) < active_limit ? PickLocked(true) : Wake{};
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
    s->threads.emplace_back([s, w = s->workers[i].get()] {
      // A worker woken for a task does not preempt the I/O thread that is running: the I/O threads
      // keep the latency, the workers take the CPU when it is free (or at the next tick).
      sched_param sp{};
      pthread_setschedparam(pthread_self(), SCHED_BATCH, &sp);
      s->Work(w);
    });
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
  for (auto* w : sleeping) w->Release();
  s->monitor_cv.notify_all();
  for (auto& t : s->threads) t.join();
  s->monitor.join();
}

void WorkerPool::Post(std::function<void()> task) { state_->Push({nullptr, std::move(task), {}}); }

void WorkerPool::Run(std::shared_ptr<service::httpx::Request> r) { state_->Push({std::move(r), nullptr, {}}); }

size_t WorkerPool::DefaultWorkers() { return std::max<size_t>(16, 4 * UsableCores()); }

// ---------------------------------------------------------------- transport

namespace {

// The contexts of running requests per connection, so that a closed connection ends them. Spread over
// shards by connection, each with its own lock; a connection's entry lives until it closes, so its
// requests reuse it. It also hands the answers finished off the I/O threads to them.
class Tracker : public std::enable_shared_from_this<Tracker> {
 public:
  void SetIO(asio::io_context* io) { io_ = io; }
  void Opened(uint64_t conn) {
    Shard& s = ShardOf(conn);
    std::lock_guard lk(s.mu);
    s.live.try_emplace(conn);
  }
  // 0 when the connection has closed already (its context is then ended at once).
  uint64_t Add(uint64_t conn, ctx::CancelFunc cancel) {
    uint64_t id = next_.fetch_add(1, std::memory_order_relaxed) + 1;
    {
      Shard& s = ShardOf(conn);
      std::lock_guard lk(s.mu);
      auto it = s.live.find(conn);
      if (it != s.live.end()) {
        it->second.push_back({id, std::move(cancel)});
        return id;
      }
    }
    cancel();
    return 0;
  }
  // The request's cancel function, or none when its connection has closed meanwhile.
  ctx::CancelFunc Remove(uint64_t conn, uint64_t id) {
    Shard& s = ShardOf(conn);
    std::lock_guard lk(s.mu);
    auto it = s.live.find(conn);
    if (it == s.live.end()) return {};
    auto& v = it->second;
    for (size_t i = 0; i < v.size(); ++i) {
      if (v[i].first == id) {
        ctx::CancelFunc f = std::move(v[i].second);
        if (i + 1 != v.size()) v[i] = std::move(v.back());
        v.pop_back();
        return f;
      }
    }
    return {};
  }
  void Closed(uint64_t conn) {
    Requests gone;
    {
      Shard& s = ShardOf(conn);
      std::lock_guard lk(s.mu);
      auto it = s.live.find(conn);
      if (it == s.live.end()) return;
      gone = std::move(it->second);
      s.live.erase(it);
    }
    for (auto& [id, cancel] : gone) cancel();
  }
  // Writes a finished answer unless the server has stopped: answers given later (a Responder kept
  // past Stop) must not reach a loop that is gone. Off the I/O threads the answers are queued and
  // handed over in batches, one post and one wake-up for all those finished meanwhile; on an I/O
  // thread the queueing of each answer into its connection is then cheap.
  void Deliver(std::move_only_function<void()> write) {
    std::shared_lock lk(gate_);
    if (gone_) return;
    if (io_->get_executor().running_in_this_thread()) {
      write();
      return;
    }
    bool post;
    {
      std::lock_guard ol(out_mu_);
      outbox_.push_back(std::move(write));
      post = !flush_pending_;
      flush_pending_ = true;
    }
    if (post) asio::post(*io_, [self = shared_from_this()] { self->Flush(); });
  }
  void Gone() {
    {
      std::lock_guard lk(gate_);
      gone_ = true;
    }
    std::lock_guard ol(out_mu_);
    outbox_.clear();  // while the loop is still there to take what they hold
  }
  void Flush() {
    std::vector<std::move_only_function<void()>> batch;
    {
      std::lock_guard ol(out_mu_);
      batch.swap(outbox_);
      flush_pending_ = false;
    }
    std::shared_lock lk(gate_);
    if (gone_) return;
    for (auto& w : batch) w();
  }
  void CancelAll() {
    for (auto& s : shards_) {
      std::unordered_map<uint64_t, Requests> all;
      {
        std::lock_guard lk(s.mu);
        all.swap(s.live);
      }
      for (auto& [conn, v] : all) {
        for (auto& [id, cancel] : v) cancel();
      }
    }
  }

 private:
  using Requests = std::vector<std::pair<uint64_t, ctx::CancelFunc>>;
  struct alignas(64) Shard {
    std::mutex mu;
    std::unordered_map<uint64_t, Requests> live;
  };
  static constexpr size_t kShards = 32;
  Shard& ShardOf(uint64_t conn) { return shards_[conn % kShards]; }

  std::array<Shard, kShards> shards_;
  std::atomic<uint64_t> next_{0};
  std::shared_mutex gate_;
  bool gone_ = false;
  asio::io_context* io_ = nullptr;
  std::mutex out_mu_;
  std::vector<std::move_only_function<void()>> outbox_;
  bool flush_pending_ = false;
};

struct ConnListener {
  std::shared_ptr<Tracker> tracker;
  void state_changed(const restinio::connection_state::notice_t& n) noexcept {
    if (restinio::holds_alternative<restinio::connection_state::accepted_t>(n.cause())) {
      tracker->Opened(n.connection_id());
    } else if (restinio::holds_alternative<restinio::connection_state::closed_t>(n.cause())) {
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
  // Where suspended chains go on; emptied at Stop, after which they go on where they are resumed.
  struct Resume {
    std::shared_mutex mu;
    WorkerPool* pool = nullptr;
    asio::io_context* io = nullptr;
  };
  std::shared_ptr<Resume> resume = std::make_shared<Resume>();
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
  im->tracker->SetIO(&im->io);
  im->pool = std::make_unique<WorkerPool>(opts_.Workers);
  engine_->SetExecutor([pool = im->pool.get()](std::function<void()> f) { pool->Post(std::move(f)); });
  engine_->SetRequestExecutor([pool = im->pool.get()](std::shared_ptr<Request> r) { pool->Run(std::move(r)); });
  {
    std::lock_guard rl(im->resume->mu);
    im->resume->pool = im->pool.get();
    im->resume->io = &im->io;
  }
  auto resume_worker = std::make_shared<const Request::Executor>([rs = im->resume](std::shared_ptr<Request> r) {
    std::shared_lock rl(rs->mu);
    if (rs->pool) {
      rs->pool->Run(std::move(r));
      return;
    }
    rl.unlock();
    r->Run();
  });
  auto resume_io = std::make_shared<const Request::Executor>([rs = im->resume](std::shared_ptr<Request> r) {
    std::shared_lock rl(rs->mu);
    if (rs->io) {
      asio::post(*rs->io, [r = std::move(r)] { r->Run(); });
      return;
    }
    rl.unlock();
    r->Run();
  });
  engine_->SetResumeExecutors(std::move(resume_worker), std::move(resume_io));

  Engine* engine = engine_.get();
  auto tracker = im->tracker;
  auto timeout = opts_.Timeout;
  // Routing needs the method and the path only; the rest is copied on the thread that runs the chain.
  auto prepare = [tracker, timeout](const restinio::request_handle_t& req, service::httpx::Request& w) {
    const auto& h = req->header();
    w.Header.Reserve(h.fields_count());
    h.for_each_field([&](const auto& f) { w.Header.Add(std::string(f.name()), std::string(f.value())); });
    w.Host = w.Header.View("Host");
    w.Body = req->body();
    const auto& ep = req->remote_endpoint();
    w.RemoteAddr = HostPort(ep.address().to_string(), ep.port());
    auto [c, cancel] = ctx::WithCancel(ctx::Context::Background());
    ctx::CancelFunc cancel_timeout;
    if (timeout.count() > 0) std::tie(c, cancel_timeout) = ctx::WithTimeout(c, timeout);
    w.Ctx = c;
    uint64_t conn = req->connection_id();
    uint64_t id = tracker->Add(conn, std::move(cancel));
    w.SetSink([req, tracker, conn, id, cancel_timeout = std::move(cancel_timeout)](service::httpx::Request& w) {
      ctx::CancelFunc cancel = id ? tracker->Remove(conn, id) : ctx::CancelFunc();
      auto resp = req->create_response(restinio::http_status_line_t{
          restinio::http_status_code_t{static_cast<std::uint16_t>(w.Status)}, Reason(w.Status)});
      for (const auto& f : w.ResponseHeader.All()) {
        if (f.name == "Content-Length") continue;  // the transport sets it
        resp.append_header(f.name, f.value);
      }
      resp.set_body(std::move(w.ResponseBody));
      tracker->Deliver([resp = std::move(resp)]() mutable { resp.done(); });
      if (cancel_timeout) cancel_timeout();
      if (cancel) cancel();
    });
  };
  auto handler = [engine, prepare](const restinio::request_handle_t& req) {
    auto r = std::make_shared<service::httpx::Request>();
    const auto& h = req->header();
    r->Method = std::string(h.method().c_str());
    r->Path = service::httpx::Unescape(std::string_view(h.path().data(), h.path().size()), false);
    r->RawQuery = std::string(h.query());
    r->SetPrepare([req, prepare](service::httpx::Request& w) { prepare(req, w); });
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
    {
      std::lock_guard rl(im->resume->mu);
      im->resume->pool = nullptr;
      im->resume->io = nullptr;
    }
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
  {
    std::lock_guard rl(im->resume->mu);
    im->resume->pool = nullptr;
    im->resume->io = nullptr;
  }
  im->pool.reset();  // running chains finish and answer
  im->tracker->Gone();  // later answers go nowhere
  im->io.stop();
  for (auto& t : im->io_threads) t.join();
  im->io_threads.clear();
  im->server.reset();
}

// ---------------------------------------------------------------- the fixed chain

errors::Result<std::unique_ptr<HttpServer>> InitHttpServer(const HttpOptions& opts, const Http& http,
                                                          std::shared_ptr<service::httpx::RateLimiter> ring) {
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
    auto loc = service::httpx::LocalizeMiddleware(opts.LocaleDir);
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

}  // namespace service::middleware
