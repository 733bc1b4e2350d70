/*
 * Decides whether a flow may start by running checks in a fixed order and returning the first
 * refusal. Stored flags and contents come first, then the time window against the given clock.
 * Only a reached end time causes a write, so a flow refused earlier is never updated.
 */
#include "service/flow/check.h"

#include "service/flow/errors.h"
#include "service/util/timex/timex.h"

namespace service::flow {

namespace {

bool True(const std::optional<bool>& b) { return b.value_or(false); }

// Rounds down, also before 1970, so 08:00:00.3 counts as 08:00:00 and compares evenly with
// whole-second settings.
int64_t UnixSeconds(ctx::Time t) { return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count(); }

// Whole seconds of the calendar: a "never" of 9999-12-31 reads like any other date.
errors::Result<int64_t> ReadTime(const std::string& text) {
  return service::timex::ConvertStringToUnix(service::timex::FormatTimeFormat(text), text);
}

}  // namespace

errors::Error CheckFlow(const ctx::Context& ctx, const apiclient::dataaccess::DataAquisitionClient& dataClient,
                        const std::string& projectID, const service::entitys::FlowSchema& flowInfo,
                        const ctx::Clock& clock) {
  const std::string& id = flowInfo.ID;
  if (id.empty()) return errors::Plain("流程id为空");
  if (!flowInfo.Settings || flowInfo.Settings->empty()) return errors::Errorf("流程 {} 配置不存在", id);
  // Both conditions are needed: a draft without the flag passes. The comparison is case-sensitive,
  // so "Published" with the flag set is refused.
  if (flowInfo.Status != "published" && True(flowInfo.HasNoPublish)) return errors::Errorf("流程 {} 未发版", id);
  if (True(flowInfo.Invalid)) return errors::Errorf("流程 {} 已经失效", id);
  if (True(flowInfo.Disable)) return errors::Errorf("流程 {} 已经被禁用", id);
  if (!flowInfo.PublishFlow || flowInfo.PublishFlow->empty()) return errors::Errorf("流程 {} 未发布", id);
  if (True(flowInfo.IsDelete)) return errors::Errorf("流程 {} 已经被回收", id);

  if (!flowInfo.StartTime.empty()) {
    auto start = ReadTime(flowInfo.StartTime);
    if (!start) {
      return WrapErrorf(start.error(), "流程 {} 开始时间范围字段值格式错误: {}", id, errors::Text(start.error()));
    }
    if (*start > UnixSeconds(clock.Now())) {
      return errors::Errorf("流程 {} 的定时任务开始时间未到,不执行", id);
    }
  }
  if (!flowInfo.EndTime.empty()) {
    auto end = ReadTime(flowInfo.EndTime);
    if (!end) return WrapErrorf(end.error(), "流程 {} 时间范围字段值格式错误: {}", id, errors::Text(end.error()));
    // The end is exclusive while the start is inclusive: at 08:00:00.3 a start of 08:00:00 admits,
    // an end of 08:00:00 refuses.
    if (*end <= UnixSeconds(clock.Now())) {
      const json::Value invalid{{"invalid", true}};
      json::Value result = json::Value::object();
      // The flow is refused whether or not this update succeeds; a failure only changes the error
      // returned.
      if (auto err = dataClient.Update(ctx, "flow", projectID, id, invalid, &result)) {
        return WrapErrorf(err, "失效流程 {} 更新失败: {}", id, errors::Text(err));
      }
      return errors::Errorf("流程 {} 的结束时间已到,不执行", id);
    }
  }
  return nullptr;
}

}  // namespace service::flow
