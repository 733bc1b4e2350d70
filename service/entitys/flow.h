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

// One row of the flow table. Optional members keep "no value" apart from a real value such as
// false, while the JSON members hold undecoded text that FlowSchema parses and checks when it
// reads the row. Which members become columns, and under what names, is decided by the ORM_FIELDS
// list below.
struct Flow {
  std::string ID;
  // The column has a unique index, so two flows cannot share a name, and a row that is only
  // flagged IsDelete still occupies its own.
  std::string Name;
  // A member may bear its struct's name only while the struct declares no constructor; adding one
  // to Flow would stop this line from compiling.
  std::optional<std::string> Flow;      // JSON object: the flow's graph
  std::optional<std::string> Settings;  // JSON object
  std::optional<std::string> Type;
  std::optional<bool> Disable;
  std::optional<bool> IsDelete;
  // The stored flag alone does not tell whether a flow is still valid: FlowSchema::FromEntity also
  // looks at EndTime, and its answer can be true while this is false or absent.
  std::optional<bool> Invalid;
  std::optional<bool> NotSaveLog;
  // May be left empty although the column is not null, since kAutoCreateTime leaves it to the
  // store to fill on insert.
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

// The decoded form of a flow row: JSON texts become objects and times become texts. Plain strings
// stand where the row has optionals, so an empty text and a missing one look the same here and
// both drop out of the JSON.
struct FlowSchema {
  std::string ID;
  std::string Name;
  // An empty object that was given is stored as "{}", a missing one is not stored; on the way back
  // both are left out of the JSON.
  Object Flow;
  // Unlike Flow and Extra, an empty object is not stored at all; only settings with members reach
  // the row.
  Object Settings;
  std::string Type;
  std::optional<bool> Disable;
  std::optional<bool> IsDelete;
  std::optional<bool> Invalid;
  std::optional<bool> NotSaveLog;
  // Time texts may be a date, a local date and time, or carry a zone, and they come back in local
  // time with its offset: at +08:00, "2024-05-01" returns as "2024-05-01T00:00:00+08:00".
  std::string CreateTime;
  std::string ModifyTime;
  std::string StartTime;
  std::string EndTime;
  Object Extra;
  List<JSONMap> PublishFlow;
  std::string Status;
  std::optional<bool> HasNoPublish;
  Object I18nProp;

  // Encodes the objects and parses the times, stopping at the first member that fails with an
  // error that names it. The return type is spelled in full because plain Flow means the member
  // inside this struct.
  errors::Result<service::entitys::Flow> ToEntity() const;
  // A flow whose end time has passed (whole seconds, by `clock`) comes out invalid.
  errors::Result<FlowSchema*> FromEntity(const service::entitys::Flow* e, const ctx::Clock& clock = ctx::SystemClock());
};

// Event holds a vector of handlers and EventHandler holds an optional Event. A vector member may
// be declared with an incomplete element type, an optional may not, so the handler types are only
// announced here and Event must be defined before EventHandler. The two schema structs follow the
// same order.
struct EventHandler;
struct EventHandlerSchema;

// One row of the event table. The link to its handlers is kept on their side, in
// EventHandler::EventID, so saving an event does not write the two handler members.
struct Event {
  std::string ID;
  std::string Name;
  std::optional<std::string> Settings;  // JSON object
  std::optional<std::string> Type;
  // EventSchema::FromEntity converts each of these, and one handler that fails makes the whole
  // event fail, with its index in the error.
  std::vector<EventHandler> Handlers;    // not stored: the handlers when loaded
  // Passed on to the schema only when Handlers is filled too; ids alone are dropped.
  std::vector<std::string> HandlersIds;  // not stored

  std::string TableName() const { return table::kEvent; }
};

struct EventSchema {
  std::string ID;
  std::string Name;
  // Stored as "{}" even when empty, unlike the settings of flows and event handlers.
  Object Settings;
  std::string Type;
  // Output only: ToEntity ignores the handlers and their ids, so a change made here does not reach
  // the row.
  std::vector<EventHandlerSchema> Handlers;
  std::vector<std::string> HandlersIds;

  errors::Result<service::entitys::Event> ToEntity() const;
  // Decodes the settings before the handlers, so broken settings are reported first. A null row is
  // an error, "event is nil".
  errors::Result<EventSchema*> FromEntity(const service::entitys::Event* e);
};

// One row of the event handler table, tied to its event by EventID.
struct EventHandler {
  std::string ID;
  // Called "handlername" both as column and as JSON key, not "name". The unique index spans the
  // table, so handlers of different events cannot share a name either.
  std::string Name;
  std::optional<std::string> Settings;  // JSON object
  std::optional<std::string> Type;
  // The column is "event" but the JSON key is "eventID"; in JSON, "event" means the loaded event
  // below.
  std::string EventID;
  // Held by value: this is a copy, and changing it does not touch the Event that may in turn list
  // this handler.
  std::optional<service::entitys::Event> Event;  // not stored: the event when loaded

  std::string TableName() const { return table::kEventHandler; }
};

struct EventHandlerSchema {
  std::string ID;
  std::string Name;
  // An empty object is not stored; the row's settings then stay absent.
  Object Settings;
  std::string Type;
  // Only its id goes into the row, as EventID. An event given without an id is accepted and yields
  // an empty EventID.
  std::optional<EventSchema> Event;

  errors::Result<EventHandler> ToEntity() const;
  // Fills Event only from a loaded event. A row that carries just EventID gives a schema without
  // the event, so converting there and back loses the link.
  errors::Result<EventHandlerSchema*> FromEntity(const EventHandler* e);
};

// One row of the warning table. The worksheet, the record and the two users are each stored as an
// id, with a companion member for the loaded data that has no column.
struct Warning {
  std::string ID;
  std::optional<std::string> Level;
  std::optional<std::string> Uid;   // the warning device's number
  // A broken list text such as "[1,2" makes WarningSchema::FromEntity fail; it is not passed on as
  // a plain text.
  std::optional<std::string> Type;  // a type, or the JSON text of a list of types
  std::optional<std::string> Status;
  std::optional<std::string> Processed;
  std::optional<std::string> Desc;
  std::optional<std::string> Audio;
  std::optional<int64_t> Interval;
  std::optional<std::string> Ruleid;
  std::optional<std::string> Remark;
  // Stored in the column "table", while its JSON key is "tableID".
  std::string TableID;
  std::optional<service::entitys::Table> Table;  // not stored: the worksheet definition when loaded
  // Stored in the column "tableData". The same word as a JSON key means the whole record in the
  // member below, so take care which of the two a name refers to.
  std::string TableDataID;
  std::optional<std::string> TableData;       // not stored: JSON object of the record
  std::optional<std::string> Fields;          // JSON list of objects
  std::optional<std::string> RecoveryFields;  // JSON list of objects
  // Filled by the store on insert; WarningSchema::ToEntity leaves it absent even when the schema
  // has a time.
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

// The decoded form of a warning. It has no members for the worksheet, record and user ids:
// ToEntity takes them out of the nested objects, and FromEntity fills those objects only from
// loaded data.
struct WarningSchema {
  std::string ID;
  std::string Level;
  std::string Uid;
  // Null means no type, but an empty text is a type and is stored. Another JSON value, such as
  // {"k":1}, is stored as its text and comes back as that text, not as an object.
  json::Value Type;  // a text or a list of texts
  std::string Status;
  std::string Processed;
  std::string Desc;
  std::string Remark;
  std::string Audio;
  std::optional<int64_t> Interval;
  std::string Ruleid;
  std::optional<TableSchema> Table;
  // ToEntity keeps only the record's "id", as text: {"id":7,"name":"泵"} becomes the TableDataID
  // "7".
  Object TableData;
  // An empty list is stored as "[]" but is left out of the JSON on the way back.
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

  // Works through the type, then the recovery, confirm and handle times, then other, warnTag,
  // fields and recoveryFields. The first failure ends it, so this order decides which error a
  // caller sees.
  errors::Result<Warning> ToEntity() const;
  // Errors of a nested table or user are passed on behind the name of the member that held it. A
  // null row is an error, "warning is nil".
  errors::Result<WarningSchema*> FromEntity(const Warning* e);
};

// A device's event as a driver process reports it. Every key is written, null when absent.
struct DriverEvent {
  std::string Table;  // worksheet of the device
  std::string ID;     // the device's record in that worksheet
  std::string EventID;
  // Needs 64 bits: a present-day value such as 1714523400123 is far beyond the 32-bit range. Its
  // JSON key is "time".
  std::optional<int64_t> UnixTime;  // Unix milliseconds
  json::Value Data;
  bool operator==(const DriverEvent&) const = default;
};

// Members missing from these lists are not stored. Column names here and keys in the JSON_FIELDS
// lists are set separately and differ in places, so a renamed or added member has to be checked in
// both. An index name repeated on several columns, as idx_status_time on status and time, joins
// them in one index.
ORM_FIELDS(Flow, OF(ID, "id", ormdb::kPrimaryKey | ormdb::kNotNull, "varchar(30)").Comment("流程唯一标识"),
           OF(Name, "name", ormdb::kNotNull | ormdb::kUniqueIndex, "varchar(100)").Comment("流程名称"),
           OF(Flow, "flow").Comment("流程图形配置"), OF(Settings, "settings").Comment("流程配置"),
           OF(Type, "type").Comment("流程类型"), OF(Disable, "disable").Comment("是否禁用"),
           OF(IsDelete, "isDelete").Comment("是否删除"), OF(Invalid, "invalid").Comment("是否失效"),
           OF(NotSaveLog, "notSaveLog").Comment("是否存日志"),
           OF(CreateTime, "createTime", ormdb::kNotNull | ormdb::kAutoCreateTime).Comment("创建时间"),
           OF(ModifyTime, "modifyTime", ormdb::kAutoUpdateTime).Comment("修改时间"),
           OF(StartTime, "startTime").Comment("开始时间"), OF(EndTime, "endTime").Comment("结束时间"),
           OF(Extra, "extra").Comment("额外属性"), OF(PublishFlow, "publishFlow").Comment("发布流程"),
           OF(Status, "status").Comment("发布状态"), OF(HasNoPublish, "hasNoPublish").Comment("是否发版过"),
           OF(I18nProp, "i18nProp").Comment("i18nProp"))

ORM_FIELDS(Event, OF(ID, "id", ormdb::kPrimaryKey | ormdb::kNotNull, "varchar(24)").Comment("事件唯一标识"),
           OF(Name, "name", ormdb::kNotNull | ormdb::kUniqueIndex, "varchar(100)").Comment("事件名称"),
           OF(Settings, "settings").Comment("事件配置"), OF(Type, "type").Comment("事件类型"))

ORM_FIELDS(EventHandler,
           OF(ID, "id", ormdb::kPrimaryKey | ormdb::kNotNull, "varchar(24)").Comment("事件handle唯一标识"),
           OF(Name, "handlername", ormdb::kNotNull | ormdb::kUniqueIndex, "varchar(100)").Comment("事件handle名称"),
           OF(Settings, "settings").Comment("事件handle配置"), OF(Type, "type").Comment("事件handle类型"),
           OF(EventID, "event", ormdb::kIndex, "varchar(24)").Comment("事件ID"))

ORM_FIELDS(Warning, OF(ID, "id", ormdb::kPrimaryKey | ormdb::kNotNull).Comment("报警唯一标识"),
           OF(Level, "level").Comment("报警等级"), OF(Uid, "uid").Comment("报警设备编号"),
           OF(Type, "type").Comment("报警类型"),
           OF(Status, "status")
               .Index("idx_status")
               .Index("idx_status_time")
               .Index("idx_status_processed_time")
               .Comment("报警确认状态"),
           OF(Processed, "processed")
               .Index("idx_processed")
               .Index("idx_processed_time")
               .Index("idx_status_processed_time")
               .Comment("报警处理状态"),
           OF(Desc, "desc").Comment("报警描述"), OF(Audio, "audio").Comment("报警声音"),
           OF(Interval, "interval").Comment("报警间隔"), OF(Ruleid, "ruleid").Comment("报警规则ID"),
           OF(Remark, "remark").Comment("报警备注"),
           OF(TableID, "table", ormdb::kNotNull | ormdb::kIndex).Comment("工作表ID"),
           OF(TableDataID, "tableData", ormdb::kIndex).Comment("工作表记录ID"),
           OF(Fields, "fields").Comment("报警数据"), OF(RecoveryFields, "recoveryFields").Comment("报警恢复时的数据"),
           OF(Time, "time", ormdb::kNotNull | ormdb::kAutoCreateTime)
               .Index("idx_time", ormdb::kDesc)
               .Index("idx_status_time", ormdb::kDesc)
               .Index("idx_processed_time", ormdb::kDesc)
               .Index("idx_status_processed_time", ormdb::kDesc)
               .Comment("创建时间"),
           OF(RecoveryTime, "recoveryTime").Comment("报警恢复时间"),
           OF(ConfirmTime, "confirmTime").Comment("报警确认时间"), OF(HandleTime, "handleTime").Comment("报警处理时间"),
           OF(Other, "other").Comment("其他数据"), OF(WarnTag, "warnTag").Comment("报警数据点信息"),
           OF(TimesOfPlay, "timesOfPlay").Comment("播放次数配置"), OF(Handle, "handle").Comment("是否需要处理"),
           OF(Alert, "alert").Comment("是否需要提醒"),
           OF(HandleUserID, "handleUser", ormdb::kIndex).Comment("处理用户ID"),
           OF(ConfirmUserID, "confirmUser", ormdb::kIndex).Comment("确认用户ID"),
           OF(WarnMode, "warnMode").Comment("报警方式"), OF(BroadcastContent, "broadcastContent").Comment("播报内容"),
           OF(BroadcastVoice, "broadcastVoice").Comment("播报声音"))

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
