/*
 * Keeps a fake command platform and fake record writes in memory, which a test can hold and
 * release while other threads are calling them. Platform methods first pass through Enter, which
 * counts the call, blocks it at a hold and returns the failure set for it; on a null error the
 * method goes on to its fixtures or records what it was given. Status-log writes have a hold and
 * failure switches of their own. In each fake one mutex guards the recorded state and one
 * condition variable serves both the held calls and the test's waits, which is why wake-ups use
 * notify_all.
 */
#include "testkit/command/command.h"

#include <algorithm>

namespace testkit::command {

// The call is counted before it can wait or fail, so Count includes held and failing calls. The
// failure is looked up only after the hold, and a method with no entry, or a null one, goes on
// normally.
errors::Error FakePlatform::Enter(const std::string& method) const {
  std::unique_lock lk(mu_);
  ++counts_[method];
  if (held_.count(method)) {
    ++waiting_[method];
    // Wakes a test in WaitHeld, which watches the number raised just above. The wait that follows
    // gives up the mutex, so the test can read that number and later call Release.
    cv_.notify_all();
    cv_.wait(lk, [&] { return !held_.count(method); });
    --waiting_[method];
  }
  auto it = failures.find(method);
  return it == failures.end() ? nullptr : it->second;
}

void FakePlatform::Hold(const std::string& method) {
  std::lock_guard lk(mu_);
  held_.insert(method);
}

void FakePlatform::Release(const std::string& method) {
  {
    std::lock_guard lk(mu_);
    held_.erase(method);
  }
  cv_.notify_all();
}

void FakePlatform::ReleaseAll() {
  {
    std::lock_guard lk(mu_);
    held_.clear();
  }
  cv_.notify_all();
}

// Counts the calls waiting now, not those that ever waited: a released call takes itself off. With
// n = 0 it returns true at once.
bool FakePlatform::WaitHeld(const std::string& method, size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, limit, [&] { return waiting_[method] >= n; });
}

std::vector<service::entitys::LogSchema> FakePlatform::Logs() const {
  std::lock_guard lk(mu_);
  return {logs_.begin(), logs_.end()};
}

std::vector<FakePlatform::Update> FakePlatform::Updates() const {
  std::lock_guard lk(mu_);
  return updates_;
}

std::vector<json::Value> FakePlatform::Queries() const {
  std::lock_guard lk(mu_);
  return queries_;
}

size_t FakePlatform::Count(const std::string& method) const {
  std::lock_guard lk(mu_);
  auto it = counts_.find(method);
  return it == counts_.end() ? 0 : it->second;
}

errors::Result<std::vector<json::Value>> FakePlatform::FindTableDataCommandById(const ctx::Context&, const std::string&,
                                                                                const std::string& table,
                                                                                const std::string& id) {
  if (auto e = Enter("FindTableDataCommandById")) return errors::Fail(e);
  if (table.empty() || id.empty()) return errors::Fail(errors::New("表或记录id为空"));
  // Fixtures are keyed by both names joined: table "t1" and id "r1" look up "t1/r1". A record
  // without an entry has an empty list of commands, which is no error, whereas GetTableSchema
  // fails for an unknown table.
  auto it = definitions.find(table + "/" + id);
  return it == definitions.end() ? std::vector<json::Value>{} : it->second;
}

errors::Result<json::Value> FakePlatform::GetTableSchema(const ctx::Context&, const std::string&,
                                                         const std::string& table) {
  if (auto e = Enter("GetTableSchema")) return errors::Fail(e);
  if (table.empty()) return errors::Fail(errors::New("id为空"));
  auto it = schemas.find(table);
  if (it == schemas.end()) return errors::Fail(errors::New("响应不成功, 资源不存在"));
  return it->second;
}

errors::Result<std::vector<json::Value>> FakePlatform::QueryTableDataByTableId(const ctx::Context&, const std::string&,
                                                                               const std::string& table,
                                                                               const json::Value& query) {
  if (auto e = Enter("QueryTableDataByTableId")) return errors::Fail(e);
  std::vector<json::Value> out;
  {
    std::lock_guard lk(mu_);
    // Recorded before the table is looked up, so Queries also shows queries on tables without
    // records.
    queries_.push_back(query);
  }
  auto it = records.find(table);
  if (it == records.end()) return out;
  // a filter {"id": x} selects by id; any other query selects every record
  const json::Value* id = nullptr;
  if (auto f = query.find("filter"); f != query.end() && f->is_object() && f->contains("id")) id = &(*f)["id"];
  for (const auto& r : it->second) {
    // Ids are compared as whole JSON values: a filter id "7" does not match a record whose id is
    // the number 7, and a list of ids is not searched for its members. Records without an id are
    // left out once there is a filter on it.
    if (!id || (r.contains("id") && r["id"] == *id)) out.push_back(r);
  }
  return out;
}

errors::Error FakePlatform::CreateLog(const ctx::Context&, const std::string&,
                                      const service::entitys::LogSchema& entry) {
  // A failure set for the method returns before anything is stored, so Logs holds only entries
  // whose write was answered with success.
  if (auto e = Enter("CreateLog")) return e;
  if (!keepLogs) return nullptr;
  std::lock_guard lk(mu_);
  logs_.push_back(entry);
  return nullptr;
}

errors::Result<json::Value> FakePlatform::UpdateTableData(const ctx::Context&, const std::string& project,
                                                          const std::string& table, const std::string& id,
                                                          const json::Value& data) {
  if (auto e = Enter("UpdateTableData")) return errors::Fail(e);
  std::lock_guard lk(mu_);
  // Only recorded: the records fixture is left as it is, so a later query still returns the old
  // data.
  updates_.push_back({project, table, id, data});
  return updateReply;
}

internal::entity::BatchRunConfig OpenBatch(const std::string& type, std::vector<std::string> ids) {
  internal::entity::BatchRunConfig cfg;
  cfg.TableId = "t1";
  cfg.TableDataIds = std::move(ids);
  cfg.Type = type;
  cfg.Command.Name = "open";
  return cfg;
}

void FakeRecordWrites::SetDown(bool down) {
  std::lock_guard lk(mu_);
  down_ = down;
}

void FakeRecordWrites::SetLate(bool late) {
  std::lock_guard lk(mu_);
  late_ = late;
}

void FakeRecordWrites::Hold() {
  std::lock_guard lk(mu_);
  held_ = true;
}

void FakeRecordWrites::Release() {
  {
    std::lock_guard lk(mu_);
    held_ = false;
  }
  cv_.notify_all();
}

bool FakeRecordWrites::WaitHeld(size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, limit, [&] { return waiting_ >= n; });
}

bool FakeRecordWrites::WaitLogs(size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lk(mu_);
  // Counts stored rows, so a write repeated under the same id does not bring the number closer to
  // n.
  return cv_.wait_for(lk, limit, [&] { return logs_.size() >= n; });
}

std::vector<internal::entity::DriverInstructSchema> FakeRecordWrites::Instructs() const {
  std::lock_guard lk(mu_);
  return instructs_;
}

std::vector<FakeRecordWrites::Log> FakeRecordWrites::Logs() const {
  std::lock_guard lk(mu_);
  return logs_;
}

size_t FakeRecordWrites::LogAttempts() const {
  std::lock_guard lk(mu_);
  return attempts_;
}

std::vector<std::string> FakeRecordWrites::TriedIds() const {
  std::lock_guard lk(mu_);
  return tried_;
}

errors::Error FakeRecordWrites::CreateInstruct(const ctx::Context&, const std::string&,
                                               const internal::entity::DriverInstructSchema& record) {
  // Takes no notice of the down, late and held switches. A status-log write that waits at its hold
  // has given up the mutex, so this call gets through meanwhile.
  std::lock_guard lk(mu_);
  instructs_.push_back(record);
  return nullptr;
}

errors::Error FakeRecordWrites::CreateRelation(const ctx::Context&, const std::string&,
                                               const internal::entity::DriverInstructRelation& relation) {
  std::lock_guard lk(mu_);
  relations_.push_back(relation);
  return nullptr;
}

// The attempt and its id are noted first, so LogAttempts and TriedIds also show writes that wait
// or fail. The down and late switches are read after the hold, so a test can change them while a
// write waits and so decide how it ends.
errors::Error FakeRecordWrites::CreateStatusLog(const ctx::Context&, const std::string& project,
                                                const internal::entity::DriverInstructLogSchema& log) {
  std::unique_lock lk(mu_);
  ++attempts_;
  tried_.push_back(log.ID);
  if (held_) {
    ++waiting_;
    cv_.notify_all();
    cv_.wait(lk, [&] { return !held_; });
    --waiting_;
  }
  if (down_) return errors::Plain("store down");
  auto row = log;
  // A number is used up only here, after the down check: the first write without an id that gets
  // this far becomes "fake-log-1", however many failed before it. TriedIds keeps the empty id it
  // came with.
  if (row.ID.empty()) row.ID = "fake-log-" + std::to_string(++ids_);
  // Makes a retry under the same id harmless. With late on, a write with id "a" is stored and
  // fails; trying it again finds "a" and adds nothing, leaving one row in Logs and two attempts.
  const bool stored = std::any_of(logs_.begin(), logs_.end(), [&](const Log& l) { return l.log.ID == row.ID; });
  if (!stored) logs_.push_back({project, row});
  cv_.notify_all();
  return late_ ? errors::Plain("store answered too late") : nullptr;
}

}  // namespace testkit::command
