/*
 * Walks a filter document to a fixed depth and replaces its time texts in place. The entry
 * function handles the top-level keys and hands the maps of a "$or" or "$and" list to Element,
 * which passes the maps of the opposite inner list to TimeKeys, where the descent ends. Values are
 * assigned but no key is added or removed, so the loops over items() stay valid.
 */
#include "service/flow/flow_filter.h"

#include <array>

#include "service/flow/relative_time.h"

namespace service::flow {

namespace {

using Columns = std::map<std::string, ExcelColNameTypeExt>;

bool IsTimeKey(const std::string& key, const Columns& cols) {
  // A described column decides alone: "time" with an empty Format is no time key, although it is
  // also a built-in name.
  if (auto it = cols.find(key); it != cols.end()) return !it->second.Format.empty();
  static constexpr std::array<std::string_view, 4> kNames{"time", "createTime", "modifyTime", "createTime_default"};
  for (auto n : kNames) {
    if (key == n) return true;
  }
  return false;
}

// Holds references and a view into the caller's arguments, so it must not outlive the call that
// builds it.
struct Walk {
  const ctx::Context& c;
  const Columns& cols;
  std::string_view flowID;
  ctx::Time now;

  void ConvertText(json::Value& v) const {
    // v must hold a string, which both callers check first. The result is complete before v, the
    // source of the text, is overwritten.
    if (auto r = ResolveRelativeTime(v.get_ref<const std::string&>(), now, flowID, c)) v = std::move(*r);
  }

  // A text is replaced; an operator map has its text operands replaced where they stand.
  void Convert(json::Value& v) const {
    if (v.is_string()) {
      ConvertText(v);
    } else if (v.is_object()) {
      for (auto& [op, operand] : v.items()) {
        if (operand.is_string()) ConvertText(operand);
      }
    }
  }

  void TimeKeys(json::Value& m) const {
    for (auto& [key, value] : m.items()) {
      if (IsTimeKey(key, cols)) Convert(value);
    }
  }

  // A map of the top-level "$or" (inner "$and") or "$and" (inner "$or") list.
  void Element(json::Value& m, std::string_view inner) const {
    for (auto& [key, value] : m.items()) {
      if (key == inner) {
        if (!value.is_array()) continue;
        for (auto& e : value) {
          if (e.is_object()) TimeKeys(e);
        }
        // The inner list's key skips the time key test below, even when a column describes it.
        continue;
      }
      if (IsTimeKey(key, cols)) Convert(value);
    }
  }
};

}  // namespace

void FormatTableDataFilterInMap(const ctx::Context& ctx, json::Value& filterM, const Columns& excelColNameTypeExtMap,
                                std::string_view flowID, const ctx::Clock& clock) {
  if (!filterM.is_object()) return;
  const Walk w{ctx, excelColNameTypeExtMap, flowID, clock.Now()};
  for (auto& [key, value] : filterM.items()) {
    // Convert leaves arrays as they are, so a list under this key is still whole for the checks
    // that follow.
    if (IsTimeKey(key, excelColNameTypeExtMap)) w.Convert(value);
    if (!value.is_array()) continue;
    if (key == "$or") {
      for (auto& e : value) {
        if (e.is_object()) w.Element(e, "$and");
      }
    } else if (key == "$and") {
      for (auto& e : value) {
        if (e.is_object()) w.Element(e, "$or");
      }
    }
  }
}

}  // namespace service::flow
