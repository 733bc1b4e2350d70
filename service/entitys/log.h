// The platform's operation log: who did what to which data. LogSchema is the document this service sends
// for its commands, batch runs and tag writes, so its keys are what the platform's log service reads.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "errors/errors.h"
#include "json/json.h"
#include "service/entitys/dashboard.h"
#include "service/entitys/flow.h"
#include "service/entitys/general.h"
#include "service/entitys/schema.h"
#include "service/entitys/table.h"
#include "service/entitys/user.h"
#include "service/ormdb/schema.h"

namespace service::entitys {

// The loaded rows (User, Table, Flow, ...) and the department lists are not stored.
struct Log {
  // Primary key of the row.
  std::string ID;
  std::string RemoteAddr;
  // Stays unset when the shape has no time. Its column is marked to take the creation time and
  // shares one index with the user and another with the type.
  std::optional<timex::Time> Time;
  // Optional so that no message differs from an empty one; an empty text in the shape leaves it
  // unset.
  std::optional<std::string> Message;
  // Unset when the shape has no data, "{}" when its data is present but empty.
  std::optional<std::string> Data;     // JSON object: the operation's data
  std::optional<std::string> OldData;  // JSON object: the data before
  // Stored in the column "user", but written to JSON as "userID", because the JSON key "user"
  // belongs to the loaded row below.
  std::string UserID;                  // acting user
  // ToEntity leaves this unset. When it is loaded, FromEntity prefers it to UserID.
  std::optional<service::entitys::User> User;
  // Follows the same rules as UserID: column "userops", JSON key "useropsID".
  std::string UserOpsID;  // user acted upon
  std::optional<service::entitys::User> UserOps;
  // Set from the nested table's id. FromEntity does not turn it back into a table shape unless
  // Table is loaded.
  std::string TableID;
  std::optional<service::entitys::Table> Table;
  // Text even when the record's id is a number: 12 becomes "12". A record without an "id" member
  // leaves it empty, and so does a null id.
  std::string TableDataID;
  // Not filled by ToEntity, which keeps only the id above; FromEntity hands the whole record on
  // when it is present.
  Object TableData;                        // the record
  // Unset for an absent or empty batch, "[]" for a batch in which no record has an id. When
  // reading, a list of whole records is accepted too.
  std::optional<std::string> TableDatas;   // JSON list of the record ids of a batch
  std::optional<std::string> DataSetting;  // JSON of a DataSetting
  // As with the role, warning and the other relations below, the id alone gives no shape in
  // FromEntity; the loaded row must be there.
  std::string FlowID;
  std::optional<service::entitys::Flow> Flow;
  std::string RoleID;
  std::optional<service::entitys::Role> Role;
  std::string ConfirmUserID;
  std::optional<service::entitys::User> ConfirmUser;
  std::string WarningID;
  std::optional<service::entitys::Warning> Warning;
  std::string DashboardID;
  std::optional<service::entitys::Dashboard> Dashboard;
  std::string EventID;
  std::optional<service::entitys::Event> Event;
  std::string EventHandlerID;
  std::optional<service::entitys::EventHandler> EventHandler;
  std::string ReportID;
  std::optional<service::entitys::Report> Report;
  std::string SystemVariableID;
  std::optional<service::entitys::SystemVariable> SystemVariable;
  // Travels separately from Department, so ids survive a conversion in both directions even when
  // no department is loaded.
  std::vector<std::string> DepartmentIds;
  // Unlike the other relations, ToEntity fills this with whole departments, each converted by its
  // own shape.
  std::vector<Dept> Department;
  // Stored as "{}" when the shape's object is present but empty.
  std::optional<std::string> Ext;  // JSON object: the record object
  std::optional<std::string> ExtName;
  std::optional<std::string> UserName;
  // Plain text in a column that takes no null. It is indexed alone and together with the time.
  std::string Type;
  std::optional<std::string> Diff;
  std::optional<std::string> NeedPermission;
  // Stored only when the object has members, yet FromEntity decodes any present text, so "" or
  // "[]" makes the conversion fail.
  std::optional<std::string> Extra;        // JSON object
  // Any JSON value but null, so a bare text is stored with its quotes: ok becomes "ok" in quotes.
  // Column and JSON key are both "signatures".
  std::optional<std::string> Signature;    // JSON: the electronic signatures
  // An empty list is stored as "[]"; an absent one leaves this unset.
  std::optional<std::string> Authorizers;  // JSON list of texts
  std::optional<std::string> DataTmpName;
  std::optional<std::string> ObjTmpName;
  std::optional<std::string> Level;

  std::string TableName() const { return table::kLog; }
};

// Relations are nested shapes here where the row has an id beside an optional loaded row. All
// members are left out of the JSON when empty, so absent and empty objects look alike once
// written, though ToEntity tells them apart.
struct LogSchema {
  std::string ID;
  std::string RemoteAddr;
  // A text without a zone is read as local time. FromEntity writes RFC 3339 with the local offset,
  // so the form can change on a round trip: in a zone eight hours east, "2024-05-01 08:30:00"
  // comes back as "2024-05-01T08:30:00+08:00".
  std::string Time;
  std::string Message;
  // An empty object is stored as "{}" by ToEntity but left out when this shape is written as JSON.
  Object Data;
  Object OldData;
  // Only its id reaches the row.
  std::optional<TableSchema> Table;
  // After FromEntity this may hold nothing but an id, when the row had a user id and no loaded
  // user. Don't take an empty name to mean that the user has none.
  std::optional<UserSchema> User;
  std::optional<UserSchema> UserOps;
  Object TableData;
  // ToEntity keeps only the ids, as texts, and skips records whose id is missing or null. A batch
  // of ids 5 and 7 therefore comes back as records with "5" and "7".
  List<JSONMap> TableDatas;
  // The type is written with its namespace because the member has the same name. After a
  // successful FromEntity it is present, so it appears in the JSON even when the row had none.
  std::optional<service::entitys::DataSetting> DataSetting;
  // Absent after FromEntity when the row holds only a flow id.
  std::optional<FlowSchema> Flow;
  std::optional<RoleSchema> Role;
  std::optional<UserSchema> ConfirmUser;
  std::optional<WarningSchema> Warning;
  std::optional<DashboardSchema> Dashboard;
  std::optional<EventSchema> Event;
  std::optional<EventHandlerSchema> EventHandler;
  std::optional<ReportSchema> Report;
  std::optional<SystemVariableSchema> SystemVariable;
  std::string Type;
  std::string Diff;
  std::string NeedPermission;
  std::string ExtName;
  std::string UserName;
  std::vector<std::string> DepartmentIds;
  // FromEntity appends to this list, so filling the same object twice would repeat the
  // departments; start from a fresh shape.
  std::vector<DeptSchema> Department;
  Object Ext;
  Object Extra;
  // Null counts as absent and is not stored. Other values, lists and texts alike, are kept as they
  // are.
  json::Value Signature;
  List<std::string> Authorizers;
  std::string DataTmpName;
  std::string ObjTmpName;
  std::string Level;

  // Builds a new row and leaves the shape unchanged. On failure no row is returned, only the error
  // of the first member that failed, in the order of the conversion calls rather than of the
  // members above.
  errors::Result<service::entitys::Log> ToEntity() const;
  // The shape always gets a DataSetting. A stored batch of record ids comes back as records holding
  // only their "id".
  errors::Result<LogSchema*> FromEntity(const service::entitys::Log* e);
};

ORM_FIELDS(Log, OF(ID, "id", ormdb::kPrimaryKey | ormdb::kNotNull).Comment("日志唯一标识"),
           OF(RemoteAddr, "remoteAddr", ormdb::kNotNull).Comment("访问地址"),
           OF(Time, "time", ormdb::kNotNull | ormdb::kAutoCreateTime)
               .Index("idx_time", ormdb::kDesc)
               .Index("idx_user_time", ormdb::kDesc)
               .Index("idx_type_time", ormdb::kDesc)
               .Comment("日志创建时间"),
           OF(Message, "message").Comment("操作信息"), OF(Data, "data", 0, "json").Comment("操作数据"),
           OF(OldData, "oldData", 0, "json").Comment("原有操作数据"),
           OF(UserID, "user", 0, "varchar(24)").Index("idx_user").Index("idx_user_time").Comment("用户ID"),
           OF(UserOpsID, "userops", ormdb::kIndex, "varchar(24)").Comment("操作用户ID"),
           OF(TableID, "table", ormdb::kIndex).Comment("工作表ID"),
           OF(TableDataID, "tableData", ormdb::kIndex).Comment("工作表记录ID"),
           OF(TableDatas, "tableDatas").Comment("批量工作表记录ID"),
           OF(FlowID, "flow", ormdb::kIndex, "varchar(24)").Comment("流程ID"),
           OF(RoleID, "role", ormdb::kIndex, "varchar(24)").Comment("角色ID"),
           OF(ConfirmUserID, "confirmUser", ormdb::kIndex, "varchar(24)").Comment("确认者ID"),
           OF(WarningID, "warning", ormdb::kIndex, "varchar(24)").Comment("报警ID"),
           OF(DashboardID, "dashboard", ormdb::kIndex, "varchar(24)").Comment("画面ID"),
           OF(EventID, "event", ormdb::kIndex, "varchar(24)").Comment("事件ID"),
           OF(EventHandlerID, "eventHandler", ormdb::kIndex, "varchar(24)").Comment("事件handle的ID"),
           OF(ReportID, "report", ormdb::kIndex, "varchar(24)").Comment("报表ID"),
           OF(SystemVariableID, "systemVariable", ormdb::kIndex, "varchar(24)").Comment("系统变量ID"),
           OF(Ext, "ext").Comment("工作表记录对象"), OF(ExtName, "extName").Comment("工作表表名"),
           OF(UserName, "userName").Comment("操作用户名"),
           OF(Type, "type", ormdb::kNotNull).Index("idx_type").Index("idx_type_time").Comment("日志类型"),
           OF(Diff, "diff").Comment("日志语义化"), OF(NeedPermission, "needPermission").Comment("查看需要的权限"),
           OF(Extra, "extra").Comment("额外属性"), OF(Signature, "signatures").Comment("电子签名配置"),
           OF(Authorizers, "authorizers").Comment("授权"), OF(DataTmpName, "dataTmpName").Comment("临时内容名称"),
           OF(ObjTmpName, "objTmpName").Comment("临时对象名称"), OF(Level, "level").Comment("级别"))

JSON_FIELDS(Log, JF(ID, "id", kOmit), JF(RemoteAddr, "remoteAddr", kOmit), JF(Time, "time", kOmit),
            JF(Message, "message", kOmit), JF(Data, "data", kOmit), JF(OldData, "oldData", kOmit),
            JF(UserID, "userID", kOmit), JF(User, "user", kOmit), JF(UserOpsID, "useropsID", kOmit),
            JF(UserOps, "userops", kOmit), JF(TableID, "tableID", kOmit), JF(Table, "table", kOmit),
            JF(TableDataID, "tableDataID", kOmit), JF(TableData, "tableData", kOmit),
            JF(TableDatas, "tableDatas", kOmit), JF(DataSetting, "dataSetting", kOmit), JF(FlowID, "flowID", kOmit),
            JF(Flow, "flow", kOmit), JF(RoleID, "roleID", kOmit), JF(Role, "role", kOmit),
            JF(ConfirmUserID, "confirmUserID", kOmit), JF(ConfirmUser, "confirmUser", kOmit),
            JF(WarningID, "warningID", kOmit), JF(Warning, "warning", kOmit), JF(DashboardID, "dashboardID", kOmit),
            JF(Dashboard, "dashboard", kOmit), JF(EventID, "eventID", kOmit), JF(Event, "event", kOmit),
            JF(EventHandlerID, "eventHandlerID", kOmit), JF(EventHandler, "eventHandler", kOmit),
            JF(ReportID, "reportID", kOmit), JF(Report, "report", kOmit),
            JF(SystemVariableID, "systemVariableID", kOmit), JF(SystemVariable, "systemVariable", kOmit),
            JF(DepartmentIds, "departmentIds", kOmit), JF(Department, "department", kOmit), JF(Ext, "ext", kOmit),
            JF(ExtName, "extName", kOmit), JF(UserName, "userName", kOmit), JF(Type, "type", kOmit),
            JF(Diff, "diff", kOmit), JF(NeedPermission, "needPermission", kOmit), JF(Extra, "extra", kOmit),
            JF(Signature, "signatures", kOmit), JF(Authorizers, "authorizers", kOmit),
            JF(DataTmpName, "dataTmpName", kOmit), JF(ObjTmpName, "objTmpName", kOmit), JF(Level, "level", kOmit))

JSON_FIELDS(LogSchema, JF(ID, "id", kOmit), JF(RemoteAddr, "remoteAddr", kOmit), JF(Time, "time", kOmit),
            JF(Message, "message", kOmit), JF(Data, "data", kOmit), JF(OldData, "oldData", kOmit),
            JF(Table, "table", kOmit), JF(User, "user", kOmit), JF(UserOps, "userops", kOmit),
            JF(TableData, "tableData", kOmit), JF(TableDatas, "tableDatas", kOmit),
            JF(DataSetting, "dataSetting", kOmit), JF(Flow, "flow", kOmit), JF(Role, "role", kOmit),
            JF(ConfirmUser, "confirmUser", kOmit), JF(Warning, "warning", kOmit), JF(Dashboard, "dashboard", kOmit),
            JF(Event, "event", kOmit), JF(EventHandler, "eventHandler", kOmit), JF(Report, "report", kOmit),
            JF(SystemVariable, "systemVariable", kOmit), JF(Type, "type", kOmit), JF(Diff, "diff", kOmit),
            JF(NeedPermission, "needPermission", kOmit), JF(ExtName, "extName", kOmit), JF(UserName, "userName", kOmit),
            JF(DepartmentIds, "departmentIds", kOmit), JF(Department, "department", kOmit), JF(Ext, "ext", kOmit),
            JF(Extra, "extra", kOmit), JF(Signature, "signatures", kOmit), JF(Authorizers, "authorizers", kOmit),
            JF(DataTmpName, "dataTmpName", kOmit), JF(ObjTmpName, "objTmpName", kOmit), JF(Level, "level", kOmit))

}  // namespace service::entitys
