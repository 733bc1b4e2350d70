// The driver management service. The process ends here only: start-up steps and the runner return
// the status they ask for.
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "errors/exit.h"
#include "internal/internal.h"
#include "internal/swagger/swagger.h"
#include "logger/logger.h"
#include "service/app/app.h"
#include "service/middleware/server.h"
#include "service/util/memtrim/memtrim.h"

namespace {

// The platform's command lines write flags as the Go tools take them: one or two dashes before any
// name, long or short, with the value after "=" or as the next argument (-c X, -c=X, -conf X,
// --conf=X, --c X, ...). They are rewritten into the one form the parser below reads.
std::vector<std::string> NormalizeFlags(int argc, char** argv) {
  std::vector<std::string> out;
  out.reserve(static_cast<size_t>(argc));
  if (argc > 0) out.emplace_back(argv[0]);
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--") {
      for (; i < argc; ++i) out.emplace_back(argv[i]);
      break;
    }
    if (a.size() < 2 || a[0] != '-') {
      out.push_back(std::move(a));
      continue;
    }
    std::string name = a.substr(a[1] == '-' ? 2 : 1);
    std::optional<std::string> value;
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    if (name == "c" || name == "conf") {
      if (!value && i + 1 < argc) value = argv[++i];
      out.push_back(value ? "--conf=" + *value : "--conf");
    } else if (name == "h" || name == "help") {
      out.emplace_back("--help");
    } else if (name == "v" || name == "version") {
      out.emplace_back("--version");
    } else {
      out.push_back(std::move(a));
    }
  }
  return out;
}

// The servers' and clients' own threads may still run: leave without running static destructors.
[[noreturn]] void End(int status) {
  std::fflush(nullptr);
  _exit(status);
}

}  // namespace

int main(int argc, char** argv) {
  service::util::memtrim::LimitArenas();
  // A log output whose reader has gone (a closed terminal, a pipe's reader that ended) fails the
  // writes, which the logger drops, instead of ending the process: a stop still deregisters.
  std::signal(SIGPIPE, SIG_IGN);
  // before any thread exists, so that only the runner receives these signals
  service::app::BlockSignals();
  internal::swagger::RegisterSwagger();
  logger::SetVersion(DRIVER_VERSION);
  // exit (not _exit) after a fatal record, so that the log file's background compression finishes
  logger::SetExit([](int status) { std::exit(status); });
  ctx::Context c = logger::NewTagContext(ctx::Context::Background(), "__main__");

  CLI::App cli{"Zorvik平台驱动管理服务", "driver"};
  cli.set_version_flag("-v,--version", "driver version " DRIVER_VERSION);
  std::string conf = "./configs/config.yaml";
  cli.add_option("-c,--conf", conf, "配置文件(.json,.yaml,.xml)")->capture_default_str();
  try {
    std::vector<std::string> args = NormalizeFlags(argc, argv);
    std::vector<const char*> ptrs;
    for (const auto& a : args) ptrs.push_back(a.c_str());
    cli.parse(static_cast<int>(ptrs.size()), ptrs.data());
  } catch (const CLI::ParseError& e) {
    if (cli.exit(e) == 0) return 0;  // help or version
    logger::WithContext(logger::NewErrorContext(c, errors::Plain(e.what()))).Errorf("服务启动失败");
    return 1;
  }

  // A stop takes the HTTP server's drain and settle times and a little more for the rest, whatever a
  // statement, the platform or a driver does: what is still stuck then is abandoned.
  service::app::RunOptions run;
  const service::middleware::ConnectionLimits limits;
  run.stop_limit = limits.Drain + limits.Settle + std::chrono::seconds(2);
  errors::Error err = service::app::Run(
      c,
      [&] {
        return service::app::InitFunc([&]() -> errors::Result<internal::CleanupFunc> {
          return internal::Init(c, {internal::SetConfigFile(conf), internal::SetVersion(DRIVER_VERSION)});
        });
      },
      run);
  if (auto status = errors::ExitStatusOf(err)) End(*status);  // reported where it arose
  if (err) {
    logger::WithContext(logger::NewErrorContext(c, err)).Errorf("服务启动失败");
    End(1);
  }
  End(0);
}
