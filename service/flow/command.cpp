/*
 * Matches one status message of a device command against the project's command flows and hands the
 * matches over to be started. TriggerExecCmdFlowLicense checks the message, then reads the flows,
 * the device and the worksheet's columns once, before any flow is looked at. From the device and
 * the columns it works out the departments. StartMatchingFlows then gets a callback that runs
 * GetCommandData for a flow, which yields either the settings and variables of a run or an error,
 * ErrDriverCommandNotFlow meaning that the flow does not react to this message.
 */
#include "service/flow/command.h"

#include <string_view>

#include "logger/logger.h"
#include "service/flow/each_flow.h"
#include "service/flow/errors.h"
#include "service/flow/flow_filter.h"
#include "service/flow/local_time.h"
#include "service/util/formatx/formatx.h"

namespace service::flow {

namespace {

// Stored queries spell "$" this way in keys and texts, so "@#$eq" has to become "$eq" before the
// query is sent.
constexpr std::string_view kStored = "@#$";

const std::string* TextAt(const JSONMap& m, const char* key) {
  auto it = m.find(key);
  return it != m.end() && it->second.is_string() ? &it->second.get_ref<const std::string&>() : nullptr;
}
// Unlike the overload above it takes a value of any type, so list entries can be passed unchecked:
// for the 1 in [1,{"id":"d1"}] it gives nullptr.
const std::string* TextAt(const json::Value& m, const char* key) {
  if (!m.is_object()) return nullptr;
  auto it = m.find(key);
  return it != m.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

// Scans once from left to right and does not look at its own output again. "a@#$b@#@#$" becomes
// "a$b@#$": the "@#" before the second match is copied and then meets the new "$". A second pass
// would turn that into "a$b$", so a query must be rewritten exactly once.
std::string Replaced(const std::string& s) {
  if (s.find(kStored) == std::string::npos) return s;
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    if (s.compare(i, kStored.size(), kStored) == 0) {
      out += '$';
      i += kStored.size();
    } else {
      out += s[i++];
    }
  }
  return out;
}

// Both inner lists are pairs that start with a text, which makes the value an object and not an
// array.
json::Value Ref(const std::string& id, const std::string& tableName) {
  return json::Value{{"id", id}, {"_tableName", tableName}};
}

}  // namespace

json::Value RewriteQuery(const json::Value& v) {
  if (v.is_string()) return Replaced(v.get_ref<const std::string&>());
  if (v.is_array()) {
    json::Value out = json::Value::array();
    for (const auto& e : v) out.push_back(RewriteQuery(e));
    return out;
  }
  if (v.is_object()) {
    // In key order, so that of two keys that become one the later wins, as a decode of the text would.
    json::Value out = json::Value::object();
    // "$or" and "@#$or" both become "$or"; since "$" sorts before "@", the value stored under
    // "@#$or" is the one that stays.
    for (const auto& [k, e] : v.items()) out[Replaced(k)] = RewriteQuery(e);
    return out;
  }
  return v;
}

// kind is the lower-case form that columns.cpp puts in FieldType, not the table name. An unknown
// kind gives "" before the record is scanned.
std::string GetRelateTableName(const std::string& kind, const JSONMap& record, const ColsNameMap& cols) {
  static const std::map<std::string, std::string, std::less<>> kTables = {{"node", "node"}, {"model", "model"},
                                                                          {"user", "user"}, {"department", "dept"},
                                                                          {"role", "role"}, {"warning", "warning"}};
  auto t = kTables.find(kind);
  if (t == kTables.end()) return {};
  std::string found;
  for (const auto& [key, value] : record) {
    auto col = cols.find(key);
    // The record's keys must be the keys of cols. There is no break, so a later matching field
    // replaces an earlier one.
    if (col != cols.end() && (col->second.RelateTo == t->second || col->second.RelateField == t->second)) found = key;
  }
  return found;
}

// The checks run in a fixed order: worksheet, device selection, status, command name. The first
// that fails decides the error, so an empty record list is reported as such even for a flow whose
// status would not have matched.
errors::Result<CommandData> GetCommandData(const ctx::Context& ctx,
                                           const apiclient::dataaccess::DataAquisitionClient& dataClient,
                                           const std::string& projectId, const std::string& tableID,
                                           const std::string& dataID, const std::string& commandName,
                                           const std::string& cmdStatus, const service::entitys::FlowSchema& flowInfo,
                                           const ColsNameMap& excelColNameTypeExtMap,
                                           const std::vector<std::string>& departmentStringIDList,
                                           const ctx::Clock& clock) {
  // Static, so that the reference below stays valid for a flow without settings; such a flow then
  // fails the worksheet check.
  static const JSONMap kNone;
  const JSONMap& settings = flowInfo.Settings ? *flowInfo.Settings : kNone;

  // The stored query is rewritten on a copy, so the cached flow keeps it; the rewrite cannot fail, so
  // it is done only for flows of this worksheet.
  auto table = settings.find("table");
  const std::string* tableId = table != settings.end() ? TextAt(table->second, "id") : nullptr;
  if (tableId == nullptr || *tableId != tableID) return errors::Fail(ErrDriverCommandNotFlow);
  std::optional<json::Value> query;
  // A "query" that is no object leaves this empty. The modes that need a query then refuse the
  // flow, and the others pass the stored value on unchanged.
  if (auto q = settings.find("query"); q != settings.end() && q->second.is_object()) query = RewriteQuery(q->second);

  const std::string* selectType = TextAt(settings, "selectType");
  // A missing selectType, or a text that neither branch names, skips the selection, so every
  // device of the worksheet passes.
  const std::string_view mode = selectType ? std::string_view(*selectType) : std::string_view();
  if (mode == "记录选择" || mode == "设备选择") {
    auto list = settings.find("selectRecord");
    if (list == settings.end() || !list->second.is_array()) return errors::Fail(ErrDriverCommandNotFlow);
    // An empty list gets an error of its own, while a missing list or one of another type only
    // means that the flow does not match.
    if (list->second.empty()) return errors::Fail(errors::Plain("记录选择长度为0"));
    bool selected = false;
    for (const auto& e : list->second) {
      if (const std::string* id = TextAt(e, "id"); id && *id == dataID) {
        selected = true;
        break;
      }
    }
    if (!selected) return errors::Fail(ErrDriverCommandNotFlow);
  } else if (mode == "范围定义" || mode == "触发条件") {
    if (!query) return errors::Fail(ErrDriverCommandNotFlow);
    // Changes the copy in place, for instance turning a relative time such as "今天" into a
    // condition object. It has to run before QueryData, and the same resolved query ends up in the
    // run's settings.
    FormatTableDataFilterInMap(ctx, *query, excelColNameTypeExtMap, flowInfo.ID, clock);
    std::vector<JSONMap> records;
    if (auto err = dataClient.QueryData(ctx, projectId, *tableId, *query, &records)) {
      return errors::Fail(WrapErrorf(err, "流程 {} 表 {} 条件 {} 查询记录错误,{}", flowInfo.ID, *tableId, query->dump(),
                                     errors::Text(err)));
    }
    // The check keeps the records from being turned into text when the line would not be logged.
    if (logger::IsLevelEnabled(5)) {
      auto found = json::Marshal(records);
      logger::WithContext(ctx).Debugf("执行指令触发流程: 流程={},表={},条件={},查询的记录信息={}", flowInfo.ID,
                                      *tableId, query->dump(), found ? *found : std::string());
    }
    bool selected = false;
    for (const auto& r : records) {
      if (const std::string* id = TextAt(r, "id"); id && *id == dataID) {
        selected = true;
        break;
      }
    }
    if (!selected) return errors::Fail(ErrDriverCommandNotFlow);
  }

  const std::string* status = TextAt(settings, "cmdStatus");
  // A missing status setting is not the same as an empty one: it refuses the flow even when
  // cmdStatus is empty.
  if (status == nullptr || *status != cmdStatus) return errors::Fail(ErrDriverCommandNotFlow);
  auto commands = settings.find("command");
  if (commands == settings.end() || !commands->second.is_array()) return errors::Fail(ErrDriverCommandNotFlow);
  bool named = false;
  for (const auto& e : commands->second) {
    // Only objects with a text "name" count, so a bare "open" in the list does not match the
    // command "open".
    if (const std::string* name = TextAt(e, "name"); name && *name == commandName) {
      named = true;
      break;
    }
  }
  if (!named) return errors::Fail(ErrDriverCommandNotFlow);

  CommandData out;
  out.settings = settings;
  // Replaces the stored query in the copied settings. The query is moved from here and must not be
  // used afterwards.
  if (query) out.settings.insert_or_assign("query", std::move(*query));
  json::Value departments = json::Value::object();
  // Keyed by id, so repeated ids fall together: d1, d1, d2 give two entries.
  for (const auto& id : departmentStringIDList) departments[id] = Ref(id, "dept");
  out.sendMap.emplace("time", LocalDateTimeText(clock.Now()));
  out.sendMap.emplace("cmdName", commandName);
  out.sendMap.emplace("#$table", Ref(tableID, "table"));
  out.sendMap.emplace("#$department", std::move(departments));
  // The device's "_tableName" is the id of its worksheet, while the worksheet itself is referred
  // to with the fixed name "table".
  out.sendMap.emplace("#$tableData", Ref(dataID, tableID));
  return out;
}

namespace {

const char* kModule = "执行流程";

// The text member `key` of the data message: nullptr with `missing` when it is absent or no text.
const std::string* Member(const json::Value& data, const char* key) { return TextAt(data, key); }

// The outputs are filled one by one as their fields pass, so after an error some may be set and
// others not; the caller returns without using them.
errors::Error CheckData(const json::Value& data, std::string& tableDataId, std::string& tableId,
                        std::string& commandName, std::string& cmdStatus, ctx::Context& c) {
  const std::string* v = Member(data, "tableDataId");
  if (v == nullptr) return errors::Plain("数据消息中tableDataId字段不存在或类型错误");
  if (v->empty()) return errors::Plain("数据消息中tableDataId为空");
  tableDataId = *v;
  v = Member(data, "tableId");
  if (v == nullptr) return errors::Plain("数据消息中tableId字段不存在或类型错误");
  if (v->empty()) return errors::Plain("数据消息中tableId为空");
  tableId = *v;
  // Done as soon as both ids have passed, so the reads and the flow runs that follow use the
  // context made with them.
  c = logger::NewTDContext(c, tableId, tableDataId);
  auto command = data.find("command");
  if (command == data.end() || !command->is_object()) return errors::Plain("数据消息中command字段不存在或类型错误");
  v = Member(*command, "name");
  if (v == nullptr) return errors::Plain("数据消息中command对象中name字段不存在或类型错误");
  if (v->empty()) return errors::Plain("数据消息中指令名称为空");
  commandName = *v;
  v = Member(data, "cmdStatus");
  if (v == nullptr) return errors::Plain("数据消息中cmdStatus字段不存在或类型错误");
  // An empty status is let through, unlike the ids and the command name, because a flow's status
  // setting may be empty too.
  cmdStatus = *v;
  return nullptr;
}

}  // namespace

errors::Error TriggerExecCmdFlowLicense(const ctx::Context& ctx, const TriggerDeps& deps, const std::string& projectId,
                                        const TriggerType& triggerType, const std::string& userId,
                                        const json::Value& data) {
  ctx::Context c = logger::NewModuleContext(ctx, kModule);
  std::string tableDataId, tableId, commandName, cmdStatus;
  // CheckData searches data as an object, so any other value is refused first, with the same error
  // as a missing tableDataId.
  if (!data.is_object()) return errors::Plain("数据消息中tableDataId字段不存在或类型错误");
  if (auto err = CheckData(data, tableDataId, tableId, commandName, cmdStatus, c)) return err;

  const auto& dc = *deps.dataClient;
  auto flows = service::cache::flow::GetByType(deps.Flows(), dc, projectId, kCommandFlowType, deps.callTimeout);
  if (!flows) return WrapErrorf(flows.error(), "获取执行指令流程失败, {}", errors::Text(flows.error()));

  std::shared_ptr<const JSONMap> device;
  {
    auto [dcx, done] = deps.Call(c);
    auto r = service::cache::table_data::GetShared(deps.TableData(), dcx, *deps.redisClient, dc, projectId, tableId,
                                                   tableDataId, device);
    // Called before the result is looked at, so the call is ended on the failure path as well.
    done();
    if (!r) {
      return WrapErrorf(r.error(), "获取当前表 {} 的设备 {} 失败,{}", tableId, tableDataId, errors::Text(r.error()));
    }
  }
  auto [ccx, colsDone] = deps.Call(c);
  auto cols = GetTableSchemaColsNameMap(ccx, *deps.redisClient, dc, projectId, tableId, deps.tables);
  colsDone();
  if (!cols) return WrapErrorf(cols.error(), "表 {} 中解析表字段失败,{}", tableId, errors::Text(cols.error()));

  std::vector<std::string> departments;
  const std::string deptField = GetRelateTableName("department", *device, *cols);
  // deptField is "" when no column relates to departments. In that case, or when the field holds
  // no array, the flows are matched with an empty department list.
  if (auto it = device->find(deptField); !deptField.empty() && it != device->end() && it->second.is_array()) {
    departments = service::formatx::InterfaceListToStringList(it->second);
  }

  const ctx::Clock& clock = *deps.clock;
  // The callback holds references to locals of this function, among them the ids, cols and
  // departments, so it must not be called after this function has returned.
  StartMatchingFlows(c, deps, projectId, **flows, "执行指令触发流程", ErrDriverCommandNotFlow, userId, triggerType,
                     kCommandElementType,
                     [&](const ctx::Context& fc, const service::entitys::FlowSchema& flow) -> errors::Result<FlowRun> {
                       auto m = GetCommandData(fc, dc, projectId, tableId, tableDataId, commandName, cmdStatus, flow,
                                               *cols, departments, clock);
                       if (!m) return errors::Fail(m.error());
                       return FlowRun{std::move(m->settings), std::move(m->sendMap)};
                     });
  return nullptr;
}

}  // namespace service::flow
