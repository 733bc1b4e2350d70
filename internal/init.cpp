#include <unistd.h>

#include <cstdio>

#include "errors/exit.h"
#include "internal/bll/driver.h"
#include "internal/config/config.h"
#include "internal/internal.h"
#include "jsvm/jsvm.h"
#include "logger/logger.h"
#include "service/flow/expr/expr.h"
#include "service/grpcx/grpcx.h"
#include "service/grpcx/middleware.h"
#include "service/grpcx/server.h"
#include "service/httpx/adapters.h"
#include "service/middleware/middleware.h"
#include "service/middleware/server.h"

namespace internal {

Option SetConfigFile(std::string path) {
  return [path = std::move(path)](options& o) { o.ConfigFile = path; };
}

Option SetVersion(std::string version) {
  return [version = std::move(version)](options& o) { o.Version = version; };
}

errors::Result<CleanupFunc> Init(const ctx::Context& c, const std::vector<Option>& opts) {
  options o;
  for (const auto& f : opts) f(o);

  if (errors::Error e = config::MustLoad(o.ConfigFile)) return errors::Fail(e);
  config::PrintWithJSON();
  const config::Config& cfg = config::C();
  logger::WithContext(c).Infof("服务启动: 运行模式={},版本号={},进程号={}", cfg.App.RunMode, o.Version, getpid());

  logger::Config lc = service::config::ToLogger(cfg.App.Log);
  lc.Syslog.ServiceName = cfg.App.ServerName;
  logger::InitLogger(lc);
  // the decoder ignores them; a misspelt key would leave its setting at the zero value unseen
  for (const auto& key : config::UnknownKeys()) logger::WithContext(c).Warnf("未知的配置项(已忽略): {}", key);

  // The command parameter scripts need the script VM; without it the service cannot run commands.
  if (errors::Error e = jsvm::Init()) {
    logger::WithContext(logger::NewErrorContext(c, e)).Errorf("脚本虚拟机初始化失败");
    return errors::Fail(errors::Exit(1, "脚本虚拟机初始化失败"));
  }

  // The template recognisers of flow settings, before any template is read.
  service::flow::expr::Init();

  auto built = BuildInjector();
  if (!built) return errors::Fail(built.error());
  auto& [inj, inj_cleanup] = *built;

  // Tokens are required on the service's routes, the documentation pages stay open.
  auto authority = service::httpx::FromAuther(inj.Auth);
  service::middleware::Http http;
  http.Router = inj.HttpRouter;
  http.Middlewares = {
      service::middleware::TokenMiddleware(authority, cfg.App.Root.UserName, {}, {{"/driver"}, {"/driver/swagger"}})};
  // At the stop nothing new reaches a driver; a command a driver has but did not answer within the drain
  // is answered as unanswered (its outcome is not known), not as a request that may be sent again.
  http.Stop.Draining = [d = inj.DriverBll] { d->StopSending(); };
  http.Stop.Drained = [d = inj.DriverBll] { d->AbandonWaits(); };
  // Driver processes call these without a token.
  service::grpcx::Grpc grpc;
  grpc.Router = inj.GrpcRouter;
  grpc.Middlewares = {service::grpcx::TokenMiddleware(
      authority, cfg.App.Root.UserName,
      {service::grpcx::AllowOperationSkipper(
          {"/driver.DriverService/HealthCheck", "/driver.DriverService/Event", "/driver.DriverService/CommandLog",
           "/driver.DriverService/FindTableData", "/driver.DriverService/UpdateTableData",
           "/driver.DriverService/SchemaStream", "/driver.DriverService/StartStream", "/driver.DriverService/RunStream",
           "/driver.DriverService/WriteTagStream", "/driver.DriverService/BatchRunStream",
           "/driver.DriverService/DebugStream"})})};

  auto app_cleanup = InitApp(inj.Client, cfg.App, http, grpc);
  if (!app_cleanup) return errors::Fail(app_cleanup.error());

  // The components (the gRPC services the server refers to among them) live until the clean-up has
  // stopped the servers. The Driver's work after its answers (status logs, triggers, operation logs)
  // ends before the wiring closes the store and the clients it writes to.
  return CleanupFunc([app = *app_cleanup, wiring = inj_cleanup, keep = inj] {
    app();
    keep.DriverBll->Close();
    wiring();
  });
}

}  // namespace internal
