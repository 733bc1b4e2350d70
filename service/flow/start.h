// The start of one flow run on the platform's flow engine: the flow's published configuration, the
// element (id, type, settings) and the run's variables.
#pragma once

#include <map>
#include <string>

#include "apiclient/facade/facade.h"
#include "ctx/clock.h"
#include "ctx/context.h"
#include "errors/errors.h"
#include "json/json.h"
#include "service/entitys/flow.h"
#include "service/flow/trigger.h"

namespace service::flow {

using JSONMap = service::entitys::JSONMap;
using Variables = apiclient::facade::Client::Variables;

struct Element {
  std::string Id;
  std::string Type;
  service::entitys::Object Config;  // the flow's settings; absent is written null
};
JSON_FIELDS(Element, JF(Id, "id"), JF(Type, "type"), JF(Config, "_config"))

struct Params {
  std::string config;   // the published flow as a JSON list
  std::string element;  // the Element as JSON
  Variables variables;
};

// Adds "__triggerType__" and "__user__" to `data` (replacing what was there) and builds the run's
// arguments; "#startTimestamp" is a unique stamp of the clock's reading. A flow without a published
// configuration fails before `data` is touched.
errors::Result<Params> GetParams(const std::string& projectID, const std::string& userId,
                                 const service::entitys::FlowSchema& flowInfo, const TriggerType& triggerType,
                                 const std::string& flowType, JSONMap& data,
                                 const ctx::Clock& clock = ctx::SystemClock());

// The same with the settings given apart from the record (of which only the id, the no-job-log flag and
// the published configuration are read).
errors::Result<Params> GetParams(const std::string& projectID, const std::string& userId,
                                 const service::entitys::FlowSchema& flowInfo, const service::entitys::Object& settings,
                                 const TriggerType& triggerType, const std::string& flowType, JSONMap& data,
                                 const ctx::Clock& clock = ctx::SystemClock());

// Starts one run of the flow: no error once the engine accepted it.
errors::Error StartFlowLicense(const ctx::Context& ctx, const apiclient::facade::Client& client,
                               const std::string& projectID, const std::string& userId,
                               const service::entitys::FlowSchema& flowInfo, const TriggerType& triggerType,
                               const std::string& flowType, JSONMap& data,
                               const ctx::Clock& clock = ctx::SystemClock());

errors::Error StartFlowLicense(const ctx::Context& ctx, const apiclient::facade::Client& client,
                               const std::string& projectID, const std::string& userId,
                               const service::entitys::FlowSchema& flowInfo, const service::entitys::Object& settings,
                               const TriggerType& triggerType, const std::string& flowType, JSONMap& data,
                               const ctx::Clock& clock = ctx::SystemClock());

// The "#startTimestamp" text of a stamp: local RFC 3339 with the nanoseconds, trailing zeros dropped.
std::string StartTimestampText(int64_t stamp);

}  // namespace service::flow
