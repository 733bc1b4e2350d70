/*
 * Converts themes, sites, catalogs, dashboards and reports between stored rows and the shapes used
 * in JSON. A row keeps structured members as JSON text and references as ids, while a shape holds
 * decoded objects and nested shapes. Each method sends most members through one local Conv, which
 * also records failure. The FromEntity methods refuse a null row, fill the object they are called
 * on and return a pointer to it; the ToEntity methods build a new row and leave the shape
 * unchanged. The two directions are not exact inverses, since some members travel one way only.
 */
#include "service/entitys/dashboard.h"

namespace service::entitys {

// The row is handed out only when both JSON members encode; otherwise the caller gets the error
// and no partial row.
errors::Result<Theme> ThemeSchema::ToEntity() const {
  Theme e;
  Conv c;
  c.IfSet(e.ID, ID).IfSet(e.Name, Name).IfSet(e.ThemeType, ThemeType);
  c.JSONText(e.Config, Config, "themeSchema field config err, {}")
      .JSON(e.I18nProp, I18nProp, "themeSchema field I18nProp err, {}");
  if (!c.ok()) return errors::Fail(c.Err());
  return e;
}

// Fills this object in place. Failure is looked at only after the members have been visited, so on
// an error the object may already hold some of the new values.
errors::Result<ThemeSchema*> ThemeSchema::FromEntity(const Theme* e) {
  if (!e) return errors::Fail(errors::Plain("theme is nil"));
  Conv c;
  c.Copy(ID, e->ID).Copy(Name, e->Name).IfSet(ThemeType, e->ThemeType);
  c.JSONTextIfNotEmpty(Config, e->Config, "theme field config err, {}")
      .JSON(I18nProp, e->I18nProp, "theme field I18nProp err, {}");
  if (!c.ok()) return errors::Fail(c.Err());
  return this;
}

errors::Result<Site> SiteSchema::ToEntity() const {
  Site e;
  Conv c;
  // of the screen and the theme only their ids are kept; CreateTime is stamped by the store
  c.IfSet(e.ID, ID).IfSet(e.Name, Name).IfSet(e.Terminal, Terminal).IfSet(e.TerminalType, TerminalType);
  // The shape has no id members for these two, so a caller sets the references by supplying the
  // nested objects with their ids.
  c.IdOf(e.DashboardID, Dashboard).IdOf(e.ThemeID, Theme);
  // Both sides hold these as optionals, which lets an unset value stay distinct from false and
  // from 0.
  c.Copy(e.IsDefault, IsDefault).Copy(e.MinRefreshCycle, MinRefreshCycle);
  c.JSON(e.TerminalSize, TerminalSize, "siteSchema field TerminalSize err, {}")
      .JSON(e.Routes, Routes, "siteSchema field Routes err, {}")
      .JSON(e.HomeRoute, HomeRoute, "siteSchema field HomeRoute err, {}")
      .JSON(e.Settings, Settings, "")  // the encoder's own error
      .JSON(e.I18nProp, I18nProp, "siteSchema field I18nProp err, {}");
  if (!c.ok()) return errors::Fail(c.Err());
  return e;
}

errors::Result<SiteSchema*> SiteSchema::FromEntity(const Site* e) {
  if (!e) return errors::Fail(errors::Plain("site is nil"));
  Conv c;
  // the screen and the theme only when loaded: their ids are not carried
  c.Copy(ID, e->ID).Copy(Name, e->Name).IfSet(Terminal, e->Terminal).IfSet(TerminalType, e->TerminalType);
  // CreateTime goes this way only: a value changed in the shape does not reach the row through
  // ToEntity.
  c.Copy(IsDefault, e->IsDefault).Copy(MinRefreshCycle, e->MinRefreshCycle).Time(CreateTime, e->CreateTime);
  c.Shape(Dashboard, e->Dashboard, "site field dashboard err, {}")
      .Shape(Theme, e->Theme, "site field Theme err, {}")
      .JSON(TerminalSize, e->TerminalSize, "site field TerminalSize err, {}")
      .JSON(Routes, e->Routes, "site field Routes err, {}")
      .JSON(HomeRoute, e->HomeRoute, "site field HomeRoute err, {}")
      .JSONOrEmpty(Settings, e->Settings, "site field settings err, {}")
      .JSON(I18nProp, e->I18nProp, "site field I18nProp err, {}");
  if (!c.ok()) return errors::Fail(c.Err());
  return this;
}

// Returns a plain row rather than a Result, so c is never asked for an error.
Catalog CatalogSchema::ToEntity() const {
  Catalog e;
  Conv c;
  c.IfSet(e.ID, ID).IfSet(e.Name, Name).IfSet(e.Type, Type);
  // the parent counts only as an object with a text id; ParentID is not carried
  if (Parent.is_object()) {
    // The type is tested before get runs. A parent of {"id":"c1"} gives "c1", while {"id":7}
    // leaves e.Parent empty.
    if (auto it = Parent.find("id"); it != Parent.end() && it->is_string()) e.Parent = it->get<std::string>();
  }
  c.IdOf(e.UserID, User).Copy(e.Order, Order).IdOf(e.SiteID, Site);
  c.JSONIfEncodes(e.I18nProp, I18nProp);
  return e;
}

errors::Result<CatalogSchema*> CatalogSchema::FromEntity(const Catalog* e) {
  if (!e) return errors::Fail(errors::Plain("catalog is nil"));
  Conv c;
  c.Copy(ID, e->ID).Copy(Name, e->Name).IfSet(Type, e->Type);
  // The id is taken whether or not the parent was loaded. With Parent "c1" and a null ParentObj,
  // ParentID becomes "c1" and the shape's Parent keeps what it held, so a later ToEntity has no
  // "c1" to read from it.
  ParentID = e->Parent;
  if (!e->ParentObj.is_null()) Parent = e->ParentObj;
  c.Shape(User, e->User, "catalog field user err, {}")
      .IfSet(Order, e->Order)
      .Time(CreateTime, e->CreateTime)
      .Shape(Site, e->Site, "Catalog field Site err, {}")
      .JSON(I18nProp, e->I18nProp, "Catalog field I18nProp err, {}");
  if (!c.ok()) return errors::Fail(c.Err());
  return this;
}

// Like the catalog's conversion, this has no error path: the members that need encoding go through
// JSONIfEncodes, and the row is returned in every case.
Dashboard DashboardSchema::ToEntity() const {
  Dashboard e;
  Conv c;
  // Focus and the times stay with the row's owner and the store; nested shapes give their ids
  c.IfSet(e.ID, ID).IfSet(e.Name, Name).IfSet(e.Cover, Cover).IfSet(e.NeedPermission, NeedPermission);
  c.IfSet(e.Remark, Remark).IfSet(e.Resource, Resource).IfSet(e.DraftStatus, DraftStatus).IfSet(e.Draft, Draft);
  // is_string must come first, because get_ref asks for a string. Empty text and other JSON types,
  // objects included, leave e.Data unset.
  if (Data.is_string() && !Data.get_ref<const std::string&>().empty()) e.Data = Data.get<std::string>();
  c.IfSet(e.DashboardModel, DashboardModel).IfSet(e.IsDelete, IsDelete).IfSet(e.NotShowCode, NotShowCode);
  // Of the worksheet record the row gets only the id, in TableDataID; e.TableData stays as
  // constructed.
  c.IdOf(e.SiteID, Site).IdOf(e.UserID, User).RecordID(e.TableDataID, TableData).IdOf(e.TableID, Table);
  c.IdOf(e.CatalogID, Catalog).JSONIfEncodes(e.Settings, Settings).IfSet(e.AutoSave, AutoSave);
  c.IfSet(e.ApplyStyle, ApplyStyle).JSONIfEncodes(e.I18nProp, I18nProp).JSONIfEncodes(e.UsePlace, UsePlace);
  c.IfSet(e.VerifyValue, VerifyValue).IfSet(e.ViewType, ViewType).IfSet(e.MinRefreshCycle, MinRefreshCycle);
  return e;
}

errors::Result<DashboardSchema*> DashboardSchema::FromEntity(const Dashboard* e) {
  if (!e) return errors::Fail(errors::Plain("dashboard is nil"));
  Conv c;
  // the reference ids are not carried, only the loaded rows and the record
  c.Copy(ID, e->ID).Copy(Name, e->Name).IfSet(MinRefreshCycle, e->MinRefreshCycle);
  c.IfSet(NeedPermission, e->NeedPermission).IfSet(Remark, e->Remark).IfSet(Resource, e->Resource);
  c.IfSet(Cover, e->Cover).IfSet(DraftStatus, e->DraftStatus).IfSet(Draft, e->Draft);
  // The result is a JSON string value, the form ToEntity accepts, so text that is not empty comes
  // back unchanged.
  if (e->Data) Data = *e->Data;  // as text, not decoded
  c.IfSet(DashboardModel, e->DashboardModel).IfSet(Focus, e->Focus).IfSet(IsDelete, e->IsDelete);
  c.IfSet(NotShowCode, e->NotShowCode);
  c.Shape(Site, e->Site, "dashboard field Site err, {}").Shape(User, e->User, "dashboard field user err, {}");
  // This plain assignment does not pass through c, so the ok test is written out; without it the
  // record would be set even after the site or user had failed. A record that tests false leaves
  // TableData as it was.
  if (c.ok() && e->TableData) TableData = e->TableData;
  c.Shape(Table, e->Table, "dashboard field table err, {}")
      .Shape(Catalog, e->Catalog, "dashboard field catalog err, {}")
      .JSON(Settings, e->Settings, "dashboard field Settings err, {}")
      .IfSet(AutoSave, e->AutoSave)
      .IfSet(ApplyStyle, e->ApplyStyle)
      .Time(CreateTime, e->CreateTime)
      .Time(ModifyTime, e->ModifyTime)
      .JSON(I18nProp, e->I18nProp, "dashboard field I18nProp err, {}")
      .JSON(UsePlace, e->UsePlace, "dashboard field UsePlace err, {}")
      .Copy(VerifyValue, e->VerifyValue)
      .IfSet(ViewType, e->ViewType);
  if (!c.ok()) return errors::Fail(c.Err());
  return this;
}

// Fails as a whole if a time or a JSON member cannot be converted, and then no row is returned.
errors::Result<Report> ReportSchema::ToEntity() const {
  Report e;
  Conv c;
  // a present name or start time is copied also when empty; Focus is never converted
  c.IfSet(e.ID, ID).IfSet(e.Name, Name).IfSet(e.Type, Type).IfSet(e.ReportType, ReportType);
  c.IfSet(e.FilterStartTime, FilterStartTime);
  c.IdOf(e.CreatorID, Creator).IdOf(e.ModifyUserID, ModifyUser).IdOf(e.ExportUserID, ExportUser);
  c.IdOf(e.PrintUserID, PrintUser).RecordID(e.TableDataID, TableData);
  // Unlike sites, catalogs and dashboards, a report takes its times from the shape. They arrive as
  // text, so each of the four carries its own error message.
  c.Time(e.ModifyTime, ModifyTime, "reportSchema field modifyTime err, {}")
      .Time(e.ExportTime, ExportTime, "reportSchema field exportTime err, {}")
      .Time(e.PrintTime, PrintTime, "reportSchema field printTime err, {}")
      .IdOf(e.CatalogID, Catalog)
      .IdOf(e.TableInfoID, TableInfo)
      .IfSet(e.Interval, Interval)
      .IfSet(e.IntervalNum, IntervalNum)
      .IfSet(e.CanEdit, CanEdit)
      .JSON(e.Table, Table, "reportSchema field table err, {}")
      .Time(e.CreateTime, CreateTime, "reportSchema field createTime err, {}")
      .IfSet(e.StartTime, StartTime)
      .JSON(e.DataList, DataList, "reportSchema field DataList err, {}")
      .JSON(e.I18nProp, I18nProp, "reportSchema field I18nProp err, {}");
  if (!c.ok()) return errors::Fail(c.Err());
  return e;
}

// A null row is refused before anything is written. Past that point a failure can leave this
// object partly updated, so its contents should be used only on success.
errors::Result<ReportSchema*> ReportSchema::FromEntity(const Report* e) {
  if (!e) return errors::Fail(errors::Plain("report is nil"));
  Conv c;
  // the name and the start time are always given, empty or not; the reference ids are not carried
  ID = e->ID;
  // ID and Name bypass c, so they are already set when a later conversion fails.
  Name = e->Name;
  c.Shape(Creator, e->Creator, "report field creator err, {}")
      .Shape(ModifyUser, e->ModifyUser, "report field modifyUser err, {}")
      .Shape(ExportUser, e->ExportUser, "report field exportUser err, {}")
      .Shape(PrintUser, e->PrintUser, "report field printUser err, {}")
      .Time(ModifyTime, e->ModifyTime)
      .Time(ExportTime, e->ExportTime)
      .Time(PrintTime, e->PrintTime)
      .Shape(Catalog, e->Catalog, "report field catalog err, {}")
      .Shape(TableInfo, e->TableInfo, "report field tableInfo err, {}")
      .JSON(TableData, e->TableData, "report field tableData err, {}")
      .IfSet(Type, e->Type)
      .IfSet(ReportType, e->ReportType)
      .IfSet(FilterStartTime, e->FilterStartTime)
      .IfSet(Interval, e->Interval)
      .IfSet(IntervalNum, e->IntervalNum)
      .IfSet(CanEdit, e->CanEdit)
      .Time(CreateTime, e->CreateTime);
  // Another assignment outside c, which is why the chain is broken here: after an earlier failure
  // the old StartTime stays.
  if (c.ok()) StartTime = e->StartTime;
  // Table is the JSON of custom attributes; the worksheet itself travels as TableInfo above.
  c.JSON(Table, e->Table, "report field table err, {}")
      .JSON(DataList, e->DataList, "report field DataList err, {}")
      .JSON(I18nProp, e->I18nProp, "report field I18nProp err, {}");
  if (!c.ok()) return errors::Fail(c.Err());
  return this;
}

}  // namespace service::entitys
