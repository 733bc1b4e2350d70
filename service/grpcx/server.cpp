/*
 * Assembles, starts and stops the gRPC server. InitGrpcServer builds the middleware chain, creates
 * the Server and lets the router register its services; nothing listens until Start. Start hands
 * the collected services to a builder once, so they must be registered before it. While the server
 * is built, a plugin records the names of its services in a shared list, which the metadata
 * service and Services() read. A Server starts at most once, even if that start fails.
 */
#include "service/grpcx/server.h"

#include <filesystem>
#include <mutex>
#include <set>

#include <fmt/format.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <grpcpp/ext/channelz_service_plugin.h>
#include <grpcpp/ext/proto_server_reflection_plugin.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/health_check_service_interface.h>
#include <grpcpp/impl/server_builder_option.h>
#include <grpcpp/impl/server_builder_plugin.h>
#include <grpcpp/impl/server_initializer.h>

#include "grpcx/metadata.grpc.pb.h"
#include "logger/logger.h"
#include "service/grpcx/middleware.h"

namespace service::grpcx {

// The names of the services the server ended up with, read when it is built. Outside the anonymous
// namespace, as Server::Impl holds it: GCC warns of that in a batch, where this file is an include.
struct ServiceList {
  // Separate from the mutex of Server::Impl: Stop holds that one while it waits for running calls,
  // and a metadata call among them must still be able to read the names.
  std::mutex mu;
  std::vector<std::string> names;
};

namespace {

// A colon marks an IPv6 address, which needs brackets to set it apart from the port: "::" and
// 50051 give "[::]:50051". The host must come without brackets.
std::string HostPort(const std::string& host, int port) {
  if (host.find(':') != std::string::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

class ListPlugin final : public grpc::ServerBuilderPlugin {
 public:
  explicit ListPlugin(std::shared_ptr<ServiceList> list) : list_(std::move(list)) {}
  std::string name() override { return "grpcx_service_list"; }
  void InitServer(grpc::ServerInitializer*) override {}
  // Runs after the InitServer step of the plugins, in which they may still add services. The names
  // are copied, as the vector belongs to the initializer.
  void Finish(grpc::ServerInitializer* si) override {
    std::lock_guard lk(list_->mu);
    list_->names = *si->GetServiceList();
  }
  void ChangeArguments(const std::string&, void*) override {}

 private:
  std::shared_ptr<ServiceList> list_;
};

// An option applies to one builder, so each server fills its own list; a plugin registered
// statically would join every builder of the process.
class ListOption final : public grpc::ServerBuilderOption {
 public:
  explicit ListOption(std::shared_ptr<ServiceList> list) : list_(std::move(list)) {}
  void UpdateArguments(grpc::ChannelArguments*) override {}
  void UpdatePlugins(std::vector<std::unique_ptr<grpc::ServerBuilderPlugin>>* plugins) override {
    plugins->push_back(std::make_unique<ListPlugin>(list_));
  }

 private:
  std::shared_ptr<ServiceList> list_;
};

// Writes imports before the file that needs them, so a reader can build the set from front to
// back. If a imports b and c, and b imports c, the order is c, b, a. `seen` keeps a shared import
// from being written twice.
void AddFile(const google::protobuf::FileDescriptor* f, std::set<std::string>& seen,
             google::protobuf::FileDescriptorSet& out) {
  if (!seen.insert(f->name()).second) return;
  for (int i = 0; i < f->dependency_count(); ++i) AddFile(f->dependency(i), seen, out);
  f->CopyTo(out.add_file());
}

class MetadataService final : public ::grpcx::Metadata::Service {
 public:
  explicit MetadataService(std::shared_ptr<ServiceList> list) : list_(std::move(list)) {}

  grpc::Status ListServices(grpc::ServerContext*, const ::grpcx::ListServicesRequest*,
                            ::grpcx::ListServicesReply* reply) override {
    std::vector<std::string> names;
    {
      std::lock_guard lk(list_->mu);
      names = list_->names;
    }
    std::sort(names.begin(), names.end());
    const auto* pool = google::protobuf::DescriptorPool::generated_pool();
    for (const auto& n : names) {
      reply->add_services(n);
      // A service without a generated descriptor in this binary is listed by name, with no
      // methods.
      if (const auto* sd = pool->FindServiceByName(n)) {
        for (int i = 0; i < sd->method_count(); ++i)
          reply->add_methods(fmt::format("/{}/{}", n, sd->method(i)->name()));
      }
    }
    return grpc::Status::OK;
  }

  grpc::Status GetServiceDesc(grpc::ServerContext*, const ::grpcx::GetServiceDescRequest* req,
                              ::grpcx::GetServiceDescReply* reply) override {
    {
      std::lock_guard lk(list_->mu);
      // The descriptor pool also knows services that are linked in but not served, so the name is
      // checked against the server's own list first.
      if (std::find(list_->names.begin(), list_->names.end(), req->name()) == list_->names.end()) {
        return grpc::Status(grpc::StatusCode::NOT_FOUND, fmt::format("service {} not found", req->name()));
      }
    }
    const auto* sd = google::protobuf::DescriptorPool::generated_pool()->FindServiceByName(req->name());
    if (!sd) return grpc::Status(grpc::StatusCode::NOT_FOUND, fmt::format("no descriptor for {}", req->name()));
    std::set<std::string> seen;
    AddFile(sd->file(), seen, *reply->mutable_file_desc_set());
    return grpc::Status::OK;
  }

 private:
  std::shared_ptr<ServiceList> list_;
};

void InitFrameworkServices() {
  static std::once_flag once;
  std::call_once(once, [] {
    grpc::EnableDefaultHealthCheckService(true);
    grpc::reflection::InitProtoReflectionServerBuilderPlugin();
    grpc::channelz::experimental::InitChannelzService();
  });
}

}  // namespace

// Zero means the default of 100 MiB, which is 104857600 bytes.
int64_t MaxMessageBytes(int64_t limit_mib) { return (limit_mib == 0 ? 100 : limit_mib) * 1024 * 1024; }

struct Server::Impl {
  std::mutex mu;
  // Not owned: registered services must outlive the server.
  std::vector<grpc::Service*> services;
  std::shared_ptr<ServiceList> list = std::make_shared<ServiceList>();
  // Declared before `server` so that it is destroyed after it, as the server holds a bare pointer
  // to it.
  std::unique_ptr<grpc::Service> metadata;  // the MetadataService
  std::unique_ptr<grpc::Server> server;
  int port = 0;
  bool started = false;
  bool stopped = false;
};

Server::Server(GrpcOptions opts, std::shared_ptr<const UnaryChain> chain)
    : opts_(std::move(opts)), chain_(std::move(chain)), impl_(std::make_unique<Impl>()) {}

Server::~Server() { Stop(); }

void Server::RegisterService(grpc::Service* service) {
  std::lock_guard lk(impl_->mu);
  impl_->services.push_back(service);
}

errors::Error Server::Start() {
  std::lock_guard lk(impl_->mu);
  if (impl_->started) return errors::Plain("grpc server already started");
  // Set before anything can fail, so a failed Start cannot be repeated on the same object.
  impl_->started = true;
  // Has to come before the builder, whose constructor picks up the statically registered plugins.
  InitFrameworkServices();
  grpc::ServerBuilder b;
  std::string addr = HostPort(opts_.Host.empty() ? "::" : opts_.Host, opts_.Port);
  // BuildAndStart writes the bound port into `port`. With a configured port of 0 the system
  // chooses one; a 0 left afterwards means that binding failed.
  b.AddListeningPort(addr, grpc::InsecureServerCredentials(), &impl_->port);
  // The setters take an int, so large limits are capped: 4096 MiB would be 4294967296 bytes and
  // becomes 2147483647.
  int max = static_cast<int>(std::min<int64_t>(MaxMessageBytes(opts_.Limit), INT32_MAX));
  b.SetMaxReceiveMessageSize(max);
  b.SetMaxSendMessageSize(max);
  // Pings on idle connections too, so a driver whose host vanished loses its streams (and leaves the
  // registry) within about a minute instead of holding them until the kernel gives up.
  b.AddChannelArgument(GRPC_ARG_KEEPALIVE_TIME_MS, 30000);
  // 30 s until the ping and 20 s without an answer make 50 s before a dead connection is closed.
  b.AddChannelArgument(GRPC_ARG_KEEPALIVE_TIMEOUT_MS, 20000);
  b.AddChannelArgument(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 1);
  // Zero lifts the cap on pings sent without data in between; with a cap, pings on a quiet
  // connection would cease.
  b.AddChannelArgument(GRPC_ARG_HTTP2_MAX_PINGS_WITHOUT_DATA, 0);
  b.SetOption(std::make_unique<ListOption>(impl_->list));
  impl_->metadata = std::make_unique<MetadataService>(impl_->list);
  b.RegisterService(impl_->metadata.get());
  for (auto* s : impl_->services) b.RegisterService(s);
  impl_->server = b.BuildAndStart();
  if (!impl_->server || impl_->port == 0) {
    impl_->server.reset();
    impl_->stopped = true;
    return errors::Errorf("listen tcp {}: cannot bind", Address());
  }
  return nullptr;
}

// Does nothing if no server is running. Calls still open when the grace period ends are cancelled.
// The lock is kept through Wait, so a second caller returns only once the first has finished.
void Server::Stop() {
  std::lock_guard lk(impl_->mu);
  if (!impl_->server || impl_->stopped) return;
  impl_->stopped = true;
  impl_->server->Shutdown(std::chrono::system_clock::now() + opts_.StopGrace);
  impl_->server->Wait();
}

// The port really bound, known after Start. Address() gives the configured one, so with port 0 the
// two differ.
int Server::Port() const { return impl_->port; }

std::string Server::Address() const { return HostPort(opts_.Host, opts_.Port); }

std::vector<std::string> Server::Services() const {
  std::lock_guard lk(impl_->list->mu);
  return impl_->list->names;
}

errors::Result<std::unique_ptr<Server>> InitGrpcServer(const GrpcOptions& opts, const Grpc& g,
                                                       std::shared_ptr<service::httpx::RateLimiter> ring) {
  std::vector<UnaryMiddleware> chain = g.Middlewares;
  chain.push_back(RecoveryMiddleware());
  chain.push_back(TracingMiddleware());
  chain.push_back(ProjectMiddleware({}));
  if (ring && opts.RateLimit) chain.push_back(RateLimiterMiddleware(ring, opts.RateCount, {}));
  std::error_code ec;
  // With the error code argument, a failed check counts as "not there" and does not throw; the
  // server then runs without localized replies.
  if (!opts.LocaleDir.empty() && std::filesystem::exists(opts.LocaleDir, ec)) {
    auto ue = UnaryError(opts.LocaleDir);
    if (!ue) return errors::Fail(ue.error());
    chain.push_back(std::move(*ue));
  }
  auto server = std::make_unique<Server>(opts, std::make_shared<const UnaryChain>(std::move(chain), opts.Timeout));
  if (g.Router) {
    if (errors::Error e = g.Router->Register(*server)) logger::Errorf("注册gRPC服务错误: {}", e);
  }
  return server;
}

}  // namespace service::grpcx
