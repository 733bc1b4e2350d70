// The loop both triggers share: each flow of the list, one after the other, is checked, matched and
// started; what happens to one flow is logged and never stops the next.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "service/cache/flow/flow.h"
#include "service/flow/start.h"
#include "service/flow/trigger_deps.h"

namespace service::flow {

struct FlowRun {
  service::entitys::Object settings;  // what the flow is started with
  JSONMap variables;
};
// The run of a flow that reacts; `notFlow` (possibly wrapped) when it does not.
using MatchFn =
    std::function<errors::Result<FlowRun>(const ctx::Context& flowCtx, const service::entitys::FlowSchema& flow)>;

// Log records read "<logPrefix>: 流程=<id>. <what happened>".
void StartMatchingFlows(const ctx::Context& c, const TriggerDeps& deps, const std::string& projectId,
                        const service::cache::flow::Flows& flows, std::string_view logPrefix,
                        const errors::Error& notFlow, const std::string& userId, const TriggerType& triggerType,
                        const std::string& elementType, const MatchFn& match);

}  // namespace service::flow
