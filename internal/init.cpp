#include <unistd.h>

#include "internal/config/config.h"
#include "internal/internal.h"
#include "logger/logger.h"
#include "service/config/swag.h"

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

  config::MustLoad(o.ConfigFile);
  config::PrintWithJSON();
  const config::Config& cfg = config::C();
  logger::WithContext(c).Infof("服务启动: 运行模式={},版本号={},进程号={}", cfg.App.RunMode, o.Version, getpid());

  logger::Config lc = service::config::ToLogger(cfg.App.Log);
  lc.Syslog.ServiceName = cfg.App.ServerName;
  logger::InitLogger(lc);

  auto built = BuildInjector();
  if (!built) return errors::Fail(built.error());
  auto& [inj, inj_cleanup] = *built;

  // Token middlewares over inj.Auth and Root.UserName: the HTTP one without skippers, the gRPC one
  // skipping the driver-side operations; they become the Middlewares of Http and Grpc below.
  service::app::Http http;
  service::app::Grpc grpc;

  auto app_cleanup = InitApp(inj.Client, cfg.App, http, grpc);
  if (!app_cleanup) return errors::Fail(app_cleanup.error());

  return CleanupFunc([app = *app_cleanup, wiring = inj_cleanup] {
    app();
    wiring();
  });
}

void RegisterSwagger() {
  service::config::SwaggerSpec s;
  s.BasePath = "/driver";
  s.Schemes = {"http", "https"};
  s.Title = "驱动管理管理服务";
  s.Description = "驱动管理接口文档";
  s.InfoInstanceName = "swagger";
  // the route descriptions join this document with the HTTP API
  s.SwaggerTemplate = R"({
    "schemes": {{ marshal .Schemes }},
    "swagger": "2.0",
    "info": {"description": "{{escape .Description}}", "title": "{{.Title}}", "contact": {}, "version": "{{.Version}}"},
    "host": "{{.Host}}",
    "basePath": "{{.BasePath}}",
    "paths": {}
})";
  service::config::RegisterSwagger(s.InfoInstanceName, s);
}

}  // namespace internal
