/*
 * Turns a flow record and a trigger's data into the three arguments of an engine run and hands
 * them to the client. GetParams serialises the published configuration, marks the data with the
 * trigger and the user, and collects the variables and the element. StartFlowLicense builds on it
 * and calls the engine only when that preparation succeeded. The shorter overloads take the
 * settings from the record itself.
 */
#include "service/flow/start.h"

#include "service/flow/engine/uu_time/uu_time.h"
#include "service/flow/errors.h"
#include "service/util/timex/timex.h"

namespace service::flow {

// The stamp counts nanoseconds from the Unix epoch: in UTC, 1700000000500000000 gives
// 2023-11-14T22:13:20.5Z.
std::string StartTimestampText(int64_t stamp) {
  return service::timex::FormatRFC3339Nano(ctx::Time(std::chrono::nanoseconds(stamp)));
}

errors::Result<Params> GetParams(const std::string& projectID, const std::string& userId,
                                 const service::entitys::FlowSchema& flowInfo, const TriggerType& triggerType,
                                 const std::string& flowType, JSONMap& data, const ctx::Clock& clock) {
  return GetParams(projectID, userId, flowInfo, flowInfo.Settings, triggerType, flowType, data, clock);
}

errors::Result<Params> GetParams(const std::string& projectID, const std::string& userId,
                                 const service::entitys::FlowSchema& flowInfo, const service::entitys::Object& settings,
                                 const TriggerType& triggerType, const std::string& flowType, JSONMap& data,
                                 const ctx::Clock& clock) {
  // Has to stay first, since the configuration is dereferenced below. An empty list still counts
  // as published and is sent as "[]".
  if (!flowInfo.PublishFlow) return errors::Fail(errors::Plain("流程配置为空"));
  Params p;
  auto config = json::Marshal(*flowInfo.PublishFlow);
  if (!config) return errors::Fail(WrapErrorf(config.error(), "流程配置序列化错误: {}", errors::Text(config.error())));
  p.config = std::move(*config);

  // Two calls with the same clock reading still get different stamps.
  const int64_t stamp = engine::uu_time::GetFromTimestamp(clock.Now());
  // Both entries must be in place before data is copied into the variables under the flow's id, or
  // the run would not see them.
  data.insert_or_assign("__triggerType__", triggerType);
  data.insert_or_assign("__user__", userId);
  const bool notSaveJobLog = flowInfo.NotSaveLog.value_or(false);
  p.variables.emplace("#project", projectID);
  p.variables.emplace("#startTimestamp", StartTimestampText(stamp));
  p.variables.emplace("__notSaveJobLog__", notSaveJobLog);
  // The trigger's map itself stays with the caller, who sees the two entries added above.
  p.variables.insert_or_assign(flowInfo.ID, json::Value(data));

  Element e{flowInfo.ID, flowType, settings};
  auto element = json::Marshal(e);
  // By now data already carries the two added entries, so after this failure the caller's map
  // stays changed.
  if (!element) {
    return errors::Fail(WrapErrorf(element.error(), "流程配置序列化错误: {}", errors::Text(element.error())));
  }
  p.element = std::move(*element);
  return p;
}

errors::Error StartFlowLicense(const ctx::Context& ctx, const apiclient::facade::Client& client,
                               const std::string& projectID, const std::string& userId,
                               const service::entitys::FlowSchema& flowInfo, const TriggerType& triggerType,
                               const std::string& flowType, JSONMap& data, const ctx::Clock& clock) {
  return StartFlowLicense(ctx, client, projectID, userId, flowInfo, flowInfo.Settings, triggerType, flowType, data,
                          clock);
}

errors::Error StartFlowLicense(const ctx::Context& ctx, const apiclient::facade::Client& client,
                               const std::string& projectID, const std::string& userId,
                               const service::entitys::FlowSchema& flowInfo, const service::entitys::Object& settings,
                               const TriggerType& triggerType, const std::string& flowType, JSONMap& data,
                               const ctx::Clock& clock) {
  auto p = GetParams(projectID, userId, flowInfo, settings, triggerType, flowType, data, clock);
  if (!p) return p.error();
  // The variables are passed by pointer, so p has to outlive the call.
  auto r = client.Run(ctx, projectID, p->config, p->element, &p->variables);
  if (!r) return WrapErrorf(r.error(), "流程触发失败: {}", errors::Text(r.error()));
  return nullptr;
}

}  // namespace service::flow
