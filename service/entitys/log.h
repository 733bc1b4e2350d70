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
  std::string ID;
  std::string RemoteAddr;
  std::optional<timex::Time> Time;
  std::optional<std::string> Message;
  std::optional<std::string> Data;     // JSON object: the operation's data
  std::optional<std::string> OldData;  // JSON object: the data before
  std::string UserID;                  // acting user
  std::optional<service::entitys::User> User;
  std::string UserOpsID;  // user acted upon
  std::optional<service::entitys::User> UserOps;
  std::string TableID;
  std::optional<service::entitys::Table> Table;
  std::string TableDataID;
  Object TableData;                        // the record
  std::optional<std::string> TableDatas;   // JSON list of the record ids of a batch
  std::optional<std::string> DataSetting;  // JSON of a DataSetting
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
  std::vector<std::string> DepartmentIds;
  std::vector<Dept> Department;
  std::optional<std::string> Ext;  // JSON object: the record object
  std::optional<std::string> ExtName;
  std::optional<std::string> UserName;
  std::string Type;
  std::optional<std::string> Diff;
  std::optional<std::string> NeedPermission;
  std::optional<std::string> Extra;        // JSON object
  std::optional<std::string> Signature;    // JSON: the electronic signatures
  std::optional<std::string> Authorizers;  // JSON list of texts
  std::optional<std::string> DataTmpName;
  std::optional<std::string> ObjTmpName;
  std::optional<std::string> Level;

  std::string TableName() const { return table::kLog; }
};

struct LogSchema {
  std::string ID;
  std::string RemoteAddr;
  std::string Time;
  std::string Message;
  Object Data;
  Object OldData;
  std::optional<TableSchema> Table;
  std::optional<UserSchema> User;
  std::optional<UserSchema> UserOps;
  Object TableData;
  List<JSONMap> TableDatas;
  std::optional<service::entitys::DataSetting> DataSetting;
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
  std::vector<DeptSchema> Department;
  Object Ext;
  Object Extra;
  json::Value Signature;
  List<std::string> Authorizers;
  std::string DataTmpName;
  std::string ObjTmpName;
  std::string Level;

  errors::Result<service::entitys::Log> ToEntity() const;
  // The shape always gets a DataSetting. A stored batch of record ids comes back as records holding
  // only their "id".
  errors::Result<LogSchema*> FromEntity(const service::entitys::Log* e);
};

ORM_FIELDS(Log, OF(ID, "id", ormdb::kPrimaryKey | ormdb::kNotNull), OF(RemoteAddr, "remoteAddr", ormdb::kNotNull),
           OF(Time, "time", ormdb::kNotNull | ormdb::kAutoCreateTime), OF(Message, "message"),
           OF(Data, "data", 0, "json"), OF(OldData, "oldData", 0, "json"), OF(UserID, "user", 0, "varchar(24)"),
           OF(UserOpsID, "userops", 0, "varchar(24)"), OF(TableID, "table"), OF(TableDataID, "tableData"),
           OF(TableDatas, "tableDatas"), OF(FlowID, "flow", 0, "varchar(24)"), OF(RoleID, "role", 0, "varchar(24)"),
           OF(ConfirmUserID, "confirmUser", 0, "varchar(24)"), OF(WarningID, "warning", 0, "varchar(24)"),
           OF(DashboardID, "dashboard", 0, "varchar(24)"), OF(EventID, "event", 0, "varchar(24)"),
           OF(EventHandlerID, "eventHandler", 0, "varchar(24)"), OF(ReportID, "report", 0, "varchar(24)"),
           OF(SystemVariableID, "systemVariable", 0, "varchar(24)"), OF(Ext, "ext"), OF(ExtName, "extName"),
           OF(UserName, "userName"), OF(Type, "type", ormdb::kNotNull), OF(Diff, "diff"),
           OF(NeedPermission, "needPermission"), OF(Extra, "extra"), OF(Signature, "signatures"),
           OF(Authorizers, "authorizers"), OF(DataTmpName, "dataTmpName"), OF(ObjTmpName, "objTmpName"),
           OF(Level, "level"))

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
