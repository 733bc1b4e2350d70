/*
 * Runs a gRPC server and a one-thread HTTP loop that record every complete request and answer with
 * whatever the test set last. Handlers and the loop append to one call list through Record(),
 * which wakes WaitCount(); the setters change the answers under the same mutex, so a test may
 * switch them while requests arrive. Both servers are listening when the constructor returns, so
 * the ports are known before Register() publishes them.
 */
#include "testkit/platform/platform.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

#include <fmt/format.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/health_check_service_interface.h>

#include "algorithm/algorithm.grpc.pb.h"
#include "core/core.grpc.pb.h"
#include "json/json.h"
#include "service/etcd/registry.h"
#include "spm/spm.grpc.pb.h"

namespace testkit::platform {
namespace {

// Copies keys and values, because gRPC hands out references into memory that lives only as long as
// the call.
std::multimap<std::string, std::string> MetadataOf(const grpc::ServerContext* sc) {
  std::multimap<std::string, std::string> md;
  for (const auto& [k, v] : sc->client_metadata())
    md.emplace(std::string(k.data(), k.size()), std::string(v.data(), v.size()));
  return md;
}

std::string Lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

// Holds the generated service classes, each with a pointer back to this struct, through which they
// reach the owner's recorder and settings.
struct FakeService::Impl {
  FakeService* self;

  // Both GetToken rpcs end here and differ only in the method name recorded. The call is recorded
  // before the reply is built, so a test waiting for it may wake before the client has its answer.
  grpc::Status Token(grpc::ServerContext* sc, const char* method, api::Response* rep) {
    self->Record({method, MetadataOf(sc), {}});
    TokenReply t;
    {
      // Copied under the lock so that one reply cannot mix fields from before and after a
      // SetToken().
      std::lock_guard lk(self->mu_);
      t = self->token_;
    }
    rep->set_status(t.status);
    rep->set_info(t.info);
    rep->set_detail(t.detail);
    if (!t.rawResult.empty()) {
      rep->set_result(t.rawResult);
    } else {
      // Doubled braces are fmt's escape for literal ones; the default TokenReply gives
      // {"tokenType":"service","expiresAt":0,"accessToken":"tok"}.
      rep->set_result(fmt::format(R"({{"tokenType":"{}","expiresAt":{},"accessToken":"{}"}})", t.tokenType, t.expiresAt,
                                  t.accessToken));
    }
    return grpc::Status::OK;
  }
  api::Response Answer() {
    api::Response r;
    r.set_status(true);
    r.set_result(fmt::format(R"({{"server":"{}"}})", self->id_));
    return r;
  }

  struct User final : ::spm::UserService::Service {
    Impl* impl;
    grpc::Status GetToken(grpc::ServerContext* sc, const api::TokenRequest*, api::Response* rep) override {
      return impl->Token(sc, "/spm.UserService/GetToken", rep);
    }
  } user;
  struct App final : ::core::AppService::Service {
    Impl* impl;
    grpc::Status GetToken(grpc::ServerContext* sc, const api::TokenRequest*, api::Response* rep) override {
      return impl->Token(sc, "/core.AppService/GetToken", rep);
    }
  } app;
  struct Project final : ::spm::ProjectService::Service {
    Impl* impl;
    grpc::Status Query(grpc::ServerContext* sc, const api::QueryRequest*, api::Response* rep) override {
      impl->self->Record({"/spm.ProjectService/Query", MetadataOf(sc), {}});
      *rep = impl->Answer();
      // Taken only after Record() has returned, since that locks the same non-recursive mutex.
      std::lock_guard lk(impl->self->mu_);
      if (!impl->self->projects_.empty()) rep->set_result(impl->self->projects_);
      return grpc::Status::OK;
    }
  } project;
  struct Algorithm final : ::algorithm::AlgorithmService::Service {
    Impl* impl;
    grpc::Status Run(grpc::ServerContext* sc, const ::algorithm::ClientRunByIdRequest*, api::Response* rep) override {
      impl->self->Record({"/algorithm.AlgorithmService/Run", MetadataOf(sc), {}});
      *rep = impl->Answer();
      return grpc::Status::OK;
    }
  } algorithm;

  // Declared last so that it is destroyed first, before the services registered with it.
  std::unique_ptr<grpc::Server> server;
};

FakeService::FakeService(std::string id) : id_(std::move(id)), impl_(std::make_unique<Impl>()) {
  impl_->self = this;
  // The handlers follow these pointers, so they must be set before the server starts.
  impl_->user.impl = impl_->app.impl = impl_->project.impl = impl_->algorithm.impl = impl_.get();
  // Needed before BuildAndStart(): the server creates its health service only if this is on, and
  // SetServing() uses it.
  grpc::EnableDefaultHealthCheckService(true);
  grpc::ServerBuilder b;
  // Port 0 lets the system choose; grpc_port_ is filled in by BuildAndStart().
  b.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &grpc_port_);
  b.RegisterService(&impl_->user);
  b.RegisterService(&impl_->app);
  b.RegisterService(&impl_->project);
  b.RegisterService(&impl_->algorithm);
  impl_->server = b.BuildAndStart();
  if (!impl_->server || grpc_port_ == 0) throw std::runtime_error("fake platform: gRPC server did not start");

  http_fd_ = socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  setsockopt(http_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(http_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(http_fd_, 64) != 0) {
    throw std::runtime_error("fake platform: HTTP server did not start");
  }
  // Bound to port 0 as well, so the chosen port has to be read back from the socket.
  socklen_t len = sizeof a;
  getsockname(http_fd_, reinterpret_cast<sockaddr*>(&a), &len);
  http_port_ = ntohs(a.sin_port);
  http_thread_ = std::thread([this] { HttpLoop(); });
}

// Joins the loop before closing the socket it polls. An idle loop sees stop_ within 50 ms; one
// reading a slow client first has to finish with it. Open gRPC calls get one second before they
// are cancelled.
FakeService::~FakeService() {
  stop_ = true;
  if (http_thread_.joinable()) http_thread_.join();
  if (http_fd_ >= 0) close(http_fd_);
  impl_->server->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(1));
  impl_->server->Wait();
}

void FakeService::HttpLoop() {
  while (!stop_) {
    pollfd p{http_fd_, POLLIN, 0};
    if (poll(&p, 1, 50) <= 0) continue;
    int fd = accept(http_fd_, nullptr, nullptr);
    if (fd < 0) continue;
    std::string in;
    char buf[4096];
    size_t head_end = std::string::npos;
    size_t want = 0;
    // Reads until the headers and the announced body are in. Two seconds of silence or a closed
    // connection also ends it: with complete headers the request is still recorded with the body
    // so far, without them it is dropped unanswered.
    while (true) {
      pollfd q{fd, POLLIN, 0};
      if (poll(&q, 1, 2000) <= 0) break;
      ssize_t n = read(fd, buf, sizeof buf);
      if (n <= 0) break;
      in.append(buf, static_cast<size_t>(n));
      if (head_end == std::string::npos && (head_end = in.find("\r\n\r\n")) != std::string::npos) {
        auto cl = Lower(in.substr(0, head_end)).find("content-length:");
        // 15 is the length of "content-length:"; stoul skips the space after it and stops at the
        // line end. Without the header, want stays 0 and the body is taken as empty.
        if (cl != std::string::npos) want = std::stoul(in.substr(cl + 15));
      }
      if (head_end != std::string::npos && in.size() >= head_end + 4 + want) break;
    }
    if (head_end == std::string::npos) {
      close(fd);
      continue;
    }
    Received r;
    auto first = in.find("\r\n");
    std::string line = in.substr(0, first);
    // Cuts the protocol version: "GET /a?b=1 HTTP/1.1" is recorded as "GET /a?b=1".
    r.method = line.substr(0, line.rfind(' '));
    size_t pos = first + 2;
    // The last header's line end is at head_end itself, so pos then becomes head_end + 2 and the
    // loop stops. A request without headers starts at that value and skips it.
    while (pos < head_end) {
      auto e = in.find("\r\n", pos);
      std::string h = in.substr(pos, e - pos);
      auto colon = h.find(':');
      if (colon != std::string::npos) {
        std::string v = h.substr(colon + 1);
        v.erase(0, v.find_first_not_of(' '));
        r.metadata.emplace(Lower(h.substr(0, colon)), v);
      }
      pos = e + 2;
    }
    r.body = in.substr(head_end + 4, want);
    Record(std::move(r));
    int status;
    std::string body;
    {
      std::lock_guard lk(mu_);
      status = http_status_;
      body = http_body_;
    }
    // The connection serves one request, as the Connection header tells the client.
    std::string out = fmt::format(
        "HTTP/1.1 {} X\r\nContent-Type: application/json\r\nContent-Length: {}\r\n"
        "Connection: close\r\n\r\n{}",
        status, body.size(), body);
    (void)!write(fd, out.data(), out.size());
    close(fd);
  }
}

// Writes the instance to <ns>/<name>/<id>, for example /microservices/spm/a, and keeps the key for
// Deregister(). Throws if encoding or the write fails, so a test does not go on unregistered.
void FakeService::Register(service::etcd::Client& etcd, const std::string& ns, const std::string& name,
                           std::map<std::string, std::string> metadata) {
  service::etcd::ServiceInstance s;
  s.ID = id_;
  s.Name = name;
  s.Version = "test";
  // An empty map leaves the metadata as ServiceInstance sets it by default.
  if (!metadata.empty()) s.Metadata = std::move(metadata);
  s.Endpoints = {fmt::format("http://127.0.0.1:{}", http_port_), fmt::format("grpc://127.0.0.1:{}", grpc_port_)};
  auto value = json::Marshal(s);
  if (!value) throw std::runtime_error("fake platform: instance does not encode");
  key_ = ns + "/" + name + "/" + id_;
  auto [c, cancel] = ctx::WithTimeout(ctx::Context::Background(), std::chrono::seconds(5));
  auto r = etcd.Put(c, key_, *value);
  cancel();
  if (!r) throw std::runtime_error("fake platform: register failed");
}

void FakeService::Deregister(service::etcd::Client& etcd) {
  auto [c, cancel] = ctx::WithTimeout(ctx::Context::Background(), std::chrono::seconds(5));
  (void)etcd.Delete(c, key_);
  cancel();
}

void FakeService::SetServing(bool serving) { impl_->server->GetHealthCheckService()->SetServingStatus(serving); }

void FakeService::SetToken(TokenReply t) {
  std::lock_guard lk(mu_);
  token_ = std::move(t);
}

// An empty string brings back the common answer with the server id.
void FakeService::SetProjects(std::string result) {
  std::lock_guard lk(mu_);
  projects_ = std::move(result);
}

void FakeService::SetHttpReply(int status, std::string body) {
  std::lock_guard lk(mu_);
  http_status_ = status;
  http_body_ = std::move(body);
}

void FakeService::Record(Received r) {
  {
    std::lock_guard lk(mu_);
    calls_.push_back(std::move(r));
  }
  // Notified after the lock is released, so a woken waiter can take it at once.
  cv_.notify_all();
}

std::vector<Received> FakeService::Calls() const {
  std::lock_guard lk(mu_);
  return calls_;
}

int FakeService::Count(const std::string& method) const {
  std::lock_guard lk(mu_);
  int n = 0;
  for (const auto& c : calls_) n += c.method == method;
  return n;
}

// The predicate counts from the start of the list, so calls received before the wait count too,
// and more than n also satisfies it.
bool FakeService::WaitCount(const std::string& method, int n, std::chrono::milliseconds d) const {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, d, [&] {
    int k = 0;
    for (const auto& c : calls_) k += c.method == method;
    return k >= n;
  });
}

}  // namespace testkit::platform
