/*
 * Conversions between stored rows and caller shapes for flows, events, event handlers and
 * warnings. ToEntity builds a new row from the shape; FromEntity fills the shape in place and
 * returns a pointer to it. Both run their fields through a Conv, which carries any failure along
 * the chain and is asked once, just before returning. Relations are uneven: towards the row only
 * ids are taken, and towards the shape only loaded objects are read.
 */
#include "service/entitys/flow.h"

#include <chrono>

namespace service::entitys {

errors::Result<Flow> FlowSchema::ToEntity() const {
  // The full name is needed because the member Flow hides the type Flow inside this class; the
  // return type above is looked up outside the class and needs none.
  service::entitys::Flow e;
  Conv c;
  c.IfSet(e.ID, ID).IfSet(e.Name, Name);
  c.JSON(e.Flow, Flow, "flowSchema field flow err, {}")
      .JSONIfNotEmpty(e.Settings, Settings, "flowSchema field settings err, {}");
  c.IfSet(e.Type, Type).IfSet(e.Disable, Disable).IfSet(e.IsDelete, IsDelete).IfSet(e.Invalid, Invalid);
  c.IfSet(e.NotSaveLog, NotSaveLog);
  c.Time(e.CreateTime, CreateTime, "flowSchema field createTime err, {}")
      .Time(e.ModifyTime, ModifyTime, "flowSchema field modifyTime err, {}")
      .Time(e.StartTime, StartTime, "flowSchema field startTime err, {}")
      .Time(e.EndTime, EndTime, "flowSchema field endTime err, {}")
      .JSON(e.Extra, Extra, "flowSchema field extra err, {}")
      .JSON(e.PublishFlow, PublishFlow, "flowSchema field publishFlow err, {}");
  c.IfSet(e.Status, Status).IfSet(e.HasNoPublish, HasNoPublish);
  c.JSON(e.I18nProp, I18nProp, "flowSchema field I18nProp err, {}");
  // The row is handed out only after this check, so a caller never receives one that is partly
  // converted.
  if (!c.ok()) return errors::Fail(c.Err());
  return e;
}

// The result points at this object and is valid only as long as it lives. After a failure the
// shape may already be partly filled and should not be used.
errors::Result<FlowSchema*> FlowSchema::FromEntity(const service::entitys::Flow* e, const ctx::Clock& clock) {
  if (!e) return errors::Fail(errors::Plain("flow is nil"));
  Conv c;
  c.Copy(ID, e->ID).Copy(Name, e->Name);
  c.JSON(Flow, e->Flow, "flow field flow err, {}").JSON(Settings, e->Settings, "flow field settings err, {}");
  c.IfSet(Type, e->Type).IfSet(Disable, e->Disable).IfSet(IsDelete, e->IsDelete).IfSet(Invalid, e->Invalid);
  c.IfSet(NotSaveLog, e->NotSaveLog);
  c.Time(CreateTime, e->CreateTime).Time(ModifyTime, e->ModifyTime).Time(StartTime, e->StartTime);
  c.Time(EndTime, e->EndTime);
  // a flow past its end is invalid whatever its flag says; seconds are compared whole
  if (e->EndTime && !e->EndTime->IsZero()) {
    using std::chrono::floor;
    using std::chrono::seconds;
    // With an end at 10:00:00.2 and now at 10:00:00.9 both round down to the same second, so the
    // flow is still valid; it becomes invalid at 10:00:01. This must come after the stored flag is
    // copied, or that flag would overwrite it. Only the shape changes, not the row.
    if (floor<seconds>(e->EndTime->Point()) < floor<seconds>(clock.Now())) Invalid = true;
  }
  c.JSON(Extra, e->Extra, "flow field extra err, {}")
      .JSON(PublishFlow, e->PublishFlow, "flow field publishFlow err, {}");
  c.IfSet(Status, e->Status).IfSet(HasNoPublish, e->HasNoPublish);
  c.JSON(I18nProp, e->I18nProp, "flow field I18nProp err, {}");
  if (!c.ok()) return errors::Fail(c.Err());
  return this;
}

errors::Result<Event> EventSchema::ToEntity() const {
  Event e;
  Conv c;
  // handlers travel only from the row
  c.IfSet(e.ID, ID).IfSet(e.Name, Name).JSON(e.Settings, Settings, "eventSchema field settings err, {}");
  c.IfSet(e.Type, Type);
  if (!c.ok()) return errors::Fail(c.Err());
  return e;
}

errors::Result<EventSchema*> EventSchema::FromEntity(const Event* e) {
  if (!e) return errors::Fail(errors::Plain("event is nil"));
  Conv c;
  c.Copy(ID, e->ID).Copy(Name, e->Name).JSON(Settings, e->Settings, "event field settings err, {}");
  c.IfSet(Type, e->Type);
  // Fills the handlers and their ids together from the row. The first placeholder takes the
  // position of the handler that failed, the second its error.
  c.ShapeList(Handlers, HandlersIds, e->Handlers, e->HandlersIds, "event field handlers index [{}] err, {}");
  if (!c.ok()) return errors::Fail(c.Err());
  return this;
}

errors::Result<EventHandler> EventHandlerSchema::ToEntity() const {
  EventHandler e;
  Conv c;
  c.IfSet(e.ID, ID).IfSet(e.Name, Name);
  c.JSONIfNotEmpty(e.Settings, Settings, "eventHandlerSchema field Settings err, {}");
  // The handler keeps only the id of its event; the rest of the event object is not stored with
  // it.
  c.IfSet(e.Type, Type).IdOf(e.EventID, Event);
  if (!c.ok()) return errors::Fail(c.Err());
  return e;
}

errors::Result<EventHandlerSchema*> EventHandlerSchema::FromEntity(const EventHandler* e) {
  if (!e) return errors::Fail(errors::Plain("eventHandler is nil"));
  Conv c;
  c.Copy(ID, e->ID).Copy(Name, e->Name).JSON(Settings, e->Settings, "eventHandler field settings err, {}");
  // Reads the loaded event, not EventID, so a row read without its event does not show the id it
  // holds.
  c.IfSet(Type, e->Type).Shape(Event, e->Event, "eventHandler field event err, {}");
  if (!c.ok()) return errors::Fail(c.Err());
  return this;
}

namespace {

// A type text is kept as it is; a list of types (anything else but null) is stored as its JSON text.
errors::Error WarningTypeToRow(std::optional<std::string>& dst, const json::Value& type) {
  // Null leaves the destination untouched, so a warning without a type gets no stored type.
  if (type.is_null()) return nullptr;
  if (type.is_string()) {
    dst = type.get<std::string>();
    return nullptr;
  }
  // A list such as ["a","b"] becomes that same text, whose opening bracket is what
  // WarningTypeFromRow later recognises.
  auto text = json::Marshal(type);
  if (!text) return text.error();
  dst = std::move(*text);
  return nullptr;
}

// A stored text that opens a JSON list is a list of types; any other text is one type.
errors::Error WarningTypeFromRow(json::Value& dst, const std::optional<std::string>& type) {
  if (!type) return nullptr;
  if (!type->starts_with('[')) {
    dst = *type;
    return nullptr;
  }
  // Decoded into a separate list first, so a malformed text returns an error and leaves dst as it
  // was.
  std::vector<std::string> types;
  if (auto e = json::Unmarshal(*type, types)) return e;
  dst = json::Value(types);
  return nullptr;
}

}  // namespace

errors::Result<Warning> WarningSchema::ToEntity() const {
  Warning e;
  Conv c;
  c.IfSet(e.ID, ID).IfSet(e.Level, Level).IfSet(e.Uid, Uid);
  // The conversion is an argument and would run before Check is entered, so the guard is what
  // skips it after an earlier failure.
  if (c.ok()) c.Check(WarningTypeToRow(e.Type, Type), "序列化报警类型失败:{}");
  c.IfSet(e.Status, Status).IfSet(e.Processed, Processed).IfSet(e.Desc, Desc).IfSet(e.Remark, Remark);
  c.IfSet(e.Audio, Audio).IfSet(e.WarnMode, WarnMode).IfSet(e.BroadcastContent, BroadcastContent);
  c.IfSet(e.BroadcastVoice, BroadcastVoice).IfSet(e.Ruleid, Ruleid);
  // Time is left to the store, which stamps it on insert
  c.Time(e.RecoveryTime, RecoveryTime, "warningSchema field recoveryTime err, {}")
      .Time(e.ConfirmTime, ConfirmTime, "warningSchema field confirmTime err, {}")
      .Time(e.HandleTime, HandleTime, "warningSchema field handleTime err, {}");
  c.IfSet(e.Interval, Interval).IfSet(e.Handle, Handle).IfSet(e.Alert, Alert);
  c.JSON(e.Other, Other, "warningSchema field other err, {}")
      .JSON(e.WarnTag, WarnTag, "warningSchema field warnTag err, {}");
  c.IfSet(e.TimesOfPlay, TimesOfPlay);
  c.JSON(e.Fields, Fields, "warningSchema field fields err, {}")
      .JSON(e.RecoveryFields, RecoveryFields, "warningSchema field recoveryFields err, {}");
  // The table, the record and both users are reduced to ids here; their other members are not
  // written with the warning.
  c.IdOf(e.TableID, Table).RecordID(e.TableDataID, TableData);
  c.IdOf(e.ConfirmUserID, ConfirmUser).IdOf(e.HandleUserID, HandleUser);
  if (!c.ok()) return errors::Fail(c.Err());
  return e;
}

errors::Result<WarningSchema*> WarningSchema::FromEntity(const Warning* e) {
  if (!e) return errors::Fail(errors::Plain("warning is nil"));
  Conv c;
  c.Copy(ID, e->ID).IfSet(Level, e->Level).IfSet(Uid, e->Uid);
  if (c.ok()) c.Check(WarningTypeFromRow(Type, e->Type), "解序列化报警类型失败:{}");
  c.IfSet(Status, e->Status).IfSet(Processed, e->Processed).IfSet(Desc, e->Desc).IfSet(Remark, e->Remark);
  c.IfSet(Audio, e->Audio).IfSet(WarnMode, e->WarnMode).IfSet(BroadcastVoice, e->BroadcastVoice);
  c.IfSet(BroadcastContent, e->BroadcastContent).IfSet(Ruleid, e->Ruleid);
  c.Time(ConfirmTime, e->ConfirmTime).Time(RecoveryTime, e->RecoveryTime).Time(HandleTime, e->HandleTime);
  // Time travels only in this direction: the row's stamp is shown, but a value set in the shape is
  // not written back.
  c.Time(Time, e->Time);
  c.IfSet(Interval, e->Interval).IfSet(Alert, e->Alert).IfSet(Handle, e->Handle);
  c.JSON(Other, e->Other, "warning field other err, {}").JSON(WarnTag, e->WarnTag, "warning field warnTag err, {}");
  c.IfSet(TimesOfPlay, e->TimesOfPlay);
  c.JSON(Fields, e->Fields, "warning field fields err, {}")
      .JSON(RecoveryFields, e->RecoveryFields, "warning field recoveryFields err, {}");
  // These four come from the loaded relations and not from the id columns, so a row read without
  // them gives a shape that lacks the ids too.
  c.Shape(Table, e->Table, "warning field table err, {}")
      .JSON(TableData, e->TableData, "warning field tableData err, {}")
      .Shape(ConfirmUser, e->ConfirmUser, "warning field confirmUser err, {}")
      .Shape(HandleUser, e->HandleUser, "warning field handleUser err, {}");
  if (!c.ok()) return errors::Fail(c.Err());
  return this;
}

}  // namespace service::entitys
