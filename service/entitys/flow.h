// The platform's automation flows, events with their handlers, warnings (alarms), and the event
// document that a driver process reports.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ctx/clock.h"
#include "errors/errors.h"
#include "json/json.h"
#include "service/entitys/dashboard.h"
#include "service/entitys/schema.h"
#include "service/entitys/table.h"
#include "service/entitys/user.h"
#include "service/ormdb/schema.h"

namespace service::entitys {

namespace ormdb = service::ormdb;

struct Flow {
  std::string ID;
  std::string Name;
  std::optional<std::string> Flow;      // JSON object: the flow's graph
  std::optional<std::string> Settings;  // JSON object
  std::optional<std::string> Type;
  std::optional<bool> Disable;
  std::optional<bool> IsDelete;
  std::optional<bool> Invalid;
  std::optional<bool> NotSaveLog;
  std::optional<timex::Time> CreateTime;
  std::optional<timex::Time> ModifyTime;
  std::optional<timex::Time> StartTime;
  std::optional<timex::Time> EndTime;
  std::optional<std::string> Extra;        // JSON object
  std::optional<std::string> PublishFlow;  // JSON list of objects
  std::optional<std::string> Status;
  std::optional<bool> HasNoPublish;
  std::optional<std::string> I18nProp;  // JSON object

  std::string TableName() const { return table::kFlow; }
};

struct FlowSchema {
  std::string ID;
  std::string Name;
  Object Flow;
  Object Settings;
  std::string Type;
  std::optional<bool> Disable;
  std::optional<bool> IsDelete;
  std::optional<bool> Invalid;
  std::optional<bool> NotSaveLog;
  std::string CreateTime;
  std::string ModifyTime;
  std::string StartTime;
  std::string EndTime;
  Object Extra;
  List<JSONMap> PublishFlow;
  std::string Status;
  std::optional<bool> HasNoPublish;
  Object I18nProp;

  errors::Result<service::entitys::Flow> ToEntity() const;
  // A flow whose end time has passed (whole seconds, by `clock`) comes out invalid.
  errors::Result<FlowSchema*> FromEntity(const service::entitys::Flow* e, const ctx::Clock& clock = ctx::SystemClock());
};

struct EventHandler;
struct EventHandlerSchema;

struct Event {
  std::string ID;
  std::string Name;
  std::optional<std::string> Settings;  // JSON object
  std::optional<std::string> Type;
  std::vector<EventHandler> Handlers;    // not stored: the handlers when loaded
  std::vector<std::string> HandlersIds;  // not stored

  std::string TableName() const { return table::kEvent; }
};

struct EventSchema {
  std::string ID;
  std::string Name;
  Object Settings;
  std::string Type;
  std::vector<EventHandlerSchema> Handlers;
  std::vector<std::string> HandlersIds;

  errors::Result<service::entitys::Event> ToEntity() const;
  errors::Result<EventSchema*> FromEntity(const service::entitys::Event* e);
};

struct EventHandler {
  std::string ID;
  std::string Name;
  std::optional<std::string> Settings;  // JSON object
  std::optional<std::string> Type;
  std::string EventID;
  std::optional<service::entitys::Event> Event;  // not stored: the event when loaded

  std::string TableName() const { return table::kEventHandler; }
};

struct EventHandlerSchema {
  std::string ID;
  std::string Name;
  Object Settings;
  std::string Type;
  std::optional<EventSchema> Event;

  errors::Result<EventHandler> ToEntity() const;
  errors::Result<EventHandlerSchema*> FromEntity(const EventHandler* e);
};

struct Warning {
  std::string ID;
  std::optional<std::string> Level;
  std::optional<std::string> Uid;   // the warning device's number
  std::optional<std::string> Type;  // a type, or the JSON text of a list of types
  std::optional<std::string> Status;
  std::optional<std::string> Processed;
  std::optional<std::string> Desc;
  std::optional<std::string> Audio;
  std::optional<int64_t> Interval;
  std::optional<std::string> Ruleid;
  std::optional<std::string> Remark;
  std::string TableID;
  std::optional<service::entitys::Table> Table;  // not stored: the worksheet definition when loaded
  std::string TableDataID;
  std::optional<std::string> TableData;       // not stored: JSON object of the record
  std::optional<std::string> Fields;          // JSON list of objects
  std::optional<std::string> RecoveryFields;  // JSON list of objects
  std::optional<timex::Time> Time;
  std::optional<timex::Time> RecoveryTime;
  std::optional<timex::Time> ConfirmTime;
  std::optional<timex::Time> HandleTime;
  std::optional<std::string> Other;    // JSON object
  std::optional<std::string> WarnTag;  // JSON object: the data point
  std::optional<int64_t> TimesOfPlay;
  std::optional<bool> Handle;
  std::optional<bool> Alert;
  std::string HandleUserID;
  std::optional<User> HandleUser;  // not stored
  std::string ConfirmUserID;
  std::optional<User> ConfirmUser;  // not stored
  std::optional<std::string> WarnMode;
  std::optional<std::string> BroadcastContent;
  std::optional<std::string> BroadcastVoice;

  std::string TableName() const { return table::kWarning; }
};

struct WarningSchema {
  std::string ID;
  std::string Level;
  std::string Uid;
  json::Value Type;  // a text or a list of texts
  std::string Status;
  std::string Processed;
  std::string Desc;
  std::string Remark;
  std::string Audio;
  std::optional<int64_t> Interval;
  std::string Ruleid;
  std::optional<TableSchema> Table;
  Object TableData;
  List<JSONMap> Fields;
  List<JSONMap> RecoveryFields;
  std::string Time;
  std::string RecoveryTime;
  std::string ConfirmTime;
  std::string HandleTime;
  Object Other;
  Object WarnTag;
  std::optional<int64_t> TimesOfPlay;
  std::optional<bool> Handle;
  std::optional<bool> Alert;
  std::optional<UserSchema> HandleUser;
  std::optional<UserSchema> ConfirmUser;
  std::string WarnMode;
  std::string BroadcastContent;
  std::string BroadcastVoice;

  errors::Result<Warning> ToEntity() const;
  errors::Result<WarningSchema*> FromEntity(const Warning* e);
};

// A device's event as a driver process reports it. Every key is written, null when absent.
struct DriverEvent {
  std::string Table;  // worksheet of the device
  std::string ID;     // the device's record in that worksheet
  std::string EventID;
  std::optional<int64_t> UnixTime;  // Unix milliseconds
  json::Value Data;
  bool operator==(const DriverEvent&) const = default;
};

ORM_FIELDS(Flow, OF(ID, "id", ormdb::kPrimaryKey | ormdb::kNotNull, "varchar(30)"),
           OF(Name, "name", ormdb::kNotNull, "varchar(100)"), OF(Flow, "flow"), OF(Settings, "settings"),
           OF(Type, "type"), OF(Disable, "disable"), OF(IsDelete, "isDelete"), OF(Invalid, "invalid"),
           OF(NotSaveLog, "notSaveLog"), OF(CreateTime, "createTime", ormdb::kNotNull | ormdb::kAutoCreateTime),
           OF(ModifyTime, "modifyTime", ormdb::kAutoUpdateTime), OF(StartTime, "startTime"), OF(EndTime, "endTime"),
           OF(Extra, "extra"), OF(PublishFlow, "publishFlow"), OF(Status, "status"), OF(HasNoPublish, "hasNoPublish"),
           OF(I18nProp, "i18nProp"))

ORM_FIELDS(Event, OF(ID, "id", ormdb::kPrimaryKey | ormdb::kNotNull, "varchar(24)"),
           OF(Name, "name", ormdb::kNotNull, "varchar(100)"), OF(Settings, "settings"), OF(Type, "type"))

ORM_FIELDS(EventHandler, OF(ID, "id", ormdb::kPrimaryKey | ormdb::kNotNull, "varchar(24)"),
           OF(Name, "handlername", ormdb::kNotNull, "varchar(100)"), OF(Settings, "settings"), OF(Type, "type"),
           OF(EventID, "event", 0, "varchar(24)"))

ORM_FIELDS(Warning, OF(ID, "id", ormdb::kPrimaryKey | ormdb::kNotNull), OF(Level, "level"), OF(Uid, "uid"),
           OF(Type, "type"), OF(Status, "status"), OF(Processed, "processed"), OF(Desc, "desc"), OF(Audio, "audio"),
           OF(Interval, "interval"), OF(Ruleid, "ruleid"), OF(Remark, "remark"), OF(TableID, "table", ormdb::kNotNull),
           OF(TableDataID, "tableData"), OF(Fields, "fields"), OF(RecoveryFields, "recoveryFields"),
           OF(Time, "time", ormdb::kNotNull | ormdb::kAutoCreateTime), OF(RecoveryTime, "recoveryTime"),
           OF(ConfirmTime, "confirmTime"), OF(HandleTime, "handleTime"), OF(Other, "other"), OF(WarnTag, "warnTag"),
           OF(TimesOfPlay, "timesOfPlay"), OF(Handle, "handle"), OF(Alert, "alert"), OF(HandleUserID, "handleUser"),
           OF(ConfirmUserID, "confirmUser"), OF(WarnMode, "warnMode"), OF(BroadcastContent, "broadcastContent"),
           OF(BroadcastVoice, "broadcastVoice"))

JSON_FIELDS(Flow, JF(ID, "id", kOmit), JF(Name, "name", kOmit), JF(Flow, "flow", kOmit),
            JF(Settings, "settings", kOmit), JF(Type, "type", kOmit), JF(Disable, "disable", kOmit),
            JF(IsDelete, "isDelete", kOmit), JF(Invalid, "invalid", kOmit), JF(NotSaveLog, "notSaveLog", kOmit),
            JF(CreateTime, "createTime", kOmit), JF(ModifyTime, "modifyTime", kOmit), JF(StartTime, "startTime", kOmit),
            JF(EndTime, "endTime", kOmit), JF(Extra, "extra", kOmit), JF(PublishFlow, "publishFlow", kOmit),
            JF(Status, "status", kOmit), JF(HasNoPublish, "hasNoPublish", kOmit), JF(I18nProp, "i18nProp", kOmit))

JSON_FIELDS(FlowSchema, JF(ID, "id", kOmit), JF(Name, "name", kOmit), JF(Flow, "flow", kOmit),
            JF(Settings, "settings", kOmit), JF(Type, "type", kOmit), JF(Disable, "disable", kOmit),
            JF(IsDelete, "isDelete", kOmit), JF(Invalid, "invalid", kOmit), JF(NotSaveLog, "notSaveLog", kOmit),
            JF(CreateTime, "createTime", kOmit), JF(ModifyTime, "modifyTime", kOmit), JF(StartTime, "startTime", kOmit),
            JF(EndTime, "endTime", kOmit), JF(Extra, "extra", kOmit), JF(PublishFlow, "publishFlow", kOmit),
            JF(Status, "status", kOmit), JF(HasNoPublish, "hasNoPublish", kOmit), JF(I18nProp, "i18nProp", kOmit))

JSON_FIELDS(EventHandler, JF(ID, "id", kOmit), JF(Name, "handlername", kOmit), JF(Settings, "settings", kOmit),
            JF(Type, "type", kOmit), JF(EventID, "eventID", kOmit), JF(Event, "event", kOmit))

JSON_FIELDS(Event, JF(ID, "id", kOmit), JF(Name, "name", kOmit), JF(Settings, "settings", kOmit),
            JF(Type, "type", kOmit), JF(Handlers, "handlers", kOmit), JF(HandlersIds, "handlersIds", kOmit))

JSON_FIELDS(EventHandlerSchema, JF(ID, "id", kOmit), JF(Name, "handlername", kOmit), JF(Settings, "settings", kOmit),
            JF(Type, "type", kOmit), JF(Event, "event", kOmit))

JSON_FIELDS(EventSchema, JF(ID, "id", kOmit), JF(Name, "name", kOmit), JF(Settings, "settings", kOmit),
            JF(Type, "type", kOmit), JF(Handlers, "handlers", kOmit), JF(HandlersIds, "handlersIds", kOmit))

JSON_FIELDS(Warning, JF(ID, "id", kOmit), JF(Level, "level", kOmit), JF(Uid, "uid", kOmit), JF(Type, "type", kOmit),
            JF(Status, "status", kOmit), JF(Processed, "processed", kOmit), JF(Desc, "desc", kOmit),
            JF(Audio, "audio", kOmit), JF(Interval, "interval", kOmit), JF(Ruleid, "ruleid", kOmit),
            JF(Remark, "remark", kOmit), JF(TableID, "tableID", kOmit), JF(Table, "table", kOmit),
            JF(TableDataID, "tableDataID", kOmit), JF(TableData, "tableData", kOmit), JF(Fields, "fields", kOmit),
            JF(RecoveryFields, "recoveryFields", kOmit), JF(Time, "time", kOmit),
            JF(RecoveryTime, "recoveryTime", kOmit), JF(ConfirmTime, "confirmTime", kOmit),
            JF(HandleTime, "handleTime", kOmit), JF(Other, "other", kOmit), JF(WarnTag, "warnTag", kOmit),
            JF(TimesOfPlay, "timesOfPlay", kOmit), JF(Handle, "handle", kOmit), JF(Alert, "alert", kOmit),
            JF(HandleUserID, "handleUserID", kOmit), JF(HandleUser, "handleUser", kOmit),
            JF(ConfirmUserID, "confirmUserID", kOmit), JF(ConfirmUser, "confirmUser", kOmit),
            JF(WarnMode, "warnMode", kOmit), JF(BroadcastContent, "broadcastContent", kOmit),
            JF(BroadcastVoice, "broadcastVoice", kOmit))

JSON_FIELDS(WarningSchema, JF(ID, "id", kOmit), JF(Level, "level", kOmit), JF(Uid, "uid", kOmit),
            JF(Type, "type", kOmit), JF(Status, "status", kOmit), JF(Processed, "processed", kOmit),
            JF(Desc, "desc", kOmit), JF(Remark, "remark", kOmit), JF(Audio, "audio", kOmit),
            JF(Interval, "interval", kOmit), JF(Ruleid, "ruleid", kOmit), JF(Table, "table", kOmit),
            JF(TableData, "tableData", kOmit), JF(Fields, "fields", kOmit), JF(RecoveryFields, "recoveryFields", kOmit),
            JF(Time, "time", kOmit), JF(RecoveryTime, "recoveryTime", kOmit), JF(ConfirmTime, "confirmTime", kOmit),
            JF(HandleTime, "handleTime", kOmit), JF(Other, "other", kOmit), JF(WarnTag, "warnTag", kOmit),
            JF(TimesOfPlay, "timesOfPlay", kOmit), JF(Handle, "handle", kOmit), JF(Alert, "alert", kOmit),
            JF(HandleUser, "handleUser", kOmit), JF(ConfirmUser, "confirmUser", kOmit), JF(WarnMode, "warnMode", kOmit),
            JF(BroadcastContent, "broadcastContent", kOmit), JF(BroadcastVoice, "broadcastVoice", kOmit))

JSON_FIELDS(DriverEvent, JF(Table, "table"), JF(ID, "id"), JF(EventID, "eventId"), JF(UnixTime, "time"),
            JF(Data, "data"))

}  // namespace service::entitys
