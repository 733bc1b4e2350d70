/*
 * Prepares query options and rows for the stores: time texts in a filter become time values, an
 * unset or zero time is refused, and the projection gets the id. The two query helpers change
 * their argument in place.
 */
#include "internal/model/model/record_store.h"

#include "service/util/formatx/dynamic_time.h"
#include "service/util/timex/timex.h"

namespace internal::model {

errors::Error ParseTimeFilter(json::Value& filter) {
  if (!filter.is_object()) return nullptr;
  auto it = filter.find("time");
  if (it == filter.end() || !it->is_object()) return nullptr;
  for (auto& [key, v] : it->items()) {
    if (!v.is_string()) continue;
    auto t = service::timex::ConvertStringToTime("YYYY-MM-DD hh:mm:ss", v.get_ref<const std::string&>(),
                                                 service::timex::Zone::Local());
    // Members are converted one by one, so those before a bad text are already changed when the
    // error returns.
    if (!t) return t.error();
    v = service::formatx::TimeValue(*t);
  }
  return nullptr;
}

errors::Error RequireTime(const std::optional<service::timex::Time>& time, errors::code::Detailed code) {
  if (time && !time->IsZero()) return nullptr;
  return errors::CodedWithField("time", code, "time不能为空");
}

void ProjectID(QueryOption& q) {
  if (!q.Project.is_object()) q.Project = json::Value::object();
  // Null, "", [] and {} all count as no grouping; ["status"] does group, and then no id is added
  // to the projection.
  bool grouped = !q.GroupBy.is_null() && !(q.GroupBy.is_string() ? q.GroupBy.get_ref<const std::string&>().empty()
                                                                 : (q.GroupBy.is_structured() && q.GroupBy.empty()));
  if (!grouped) q.Project["id"] = 1;
}

}  // namespace internal::model
