// Stand-ins for what the command road reaches on the platform: command definitions, worksheet schemas
// and records in memory, every operation log and record update recorded; and flow triggers that record
// the command triggers they are handed. Also the batch request the tests send.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "internal/bll/driver_ports.h"
#include "internal/bll/record_writes.h"
#include "internal/model/entity/command.h"

namespace testkit::command {

class FakePlatform final : public internal::bll::CommandPlatform {
 public:
  // Fixtures; change them only while no call runs.
  std::map<std::string, std::vector<json::Value>> definitions;  // "table/record" -> command definitions
  std::map<std::string, json::Value> schemas;                   // table id -> worksheet definition
  std::map<std::string, std::vector<json::Value>> records;      // table id -> records
  // A method ("FindTableDataCommandById", "CreateLog", ...) that fails.
  std::map<std::string, errors::Error> failures;
  // False: CreateLog only counts its calls (a long benchmark keeps no entries).
  bool keepLogs = true;
  // Answered by UpdateTableData.
  json::Value updateReply = json::Value::object();

  struct Update {
    std::string project, table, id;
    json::Value data;
  };

  std::vector<service::entitys::LogSchema> Logs() const;
  std::vector<Update> Updates() const;
  std::vector<json::Value> Queries() const;  // the queries of QueryTableDataByTableId, in order
  size_t Count(const std::string& method) const;

  // A slow platform: calls of a held method wait (whatever their context says) until it is released.
  void Hold(const std::string& method);
  void Release(const std::string& method);
  void ReleaseAll();
  // Waits until `n` calls wait at the method's hold; false when `limit` passes first.
  bool WaitHeld(const std::string& method, size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

  errors::Result<std::vector<json::Value>> FindTableDataCommandById(const ctx::Context& c, const std::string& project,
                                                                    const std::string& table,
                                                                    const std::string& id) override;
  errors::Result<json::Value> GetTableSchema(const ctx::Context& c, const std::string& project,
                                             const std::string& table) override;
  errors::Result<std::vector<json::Value>> QueryTableDataByTableId(const ctx::Context& c, const std::string& project,
                                                                   const std::string& table,
                                                                   const json::Value& query) override;
  errors::Error CreateLog(const ctx::Context& c, const std::string& project,
                          const service::entitys::LogSchema& entry) override;
  errors::Result<json::Value> UpdateTableData(const ctx::Context& c, const std::string& project,
                                              const std::string& table, const std::string& id,
                                              const json::Value& data) override;

 private:
  errors::Error Enter(const std::string& method) const;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;  // a hold released, or a call waiting at one
  mutable std::map<std::string, size_t> counts_;
  std::set<std::string> held_;
  mutable std::map<std::string, size_t> waiting_;
  std::deque<service::entitys::LogSchema> logs_;  // a deque: no entry is copied as it grows
  std::vector<Update> updates_;
  std::vector<json::Value> queries_;
};

// Stand-ins for the command frame's record writes, in memory. The status-log writes can be made to fail
// (the store is down), to be stored and still fail (their answer comes too late) or to wait (a lock
// held elsewhere), whatever their context says. A status log is stored under its id as the store keeps
// it (a new one when it has none): one whose id is stored already counts as stored and adds no row.
class FakeRecordWrites final : public internal::bll::RecordWrites {
 public:
  struct Log {
    std::string project;
    internal::entity::DriverInstructLogSchema log;
  };

  // While down, every status-log write fails (records and relations are written).
  void SetDown(bool down);
  // While late, every status-log write is stored and fails all the same.
  void SetLate(bool late);
  // Status-log writes wait until Release.
  void Hold();
  void Release();
  // Waits until `n` status-log writes wait at the hold; false when `limit` passes first.
  bool WaitHeld(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  // Waits until `n` status logs are written; false when `limit` passes first.
  bool WaitLogs(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

  std::vector<internal::entity::DriverInstructSchema> Instructs() const;
  std::vector<Log> Logs() const;
  size_t LogAttempts() const;                 // status-log writes tried, failed ones too
  std::vector<std::string> TriedIds() const;  // the ids the status-log writes came with, in order

  errors::Error CreateInstruct(const ctx::Context& c, const std::string& project,
                               const internal::entity::DriverInstructSchema& record) override;
  errors::Error CreateRelation(const ctx::Context& c, const std::string& project,
                               const internal::entity::DriverInstructRelation& relation) override;
  errors::Error CreateStatusLog(const ctx::Context& c, const std::string& project,
                                const internal::entity::DriverInstructLogSchema& log) override;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;  // a write, a hold released, or a write waiting at one
  bool down_ = false, late_ = false, held_ = false;
  size_t waiting_ = 0, attempts_ = 0, ids_ = 0;
  std::vector<std::string> tried_;
  std::vector<internal::entity::DriverInstructSchema> instructs_;
  std::vector<internal::entity::DriverInstructRelation> relations_;
  std::vector<Log> logs_;
};

// A batch run of the command "open" on records of the worksheet "t1".
internal::entity::BatchRunConfig OpenBatch(const std::string& type, std::vector<std::string> ids);

}  // namespace testkit::command
