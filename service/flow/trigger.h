// The flow triggers as the driver service calls them: the command trigger in the task of each command
// attempt, the driver-event trigger from the event handler's background work. The driver service holds
// this interface, so its tests can record the calls; the real triggers implement it.
#pragma once

#include <string>
#include <string_view>

#include "ctx/context.h"
#include "errors/errors.h"
#include "json/json.h"
#include "service/entitys/flow.h"

namespace service::flow {

// What set a command off: the HTTP "Request-Type" header ("user" when absent), or "service" over gRPC.
using TriggerType = std::string;

// The trigger type of a command that came over HTTP. A request made with a user's token cannot pose as
// a platform service: its "service" counts as "user".
inline TriggerType HTTPTriggerType(std::string_view requestType, bool userToken) {
  if (requestType.empty() || (userToken && requestType == "service")) return "user";
  return TriggerType(requestType);
}

class Triggers {
 public:
  virtual ~Triggers() = default;

  // Starts the project's command-event flows that match data {"tableDataId", "tableId", "command",
  // "cmdStatus"}. Only a bad data message or a failed read of the flows, the device or the columns is
  // returned; single flows that fail are logged.
  virtual errors::Error TriggerExecCmdFlowLicense(const ctx::Context& ctx, const std::string& projectId,
                                                  const TriggerType& triggerType, const std::string& userId,
                                                  const json::Value& data) = 0;

  // Starts the project's driver-event flows whose table and event match.
  virtual errors::Error TriggerExecDriverEvent(const ctx::Context& ctx, const std::string& projectId,
                                               const service::entitys::DriverEvent& event) = 0;
};

}  // namespace service::flow
