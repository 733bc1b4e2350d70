// Clean and archive plans of instruction records: the periodic plan as users send it and as it is held
// in memory, its stored row (table driver_instruct_cron), one-time requests, and the operation-log
// entries written after each run.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ctx/clock.h"
#include "errors/errors.h"
#include "json/json.h"
#include "service/entitys/table.h"
#include "service/ormdb/dialect.h"
#include "service/ormdb/schema.h"
#include "service/util/timex/json_time.h"

namespace service::cron::interval {
class Job;
}

namespace internal::entity {

namespace timex = service::timex;

// Task types.
inline constexpr const char* kTaskClean = "clean";
inline constexpr const char* kTaskArchive = "archive";

// Cycle types.
inline constexpr const char* kCycleDay = "day";
inline constexpr const char* kCycleWeek = "week";
inline constexpr const char* kCycleMonth = "month";
inline constexpr const char* kCycleYear = "year";

// The largest cycle or duration the stored row keeps: both columns are 8-bit integers.
inline constexpr int64_t kMaxCycleNumber = 127;

// The longest plan name (in characters) that the unique index of every server compares whole: MySQL's
// holds the first ones of a text. A new plan, or a change to another name, may not have a longer one;
// plans stored with one keep it.
inline constexpr size_t kMaxPlanNameLength = service::ormdb::kIndexedTextLength;
// The refusal of a name longer than that; nullptr for every other name.
errors::Error CheckNewPlanName(std::string_view name);

// Action types of a one-time request.
using ActionType = std::string;
inline constexpr const char* kActionBetween = "between";
inline constexpr const char* kActionRetained = "retained";

struct IdName {
  std::string Id;
  std::string Name;
  std::string Value;
  bool operator==(const IdName&) const = default;
};
JSON_FIELDS(IdName, JF(Id, "id"), JF(Name, "name"), JF(Value, "value"))

// One record of a platform table.
struct TableRecordSchema {
  std::string ID;
  std::string Name;
  service::entitys::TableSchema Table;
};
JSON_FIELDS(TableRecordSchema, JF(ID, "id"), JF(Name, "name"), JF(Table, "table"))

// Which instruction records a plan or a one-time request takes.
struct Condition {
  std::optional<TableRecordSchema> TableRecord;       // records whose device list holds this record
  std::vector<service::entitys::TableSchema> Tables;  // records of these tables
  std::vector<IdName> Users;                          // records made by these users (by Id)
  std::vector<IdName> Commands;                       // records of these command names (by Name)
};
JSON_FIELDS(Condition, JF(TableRecord, "tableData", json::kOmitEmpty), JF(Tables, "tables", json::kOmitEmpty),
            JF(Users, "users", json::kOmitEmpty), JF(Commands, "commands", json::kOmitEmpty))

// When in its cycle a periodic plan runs.
struct ExecTimeConfig {
  std::string Month;  // month name of a yearly plan
  int TimeMonth = 0;  // 1..12, set by Validate
  std::string Weekday;
  int TimeWeek = 0;  // Sunday 0 .. Saturday 6, set by Validate
  int64_t Day = 0;   // day of the month
  std::string HMS;   // "HH:MM:SS"

  void UpdateNonNil(const ExecTimeConfig& change);
  // Normalises the fields for the cycle type and checks the month or weekday name.
  errors::Error Validate(const std::string& cycleType);
  // The six-field expression (seconds first) of a yearly plan.
  errors::Result<std::string> toCronExp(const std::string& cycleType) const;
  std::string JSONString() const;
  std::string ToTimeString() const { return HMS; }
};
JSON_FIELDS(ExecTimeConfig, JF(Month, "month", json::kOmitEmpty), JF(Weekday, "weekday", json::kOmitEmpty),
            JF(Day, "day", json::kOmitEmpty), JF(HMS, "hms"))

// Who asked for an operation.
struct UserInfo {
  std::string UserName;  // the user id of the token
  std::string RemoteAddr;

  void UpdateNonNil(const UserInfo& change);
};
JSON_FIELDS(UserInfo, JF(UserName, "user"), JF(RemoteAddr, "remoteAddr"))

// The fields a user sends for a periodic plan.
struct CycleInput {
  std::string Id;
  std::optional<bool> Disabled;  // a disabled plan keeps its schedule, its runs do nothing
  std::string PlanName;          // unique per project and task type
  entity::Condition Condition;
  int64_t Cycle = 0;      // interval in units of the cycle type
  std::string CycleTyle;  // kept and returned, read by nothing
  std::string CycleType;
  ExecTimeConfig TimeConfig;
  int64_t Duration = 0;  // days of records to keep (clean plans)
  bool CleanArchive = false;

  // Takes the name, cycle type, cycle, disabled and time of day, month, weekday and day that the
  // change sets; never the id, the condition, the duration or clean_archive.
  void UpdateNonNil(const CycleInput& change);
  std::string JSONString() const;
};
JSON_FIELDS(CycleInput, JF(Id, "id"), JF(Disabled, "disabled"), JF(PlanName, "name"), JF(Condition, "", json::kEmbed),
            JF(Cycle, "cycle", json::kOmitEmpty), JF(CycleTyle, "cycle_tyle", json::kOmitEmpty),
            JF(CycleType, "cycle_type", json::kOmitEmpty), JF(TimeConfig, "time_config"),
            JF(Duration, "duration", json::kOmitEmpty), JF(CleanArchive, "clean_archive", json::kOmitEmpty))

struct CycleEntity;
struct OperationLog;

// A periodic plan as held in memory.
struct CycleConfig {
  CycleInput Input;
  bool Valid = false;  // Validate passed; cleared by every merge
  UserInfo User;       // who created the plan
  std::string TaskType;
  timex::Time LastEdit;
  timex::Time CreateTime;

  errors::Result<CycleEntity> ToEntity() const;
  // Fills the plan from the row; Valid stays false.
  errors::Result<CycleConfig*> FromEntity(const CycleEntity* e);
  void UpdateNonNil(const CycleConfig& change);
  // Checked once: a plan that passed returns at once until the next merge.
  errors::Error Validate();
  std::string ToCronExp() const;
  // The operation-log entry of one periodic run: n records taken, an archived records deleted.
  OperationLog GenerateLog(int64_t n, int64_t an) const;
};
JSON_FIELDS(CycleConfig, JF(Input, "", json::kEmbed), JF(User, "user"), JF(TaskType, "task_type"),
            JF(LastEdit, "last_edit"), JF(CreateTime, "create_time"))

// The stored plan.
struct CycleEntity {
  std::string ID;
  std::string PlanName;
  std::optional<bool> Disabled;
  std::optional<std::string> TableRecord;  // JSON of the TableRecordSchema
  std::optional<std::string> Tables;       // JSON lists
  std::optional<std::string> Users;
  std::optional<std::string> Commands;
  std::string CycleTyle;
  int64_t Cycle = 0;
  std::string CycleType;
  std::optional<std::string> TimeConfig;  // JSON of the ExecTimeConfig
  std::optional<int64_t> Duration;
  bool CleanArchive = false;
  std::string TaskType;
  std::optional<std::string> User;  // JSON of the UserInfo
  std::optional<timex::Time> CreateTime;
  std::optional<timex::Time> LastEdit;

  std::string TableName() const { return "driver_instruct_cron"; }
};
// The two numbers are 8-bit columns: smallint holds them on either server. A name is unique within its
// task type (the texts stay unbounded; MySQL indexes their first kMaxPlanNameLength characters).
ORM_FIELDS(CycleEntity, OF(ID, "id", service::ormdb::kPrimaryKey | service::ormdb::kNotNull).Comment("用户唯一标识"),
           OF(PlanName, "name", service::ormdb::kNotNull, "text")
               .UniqueIndex("idx_driver_instruct_cron_name_task_type")
               .Comment("计划名称"),
           OF(Disabled, "disabled").Comment("是否禁用"), OF(TableRecord, "table_record").Comment("指令设备"),
           OF(Tables, "tables").Comment("指令模型"), OF(Users, "users").Comment("指令用户"),
           OF(Commands, "commands").Comment("指令名称"), OF(CycleTyle, "cycle_tyle").Comment("制令范围"),
           OF(Cycle, "cycle", 0u, "smallint").Comment("周期"), OF(CycleType, "cycle_type").Comment("周期类型"),
           OF(TimeConfig, "time_config").Comment("时间配置"),
           OF(Duration, "duration", 0u, "smallint").Comment("保留天数"),
           OF(CleanArchive, "clean_archive").Comment("清除时是否同时清除同类型归档信息"),
           OF(TaskType, "task_type", service::ormdb::kNotNull, "text")
               .UniqueIndex("idx_driver_instruct_cron_name_task_type")
               .Comment("配置类型"),
           OF(User, "user").Comment("用户信息"),
           OF(CreateTime, "createTime", service::ormdb::kNotNull | service::ormdb::kAutoCreateTime).Comment("创建时间"),
           OF(LastEdit, "lastEdit", service::ormdb::kNotNull).Comment("修改时间"))
JSON_FIELDS(CycleEntity, JF(ID, "id"), JF(PlanName, "name"), JF(Disabled, "disabled"),
            JF(TableRecord, "table_record", json::kOmitEmpty), JF(Tables, "tables", json::kOmitEmpty),
            JF(Users, "users", json::kOmitEmpty), JF(Commands, "commands", json::kOmitEmpty),
            JF(CycleTyle, "cycle_tyle"), JF(Cycle, "cycle"), JF(CycleType, "cycle_type"), JF(TimeConfig, "time_config"),
            JF(Duration, "duration"), JF(CleanArchive, "clean_archive"), JF(TaskType, "task_type"), JF(User, "user"),
            JF(CreateTime, "create_time", json::kOmitEmpty), JF(LastEdit, "last_edit", json::kOmitEmpty))

// Range bounds of a one-time request, as local clock readings "YYYY-MM-DD hh:mm:ss".
struct OperationTime {
  std::string Lt;
  std::string Gt;
  std::string Lte;
  std::string Gte;

  // The lower bound: Gte when set, else Gt; the zero time when neither is. A text that does not read
  // as a clock reading is an error.
  errors::Result<timex::Time> GetStartTime() const;
  // The upper bound: Lte, else Lt.
  errors::Result<timex::Time> GetEndTime() const;
};
JSON_FIELDS(OperationTime, JF(Lt, "$lt"), JF(Gt, "$gt"), JF(Lte, "$lte"), JF(Gte, "$gte"))

// A one-time clean or archive.
struct OnetimeConfig {
  entity::ActionType ActionType;
  int64_t Duration = 0;
  entity::Condition Condition;
  OperationTime Time;
  UserInfo User;
  bool CleanArchive = false;

  OperationLog GenerateLog(const std::string& taskType, int64_t n, int64_t an) const;
};
JSON_FIELDS(OnetimeConfig, JF(ActionType, "actionType"), JF(Duration, "duration"), JF(Condition, "", json::kEmbed),
            JF(Time, "time"), JF(User, "user"), JF(CleanArchive, "clean_archive"))

// An operation-log entry sent to the platform.
struct OperationLog {
  std::string Type;
  std::string Message;
  json::Value Data;
  std::string Diff;
  std::string RemoteAddr;
  IdName User;
};
JSON_FIELDS(OperationLog, JF(Type, "type"), JF(Message, "message"), JF(Data, "data"), JF(Diff, "diff"),
            JF(RemoteAddr, "remoteAddr"), JF(User, "user"))

// A scheduled plan: the scheduler's job, the plan it was made from and its project.
struct CronJob {
  std::shared_ptr<service::cron::interval::Job> Job;
  CycleConfig Config;
  std::string ProjectId;
};

// Reads "YYYY-MM-DD hh:mm:ss" in the local zone.
errors::Result<ctx::Time> ParseLocalDateTime(const std::string& text);

}  // namespace internal::entity
