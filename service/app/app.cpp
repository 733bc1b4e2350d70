/*
 * Runs an application's servers and keeps its registry entry in step with them. Run starts each
 * server on its own thread, registers the instance and then blocks; Stop cancels a pending
 * registration, deregisters, stops the servers and wakes Run. State shared by the two is guarded
 * by mu_, while start_mu_ makes Stop wait until Run's startup phase is over. Registrar adds extra
 * instances for configured hosts, with ports taken from the main instance's endpoints. StopAll
 * reaches the live applications through one process-wide set.
 */
#include "service/app/app.h"

#include <uuid/uuid.h>

#include <charconv>
#include <set>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "logger/logger.h"

namespace service::app {

using errors::Error;

std::string NewUUIDv1() {
  uuid_t u;
  uuid_generate_time(u);
  // 36 characters of text plus the terminating zero.
  char s[37];
  uuid_unparse_lower(u, s);
  return s;
}

std::string NewUUIDv4() {
  uuid_t u;
  uuid_generate_random(u);
  char s[37];
  uuid_unparse_lower(u, s);
  return s;
}

errors::Result<URL> ParseURL(const std::string& text) {
  auto bad = [&] { return errors::Fail(errors::Errorf("parse \"{}\": invalid endpoint", text)); };
  auto sep = text.find("://");
  if (sep == std::string::npos || sep == 0) return bad();
  URL u;
  u.scheme = text.substr(0, sep);
  std::string hostport = text.substr(sep + 3);
  if (auto slash = hostport.find('/'); slash != std::string::npos) hostport.resize(slash);
  std::string port;
  if (hostport.starts_with("[")) {
    auto close = hostport.find(']');
    if (close == std::string::npos) return bad();
    u.host = hostport.substr(1, close - 1);
    if (close + 1 < hostport.size()) {
      if (hostport[close + 1] != ':') return bad();
      port = hostport.substr(close + 2);
    }
  } else {
    auto colon = hostport.rfind(':');
    u.host = hostport.substr(0, colon);
    if (colon != std::string::npos) port = hostport.substr(colon + 1);
  }
  if (!port.empty()) {
    auto [p, ec] = std::from_chars(port.data(), port.data() + port.size(), u.port);
    // The pointer check rejects trailing characters such as "80a", which from_chars alone would
    // accept as 80.
    if (ec != std::errc() || p != port.data() + port.size() || u.port < 0 || u.port > 65535) return bad();
  }
  return u;
}

namespace {
// A colon in the host means an IPv6 address, which needs brackets to keep it apart from the port;
// ParseURL takes them off again.
std::string HostPort(const std::string& host, int64_t port) {
  if (host.find(':') != std::string::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}
}  // namespace

Error Registrar::Register(const ctx::Context& c, const ServiceInstance& s) {
  if (Error e = registry_->Register(c, s)) return e;
  int64_t http_port = 0, grpc_port = 0;
  for (const auto& ep : s.Endpoints) {
    auto u = ParseURL(ep);
    if (!u) return u.error();
    // If several endpoints share a scheme, the last one decides the port.
    if (u->scheme == "http" || u->scheme == "https") http_port = u->port;
    if (u->scheme == "grpc") grpc_port = u->port;
  }
  std::vector<ServiceInstance> extras;
  Error failed;
  for (const auto& e : endpoints_) {
    if (e.Host.empty()) continue;
    ServiceInstance x;
    x.ID = NewUUIDv4();
    x.Name = s.Name;
    x.Version = s.Version;
    if (!e.Metadata.empty()) x.Metadata = e.Metadata;  // none: null, as for the main instance
    // A port outside 1 to 65535 falls back to the main instance's: HttpPort 0 with a main http
    // port of 8000 gives 8000. If that is 0 as well, the endpoint is left out below.
    int64_t hp = e.HttpPort >= 1 && e.HttpPort <= 65535 ? e.HttpPort : http_port;
    int64_t gp = e.GrpcPort >= 1 && e.GrpcPort <= 65535 ? e.GrpcPort : grpc_port;
    if (hp > 0) x.Endpoints.push_back("http://" + HostPort(e.Host, hp));
    if (gp > 0) x.Endpoints.push_back("grpc://" + HostPort(e.Host, gp));
    if (Error err = registry_->Register(c, x)) {
      failed = err;
      break;
    }
    extras.push_back(std::move(x));
  }
  // Locked only for the swap, not during the registry calls. After a failure the list holds the
  // extras registered before it.
  std::lock_guard lk(mu_);
  extras_ = std::move(extras);
  return failed;
}

Error Registrar::Deregister(const ctx::Context& c, const ServiceInstance& s) { return registry_->Deregister(c, s); }

std::vector<ServiceInstance> Registrar::Extras() const {
  std::lock_guard lk(mu_);
  return extras_;
}

namespace {

// Every application alive in the process, for StopAll.
struct Apps {
  std::mutex mu;
  // Stays set once StopAll has run, so applications created later start out stopped.
  bool stopping = false;
  std::set<App*> live;
};
Apps& Live() {
  static auto* a = new Apps;  // StopAll may run while the process ends
  return *a;
}

}  // namespace

void StopAll() {
  Apps& a = Live();
  // under the lock: an application cannot go away while it is being stopped
  std::lock_guard lk(a.mu);
  a.stopping = true;
  for (App* app : a.live) {
    // One application's failure is logged and the loop goes on to the others.
    if (Error e = app->Stop()) {
      logger::WithContext(logger::NewErrorContext(ctx::Context::Background(), e)).Errorf("停止server服务失败");
    }
  }
}

App::App(AppOptions o) : o_(std::move(o)) {
  if (o_.ID.empty()) o_.ID = NewUUIDv1();
  instance_.ID = o_.ID;
  instance_.Name = o_.Name;
  instance_.Version = o_.Version;
  if (!o_.Metadata.empty()) instance_.Metadata = o_.Metadata;
  Apps& a = Live();
  std::lock_guard lk(a.mu);
  a.live.insert(this);
  // With both flags set, Run returns at once without starting a server, and Stop has nothing to
  // do.
  if (a.stopping) stopping_ = stopped_ = true;
}

App::~App() {
  {
    Apps& a = Live();
    // Waits for a running StopAll, and is released before Stop below so that stopping does not
    // block other applications.
    std::lock_guard lk(a.mu);
    a.live.erase(this);
  }
  (void)Stop();
  for (auto& t : threads_) {
    // The server threads use this object's members, so they must end before it is destroyed.
    if (t.joinable()) t.join();
  }
}

ServiceInstance App::Instance() const {
  std::lock_guard lk(mu_);
  return instance_;
}

// Without a registrar this turns true once the server threads are launched. False means timeout,
// or a registration that failed or was cancelled.
bool App::WaitRegistered(std::chrono::milliseconds d) {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, d, [&] { return registered_; });
}

Error App::Run() {
  std::unique_lock start(start_mu_);
  ctx::Context registration;
  {
    std::lock_guard lk(mu_);
    if (stopping_) return nullptr;
    auto [c, cancel] = ctx::WithTimeout(ctx::Context::Background(), o_.RegistrarTimeout);
    registration = c;
    // Stored under the same lock as the stopping_ check, so either Run sees the stop or Stop finds
    // this function to call.
    cancel_registration_ = cancel;
  }
  std::vector<std::string> endpoints;
  for (const auto& s : o_.Servers) {
    auto ep = s->Endpoint();
    if (!ep) return ep.error();
    endpoints.push_back(*ep);
  }
  {
    std::lock_guard lk(mu_);
    instance_.Endpoints = endpoints;
  }
  for (const auto& s : o_.Servers) {
    threads_.emplace_back([this, s] {
      Error e = s->Start(ctx::Context::Background());
      std::lock_guard lk(mu_);
      // Keeps the first failure only; errors that arrive once stopping has begun are ignored.
      if (e && !stopping_ && !failed_) failed_ = e;
      cv_.notify_all();
    });
  }
  Error registered;
  if (o_.Registrar) {
    {
      std::lock_guard lk(mu_);
      // Set before the call, so that Stop also deregisters when the outcome of the registration is
      // unclear.
      registering_ = true;
    }
    registered = o_.Registrar->Register(registration, Instance());
    std::lock_guard lk(mu_);
    cancel_registration_();
    // a registration that Stop cancelled is no failure
    if (registered && !stopping_) return registered;
  }
  // Must be released before the wait below; Stop needs this lock before it can set stopped_, so
  // holding on would deadlock.
  start.unlock();
  if (o_.Registrar && !registered) {
    logger::Infof("服务已注册: {} {} [{}]", o_.Name, o_.ID, fmt::join(endpoints, ", "));
  }
  std::unique_lock lk(mu_);
  registered_ = registered == nullptr;
  cv_.notify_all();
  cv_.wait(lk, [&] { return stopped_ || failed_ != nullptr; });
  // A stop outranks a server failure, so a deliberate shutdown returns no error.
  return stopped_ ? nullptr : failed_;
}

Error App::Stop() {
  ctx::CancelFunc cancel;
  {
    std::lock_guard lk(mu_);
    if (stopping_) return nullptr;
    stopping_ = true;
    cancel = cancel_registration_;
  }
  // Comes before taking start_mu_, which Run holds while registering; otherwise Stop could wait
  // for the whole registration timeout.
  if (cancel) cancel();
  // Run's registration has returned (written, failed or cancelled) before the key is deleted
  std::lock_guard start(start_mu_);
  bool registering;
  {
    std::lock_guard lk(mu_);
    registering = registering_;
  }
  Error first;
  if (o_.Registrar && registering) {
    auto [c, cancel_deregister] = ctx::WithTimeout(ctx::Context::Background(), o_.DeregisterTimeout);
    first = o_.Registrar->Deregister(c, Instance());
    cancel_deregister();
  }
  auto [c, cancel_stop] = ctx::WithTimeout(ctx::Context::Background(), o_.StopTimeout);
  for (const auto& s : o_.Servers) {
    // A failing server does not keep the others from being stopped; the first error is returned.
    // All of them share one StopTimeout.
    if (Error e = s->Stop(c); e && !first) first = e;
  }
  cancel_stop();
  std::lock_guard lk(mu_);
  // Set last, so Run returns only after each server has been asked to stop.
  stopped_ = true;
  cv_.notify_all();
  return first;
}

}  // namespace service::app
