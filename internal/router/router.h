// The driver service's HTTP route table: every route in the group "/driver", behind the frame's chain
// and nothing else. The table is data (method, sub-group, path, handler), registered in its order.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/api/driver.h"
#include "internal/api/plan.h"
#include "internal/api/record.h"
#include "service/middleware/engine.h"
#include "service/middleware/server.h"

namespace internal::router {

using service::httpx::HandlerFunc;

struct Route {
  std::string_view Method;
  std::string_view Group;  // the sub-group inside "/driver", empty for the group itself
  std::string_view Path;   // inside the sub-group
  std::string_view Name;   // the handler, as "DriverEvent.Query"
  HandlerFunc Handler;
};

class Router final : public service::middleware::IRouter {
 public:
  std::shared_ptr<api::Driver> DriverAPI;
  std::shared_ptr<api::DriverInstance> DriverInstanceAPI;
  std::shared_ptr<api::DriverInstruct> DriverInstructAPI;
  std::shared_ptr<api::DriverInstructLog> DriverInstructLogAPI;
  std::shared_ptr<api::DriverEvent> DriveEventAPI;
  std::shared_ptr<api::InstructCycleApi> InstructCycleApi;

  std::string Prefixes() const override { return "/driver"; }
  errors::Error Register(service::middleware::Engine& engine) override {
    RegisterAPI(engine);
    return nullptr;
  }
  // `wrap`, when given, stands between each route and its handler (tests see which route was taken).
  void RegisterAPI(service::middleware::Engine& engine,
                   const std::function<HandlerFunc(const Route&)>& wrap = nullptr) const;

  // The rows in registration order.
  std::vector<Route> Routes() const;
};

}  // namespace internal::router
