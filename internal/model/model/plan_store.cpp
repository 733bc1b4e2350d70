/*
 * Stores the clean and archive plans of a project in one table, told apart by task type, and
 * writes an operation log through the platform for each change. An insert stamps the plan,
 * converts it to a row, saves it and then logs; updates and deletes likewise log after the write,
 * and a failed log does not undo or fail the change. A refused write goes through KeyTaken, which
 * turns a duplicate key into an error naming the plan or id. Queries first rewrite the caller's
 * filter and projection. The pool for transfers is set up here, and WaitIdle waits for it.
 */
#include "internal/model/model/plan_store.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <future>
#include <random>

#include "errors/codes.h"
#include "internal/model/model/record_ids.h"
#include "logger/logger.h"
#include "service/util/formatx/dynamic_time.h"
#include "service/util/timex/timex.h"

namespace internal::model {
namespace {

namespace timex = service::timex;

// "[a b c]": a list as the log entries show it.
std::string Bracketed(const std::vector<std::string>& names) {
  std::string out = "[";
  // The separator goes before each name but the first, so an empty list gives "[]".
  for (size_t i = 0; i < names.size(); ++i) out += (i ? " " : "") + names[i];
  return out + "]";
}

entity::OperationLog PlanEntry(const std::string& taskType, const char* clean, const char* archive, std::string detail,
                               const entity::UserInfo& user) {
  entity::OperationLog l;
  // Any task type other than kTaskClean takes the archive text. Type and Message are the same
  // string, and Diff repeats it in front of the detail.
  l.Type = l.Message = taskType == entity::kTaskClean ? clean : archive;
  l.Diff = l.Type + ": " + detail;
  l.RemoteAddr = user.RemoteAddr;
  l.User.Id = user.UserName;
  return l;
}

// Projection({"id", "name"}) gives {"id": 1, "name": 1}, the form the query option takes.
json::Value Projection(std::initializer_list<const char*> keys) {
  json::Value p = json::Value::object();
  for (const char* k : keys) p[k] = 1;
  return p;
}

}  // namespace

InstructCycle::InstructCycle(std::shared_ptr<RecordPlatform> platform, std::shared_ptr<service::ormdb::Client> db,
                             ctx::Clock& clock, size_t workers, std::chrono::milliseconds underWay, int64_t round)
    : GrpcClient(std::move(platform)),
      DB(std::move(db)),
      clock_(clock),
      underWay_(underWay),
      round_(std::max<int64_t>(1, round)),
      pool_({.name = "plan-transfers",
             .workers = workers,
             .queue = 1024,
             .full = service::executor::Bounded::Full::kRunHere}) {}

InstructCycle::~InstructCycle() = default;

// Works on its own copy and returns it, so the caller has to use the result. Without `create` only
// the time of the last edit changes.
entity::CycleConfig InstructCycle::NewWrap(entity::CycleConfig plan, bool create) const {
  // Read once, so a new plan has the same creation and edit time.
  auto now = clock_.Now();
  plan.LastEdit = now;
  if (create) {
    // A new plan starts with the default here, whatever the caller sent in Disabled.
    plan.Input.Disabled = DefaultDisabled;
    plan.CreateTime = now;
  }
  return plan;
}

// Finds out which key clashed by looking the plans up after the refusal. The name is tried first,
// then the id; when neither lookup finds a holder, for instance because that plan was deleted
// meanwhile, the database's own error is returned.
errors::Error InstructCycle::KeyTaken(const ctx::Context& c, const std::string& project, const errors::Error& err,
                                      const std::string& name, const std::string& newId, const std::string& taskType) {
  // a unique key refused the write: the name, when another plan of the task type holds it now, or the id
  if (!service::ormdb::IsDuplicateKey(err)) return err;
  // A lookup that fails counts as not found, so the check moves on to the id instead of reporting
  // a name clash it could not confirm.
  if (ConfigExists(c, project, name, taskType)) {
    return errors::Coded(errors::code::kPlanNameExists, "配置名称 [{}] 已经存在", name);
  }
  // An update passes no id, so for it only the name can be explained.
  if (newId.empty()) return err;
  // The row starts out empty, so an empty ID after a lookup without error is taken as no such
  // plan.
  if (auto held = QueryCycleConfigById(c, project, newId, taskType); held && !held->ID.empty()) {
    return errors::CodedWithField("id", errors::code::kStoreStatement, "配置 id [{}] 已经存在", newId);
  }
  return err;
}

errors::Result<entity::CycleConfig> InstructCycle::InsertCycleConfig(const ctx::Context& c, const std::string& project,
                                                                     entity::CycleConfig plan,
                                                                     const std::string& taskType,
                                                                     const entity::UserInfo& user) {
  plan.User = user;
  // An id sent by the caller is kept, which is why a save can clash on the id as well as on the
  // name.
  if (plan.Input.Id.empty()) plan.Input.Id = NewObjectID(clock_.Now());
  plan = NewWrap(std::move(plan), true);
  auto row = plan.ToEntity();
  // Converted before anything is written, so a plan that can't become a row leaves no trace in the
  // table or the operation log.
  if (!row) {
    logger::WithContext(c).NewData(plan).Errorf("转换为entity失败: {}", row.error());
    return errors::Fail(row.error());
  }
  if (auto r = DB->Save(c, project, kDriverInstructCronTable, *row); !r) {
    logger::WithContext(c).Errorf("配置保存至数据库失败: {}", r.error());
    return errors::Fail(KeyTaken(c, project, r.error(), row->PlanName, row->ID, taskType));
  }
  auto entry = PlanEntry(taskType, "添加指令状态清除配置", "添加指令状态归档配置", plan.Input.JSONString(), user);
  // A plan that can't be turned into JSON is logged with null data; the insert still succeeds.
  entry.Data = json::ToValue(plan).value_or(json::Value());
  (void)InsertLog(project, entry);
  return plan;
}

errors::Result<QueryResult<entity::CycleEntity>> InstructCycle::QueryCycleConfig(const ctx::Context& c,
                                                                                 const std::string& project,
                                                                                 QueryOption query,
                                                                                 const std::string& taskType) {
  // Only a createTime given as an object, operator to text, is converted. A plain value is passed
  // to the database as it stands.
  if (query.Filter.is_object()) {
    auto it = query.Filter.find("createTime");
    if (it != query.Filter.end() && it->is_object()) {
      for (auto& [k, v] : it->items()) {
        if (!v.is_string()) continue;
        // A reference into v, so v may only be overwritten once the text has been parsed.
        const auto& text = v.get_ref<const std::string&>();
        // The format is worked out from the text itself, and a time without a zone is read as
        // local time.
        auto t = timex::ConvertStringToTime(timex::FormatTimeFormat(text), text, timex::Zone::Local());
        if (!t) {
          // The first text that can't be read ends the query, so no half-converted filter reaches
          // the database.
          return errors::Fail(errors::WrapCoded(t.error(), errors::code::kPlanCreateTime));
        }
        v = service::formatx::TimeValue(*t);
      }
    }
  }
  if (query.Project.is_object() && !query.Project.empty()) {
    // tableData is no longer asked for by that key; the three keys added next are read in its
    // place, whether or not the caller named it.
    query.Project.erase("tableData");
    for (const char* k : {"table_record", "tables", "users"}) query.Project[k] = 1;
  } else {
    // Taken when the projection is missing or an empty object.
    query.Project = Projection({"cycle", "cycle_type", "clean_archive", "time_config", "task_type", "cycle_tyle",
                                "condition", "disabled", "table_record", "tables", "users"});
  }
  // Added in both cases, so each row can be identified even when the caller's projection left out
  // id or name.
  for (const char* k : {"cycle_tyle", "id", "name"}) query.Project[k] = 1;
  // The line below sets a key, which needs an object; any other kind of filter is replaced by an
  // empty one.
  if (!query.Filter.is_object()) query.Filter = json::Value::object();
  // Overwrites a task_type in the caller's filter. An empty task type adds no condition, so plans
  // of all types are found.
  if (!taskType.empty()) query.Filter["task_type"] = taskType;

  QueryResult<entity::CycleEntity> out;
  auto n = DB->FindFilter(c, project, kDriverInstructCronTable, query, &out.Rows);
  if (!n) {
    logger::WithContext(c).Warnf("查询项目 [{}] 指令定时任务配置失败: query={}, msg={}", project,
                                 json::Marshal(query).value_or(""), n.error());
    return errors::Fail(n.error());
  }
  // The count comes from FindFilter, not from the size of Rows.
  out.Count = *n;
  return out;
}

errors::Result<std::vector<entity::CycleEntity>> InstructCycle::AllCycleConfigs(const ctx::Context& c,
                                                                                const std::string& project) {
  std::vector<entity::CycleEntity> rows;
  // An empty query: no condition on task type or on disabled plans, so the caller has to sort them
  // out.
  if (auto n = DB->FindFilter(c, project, kDriverInstructCronTable, {}, &rows); !n) return errors::Fail(n.error());
  return rows;
}

// Looks up by id alone, whatever task type is passed. KeyTaken gains from this: an id held by a
// plan of another type is found too.
errors::Result<entity::CycleEntity> InstructCycle::QueryCycleConfigById(const ctx::Context& c,
                                                                        const std::string& project,
                                                                        const std::string& id, const std::string&) {
  entity::CycleEntity row;
  if (auto err = DB->FindByID(c, project, kDriverInstructCronTable, id, &row)) return errors::Fail(err);
  return row;
}

// Three outcomes to tell apart: an error when the query or the conversion fails, an empty optional
// when no plan has the name, and otherwise the plan made from the first row.
errors::Result<std::optional<entity::CycleConfig>> InstructCycle::QueryCycleConfigByName(const ctx::Context& c,
                                                                                         const std::string& project,
                                                                                         const std::string& name,
                                                                                         const std::string& taskType) {
  service::ormdb::QueryOption q;
  q.Filter = {{"name", name}, {"task_type", taskType}};
  std::vector<entity::CycleEntity> rows;
  if (auto n = DB->FindFilter(c, project, kDriverInstructCronTable, q, &rows); !n) return errors::Fail(n.error());
  if (rows.empty()) return std::optional<entity::CycleConfig>();
  entity::CycleConfig plan;
  if (auto r = plan.FromEntity(&rows.front()); !r) return errors::Fail(r.error());
  return std::optional(std::move(plan));
}

errors::Error InstructCycle::UpdateCycleConfig(const ctx::Context& c, const std::string& project,
                                               const std::string& planName, const entity::CycleEntity& row,
                                               const std::string& taskType, const entity::UserInfo& user) {
  service::ormdb::QueryOption q;
  // planName is the name the plan is stored under, while row.PlanName may be a new one. A rename
  // onto a name already in use is what KeyTaken reports below.
  q.Filter = {{"name", planName}, {"task_type", taskType}};
  if (auto n = DB->UpdateFilter(c, project, kDriverInstructCronTable, q, row); !n) {
    return KeyTaken(c, project, n.error(), row.PlanName, "", taskType);
  }
  entity::CycleConfig plan;
  if (auto r = plan.FromEntity(&row); !r) return r.error();
  auto entry = PlanEntry(taskType, "更新指令状态清除配置", "更新指令状态归档配置", plan.Input.JSONString(), user);
  entry.Data = json::ToValue(plan).value_or(json::Value());
  (void)InsertLog(project, entry);
  return nullptr;
}

errors::Result<int64_t> InstructCycle::DeleteCycleConfigByNames(const ctx::Context& c, const std::string& project,
                                                                const std::vector<std::string>& names,
                                                                const std::string& taskType,
                                                                const entity::UserInfo& user,
                                                                std::vector<std::string>* deleted_names) {
  // Returns before the transaction, so an empty list writes no operation log either.
  if (names.empty()) return 0;
  int64_t deleted = 0;
  // All batches share one transaction: an error from any of them is returned from here and fails
  // the whole deletion.
  auto err = DB->Transaction(c, [&](service::ormdb::SimpleClient& tx) -> errors::Error {
    // as many names at a time as a statement takes
    const size_t step = tx.ListLimit() ? tx.ListLimit() : names.size();
    for (size_t i = 0; i < names.size(); i += step) {
      service::ormdb::QueryOption q;
      q.Filter = {
          {"name", std::vector<std::string>(names.begin() + i, names.begin() + std::min(names.size(), i + step))},
          {"task_type", taskType}};
      // Has to come before the delete, since the names can't be read from rows that are gone.
      if (deleted_names) {
        // the plans these rows are, by the names they were stored with
        std::vector<entity::CycleEntity> rows;
        auto found =
            tx.FindMany(c, project, kDriverInstructCronTable, {.Filter = q.Filter, .Project = {{"name", 1}}}, &rows);
        if (!found) return found.error();
        for (auto& row : rows) deleted_names->push_back(std::move(row.PlanName));
      }
      auto n = tx.DeleteFilter(c, project, kDriverInstructCronTable, q);
      if (!n) return n.error();
      deleted += *n;
    }
    return nullptr;
  });
  if (err) {
    logger::WithContext(c).Errorf("查询周期配置失败:{}", err);
    return errors::Fail(err);
  }
  (void)InsertLog(project, PlanEntry(taskType, "删除指令状态清除配置", "删除指令状态归档配置", Bracketed(names), user));
  // Counts rows removed, which is less than the number of names when some of them matched no plan.
  return deleted;
}

// A failed lookup also gives false, so false does not prove that the name is free; the unique key
// has the last word when the plan is saved.
bool InstructCycle::ConfigExists(const ctx::Context& c, const std::string& project, const std::string& name,
                                 const std::string& taskType) {
  auto r = QueryCycleConfigByName(c, project, name, taskType);
  return r && r->has_value();
}

errors::Result<std::vector<service::entitys::ProjectSchema>> InstructCycle::ListProjects() {
  logger::Infof("启动时恢复所有项目的日志管理任务");
  return GrpcClient->QueryProjects(ctx::Context::Background());
}

// Uses a background context, so the log does not depend on the request that caused it. A failed
// conversion and a failed call end the same way: the cause goes to the local log and the caller
// gets only the code.
errors::Error InstructCycle::InsertLog(const std::string& project, const entity::OperationLog& entry) {
  auto text = json::Marshal(entry);
  errors::Error err =
      text ? GrpcClient->CreateLog(ctx::Context::Background(), project, json::Raw{std::move(*text)}) : text.error();
  if (err) {
    logger::Warnf("保存项目 [{}] 日志失败: {}", project, err);
    return errors::Coded(errors::code::kPlanOperationLog);
  }
  return nullptr;
}

void InstructCycle::ConfigLog(const std::string& project, const std::string& operation,
                              const entity::CycleConfig& plan) {
  entity::OperationLog l;
  l.Type = operation;
  l.Message = operation + ": " + plan.Input.PlanName;
  l.Diff = fmt::format("{}, 目标计划:{}, 最终配置:{}", operation, plan.Input.PlanName, plan.Input.JSONString());
  l.RemoteAddr = plan.User.RemoteAddr;
  // The plan carries only a user name here, so it serves as both id and name.
  l.User.Id = plan.User.UserName;
  l.User.Name = plan.User.UserName;
  (void)InsertLog(project, l);
}

void InstructCycle::WaitIdle() {
  // Shared with the callback: the waiter may wake and return while set_value is still finishing on
  // another thread, and the callback's copy keeps the promise alive until then.
  auto idle = std::make_shared<std::promise<void>>();
  auto done = idle->get_future();
  pool_.WhenIdle([idle] { idle->set_value(); });
  done.wait();
}

}  // namespace internal::model
