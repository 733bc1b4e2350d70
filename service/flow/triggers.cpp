/*
 * Binds the trigger interface to the free functions that do the work, passing them the stored
 * dependencies. SubmitDriverEvent runs the driver-event trigger on a bounded pool and logs its
 * failure there.
 */
#include "service/flow/triggers.h"

#include "logger/logger.h"
#include "service/flow/command.h"
#include "service/flow/driver_event.h"

namespace service::flow {

errors::Error FlowTriggers::TriggerExecCmdFlowLicense(const ctx::Context& ctx, const std::string& projectId,
                                                      const TriggerType& triggerType, const std::string& userId,
                                                      const json::Value& data) {
  // The qualified name is needed: unqualified, it would find this member instead of the free
  // function.
  return service::flow::TriggerExecCmdFlowLicense(ctx, deps_, projectId, triggerType, userId, data);
}

errors::Error FlowTriggers::TriggerExecDriverEvent(const ctx::Context& ctx, const std::string& projectId,
                                                   const service::entitys::DriverEvent& event) {
  return service::flow::TriggerExecDriverEvent(ctx, deps_, projectId, event);
}

std::shared_ptr<Triggers> NewTriggers(TriggerDeps deps) { return std::make_shared<FlowTriggers>(std::move(deps)); }

bool SubmitDriverEvent(service::executor::Bounded& pool, std::shared_ptr<Triggers> triggers,
                       const std::string& projectId, service::entitys::DriverEvent event) {
  // Starts from the background context, so the work is not tied to a caller's cancellation.
  ctx::Context c = logger::NewPMContext(ctx::Context::Background(), projectId, "执行流程");
  c = logger::NewTDContext(c, event.Table, event.ID);
  // Everything is captured by value because the task can run after this function has returned.
  return pool.TrySubmit(c, [c, triggers = std::move(triggers), projectId, event = std::move(event)] {
    if (auto err = triggers->TriggerExecDriverEvent(c, projectId, event)) {
      logger::WithContext(logger::NewErrorContext(c, err))
          .Errorf("执行驱动事件触发流程: 表={},设备={}. 触发错误", event.Table, event.ID);
    }
  });
}

}  // namespace service::flow
