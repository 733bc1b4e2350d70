/*
 * Plays the platform from memory: tests fill tables, records, users and projects, and the query
 * methods answer from them. Each of those methods first passes through Enter(), which records the
 * call and may return an error the test planted, and only then looks at the data. The second class
 * stands in for the flow triggers: it keeps what it was called with, returns the configured
 * failure, and lets a test wait for driver events. The call lists are guarded by a mutex, as the
 * code under test may call from other threads.
 */
#include "testkit/records/records.h"

#include <algorithm>
#include <set>

#include "logger/logger.h"

namespace testkit::records {

namespace {

// The record's members the projection keeps ({"id": 1, "name": 1}); all of them without one.
JSONMap Project(const JSONMap& record, const json::Value& query) {
  // A missing, non-object or empty projection returns the whole record.
  auto p = query.find("project");
  if (p == query.end() || !p->is_object() || p->empty()) return record;
  JSONMap out;
  for (const auto& [k, v] : record) {
    auto want = p->find(k);
    // Only a non-zero number keeps a member: {"id": 1, "name": 0} leaves just id, and true counts
    // as not wanted. The id gets no special treatment and is dropped unless listed.
    if (want != p->end() && want->is_number() && want->get<double>() != 0) out.emplace(k, v);
  }
  return out;
}

// The ids of {"filter": {"id": [...]}}; nullopt without such a filter.
std::optional<std::set<std::string>> FilterIDs(const json::Value& query) {
  auto f = query.find("filter");
  if (f == query.end() || !f->is_object()) return std::nullopt;
  auto ids = f->find("id");
  if (ids == f->end() || !ids->is_array()) return std::nullopt;
  // An empty list gives an empty set, which matches nothing, unlike nullopt, which matches
  // everything. Ids that are not strings are skipped.
  std::set<std::string> out;
  for (const auto& id : *ids) {
    if (id.is_string()) out.insert(id.get<std::string>());
  }
  return out;
}

}  // namespace

// Adding the same id again replaces the earlier table.
void FakePlatform::AddTable(const std::string& id, const std::string& title) {
  service::entitys::TableSchema t;
  t.ID = id;
  t.Title = title;
  tables[id] = t;
}

void FakePlatform::AddRecord(const std::string& table, JSONMap record) {
  // The id is copied out before the record is moved. A record whose id is missing or not a string
  // is stored under the empty key, so a table holds one such record at most.
  std::string id = record.count("id") && record["id"].is_string() ? record["id"].get<std::string>() : "";
  records[table][id] = std::move(record);
}

void FakePlatform::AddUser(const std::string& id, const std::string& name) {
  service::entitys::UserSchema u;
  u.ID = id;
  u.Name = name;
  // Users are appended without a check for duplicates; GetUser() returns the first with a matching
  // id.
  users.push_back(u);
}

std::vector<FakePlatform::Call> FakePlatform::Calls() const {
  std::lock_guard lk(mu_);
  return calls_;
}

size_t FakePlatform::Count(const std::string& method) const {
  std::lock_guard lk(mu_);
  return std::count_if(calls_.begin(), calls_.end(), [&](const Call& c) { return c.method == method; });
}

void FakePlatform::ClearCalls() {
  std::lock_guard lk(mu_);
  calls_.clear();
}

// The common entry of the platform calls. It records first, so a call that is made to fail still
// shows up in Calls() and Count().
errors::Error FakePlatform::Enter(std::string method, const std::string& target, json::Value query) const {
  std::lock_guard lk(mu_);
  calls_.push_back({method, target, std::move(query)});
  // The key with the target wins over the bare method: with failures for "GetUser u1" and
  // "GetUser", user u1 gets the first and any other user the second. Calls with an empty target,
  // such as QueryUser, are matched by the bare name.
  if (auto it = failures.find(method + " " + target); it != failures.end()) return it->second;
  if (auto it = failures.find(method); it != failures.end()) return it->second;
  return nullptr;
}

// Serves both table queries. An unknown table gives an empty list, not an error; of the query,
// only the id filter and the projection are applied, so other conditions do not narrow the result.
errors::Result<std::vector<JSONMap>> FakePlatform::Select(const std::string& table, const json::Value& query) const {
  std::vector<JSONMap> out;
  auto t = records.find(table);
  if (t == records.end()) return out;
  auto ids = FilterIDs(query);
  for (const auto& [id, record] : t->second) {
    if (!ids || ids->count(id)) out.push_back(Project(record, query));
  }
  return out;
}

errors::Result<service::entitys::TableSchema> FakePlatform::GetTableSchema(const ctx::Context&, const std::string&,
                                                                           const std::string& tableId) const {
  if (auto e = Enter("GetTableSchema", tableId, nullptr)) return errors::Fail(e);
  // Checked after Enter(), so a call with an empty id is recorded too and a planted failure takes
  // precedence over this error.
  if (tableId.empty()) return errors::Fail(errors::New("id为空"));
  auto it = tables.find(tableId);
  if (it == tables.end()) return errors::Fail(errors::New("响应不成功, 表不存在"));
  return it->second;
}

errors::Result<JSONMap> FakePlatform::GetTableData(const ctx::Context&, const std::string&, const std::string& tableId,
                                                   const std::string& id) const {
  // The target is the record id, not the table, so a failure planted for "GetTableData r1" applies
  // to r1 in whichever table it is asked for.
  if (auto e = Enter("GetTableData", id, nullptr)) return errors::Fail(e);
  auto t = records.find(tableId);
  if (t == records.end() || !t->second.count(id)) return errors::Fail(errors::New("响应不成功, 记录不存在"));
  return t->second.at(id);
}

errors::Result<std::vector<JSONMap>> FakePlatform::QueryTableData(const ctx::Context&, const std::string&,
                                                                  const std::string& table,
                                                                  const json::Value& query) const {
  if (auto e = Enter("QueryTableData", table, query)) return errors::Fail(e);
  return Select(table, query);
}

errors::Result<std::vector<JSONMap>> FakePlatform::QueryTableDataByTableId(const ctx::Context&, const std::string&,
                                                                           const std::string& tableId,
                                                                           const json::Value& query) const {
  if (auto e = Enter("QueryTableDataByTableId", tableId, query)) return errors::Fail(e);
  return Select(tableId, query);
}

errors::Result<std::vector<service::entitys::UserSchema>> FakePlatform::QueryUser(const ctx::Context&,
                                                                                  const std::string&,
                                                                                  const json::Value& query) const {
  if (auto e = Enter("QueryUser", "", query)) return errors::Fail(e);
  // Only the id filter counts here; a projection in the query is ignored and whole users come
  // back.
  auto ids = FilterIDs(query);
  std::vector<service::entitys::UserSchema> out;
  for (const auto& u : users) {
    if (!ids || ids->count(u.ID)) out.push_back(u);
  }
  return out;
}

// Takes no lock of its own: Calls() locks and returns a copy, and locking around it would
// deadlock.
std::vector<json::Value> FakePlatform::Logs() const {
  std::vector<json::Value> out;
  for (const auto& c : Calls()) {
    if (c.method == "CreateLog") out.push_back(c.query);
  }
  return out;
}

errors::Error FakePlatform::CreateLog(const ctx::Context&, const std::string& project, const json::Raw& entry) const {
  auto v = json::Parse(entry.text);
  // An entry that is not valid JSON is recorded as null, so the call is still counted and Logs()
  // has an element for it.
  return Enter("CreateLog", project, v ? std::move(*v) : json::Value());
}

errors::Result<std::vector<service::entitys::ProjectSchema>> FakePlatform::QueryProjects(const ctx::Context&) const {
  if (auto e = Enter("QueryProjects", "", nullptr)) return errors::Fail(e);
  return projects;
}

errors::Result<service::entitys::UserSchema> FakePlatform::GetUser(const ctx::Context&, const std::string&,
                                                                   const std::string& id) const {
  if (auto e = Enter("GetUser", id, nullptr)) return errors::Fail(e);
  for (const auto& u : users) {
    if (u.ID == id) return u;
  }
  return errors::Fail(errors::New("响应不成功, 用户不存在"));
}

errors::Error RecordingTriggers::TriggerExecCmdFlowLicense(const ctx::Context& ctx, const std::string& projectId,
                                                           const service::flow::TriggerType& triggerType,
                                                           const std::string& userId, const json::Value& data) {
  std::lock_guard lk(mu_);
  // Of the deadline only its presence is kept, which lets a test check that the caller set a time
  // limit.
  calls_.push_back({projectId, triggerType, userId, data, ctx.Deadline().has_value()});
  return failure;
}

std::vector<RecordingTriggers::CommandCall> RecordingTriggers::Calls() const {
  std::lock_guard lk(mu_);
  return calls_;
}

// One element per recorded command call, in call order, with an empty string where the data has no
// cmdStatus.
std::vector<std::string> RecordingTriggers::Statuses() const {
  std::lock_guard lk(mu_);
  std::vector<std::string> out;
  for (const auto& c : calls_) out.push_back(c.data.value("cmdStatus", ""));
  return out;
}

errors::Error RecordingTriggers::TriggerExecDriverEvent(const ctx::Context& ctx, const std::string& projectId,
                                                        const service::entitys::DriverEvent& event) {
  // The context is read during the call, so the last two fields tell whether it had a deadline and
  // whether it had already ended at that moment.
  EventCall call{projectId,
                 event,
                 logger::FromModuleContext(ctx),
                 logger::FromTableContext(ctx),
                 logger::FromTableDataContext(ctx),
                 ctx.Deadline().has_value(),
                 ctx.Err() != nullptr};
  {
    std::lock_guard lk(mu_);
    events_.push_back(std::move(call));
  }
  // Wakes WaitEvents(). Command calls send no such signal, so only events can be waited for.
  cv_.notify_all();
  return failure;
}

std::vector<RecordingTriggers::EventCall> RecordingTriggers::Events() const {
  std::lock_guard lk(mu_);
  return events_;
}

// Returns at once if n events are already there; after d it returns whether the count has been
// reached by then.
bool RecordingTriggers::WaitEvents(size_t n, std::chrono::milliseconds d) const {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, d, [&] { return events_.size() >= n; });
}

}  // namespace testkit::records
