/*
 * Converts operation-log records between the stored row and the API shape, one member at a time
 * through a single Conv per conversion. Towards the row, nested shapes shrink to their ids and
 * JSON members become text; towards the shape, texts are decoded and loaded rows expand into
 * shapes. The first failure stops the later steps, so the order of the calls decides which error a
 * caller sees. FromEntity writes into the object it is called on, so after a failure that object
 * may be partly filled.
 */
#include "service/entitys/log.h"

namespace service::entitys {

namespace {

// The stored batch is a list of record ids (or, from older writers, of records): ids come back as
// records holding only their id, records as they are.
errors::Error BatchFromRow(List<JSONMap>& dst, const std::optional<std::string>& text) {
  if (!text) return nullptr;
  std::vector<json::Value> items;
  // Text that is not a JSON list fails here, for example {"id":"a1"}.
  if (auto e = json::Unmarshal(*text, items)) return e;
  std::vector<JSONMap> records;
  for (const auto& item : items) {
    // Null items are dropped: ["a1",null] gives one record.
    if (item.is_null()) continue;
    if (item.is_object()) {
      JSONMap m;
      if (auto e = json::FromValue(item, m)) return e;
      records.push_back(std::move(m));
    } else {
      // The id keeps its JSON type, so 7 stays a number and "7" stays a text.
      records.push_back(JSONMap{{"id", item}});
    }
  }
  // Assigned only after the whole list converted, so a failure leaves dst as it was; "[]" gives a
  // present, empty list.
  dst = std::move(records);
  return nullptr;
}

}  // namespace

errors::Result<Log> LogSchema::ToEntity() const {
  service::entitys::Log e;
  Conv c;
  c.IfSet(e.ID, ID).IfSet(e.RemoteAddr, RemoteAddr);
  c.Time(e.Time, Time, "");  // the parser's own error
  c.IfSet(e.Message, Message).IfSet(e.Type, Type).IfSet(e.Diff, Diff).IfSet(e.NeedPermission, NeedPermission);
  c.IfSet(e.ExtName, ExtName).IfSet(e.DataTmpName, DataTmpName).IfSet(e.ObjTmpName, ObjTmpName);
  c.IfSet(e.Level, Level).IfSet(e.UserName, UserName);
  // Present but empty objects are stored as "{}", except Extra, which needs members to be stored.
  c.JSON(e.Data, Data, "logSchema field data err, {}")
      .JSON(e.OldData, OldData, "logSchema field oldData err, {}")
      .JSONIfNotEmpty(e.Extra, Extra, "logSchema field extra err, {}")
      .JSON(e.Signature, Signature, "logSchema field signature err, {}")
      .JSON(e.Ext, Ext, "logSchema field ext err, {}");
  // A present shape without an id stores an empty id; its other members are not carried into the
  // row.
  c.IdOf(e.UserID, User).IdOf(e.UserOpsID, UserOps).IdOf(e.FlowID, Flow).IdOf(e.RoleID, Role);
  c.IdOf(e.ConfirmUserID, ConfirmUser).IdOf(e.WarningID, Warning).IdOf(e.DashboardID, Dashboard);
  c.IdOf(e.TableID, Table).IdOf(e.EventID, Event).IdOf(e.EventHandlerID, EventHandler);
  c.IdOf(e.ReportID, Report).IdOf(e.SystemVariableID, SystemVariable);
  c.EntityList(e.Department, Department, "logSchema field department index [{}] err, {}");
  if (c.ok() && !DepartmentIds.empty()) e.DepartmentIds = DepartmentIds;
  // Of the record only its id goes into the row, as text: {"id":12,"v":1} gives "12".
  c.RecordID(e.TableDataID, TableData)
      .RecordIDs(e.TableDatas, TableDatas, "logSchema field TableDatas err, {}")
      .JSON(e.DataSetting, DataSetting, "logSchema field dataSetting err, {}")
      .JSON(e.Authorizers, Authorizers, "logSchema field Authorizers err, {}");
  if (!c.ok()) return errors::Fail(c.Err());
  return e;
}

errors::Result<LogSchema*> LogSchema::FromEntity(const service::entitys::Log* e) {
  if (!e) return errors::Fail(errors::Plain("log is nil"));
  Conv c;
  // Copy also overwrites with empty texts, while the IfSet calls below keep the old value when the
  // row has none.
  c.Copy(ID, e->ID).Copy(RemoteAddr, e->RemoteAddr).Copy(Type, e->Type);
  // Must come before the decoding below, which dereferences this optional.
  DataSetting = service::entitys::DataSetting{};
  c.IfSet(Message, e->Message).IfSet(Diff, e->Diff).IfSet(NeedPermission, e->NeedPermission);
  c.IfSet(ExtName, e->ExtName).IfSet(DataTmpName, e->DataTmpName).IfSet(ObjTmpName, e->ObjTmpName);
  c.IfSet(Level, e->Level).IfSet(UserName, e->UserName);
  // Only User and UserOps fall back to a shape holding just the id; the other relations need their
  // loaded row.
  c.JSON(Data, e->Data, "log field data err, {}")
      .JSON(OldData, e->OldData, "log field oldData err, {}")
      .JSON(Extra, e->Extra, "log field extra err, {}")
      .JSON(Signature, e->Signature, "log field signature err, {}")
      .ShapeOrID(User, e->User, e->UserID, "log field user err, {}")
      .ShapeOrID(UserOps, e->UserOps, e->UserOpsID, "log field UserOps err, {}")
      .Shape(Flow, e->Flow, "log field flow err, {}")
      .Shape(Role, e->Role, "log field Role err, {}")
      .JSON(Ext, e->Ext, "log field ext err, {}")
      .Shape(ConfirmUser, e->ConfirmUser, "log field confirmUser err, {}")
      .Shape(Warning, e->Warning, "log field warning err, {}")
      .Shape(Dashboard, e->Dashboard, "log field dashboard err, {}")
      .Shape(Table, e->Table, "log field table err, {}")
      .Shape(Event, e->Event, "log field event err, {}")
      .Shape(EventHandler, e->EventHandler, "log field eventHandler err, {}")
      .Shape(Report, e->Report, "log field report err, {}")
      .Shape(SystemVariable, e->SystemVariable, "log field SystemVariable err, {}")
      .Time(Time, e->Time);
  // the department ids travel even without loaded departments
  if (c.ok() && !e->DepartmentIds.empty()) DepartmentIds = e->DepartmentIds;
  // DepartmentIds is both source and target here, so the ids taken above stay unchanged.
  c.ShapeList(Department, DepartmentIds, e->Department, DepartmentIds, "log field department index [{}] err, {}");
  if (c.ok() && e->TableData) TableData = e->TableData;
  // The ok() test keeps the batch from being decoded after an earlier failure, since Check's
  // argument is evaluated before Check runs.
  if (c.ok()) c.Check(BatchFromRow(TableDatas, e->TableDatas), "log field TableDatas err, {}");
  c.JSON(*DataSetting, e->DataSetting, "log field dataSetting err, {}")
      .JSON(Authorizers, e->Authorizers, "log field Authorizers err, {}");
  if (!c.ok()) return errors::Fail(c.Err());
  return this;
}

}  // namespace service::entitys
