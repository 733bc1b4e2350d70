// Instruction records (one row per attempt to send a command, a tag write or a batch command), the
// relations that tie an attempt to its serial number, and the status logs written under that number.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "errors/errors.h"
#include "internal/model/entity/command.h"
#include "json/json.h"
#include "service/entitys/schema.h"
#include "service/entitys/table.h"
#include "service/entitys/user.h"
#include "service/ormdb/schema.h"
#include "service/util/timex/json_time.h"

namespace internal::entity {

namespace timex = service::timex;

struct DriverInstruct {
  std::string ID;
  std::string User;                      // user id
  std::string Table;                     // table id
  std::optional<std::string> TableData;  // JSON list of record ids
  std::optional<std::string> Command;    // JSON of a Command
  std::optional<std::string> Tag;        // JSON of a WriteTag
  std::optional<timex::Time> Time;

  std::string TableName() const { return "driver_instruct"; }
  bool operator==(const DriverInstruct&) const = default;
};

ORM_FIELDS(DriverInstruct,
           // behind the time in idx_time_id: a list page far from the newest is counted off in the index
           // alone, without reading the rows it skips
           OF(ID, "id", service::ormdb::kPrimaryKey | service::ormdb::kNotNull, "varchar(30)")
               .Index("idx_time_id", service::ormdb::kAsc, 1)
               .Comment("唯一标识"),
           OF(User, "user", service::ormdb::kNotNull).Comment("用户ID"), OF(Table, "table").Comment("表名"),
           OF(TableData, "tableData").Comment("工作表数据ID数组"), OF(Command, "command").Comment("指令数据"),
           OF(Tag, "tag").Comment("数据点"),
           OF(Time, "time", service::ormdb::kNotNull).Index("idx_time").Index("idx_time_id").Comment("创建时间"))

JSON_FIELDS(DriverInstruct, JF(ID, "id", json::kOmitEmpty), JF(User, "user", json::kOmitEmpty),
            JF(Table, "table", json::kOmitEmpty), JF(TableData, "tableData", json::kOmitEmpty),
            JF(Command, "command", json::kOmitEmpty), JF(Tag, "tag", json::kOmitEmpty),
            JF(Time, "time", json::kOmitEmpty))

struct DriverInstructRelation {
  std::string ID;
  std::string InstructID;
  std::string SerialNo;

  std::string TableName() const { return "driver_instruct_relations"; }
  bool operator==(const DriverInstructRelation&) const = default;
};

ORM_FIELDS(DriverInstructRelation,
           OF(ID, "id", service::ormdb::kPrimaryKey | service::ormdb::kNotNull, "varchar(30)").Comment("唯一标识"),
           // instruction lists read the relations of a page by instruction id
           OF(InstructID, "instructid", service::ormdb::kNotNull).Index("idx_instructid").Comment("驱动指令id"),
           OF(SerialNo, "serialNo", service::ormdb::kNotNull).Index("idx_serialno").Comment("流水号"))

JSON_FIELDS(DriverInstructRelation, JF(ID, "id", json::kOmitEmpty), JF(InstructID, "instructid", json::kOmitEmpty),
            JF(SerialNo, "serialNo", json::kOmitEmpty))

struct DriverInstructLog {
  std::string ID;
  std::string Type;  // kFinalLogType from the command road, "驱动" from a driver's report
  std::string SerialNo;
  std::string Status;
  std::string Desc;
  std::optional<timex::Time> Time;

  std::string TableName() const { return "driver_instruct_log"; }
  bool operator==(const DriverInstructLog&) const = default;
};

// The type of the status log the command road writes when an attempt has ended: its final one. The
// archive's rule for records under way looks for it.
inline constexpr const char* kFinalLogType = "驱动管理";

ORM_FIELDS(DriverInstructLog,
           OF(ID, "id", service::ormdb::kPrimaryKey | service::ormdb::kNotNull, "varchar(30)").Comment("唯一标识"),
           OF(Type, "type", service::ormdb::kNotNull).Comment("类型"),
           OF(SerialNo, "serialNo", service::ormdb::kNotNull).Index("idx_serialno").Comment("流水号"),
           OF(Status, "status", service::ormdb::kNotNull).Comment("状态"), OF(Desc, "desc").Comment("描述"),
           OF(Time, "time", service::ormdb::kNotNull).Index("idx_time").Comment("创建时间"))

JSON_FIELDS(DriverInstructLog, JF(ID, "id", json::kOmitEmpty), JF(Type, "type", json::kOmitEmpty),
            JF(SerialNo, "serialNo", json::kOmitEmpty), JF(Status, "status", json::kOmitEmpty),
            JF(Desc, "desc", json::kOmitEmpty), JF(Time, "time", json::kOmitEmpty))

struct DriverInstructLogSchema {
  std::string ID;
  std::string Type;
  std::string SerialNo;
  std::string Status;
  std::string Desc;
  std::string Time;

  // A time that does not parse leaves the row without one.
  DriverInstructLog ToEntity() const;
  // A null row leaves the record as it is.
  DriverInstructLogSchema* FromEntity(const DriverInstructLog* e);
  bool operator==(const DriverInstructLogSchema&) const = default;
};

JSON_FIELDS(DriverInstructLogSchema, JF(ID, "id", json::kOmitEmpty), JF(Type, "type", json::kOmitEmpty),
            JF(SerialNo, "serialNo", json::kOmitEmpty), JF(Status, "status", json::kOmitEmpty),
            JF(Desc, "desc", json::kOmitEmpty), JF(Time, "time", json::kOmitEmpty))

struct DriverInstructSchema {
  std::string ID;
  std::optional<service::entitys::UserSchema> User;
  std::optional<service::entitys::TableSchema> Table;  // always written, null when absent
  List<JSONMap> TableData;                             // records, each with at least "id"
  std::optional<entity::Command> Command;
  std::optional<WriteTag> Tag;
  std::vector<DriverInstructLogSchema> Logs;  // not stored
  std::string Time;

  errors::Result<DriverInstruct> ToEntity() const;
  errors::Result<DriverInstructSchema*> FromEntity(const DriverInstruct* e);
};

JSON_FIELDS(DriverInstructSchema, JF(ID, "id", json::kOmitEmpty), JF(User, "user", json::kOmitEmpty),
            JF(Table, "table"), JF(TableData, "tableData", json::kOmitEmpty), JF(Command, "command", json::kOmitEmpty),
            JF(Tag, "tag", json::kOmitEmpty), JF(Logs, "logs", json::kOmitEmpty), JF(Time, "time", json::kOmitEmpty))

}  // namespace internal::entity
