#include "service/middleware/server.h"

#include <algorithm>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <fmt/format.h>

#include "ctx/unfinished.h"
#include "logger/logger.h"
#include "service/httpx/httpx.h"
#include "service/httpx/localize.h"
#include "service/middleware/connection.h"
#include "service/middleware/http1.h"
#include "service/middleware/worker_pool.h"
#include "service/util/executor/stop.h"

#ifndef DRIVER_SWAGGER_UI_DIR
#define DRIVER_SWAGGER_UI_DIR ""
#endif

namespace service::middleware {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using boost::system::error_code;

using transport::Answer;
using transport::ChainAnswer;
using transport::Clock;
using transport::Conn;
using transport::ConnSocket;
using transport::Gate;
using transport::HostPort;
using transport::Link;
using transport::Shared;
using transport::SplitTarget;
using transport::Tracker;

namespace {

void RunOrTurnAway(WorkerPool& pool, const std::shared_ptr<Request>& r) {
  if (!pool.Run(r)) r->TurnAway();
}

// How a request's work names the answer the transport gives should it answer for the request.
class ConnUnfinished final : public ctx::Unfinished {
 public:
  ConnUnfinished(Link link, uint64_t serial) : link_(std::move(link)), serial_(serial) {}
  const Link& Of() const { return link_; }
  void Answer(errors::Error answer) const override {
    link_.With([&](const std::shared_ptr<Conn>& c) { c->AnswerIfUnfinished(serial_, std::move(answer)); });
  }

 private:
  Link link_;
  uint64_t serial_;
};

bool ResourceShortage(const error_code& ec) {
  return ec == net::error::no_descriptors || ec == boost::system::errc::too_many_files_open_in_system ||
         ec == net::error::no_buffer_space || ec == net::error::no_memory;
}

}  // namespace

std::string DefaultSwaggerUIDir() { return DRIVER_SWAGGER_UI_DIR; }

struct HttpServer::Impl {
  net::io_context io;
  std::unique_ptr<tcp::acceptor> acceptor;  // on its own strand, as is its back-off timer
  std::unique_ptr<net::steady_timer> accept_pause;
  Clock::duration accept_delay{0};
  std::shared_ptr<Shared> shared = std::make_shared<Shared>();
  std::atomic<uint64_t> next_conn{0};
  std::vector<std::thread> io_threads;
  std::unique_ptr<WorkerPool> pool;
  std::shared_ptr<Tracker> tracker = std::make_shared<Tracker>();
  std::shared_ptr<Gate> gate = std::make_shared<Gate>();
  // Where suspended chains go on; emptied at Stop, after which they go on where they are resumed.
  struct Resume {
    std::shared_mutex mu;
    WorkerPool* pool = nullptr;
    net::io_context* io = nullptr;
  };
  std::shared_ptr<Resume> resume = std::make_shared<Resume>();
  std::atomic<int> port{0};
  bool started = false;
  bool stopped = false;
  std::mutex mu;

  std::shared_ptr<Conn> Open(ConnSocket s) {
    auto c = std::make_shared<Conn>(std::move(s), next_conn.fetch_add(1) + 1, shared);
    c->Start();
    return c;
  }

  // At the stop, before the acceptor closes: the connections the system has accepted already. Their
  // clients may have sent requests, which the stop answers; the close would reset them.
  void TakeWaiting() {
    error_code ec;
    acceptor->non_blocking(true, ec);
    while (!ec) {
      ConnSocket s(net::make_strand(io));
      acceptor->accept(s, ec);
      if (!ec) Open(std::move(s));
    }
  }

  void Accept() {
    acceptor->async_accept(net::make_strand(io), [this](error_code ec, ConnSocket s) {
      // taken as the acceptor closed, perhaps after the stop looked at the connections
      if (!ec && !acceptor->is_open()) return Open(std::move(s))->Drain();
      if (ec == net::error::operation_aborted || !acceptor->is_open()) return;
      if (ResourceShortage(ec)) {
        // The connection waits in the backlog until descriptors (or memory) come back: retrying at
        // once would only spin. The pause doubles from 5 ms up to a second, as long as it lasts.
        if (accept_delay == Clock::duration(0)) logger::Errorf("HTTP接受连接失败,稍后重试: {}", ec.message());
        accept_delay =
            std::clamp<Clock::duration>(accept_delay * 2, std::chrono::milliseconds(5), std::chrono::seconds(1));
        accept_pause->expires_after(accept_delay);
        accept_pause->async_wait([this](error_code e) {
          if (!e && acceptor->is_open()) Accept();
        });
        return;
      }
      accept_delay = Clock::duration(0);
      if (!ec) Open(std::move(s));
      Accept();
    });
  }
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
  // At most Queue requests wait for one of the Workers: one that finds the queue full (or a suspended
  // chain that would go on then) is answered 503 by the transport at once and never runs.
  im->pool = std::make_unique<WorkerPool>(opts_.Workers, opts_.Queue);
  engine_->SetRequestExecutor([pool = im->pool.get()](std::shared_ptr<Request> r) { RunOrTurnAway(*pool, r); });
  {
    std::lock_guard rl(im->resume->mu);
    im->resume->pool = im->pool.get();
    im->resume->io = &im->io;
  }
  auto resume_worker = std::make_shared<const Request::Executor>([rs = im->resume](std::shared_ptr<Request> r) {
    std::shared_lock rl(rs->mu);
    if (rs->pool) {
      RunOrTurnAway(*rs->pool, r);
      return;
    }
    rl.unlock();
    r->Run();
  });
  auto resume_io = std::make_shared<const Request::Executor>([rs = im->resume](std::shared_ptr<Request> r) {
    std::shared_lock rl(rs->mu);
    if (rs->io) {
      net::post(*rs->io, [r = std::move(r)] { r->Run(); });
      return;
    }
    rl.unlock();
    r->Run();
  });
  engine_->SetResumeExecutors(std::move(resume_worker), std::move(resume_io));

  Engine* engine = engine_.get();
  auto tracker = im->tracker;
  im->shared->tracker = tracker;
  im->shared->timeout = opts_.Timeout;
  im->shared->limits = opts_.Limits;
  // Routing needs the method and the path only; the rest is copied on the thread that runs the chain.
  // The request reaches its connection through a Link only: it may be answered after the server is gone.
  im->shared->dispatch = [engine, tracker, gate = im->gate](const std::shared_ptr<Conn>& conn, RequestHead head,
                                                            std::string body,
                                                            std::optional<Clock::time_point> deadline) {
    auto r = std::make_shared<service::httpx::Request>();
    auto [path, query] = SplitTarget(head.target);
    r->Method = head.method;
    r->Path = service::httpx::Unescape(path, false);
    r->RawQuery = std::string(query);
    auto req = std::make_shared<RequestHead>(std::move(head));
    Link link(conn, gate);
    uint64_t conn_id = conn->Id();
    // how its work names the answer the transport gives for it; made here, where its number is known
    auto u = std::make_shared<const ConnUnfinished>(link, conn->Serial());
    r->SetTurnAway([link] { link.With([](const std::shared_ptr<Conn>& c) { c->TurnAway(); }); });
    r->SetPrepare([u, conn_id, req, body = std::move(body), tracker, deadline](service::httpx::Request& w) mutable {
      const Link& link = u->Of();
      bool begun = false;
      link.With([&](const std::shared_ptr<Conn>& c) {
        begun = c->Begin(deadline);
        if (begun) w.RemoteAddr = c->Remote();
      });
      if (!begun) {
        // the transport answers this request (or nobody is left to answer); its chain never runs
        w.SetHandlers(nullptr);
        w.SetSink(nullptr);
        return;
      }
      w.Header = std::move(req->fields);
      w.Host = w.Header.View("Host");
      w.Body = std::move(body);
      // the deadline counts from the request's arrival, not from when a worker took it
      auto [c, cancel] = deadline ? ctx::WithDeadline(ctx::Context::Background(), *deadline)
                                  : ctx::WithCancel(ctx::Context::Background());
      w.Ctx = ctx::WithUnfinished(c, u);
      uint64_t id = tracker->Add(conn_id, std::move(cancel));
      w.SetSink([link, conn_id, tracker, id, minor = req->minor](service::httpx::Request& w) {
        ctx::CancelFunc cancel = id ? tracker->Remove(conn_id, id) : ctx::CancelFunc();
        link.With([&](const std::shared_ptr<Conn>& conn) {
          if (!conn->ChainAnswers()) return;
          // Written here as far as the socket takes it: a hand-over to the I/O threads and the wake-up
          // it needs cost an answer more than its writing does.
          Answer a = ChainAnswer(w, minor);
          if (!conn->Send(a)) tracker->Deliver([conn, a = std::move(a)]() mutable { conn->Respond(std::move(a)); });
        });
        if (cancel) cancel();
      });
    });
    engine->Dispatch(r);
  };

  try {
    tcp::endpoint ep(tcp::v4(), static_cast<uint16_t>(opts_.Port));
    if (!opts_.Host.empty()) ep = tcp::endpoint(net::ip::make_address(opts_.Host), static_cast<uint16_t>(opts_.Port));
    auto strand = net::make_strand(im->io);
    im->acceptor = std::make_unique<tcp::acceptor>(strand);
    im->accept_pause = std::make_unique<net::steady_timer>(strand);
    im->acceptor->open(ep.protocol());
    im->acceptor->set_option(tcp::acceptor::reuse_address(true));
    im->acceptor->bind(ep);
    im->acceptor->listen(net::socket_base::max_listen_connections);
    im->port = im->acceptor->local_endpoint().port();
  } catch (const std::exception& e) {
    im->acceptor.reset();
    {
      std::lock_guard rl(im->resume->mu);
      im->resume->pool = nullptr;
      im->resume->io = nullptr;
    }
    im->pool.reset();
    im->stopped = true;
    return errors::Errorf("listen tcp {}: {}", Address(), e.what());
  }
  im->Accept();
  size_t n = opts_.IOThreads == 0 ? 1 : opts_.IOThreads;
  for (size_t i = 0; i < n; ++i) {
    im->io_threads.emplace_back([im] {
      auto guard = net::make_work_guard(im->io);
      im->io.run();
    });
  }
  return nullptr;
}

void HttpServer::Stop() {
  std::lock_guard lk(impl_->mu);
  Impl* im = impl_.get();
  if (!im->started || im->stopped) return;
  im->stopped = true;
  Shared& sh = *im->shared;
  // before the port closes: a client that finds it closed finds the routes told
  if (opts_.Stop.Draining) opts_.Stop.Draining();
  sh.stopping = true;
  std::promise<void> closed;
  net::post(im->acceptor->get_executor(), [im, &closed] {
    im->TakeWaiting();
    error_code ec;
    im->acceptor->close(ec);
    im->accept_pause->cancel();
    closed.set_value();
  });
  closed.get_future().wait();
  // The requests under way get the drain's time to be answered (and the clients that have just connected
  // the time to send theirs); then the routes answer what they can at once and the transport answers
  // those still running.
  for (auto& c : sh.Live()) c->Drain();
  const bool answered = sh.WaitAnswered(Clock::now() + opts_.Limits.Drain);
  if (!answered && opts_.Stop.Drained) opts_.Stop.Drained();
  // a request still to come on a connection that has not sent one comes too late now
  sh.drained = true;
  for (auto& c : sh.Live()) c->DrainOver();
  if (!answered) {
    if (opts_.Stop.Drained) sh.WaitAnswered(Clock::now() + opts_.Limits.Settle);
    for (auto& c : sh.Live()) c->GiveUp();
  }
  // Every request read has its answer now: its chain's or the transport's, so the chains still running
  // end. What is left is writing the answers, on the I/O threads, which a loaded host may keep from it
  // for long: a connection closed before its answer reached the socket would leave its client without
  // one (and a command's caller not knowing what the driver did). Then what is left is closed.
  im->tracker->CancelAll();
  const auto until = service::executor::WithinStop(opts_.Limits.Abandon);
  sh.WaitAnswered(until);
  for (auto& c : sh.Live()) c->Abort();
  {
    std::lock_guard rl(im->resume->mu);
    im->resume->pool = nullptr;
    im->resume->io = nullptr;
  }
  // Running chains get what is left of that time to return (their answers are no longer written). One
  // stuck in a call that does not end (a statement on a lock, a store or platform that answers nothing)
  // is left behind: its caller has been answered, and the stop must not wait for it.
  if (size_t left = im->pool->Stop(until)) {
    service::executor::Abandon(fmt::format("HTTP工作线程池,线程数={}", left));
  }
  im->pool.reset();
  im->gate->Cut();      // what answers later reaches nothing of the server
  im->tracker->Gone();  // later answers go nowhere
  im->io.stop();
  for (auto& t : im->io_threads) t.join();
  im->io_threads.clear();
  im->accept_pause.reset();
  im->acceptor.reset();
  // what the I/O threads did not close (an Abort they did not get to)
  for (auto& c : sh.Live()) c->Shut();
  {
    std::lock_guard sl(sh.mu);
    sh.live.clear();
  }
  sh.dispatch = nullptr;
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
  HttpOptions with = opts;
  if (http.Stop.Draining || http.Stop.Drained) with.Stop = http.Stop;
  return std::make_unique<HttpServer>(std::move(with), std::move(engine));
}

}  // namespace service::middleware