// The driver management service.
#include <CLI/CLI.hpp>

#include "internal/internal.h"
#include "logger/logger.h"
#include "service/app/app.h"

int main(int argc, char** argv) {
  // before any thread exists, so that only the runner receives these signals
  service::app::BlockSignals();
  internal::RegisterSwagger();
  logger::SetVersion(DRIVER_VERSION);
  ctx::Context c = logger::NewTagContext(ctx::Context::Background(), "__main__");

  CLI::App cli{"Zorvik平台驱动管理服务", "driver"};
  cli.set_version_flag("-v,--version", "driver version " DRIVER_VERSION);
  std::string conf = "./configs/config.yaml";
  cli.add_option("-c,--conf", conf, "配置文件(.json,.yaml,.toml)")->capture_default_str();
  try {
    cli.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    if (cli.exit(e) == 0) return 0;  // help or version
    logger::WithContext(logger::NewErrorContext(c, errors::Plain(e.what()))).Errorf("服务启动失败");
    return 1;
  }

  errors::Error err = service::app::Run(c, [&] {
    return service::app::InitFunc([&]() -> errors::Result<internal::CleanupFunc> {
      return internal::Init(c, {internal::SetConfigFile(conf), internal::SetVersion(DRIVER_VERSION)});
    });
  });
  if (err) {
    logger::WithContext(logger::NewErrorContext(c, err)).Errorf("服务启动失败");
    return 1;
  }
  return 0;
}
