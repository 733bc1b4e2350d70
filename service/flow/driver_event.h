// The driver-event flow trigger: the project's driver-event flows that listen to an event's worksheet
// and event id are checked and started with the event's data, one after the other.
#pragma once

#include <string>

#include "ctx/clock.h"
#include "ctx/context.h"
#include "errors/errors.h"
#include "service/entitys/flow.h"
#include "service/flow/start.h"
#include "service/flow/trigger_deps.h"

namespace service::flow {

inline constexpr const char* kDriverEventFlowType = "驱动事件";
inline constexpr const char* kDriverEventElementType = "driverEvent";

// The run's variables when the flow listens to the event; ErrDriverEventNotFlow when it does not.
errors::Result<JSONMap> GetDriverEventData(const service::entitys::FlowSchema& flowInfo,
                                           const service::entitys::DriverEvent& data,
                                           const ctx::Clock& clock = ctx::SystemClock());

// The event's "time" text: absent, the clock's reading; up to 10^12 Unix seconds, above it milliseconds.
std::string EventTimeText(const std::optional<int64_t>& unixTime, const ctx::Clock& clock);

// Only an event without its ids or a failed read of the flows or the device is returned.
errors::Error TriggerExecDriverEvent(const ctx::Context& ctx, const TriggerDeps& deps, const std::string& projectId,
                                     const service::entitys::DriverEvent& data);

}  // namespace service::flow
