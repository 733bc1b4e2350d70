// The flow triggers of the driver service, and the background run of the driver-event trigger on a
// bounded pool.
#pragma once

#include <memory>
#include <string>

#include "service/flow/trigger.h"
#include "service/flow/trigger_deps.h"
#include "service/util/executor/executor.h"

namespace service::flow {

class FlowTriggers final : public Triggers {
 public:
  explicit FlowTriggers(TriggerDeps deps) : deps_(std::move(deps)) {}

  errors::Error TriggerExecCmdFlowLicense(const ctx::Context& ctx, const std::string& projectId,
                                          const TriggerType& triggerType, const std::string& userId,
                                          const json::Value& data) override;
  errors::Error TriggerExecDriverEvent(const ctx::Context& ctx, const std::string& projectId,
                                       const service::entitys::DriverEvent& event) override;

 private:
  TriggerDeps deps_;
};

std::shared_ptr<Triggers> NewTriggers(TriggerDeps deps);

// Runs the driver-event trigger of a stored event as background work on `pool`, in a fresh context of
// its own (the project, the module "执行流程", the table and the device); its error is logged. False
// when the pool had no room: the trigger is dropped, which the pool counts (and logs, unless its owner
// logs the drops itself).
bool SubmitDriverEvent(service::executor::Bounded& pool, std::shared_ptr<Triggers> triggers,
                       const std::string& projectId, service::entitys::DriverEvent event);

}  // namespace service::flow
