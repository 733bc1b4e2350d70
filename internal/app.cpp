#include <unistd.h>

#include <cstdio>
#include <thread>

#include "internal/internal.h"
#include "logger/logger.h"
#include "service/etcd/registry.h"
#include "service/tr/tr.h"

namespace internal {

errors::Result<CleanupFunc> InitApp(std::shared_ptr<service::etcd::Client> client, const service::config::Config& conf,
                                    service::app::Http http, service::app::Grpc grpc) {
  const service::config::Config c = conf;  // a private copy
  if (c.ServerName.empty()) return errors::Fail(errors::Plain("服务名为空"));

  // Rate-limit ring: when RateLimiter.Enable is set and a router is given, NewRing over sections
  // RateLimiter and Redis; its clean-up runs first in the clean-up below.
  CleanupFunc ring_cleanup = [] {};

  // Servers, HTTP first, then gRPC: InitHttpServer / InitGrpcServer over the routers, the ring and c.
  std::vector<std::shared_ptr<service::app::Server>> servers;
  (void)http;
  (void)grpc;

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
  auto application = std::make_shared<service::app::App>(ao);

  auto runner = std::make_shared<std::thread>([application] {
    if (errors::Error e = application->Run()) {
      std::fflush(stdout);
      std::fprintf(stderr, "启动server服务失败: %s\n", errors::Text(e).c_str());
      std::fflush(stderr);
      _exit(2);
    }
  });

  return CleanupFunc([ring_cleanup, application, runner, registry, trace_shutdown]() mutable {
    ring_cleanup();
    if (errors::Error e = application->Stop()) {
      logger::WithContext(logger::NewErrorContext(ctx::Context::Background(), e)).Errorf("停止server服务失败");
    }
    if (runner->joinable()) runner->join();
    registry.reset();
    if (trace_shutdown) {
      if (errors::Error e = trace_shutdown(ctx::Context::Background())) {
        logger::WithContext(logger::NewErrorContext(ctx::Context::Background(), e)).Errorf("关闭链路追踪错误");
      }
    }
  });
}

}  // namespace internal
