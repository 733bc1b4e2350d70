/*
 * Turns one driver event into flow starts. The trigger refuses an event with an empty id, loads
 * the project's driver-event flows and the event's device, then hands the flows to
 * StartMatchingFlows with a callback that calls GetDriverEventData. That function compares the
 * table and event ids in a flow's settings with the event's and, on a match, builds the variables
 * of the run.
 */
#include "service/flow/driver_event.h"

#include "logger/logger.h"
#include "service/flow/each_flow.h"
#include "service/flow/errors.h"
#include "service/flow/local_time.h"

namespace service::flow {

namespace {

// Looks up settings[key].id and reports through isMap whether settings[key] is an object, so a
// null result still tells a missing or non-object entry from an object whose id is absent or not a
// string. The pointer refers into settings and holds only while that map is unchanged.
const std::string* IdOf(const JSONMap& settings, const char* key, bool& isMap) {
  auto it = settings.find(key);
  isMap = it != settings.end() && it->second.is_object();
  if (!isMap) return nullptr;
  auto id = it->second.find("id");
  return id != it->second.end() && id->is_string() ? &id->get_ref<const std::string&>() : nullptr;
}

}  // namespace

std::string EventTimeText(const std::optional<int64_t>& unixTime, const ctx::Clock& clock) {
  if (!unixTime) return LocalDateTimeText(clock.Now());
  constexpr int64_t kMillisFrom = 1000000000000;
  const int64_t t = *unixTime;
  // Exactly 10^12 still counts as seconds; 1700000000999 is above it and is cut to 1700000000.
  // Negative values also take the seconds branch.
  return LocalDateTimeText(t <= kMillisFrom ? t : t / 1000);
}

errors::Result<JSONMap> GetDriverEventData(const service::entitys::FlowSchema& flowInfo,
                                           const service::entitys::DriverEvent& data, const ctx::Clock& clock) {
  static const JSONMap kNone;
  const JSONMap& settings = flowInfo.Settings ? *flowInfo.Settings : kNone;
  bool isMap = false;
  const std::string* table = IdOf(settings, "table", isMap);
  if (table == nullptr || *table != data.Table) return errors::Fail(ErrDriverEventNotFlow);
  std::string time = EventTimeText(data.UnixTime, clock);
  const std::string* event = IdOf(settings, "event", isMap);
  // isMap now describes the event entry: {"event":"e1"} means the flow does not listen, while
  // {"event":{"id":5}} is a settings error, which the shared loop logs at error level.
  if (!isMap) return errors::Fail(ErrDriverEventNotFlow);
  if (event == nullptr) return errors::Fail(errors::Plain("节点配置中事件id格式错误"));
  if (*event != data.EventID) return errors::Fail(ErrDriverEventNotFlow);

  JSONMap vars;
  vars.insert_or_assign("time", std::move(time));
  // This entry and the next are references, an id plus the _tableName it belongs to, not the
  // records themselves.
  vars.insert_or_assign("#$table", json::Value{{"id", data.Table}, {"_tableName", "table"}});
  vars.insert_or_assign("#$tableData", json::Value{{"id", data.ID}, {"_tableName", data.Table}});
  // Last, so an event named like one of the entries above takes its place.
  vars.insert_or_assign(data.EventID, data.Data);
  return vars;
}

errors::Error TriggerExecDriverEvent(const ctx::Context& ctx, const TriggerDeps& deps, const std::string& projectId,
                                     const service::entitys::DriverEvent& data) {
  ctx::Context c = logger::NewModuleContext(ctx, "执行流程");
  if (data.Table.empty()) return errors::Plain("表id为空");
  if (data.ID.empty()) return errors::Plain("设备id为空");
  c = logger::NewTDContext(c, data.Table, data.ID);
  if (data.EventID.empty()) return errors::Plain("事件id为空");

  const auto& dc = *deps.dataClient;
  auto flows = service::cache::flow::GetByType(deps.Flows(), dc, projectId, kDriverEventFlowType, deps.callTimeout);
  if (!flows) return WrapErrorf(flows.error(), "获取驱动事件流程失败: {}", errors::Text(flows.error()));
  std::shared_ptr<const JSONMap> device;
  {
    // A failed device read ends the trigger here, before any flow is checked or started.
    auto [dcx, done] = deps.Call(c);
    auto r = service::cache::table_data::GetShared(deps.TableData(), dcx, *deps.redisClient, dc, projectId, data.Table,
                                                   data.ID, device);
    done();
    if (!r) {
      return WrapErrorf(r.error(), "获取当前表[{}]设备[{}]失败: {}", data.Table, data.ID, errors::Text(r.error()));
    }
  }

  const ctx::Clock& clock = *deps.clock;
  StartMatchingFlows(c, deps, projectId, **flows, "执行驱动事件触发流程", ErrDriverEventNotFlow, "", "",
                     kDriverEventElementType,
                     [&](const ctx::Context&, const service::entitys::FlowSchema& flow) -> errors::Result<FlowRun> {
                       auto vars = GetDriverEventData(flow, data, clock);
                       if (!vars) return errors::Fail(vars.error());
                       return FlowRun{flow.Settings, std::move(*vars)};
                     });
  return nullptr;
}

}  // namespace service::flow
