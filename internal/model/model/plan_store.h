// The data side of the clean and archive plans: the plans in table driver_instruct_cron of each
// project, the clean or archive of the instruction records a time range and a condition select (with
// their relations and status logs), moving archived records back, listing and deleting them, and the
// operation-log entries of every plan operation.
//
// A clean or an archive answers at once the number of matching records it moves and works in the
// background in rounds of 1,000 records, oldest first. Each round is one transaction: its copies into
// the archive tables and its deletes from the live tables happen together or not at all, so a failed
// round leaves both sides as they were and a later run takes the same records again. The records of commands still
// under way (younger than the longest a command's final status log can take, and without it) are left
// for a later run, so a record, its relations and its status logs always move together; the answer
// leaves out those under way when it is given, counted by the store in one statement (a command that
// ends before its round is moved too). Neither the answer nor a round holds more than a round's records.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ctx/clock.h"
#include "ctx/context.h"
#include "errors/errors.h"
#include "internal/model/entity/driver_instruct.h"
#include "internal/model/entity/plan.h"
#include "internal/model/model/record_platform.h"
#include "internal/model/model/record_store.h"
#include "service/util/executor/executor.h"
#include "service/entitys/dept.h"
#include "service/ormdb/ormdb.h"

namespace internal::model {

// Every new plan starts with this.
inline constexpr bool DefaultDisabled = false;

inline constexpr const char* kDriverInstructCronTable = "driver_instruct_cron";
inline constexpr const char* kDriverInstructTable = "driver_instruct";
inline constexpr const char* kDriverInstructRelationTable = "driver_instruct_relations";
inline constexpr const char* kDriverInstructLogTable = "driver_instruct_log";
inline constexpr const char* kDriverInstructArchiveTable = "driver_instruct_archive";
inline constexpr const char* kDriverInstructRelationArchiveTable = "driver_instruct_relations_archive";
inline constexpr const char* kDriverInstructLogArchiveTable = "driver_instruct_log_archive";

// Instruction records per round of a clean, an archive or an archive deletion.
inline constexpr int64_t kArchiveBatch = 1000;

// How long a command's record may wait for its final status log with the shipped settings: a wait for
// the driver of 60 s, the answer grace of 5 s, the status log's write of 60 s and its retries for an hour.
inline constexpr std::chrono::milliseconds kUnderWay = std::chrono::hours(1) + std::chrono::seconds(125);

// The store filter of the records between two bounds (either order; a zero bound is open) that the
// condition selects: tables, table record (matched as a whole id) and, when asked, users and commands.
json::Value SelectionFilter(service::timex::Time before, service::timex::Time after, const entity::Condition& cond,
                            bool usersAndCommands);

class InstructCycle {
 public:
  // `workers` bounds how many cleans and archives run at once in the background; `underWay` is the
  // longest a command's record waits for its final status log; `round` is the records of a round.
  InstructCycle(std::shared_ptr<RecordPlatform> platform, std::shared_ptr<service::ormdb::Client> db,
                ctx::Clock& clock = ctx::SystemClock(), size_t workers = 2,
                std::chrono::milliseconds underWay = kUnderWay, int64_t round = kArchiveBatch);
  // Waits for the cleans and archives in progress.
  ~InstructCycle();
  InstructCycle(const InstructCycle&) = delete;
  InstructCycle& operator=(const InstructCycle&) = delete;

  // The platform: users, tables and table records of the archived list, operation-log entries and
  // the projects.
  const std::shared_ptr<RecordPlatform> GrpcClient;
  const std::shared_ptr<service::ormdb::Client> DB;

  // The plan with its last edit at now; a new plan also gets its creation time and is enabled.
  entity::CycleConfig NewWrap(entity::CycleConfig plan, bool create) const;

  // Stores a new plan (a new object id when it has none) and answers it as stored.
  errors::Result<entity::CycleConfig> InsertCycleConfig(const ctx::Context& c, const std::string& project,
                                                        entity::CycleConfig plan, const std::string& taskType,
                                                        const entity::UserInfo& user);
  // The plans the query selects, of the task type when it is not empty.
  errors::Result<QueryResult<entity::CycleEntity>> QueryCycleConfig(const ctx::Context& c, const std::string& project,
                                                                    QueryOption query, const std::string& taskType);
  // Every stored plan of the project, of both task types, with all its columns.
  errors::Result<std::vector<entity::CycleEntity>> AllCycleConfigs(const ctx::Context& c, const std::string& project);
  // The row of the id; an empty row when there is none.
  errors::Result<entity::CycleEntity> QueryCycleConfigById(const ctx::Context& c, const std::string& project,
                                                           const std::string& id, const std::string& taskType);
  // The plan of the name and task type, or none.
  errors::Result<std::optional<entity::CycleConfig>> QueryCycleConfigByName(const ctx::Context& c,
                                                                            const std::string& project,
                                                                            const std::string& name,
                                                                            const std::string& taskType);
  // Writes the row's values to the plan of the name and task type. A name another plan of the task
  // type has is refused (130060009), also when two updates race for it.
  errors::Error UpdateCycleConfig(const ctx::Context& c, const std::string& project, const std::string& planName,
                                  const entity::CycleEntity& row, const std::string& taskType,
                                  const entity::UserInfo& user);
  // Answers the number of plans deleted, and in `deleted` (when given) their names as stored; a list of
  // any length is deleted in one transaction.
  errors::Result<int64_t> DeleteCycleConfigByNames(const ctx::Context& c, const std::string& project,
                                                   const std::vector<std::string>& names, const std::string& taskType,
                                                   const entity::UserInfo& user,
                                                   std::vector<std::string>* deleted = nullptr);
  bool ConfigExists(const ctx::Context& c, const std::string& project, const std::string& name,
                    const std::string& taskType);
  // Every project of the platform.
  errors::Result<std::vector<service::entitys::ProjectSchema>> ListProjects();

  // Starts a clean or an archive of the records between `after` and `before` (either order; the zero
  // time is an open lower bound) that the condition selects, and answers how many of them it moves.
  errors::Result<int64_t> HandleLogs(const ctx::Context& c, const std::string& project, const std::string& taskType,
                                     service::timex::Time before, service::timex::Time after,
                                     const entity::Condition& cond);
  errors::Result<int64_t> TransferArcLogs(const ctx::Context& c, const std::string& project,
                                          const std::string& taskType, service::timex::Time before,
                                          service::timex::Time after, const entity::Condition& cond);
  // Moves archived records with their relations and status logs back, in one transaction; ids that
  // are not archived are passed over.
  errors::Error RestoreLogByIDs(const ctx::Context& c, const std::string& project, const std::vector<std::string>& ids);

  errors::Result<QueryResult<entity::DriverInstruct>> QueryArcInstruct(const ctx::Context& c,
                                                                       const std::string& project, QueryOption query);
  errors::Result<QueryResult<entity::DriverInstructRelation>> QueryArcInstructRelation(const ctx::Context& c,
                                                                                       const std::string& project,
                                                                                       QueryOption query);
  errors::Result<QueryResult<entity::DriverInstructLog>> QueryArcInstructLog(const ctx::Context& c,
                                                                             const std::string& project,
                                                                             QueryOption query);
  // The archived row of the id; an empty row when there is none.
  errors::Result<entity::DriverInstruct> QueryArcLogById(const ctx::Context& c, const std::string& project,
                                                         const std::string& id);
  // Deletes archived records with their archived relations and status logs, a list of any length in
  // one transaction; answers the number of archived records deleted.
  errors::Result<int64_t> DeleteArcLogs(const ctx::Context& c, const std::string& project,
                                        const std::vector<std::string>& ids);
  // Deletes the archived records of a time range, tables and table record (users and commands are
  // not part of it), round by round; answers the number deleted.
  errors::Result<int64_t> DeleteArcLogByConfigs(const ctx::Context& c, const std::string& project,
                                                service::timex::Time before, service::timex::Time after,
                                                const entity::Condition& cond);

  errors::Error InsertLog(const std::string& project, const entity::OperationLog& entry);
  void ConfigLog(const std::string& project, const std::string& operation, const entity::CycleConfig& plan);

  // Blocks until no clean or archive is queued or running.
  void WaitIdle();

 private:
  struct Transfer;
  // The error of a write that a unique key refused: 130060009 when another plan of the task type holds
  // the name now, 100030001 naming the id when a plan holds the id of a new one (`newId`, empty for an
  // update), else the error as it was.
  errors::Error KeyTaken(const ctx::Context& c, const std::string& project, const errors::Error& err,
                         const std::string& name, const std::string& newId, const std::string& taskType);
  void RunTransfer(const Transfer& t);
  // How many of the records the filter selects a round at `since` would leave as under way, counted by
  // the store without reading them.
  errors::Result<int64_t> CountUnderWay(const ctx::Context& c, const std::string& project, json::Value filter,
                                        service::timex::Time since);
  errors::Error EnsureTables(const ctx::Context& c, const std::string& project, bool archive);

  ctx::Clock& clock_;
  const std::chrono::milliseconds underWay_;
  const int64_t round_;
  // Last, so that it drains before anything it uses goes away. `workers` transfers at once and 1,024
  // waiting; beyond that the caller runs its transfer itself, so an accepted one always runs.
  service::executor::Bounded pool_;
};

}  // namespace internal::model
