// The driver service's settings: section App (the framework's) and section Service (the driver's own),
// loaded once at start from the file, the environment and etcd.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "errors/errors.h"
#include "json/json.h"
#include "service/config/config.h"

namespace internal::config {

struct Service {
  int64_t Timeout = 0;  // seconds; 0 becomes 60 after loading
  bool CloseLogWithService = false;
  bool CloseDriverInstruct = false;
  bool ShowAllCommand = false;
};
JSON_FIELDS(Service, JF(Timeout), JF(CloseLogWithService), JF(CloseDriverInstruct), JF(ShowAllCommand))

struct Config {
  service::config::Config App;
  config::Service Service;
  bool IsDebugMode() const { return App.RunMode == "debug"; }
};
JSON_FIELDS(Config, JF(App), JF(Service))

// The process-wide settings: empty until MustLoad.
Config& C();

// Every loading pass into `out`, then the Service.Timeout default. `environ` lists "NAME=value".
// `unknown`, when given, receives the keys that match no setting (service::config::Loader::Unknown).
// With `refuse_early`, as the start-up loads, a value of the file or the environment that Validate
// refuses ends the load before etcd is dialled (the Validate error).
errors::Error Load(const std::string& path, Config& out, std::vector<std::string> environ,
                   std::vector<std::string>* unknown = nullptr, bool refuse_early = false);
// Settings the service cannot start with: every one of them named with its value in one error
// ("配置错误: App.RunMode=\"prod\" 不是可用的值 (debug, release, test)"). With `complete` false only
// the values that are set are judged (service::config::Problems).
errors::Error Validate(const Config& c, bool complete = true);

// Load and Validate into C(), once per process (a later call gives the first one's result). A failure
// is written to standard error and asks for the end of the process (errors/exit.h): status 2 with
// "解析密码错误: ..." for a value that does not decrypt, otherwise a fatal log line and status 1.
[[nodiscard]] errors::Error MustLoad(const std::string& path);

// The keys of the sources that MustLoad found matching no setting; start-up names them in a warning
// once the logger is set up.
const std::vector<std::string>& UnknownKeys();

// The indented JSON of the settings with every secret masked (one space per level).
std::string PrintText(const Config& c);
// Writes PrintText(C()) to standard output when App.PrintConfig is set.
void PrintWithJSON();

}  // namespace internal::config
