// Stand-ins for what the driver records reach outside the database: the platform's tables, records and
// users (in memory, recording every call), and flow triggers that record what they were handed.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "internal/model/model/record_platform.h"
#include "service/flow/trigger.h"

namespace testkit::records {

using service::entitys::JSONMap;

class FakePlatform final : public internal::model::RecordPlatform {
 public:
  struct Call {
    std::string method;  // "GetTableSchema", "QueryUser", ...
    std::string target;  // table or record id, "" for users
    json::Value query;   // the query sent, null for gets
  };

  // Fixtures; change them only while no call runs.
  std::map<std::string, service::entitys::TableSchema> tables;    // by id
  std::map<std::string, std::map<std::string, JSONMap>> records;  // table id -> record id -> record
  std::vector<service::entitys::UserSchema> users;
  std::vector<service::entitys::ProjectSchema> projects;
  // A method ("GetTableSchema", ...) or a method and its target ("GetTableSchema t1") that fails.
  std::map<std::string, errors::Error> failures;

  void AddTable(const std::string& id, const std::string& title = "");
  void AddRecord(const std::string& table, JSONMap record);
  void AddUser(const std::string& id, const std::string& name);

  std::vector<Call> Calls() const;
  // The operation-log entries received, in order.
  std::vector<json::Value> Logs() const;
  size_t Count(const std::string& method) const;
  void ClearCalls();

  errors::Result<service::entitys::TableSchema> GetTableSchema(const ctx::Context& c, const std::string& project,
                                                               const std::string& tableId) const override;
  errors::Result<JSONMap> GetTableData(const ctx::Context& c, const std::string& project, const std::string& tableId,
                                       const std::string& id) const override;
  errors::Result<std::vector<JSONMap>> QueryTableData(const ctx::Context& c, const std::string& project,
                                                      const std::string& table,
                                                      const json::Value& query) const override;
  errors::Result<std::vector<JSONMap>> QueryTableDataByTableId(const ctx::Context& c, const std::string& project,
                                                               const std::string& tableId,
                                                               const json::Value& query) const override;
  errors::Result<std::vector<service::entitys::UserSchema>> QueryUser(const ctx::Context& c, const std::string& project,
                                                                      const json::Value& query) const override;
  errors::Result<service::entitys::UserSchema> GetUser(const ctx::Context& c, const std::string& project,
                                                       const std::string& id) const override;
  errors::Error CreateLog(const ctx::Context& c, const std::string& project, const json::Raw& entry) const override;
  errors::Result<std::vector<service::entitys::ProjectSchema>> QueryProjects(const ctx::Context& c) const override;

 private:
  errors::Error Enter(std::string method, const std::string& target, json::Value query) const;
  errors::Result<std::vector<JSONMap>> Select(const std::string& table, const json::Value& query) const;

  mutable std::mutex mu_;
  mutable std::vector<Call> calls_;
};

// Records the triggers it is handed and answers with `failure` (none: success).
class RecordingTriggers final : public service::flow::Triggers {
 public:
  struct CommandCall {
    std::string project, type, user;
    json::Value data;
    bool deadline = false;  // the context had one
  };
  struct EventCall {
    std::string project;
    service::entitys::DriverEvent event;
    std::string module, table, tableData;  // log fields of the call's context
    bool deadline = false;                 // the context had one
    bool done = false;                     // the context had ended when the trigger ran
  };

  errors::Error failure;

  errors::Error TriggerExecCmdFlowLicense(const ctx::Context& ctx, const std::string& projectId,
                                          const service::flow::TriggerType& triggerType, const std::string& userId,
                                          const json::Value& data) override;
  errors::Error TriggerExecDriverEvent(const ctx::Context& ctx, const std::string& projectId,
                                       const service::entitys::DriverEvent& event) override;

  std::vector<CommandCall> Calls() const;
  // "cmdStatus" of each command trigger, in order.
  std::vector<std::string> Statuses() const;
  std::vector<EventCall> Events() const;
  // Waits until `n` driver-event triggers have run; false after `d`.
  bool WaitEvents(size_t n, std::chrono::milliseconds d) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<CommandCall> calls_;
  std::vector<EventCall> events_;
};

}  // namespace testkit::records
