/*
 * Builds the running service from the configuration and the two routers, and returns one function
 * that takes it down again. InitApp makes the shared rate-limit ring if needed, one server for
 * each router given, tracing if enabled and the registry, then runs the application on a thread of
 * its own. Each server is wrapped in an AppServer, which tries to bind once, on the first call of
 * Start or Endpoint. The returned function has to be called before it is dropped, since it joins
 * that thread.
 */
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cstdio>
#include <mutex>
#include <optional>
#include <thread>

#include "errors/exit.h"
#include "internal/internal.h"
#include "internal/swagger/swagger.h"
#include "service/config/swag.h"
#include "logger/logger.h"
#include "service/app/app.h"
#include "service/etcd/registry.h"
#include "service/grpcx/server.h"
#include "service/httpx/adapters.h"
#include "service/middleware/server.h"
#include "service/redisdb/redisdb.h"
#include "service/tr/tr.h"

namespace internal {

namespace {

// The address others reach a server at: the configured host, or for a wildcard one the first
// non-loopback IPv4 address of the machine.
std::string AdvertisedHost(const std::string& host) {
  // An empty host and the three wildcard spellings name no reachable machine; any other host is
  // returned as configured, without a lookup.
  if (!host.empty() && host != "0.0.0.0" && host != "::" && host != "[::]") return host;
  // The answer when the interfaces cannot be read or none of them qualifies.
  std::string found = "127.0.0.1";
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return found;
  for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    // An interface may have no address, so the null test must come before the family is read. IPv6
    // entries are skipped, so an IPv6 wildcard is advertised as an IPv4 address too.
    if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_INET) continue;
    auto* in = reinterpret_cast<sockaddr_in*>(a->ifa_addr);
    if ((ntohl(in->sin_addr.s_addr) >> 24) == 127) continue;
    char buf[INET_ADDRSTRLEN] = {};
    if (inet_ntop(AF_INET, &in->sin_addr, buf, sizeof buf) != nullptr) {
      found = buf;
      // Leaves the loop and not the function, so that the list is still freed below.
      break;
    }
  }
  freeifaddrs(list);
  return found;
}

// An IPv6 literal gets brackets to keep its colons apart from the port's: "::1" with 8080 becomes
// "[::1]:8080". One already in brackets stays as it is. The front character is looked at only
// after a colon was found, so the text is not empty there.
std::string HostPort(const std::string& host, int port) {
  std::string h = AdvertisedHost(host);
  if (h.find(':') != std::string::npos && h.front() != '[') h = "[" + h + "]";
  return fmt::format("{}:{}", h, port);
}

// Runs one of the service's servers inside the application. The server binds when its endpoint is
// first asked for, so that a port of 0 is registered as the port actually bound.
template <typename S>
class AppServer final : public service::app::Server {
 public:
  // Takes sole ownership of the server. `host` is the configured one; a wildcard is replaced only
  // when the endpoint is built.
  AppServer(std::unique_ptr<S> s, std::string scheme, std::string host)
      : s_(std::move(s)), scheme_(std::move(scheme)), host_(std::move(host)) {}

  errors::Error Start(const ctx::Context&) override { return Bind(); }
  // The start result stays recorded after a stop, so a later Start returns it without binding
  // again.
  errors::Error Stop(const ctx::Context&) override {
    s_->Stop();
    return nullptr;
  }
  errors::Result<std::string> Endpoint() override {
    // Must come before the port is read; a failed bind gives an error and no endpoint.
    if (errors::Error e = Bind()) return errors::Fail(e);
    return fmt::format("{}://{}", scheme_, HostPort(host_, s_->Port()));
  }

 private:
  errors::Error Bind() {
    // When Start and Endpoint meet on two threads, the second waits for the first one's bind and
    // gets the same result.
    std::lock_guard lk(mu_);
    if (!started_) {
      // A failure is kept as well, so it is reported again and not retried. A null error means
      // success, hence the negated test below.
      started_ = s_->Start();
      if (!*started_) {
        logger::Infof("{}服务开始监听: {}:{}", scheme_ == "grpc" ? "gRPC" : "HTTP", host_.empty() ? "0.0.0.0" : host_,
                      s_->Port());
      }
    }
    return *started_;
  }

  std::unique_ptr<S> s_;
  std::string scheme_, host_;
  std::mutex mu_;
  // Empty: not tried yet. Holding a null error: bound. Holding an error: the bind failed.
  std::optional<errors::Error> started_;
};

service::middleware::HttpOptions ToHttpOptions(const service::config::Config& c) {
  service::middleware::HttpOptions o;
  o.RunMode = c.RunMode;
  o.LocaleDir = c.LocaleDir;
  o.CORS.Enable = c.CORS.Enable;
  o.CORS.AllowOrigins = c.CORS.AllowOrigins;
  o.CORS.AllowMethods = c.CORS.AllowMethods;
  o.CORS.AllowHeaders = c.CORS.AllowHeaders;
  o.CORS.AllowCredentials = c.CORS.AllowCredentials;
  o.CORS.MaxAge = c.CORS.MaxAge;
  o.RateLimiter.Enable = c.RateLimiter.Enable;
  o.RateLimiter.Count = c.RateLimiter.Count;
  o.GZIP.Enable = c.GZIP.Enable;
  o.GZIP.ExcludedExtentions = c.GZIP.ExcludedExtentions;
  o.GZIP.ExcludedPaths = c.GZIP.ExcludedPaths;
  o.Swagger = c.Swagger;
  // The document is read once, while the options are built; without one registered under this name
  // the field keeps its default.
  if (auto doc = service::config::LookupSwagger(internal::swagger::kInstanceName)) o.SwaggerDoc = doc->ReadDoc();
  o.Host = c.Server.HTTP.Host;
  o.Port = static_cast<int>(c.Server.HTTP.Port);
  // The configured number counts seconds: 10 becomes a timeout of ten seconds.
  o.Timeout = std::chrono::seconds(c.Server.HTTP.Timeout);
  return o;
}

service::grpcx::GrpcOptions ToGrpcOptions(const service::config::Config& c) {
  service::grpcx::GrpcOptions o;
  o.Host = c.Server.GRPC.Host;
  o.Port = static_cast<int>(c.Server.GRPC.Port);
  o.Timeout = std::chrono::seconds(c.Server.GRPC.Timeout);
  o.Limit = c.Server.GRPC.Limit;
  // Taken from the same settings as the HTTP limiter, so one switch and one count apply to both
  // servers.
  o.RateLimit = c.RateLimiter.Enable;
  o.RateCount = c.RateLimiter.Count;
  o.LocaleDir = c.LocaleDir;
  return o;
}

// A server constructor's failure (a locale directory that does not load, bad CORS settings) ends the
// process like a server that does not start.
errors::Error ServerError(const errors::Error& e) {
  // Flushed first, so that buffered output appears ahead of the error text.
  std::fflush(stdout);
  std::fprintf(stderr, "%s\n", errors::Text(e).c_str());
  std::fflush(stderr);
  return errors::Exit(2, errors::Text(e));
}

}  // namespace

// Each error return comes before the thread is started, so a failed call leaves no application
// running.
errors::Result<CleanupFunc> InitApp(std::shared_ptr<service::etcd::Client> client, const service::config::Config& conf,
                                    const service::middleware::Http& http, const service::grpcx::Grpc& grpc) {
  const service::config::Config c = conf;  // a private copy
  if (c.ServerName.empty()) return errors::Fail(errors::Plain("服务名为空"));

  // Rate-limit ring, shared by both servers; closed first at shutdown.
  std::shared_ptr<service::redisdb::Ring> ring;
  // Does nothing by default, so the shutdown can call it without asking whether a ring was made.
  CleanupFunc ring_cleanup = [] {};
  if (c.RateLimiter.Enable && (http.Router || grpc.Router)) {
    service::redisdb::RateLimiter rl{c.RateLimiter.Enable, c.RateLimiter.Count, c.RateLimiter.RedisDB};
    service::redisdb::Redis rc{c.Redis.Type, c.Redis.Addrs, c.Redis.Password, c.Redis.PoolSize};
    auto r = service::redisdb::NewRing(rl, rc);
    if (!r) return errors::Fail(r.error());
    ring = std::get<0>(*r);
    if (std::get<1>(*r)) ring_cleanup = std::get<1>(*r);
  }
  // With limiting off the ring is null here; the limiter is built all the same and handed to both
  // servers.
  std::shared_ptr<service::httpx::RateLimiter> limiter = service::httpx::NewRingLimiter(ring);

  std::vector<std::shared_ptr<service::app::Server>> servers;
  if (http.Router) {
    auto s = service::middleware::InitHttpServer(ToHttpOptions(c), http, limiter);
    if (!s) return errors::Fail(ServerError(s.error()));
    servers.push_back(
        std::make_shared<AppServer<service::middleware::HttpServer>>(std::move(*s), "http", c.Server.HTTP.Host));
  }
  // Without an HTTP router there is no HTTP server; the bare profiling engine of that case is not
  // built, since this service always has its routes.
  if (grpc.Router) {
    auto s = service::grpcx::InitGrpcServer(ToGrpcOptions(c), grpc, limiter);
    if (!s) return errors::Fail(ServerError(s.error()));
    servers.push_back(std::make_shared<AppServer<service::grpcx::Server>>(std::move(*s), "grpc", c.Server.GRPC.Host));
  }

  // No servers means that neither router was given, so no ring was made either and the returned
  // function does nothing.
  if (servers.empty()) {
    // nothing to serve, nothing to register
    return CleanupFunc(ring_cleanup);
  }

  // Stays empty with tracing off; the shutdown tests it before the call.
  service::tr::ShutdownFunc trace_shutdown;
  if (c.Trace.Enable) {
    auto t = service::tr::InitStdoutExporter(c);
    if (!t) return errors::Fail(t.error());
    trace_shutdown = *t;
  }

  service::etcd::RegistryOptions ro;
  ro.MaxRetry = 0;  // re-register without limit
  auto registry = std::make_shared<service::etcd::Registry>(client, ro);
  auto registrar = std::make_shared<service::app::Registrar>(registry, c.Endpoints);

  service::app::AppOptions ao;
  ao.Name = c.ServerName;
  ao.Metadata = c.Server.Metadata;
  ao.Servers = servers;
  ao.Registrar = registrar;
  // Shared by the thread and the shutdown function, so it lives until both have let go of it.
  auto application = std::make_shared<service::app::App>(ao);

  // Run's failure comes too late to be InitApp's result, so it ends the process with code 2. The
  // thread sits in a shared pointer because a std::thread cannot be copied along with the lambda
  // that captures it.
  auto runner = std::make_shared<std::thread>([application] {
    if (errors::Error e = application->Run()) {
      std::string text = "启动server服务失败: " + errors::Text(e);
      std::fflush(stdout);
      std::fprintf(stderr, "%s\n", text.c_str());
      std::fflush(stderr);
      service::app::Quit(2, std::move(text));  // at once, without the clean-up
    }
  });

  // The lambda is mutable because it resets its own copy of `registry`.
  return CleanupFunc([ring_cleanup, application, runner, registry, trace_shutdown]() mutable {
    ring_cleanup();
    // Stop has to come before the join, which waits for Run to return. Its error is only logged,
    // so that the remaining steps still run.
    if (errors::Error e = application->Stop()) {
      logger::WithContext(logger::NewErrorContext(ctx::Context::Background(), e)).Errorf("停止server服务失败");
    }
    if (runner->joinable()) runner->join();
    registry.reset();
    // Tracing is closed last, after the application's thread has ended, so it is still there while
    // the servers stop.
    if (trace_shutdown) {
      if (errors::Error e = trace_shutdown(ctx::Context::Background())) {
        logger::WithContext(logger::NewErrorContext(ctx::Context::Background(), e)).Errorf("关闭链路追踪错误");
      }
    }
  });
}

}  // namespace internal
