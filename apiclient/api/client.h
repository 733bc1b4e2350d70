// The platform client: its settings completed from the platform configuration, the token cache, and
// one connection holder per platform service. Built once at start-up.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "apiclient/conn/config.h"
#include "ctx/clock.h"
#include "errors/errors.h"
#include "json/json.h"
#include "service/etcd/etcd.h"

namespace apiclient::auth {
class Client;
}
namespace apiclient::spm {
class Client;
}
namespace apiclient::core {
class Client;
}
namespace apiclient::flow {
class Client;
}
namespace apiclient::warning {
class Client;
}
namespace apiclient::driver {
class Client;
}
namespace apiclient::dataservice {
class Client;
}
namespace apiclient::engine {
class Client;
}
namespace apiclient::report {
class Client;
}
namespace apiclient::live {
class Client;
}
namespace apiclient::algorithm {
class Client;
}

namespace apiclient::api {

using Config = config::Config;
using CleanupFunc = std::function<void()>;

inline constexpr const char* kDefaultEtcdConfig = "/zorvik/config/pro.json";

struct Client {
  std::shared_ptr<auth::Client> AuthClient;
  std::shared_ptr<spm::Client> SpmClient;
  std::shared_ptr<core::Client> CoreClient;
  std::shared_ptr<flow::Client> FlowClient;
  std::shared_ptr<warning::Client> WarningClient;
  std::shared_ptr<driver::Client> DriverClient;
  std::shared_ptr<dataservice::Client> DataServiceClient;
  std::shared_ptr<engine::Client> FlowEngineClient;
  std::shared_ptr<report::Client> ReportClient;
  std::shared_ptr<live::Client> LiveClient;
  std::shared_ptr<algorithm::Client> AlgorithmClient;

  // The service token, for callers that need it themselves.
  ::errors::Result<std::string> GetToken() const;
};

// What the construction reads besides its arguments; the defaults are the process's own.
struct Options {
  std::vector<std::string> environ;  // "NAME=value"; empty: the process environment
  json::Value* tree = nullptr;       // settings tree to merge into; nullptr: SettingsTree()
  ctx::Clock* clock = nullptr;       // for token expiry; nullptr: the system clock
  std::string registry_namespace = "/microservices";
  std::function<void(const std::string&)> on_cleanup;  // told each service as its holder is closed
};

// The process-wide settings tree that the platform configuration is merged into (keys lower-cased).
json::Value& SettingsTree();

// Completes the settings from the etcd keys under `EtcdConfig` and the environment (App.API fills
// members that are empty), makes the token cache and the holders, and connects the algorithm holder.
// The clean-up closes the holders in the order spm, core, flow, warning, driver, dataservice, engine,
// report, live, algorithm.
::errors::Result<std::tuple<std::shared_ptr<Client>, CleanupFunc>> NewClient(
    std::shared_ptr<service::etcd::Client> etcd, const Config& cfg, Options o = {});

}  // namespace apiclient::api
