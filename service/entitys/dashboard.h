// The front end's entities: themes, sites (an entry point per kind of terminal, with its home screen),
// catalogs (the directories of screens, reports, worksheets and system variables), dashboards (screens)
// and reports. Screens and sites nest each other, and screens and reports nest worksheets, which nest
// catalogs: table.h completes those types and comes with this header.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "errors/errors.h"
#include "json/json.h"
#include "service/entitys/general.h"
#include "service/entitys/schema.h"
#include "service/entitys/user.h"
#include "service/ormdb/schema.h"

namespace service::entitys {

// Declared early because the types refer to each other in a circle. A shared_ptr member may name a
// type that is still incomplete, while optional needs the full definition. That fixes the order of
// the structs below: theme, site, catalog, dashboard, report.
struct Dashboard;
struct DashboardSchema;
struct Table;
struct TableSchema;

// A stored theme. Structured members are kept as JSON text and decoded only in ThemeSchema.
struct Theme {
  std::string ID;
  std::string Name;
  // Not optional, unlike I18nProp, so empty text is the only sign of a missing config;
  // ThemeSchema::FromEntity reads it through the call that allows for that.
  std::string Config;  // JSON object
  std::optional<std::string> ThemeType;
  std::optional<std::string> I18nProp;  // JSON object

  std::string TableName() const { return table::kTheme; }
};

// The decoded form of a theme, with the same JSON keys as the row. Config and I18nProp are objects
// under those keys here and strings in Theme.
struct ThemeSchema {
  std::string ID;
  std::string Name;
  Object Config;
  // A plain string where the row has an optional, so the shape cannot tell an unset type from an
  // empty one.
  std::string ThemeType;
  Object I18nProp;

  // Gives an error when Config or I18nProp cannot be encoded.
  errors::Result<Theme> ToEntity() const;
  // A null e gives an error. On success the pointer is to this object itself: the caller must not
  // free it, and it is valid only as long as the object lives.
  errors::Result<ThemeSchema*> FromEntity(const Theme* e);
};

// Screen and theme appear twice: as an id, which is stored, and as an object that is there only
// when loaded. Changing the object alone does not change the stored reference.
struct Site {
  std::string ID;
  std::string Name;
  std::optional<std::string> Terminal;
  std::optional<std::string> TerminalType;
  std::optional<std::string> TerminalSize;  // JSON object
  // Stored in the column "dashboard". In JSON that key belongs to the loaded object, and this id
  // goes under "dashboardId".
  std::string DashboardID;
  // Held by pointer because Dashboard contains a Site by value, and two types cannot contain each
  // other. The qualified name is needed because the member has the same name as its type.
  std::shared_ptr<service::entitys::Dashboard> Dashboard;  // not stored: the home screen when loaded
  std::string ThemeID;
  // Held by value, so Theme must be defined above this struct.
  std::optional<service::entitys::Theme> Theme;  // not stored: the theme when loaded
  // The column is marked for stamping on creation, so SiteSchema::ToEntity leaves this unset.
  std::optional<timex::Time> CreateTime;
  std::optional<std::string> Routes;     // JSON list of objects
  std::optional<std::string> HomeRoute;  // JSON object
  // Unset is a third state beside true and false, and the shape keeps it.
  std::optional<bool> IsDefault;
  std::optional<std::string> Settings;  // JSON object
  std::optional<std::string> I18nProp;  // JSON object
  std::optional<int64_t> MinRefreshCycle;

  std::string TableName() const { return table::kSite; }
};

// The decoded form of a site. It has no DashboardID or ThemeID: the nested objects stand for the
// references in both directions.
struct SiteSchema {
  std::string ID;
  std::string Name;
  std::string Terminal;
  std::string TerminalType;
  Object TerminalSize;
  // A pointer again, since DashboardSchema is only declared at this point and itself contains a
  // SiteSchema.
  std::shared_ptr<DashboardSchema> Dashboard;
  std::optional<ThemeSchema> Theme;
  // A time in the row, text here. FromEntity fills it and ToEntity ignores it.
  std::string CreateTime;
  // A list of JSON maps, packed into one text column in the row.
  List<JSONMap> Routes;
  Object HomeRoute;
  std::optional<bool> IsDefault;
  Object Settings;
  Object I18nProp;
  std::optional<int64_t> MinRefreshCycle;

  // Fails if one of the five JSON members cannot be encoded. The references in the new row come
  // from the ids inside Dashboard and Theme.
  errors::Result<Site> ToEntity() const;
  // Only loaded objects are passed on. A row with DashboardID set but no Dashboard gives a shape
  // without the screen's id.
  errors::Result<SiteSchema*> FromEntity(const Site* e);
};

// A directory entry. Entries form a tree through Parent, and each may belong to a user and a site.
struct Catalog {
  std::string ID;
  std::string Name;
  std::optional<std::string> Type;
  std::string UserID;
  std::optional<service::entitys::User> User;  // not stored: the owner when loaded
  // The naming is reversed in CatalogSchema: there Parent is the object and ParentID the id, while
  // here Parent is the id and ParentObj the object. The JSON key "parent" changes its meaning in
  // the same way.
  std::string Parent;                          // id of the parent catalog
  // Kept as JSON, since a struct cannot contain itself by value. Null means not loaded, and
  // CatalogSchema::FromEntity tests for exactly that.
  json::Value ParentObj;                       // not stored: the parent when loaded
  // Fractions are allowed, so an entry with 1.5 fits between 1 and 2 without renumbering them.
  std::optional<double> Order;
  std::optional<timex::Time> CreateTime;
  std::string SiteID;
  // Held by value, which requires Site to be complete here.
  std::optional<service::entitys::Site> Site;  // not stored: the site when loaded
  std::optional<std::string> I18nProp;         // JSON object

  std::string TableName() const { return table::kCatalog; }
};

// The decoded form of a catalog, with the owner and site as nested shapes in place of their ids.
struct CatalogSchema {
  std::string ID;
  std::string Name;
  std::string Type;
  std::optional<UserSchema> User;
  // Filled by FromEntity and not read by ToEntity, so changing it does not move the catalog to
  // another parent.
  std::string ParentID;
  // ToEntity wants an object with a string under "id", such as {"id":"c1"}; a bare "c1" is
  // ignored.
  json::Value Parent;  // the parent catalog object
  std::optional<double> Order;
  // Text made from the row's time; ToEntity does not read it.
  std::string CreateTime;
  std::optional<SiteSchema> Site;
  Object I18nProp;

  // Never fails: a member that cannot be encoded is left out.
  Catalog ToEntity() const;
  // Can fail where ToEntity cannot, because the nested owner and site and the stored I18nProp text
  // have to be converted.
  errors::Result<CatalogSchema*> FromEntity(const Catalog* e);
};

// A stored screen. Four nested objects, the worksheet record and VerifyValue are absent from its
// column list, so saving the row keeps the reference ids and not the objects.
struct Dashboard {
  std::string ID;
  std::string Name;
  std::optional<std::string> Cover;
  std::optional<std::string> NeedPermission;
  std::optional<std::string> Remark;
  std::optional<std::string> DraftStatus;
  std::optional<std::string> Draft;
  // Neither conversion decodes this text, so its content is not checked on the way in or out.
  std::optional<std::string> Data;
  std::optional<std::string> DashboardModel;
  // Goes from row to shape only: DashboardSchema::ToEntity leaves it unset, whatever the shape
  // holds.
  std::optional<bool> Focus;
  // A flag on the row, so a recycled screen still has its record in the table.
  std::optional<bool> IsDelete;
  std::optional<bool> NotShowCode;
  std::optional<timex::Time> CreateTime;
  // The column is marked for automatic update, unlike the report's ModifyTime, which is taken from
  // its shape.
  std::optional<timex::Time> ModifyTime;
  std::string SiteID;
  std::optional<service::entitys::Site> Site;  // not stored: the site when loaded
  std::string UserID;
  std::optional<service::entitys::User> User;  // not stored: the user when loaded
  // Indexed like the other references, but declared without the varchar(24) given to the site,
  // user and catalog ids.
  std::string TableID;
  // Table is completed only by table.h, included at the end, so this has to stay a pointer.
  std::shared_ptr<service::entitys::Table> Table;  // not stored: the worksheet when loaded
  std::string TableDataID;
  // Already an object, where Report holds the same kind of record as JSON text; FromEntity can
  // therefore assign it without decoding.
  Object TableData;  // not stored: the worksheet record
  std::string CatalogID;
  // Held by value, so Catalog must be defined before this struct.
  std::optional<service::entitys::Catalog> Catalog;  // not stored: the catalog when loaded
  std::optional<std::string> Settings;               // JSON object
  std::optional<bool> AutoSave;
  std::optional<std::string> ApplyStyle;
  std::optional<std::string> Resource;
  std::optional<std::string> I18nProp;  // JSON object
  std::optional<std::string> UsePlace;  // JSON object
  // Missing from the columns but listed in this row's own JSON fields, so encoding the row itself
  // can show it, while encoding DashboardSchema does not.
  std::string VerifyValue;              // not stored
  std::optional<std::string> ViewType;
  std::optional<int64_t> MinRefreshCycle;

  std::string TableName() const { return table::kDashboard; }
};

// VerifyValue travels between shape and row but never in JSON.
struct DashboardSchema {
  std::string ID;
  std::string Name;
  std::string Cover;
  std::string NeedPermission;
  std::string Remark;
  std::string DraftStatus;
  std::string Draft;
  // ToEntity accepts only a string with content. An object, a number or empty text leaves the
  // row's Data unset.
  json::Value Data;  // carried as text
  std::string DashboardModel;
  std::optional<bool> Focus;
  std::optional<bool> IsDelete;
  std::optional<bool> NotShowCode;
  // Both times are output: FromEntity formats them from the row, and ToEntity takes neither back.
  std::string CreateTime;
  std::string ModifyTime;
  std::optional<SiteSchema> Site;
  std::optional<UserSchema> User;
  // Only the record's id reaches the row, as TableDataID; the other values in it are not saved
  // with the screen.
  Object TableData;
  // A pointer because TableSchema is still incomplete here.
  std::shared_ptr<TableSchema> Table;
  std::optional<CatalogSchema> Catalog;
  Object Settings;
  std::optional<bool> AutoSave;
  // The only optional text in this shape, so an empty style can be told from a missing one.
  std::optional<std::string> ApplyStyle;
  std::string Resource;
  Object I18nProp;
  Object UsePlace;
  std::string VerifyValue;
  std::string ViewType;
  std::optional<int64_t> MinRefreshCycle;

  // Never fails: a member that cannot be encoded is left out.
  Dashboard ToEntity() const;
  // References come from the loaded rows, not from SiteID, UserID, TableID or CatalogID. The
  // result points to this object, and a null e gives an error.
  errors::Result<DashboardSchema*> FromEntity(const Dashboard* e);
};

// A stored report. It refers to a catalog, a worksheet, a record and four users, each by a stored
// id beside an object that is not stored.
struct Report {
  std::string ID;
  std::string Name;
  std::optional<std::string> Interval;
  std::optional<int64_t> IntervalNum;
  std::optional<std::string> Type;
  std::optional<std::string> ReportType;
  // Text rather than a flag, in the row and in the shape alike.
  std::optional<std::string> CanEdit;
  // Text, not a time, and not optional: when the shape has no start time, the row's stays empty.
  std::string StartTime;
  std::optional<timex::Time> CreateTime;
  std::string CatalogID;
  std::optional<service::entitys::Catalog> Catalog;  // not stored: the catalog when loaded
  // The worksheet goes by the name TableInfo in a report, because Table holds the custom
  // attributes.
  std::string TableInfoID;
  std::shared_ptr<service::entitys::Table> TableInfo;  // not stored: the worksheet when loaded
  std::string TableDataID;
  // Filled only when the record was loaded. ReportSchema::ToEntity sets TableDataID and leaves
  // this unset.
  std::optional<std::string> TableData;  // not stored: JSON object of the worksheet record
  // Stored in the column "table", where a dashboard keeps its worksheet id, so the two columns are
  // not alike.
  std::optional<std::string> Table;      // JSON object of custom attributes
  std::string CreatorID;
  std::optional<service::entitys::User> Creator;  // not stored: loaded users from here on
  std::string ModifyUserID;
  std::optional<service::entitys::User> ModifyUser;
  std::string ExportUserID;
  std::optional<service::entitys::User> ExportUser;
  std::string PrintUserID;
  std::optional<service::entitys::User> PrintUser;
  // None of these three columns is stamped automatically; what the shape supplies is what the row
  // gets.
  std::optional<timex::Time> ModifyTime;
  std::optional<timex::Time> PrintTime;
  std::optional<timex::Time> ExportTime;
  std::optional<std::string> DataList;  // JSON list of objects
  std::optional<std::string> I18nProp;  // JSON object
  std::optional<std::string> FilterStartTime;

  std::string TableName() const { return table::kReport; }
};

// The decoded form of a report. Many members are optional here where other shapes use plain
// strings, so a value that was not sent can be told from one sent empty.
struct ReportSchema {
  std::string ID;
  // FromEntity always gives this a value. In the other direction an absent name leaves the new
  // row's Name empty.
  std::optional<std::string> Name;
  std::optional<std::string> Type;
  std::optional<std::string> ReportType;
  std::optional<CatalogSchema> Catalog;
  // Decoded from the row's JSON text on the way out; on the way back only the record's id is
  // taken.
  Object TableData;
  std::shared_ptr<TableSchema> TableInfo;
  std::optional<bool> Focus;  // never converted
  std::optional<std::string> Interval;
  std::optional<int64_t> IntervalNum;
  std::optional<std::string> CanEdit;
  std::optional<std::string> StartTime;
  // Unlike the creation times of the other shapes, this one is converted back into the row.
  std::string CreateTime;
  // The custom attributes as an object, not the worksheet, which is TableInfo.
  Object Table;
  std::optional<UserSchema> Creator;
  std::optional<UserSchema> ModifyUser;
  std::optional<UserSchema> ExportUser;
  std::optional<UserSchema> PrintUser;
  // These three are parsed by ToEntity, and text that cannot be read as a time fails the whole
  // report.
  std::string ModifyTime;
  std::string PrintTime;
  std::string ExportTime;
  List<JSONMap> DataList;
  Object I18nProp;
  std::optional<std::string> FilterStartTime;

  // Each nested object is reduced to its id, so the objects must carry their ids for the
  // references to survive.
  errors::Result<Report> ToEntity() const;
  // Sets ID and Name first, without a check, so after an error this object no longer matches its
  // old state. The nested users, catalog and worksheet are filled only from loaded rows.
  errors::Result<ReportSchema*> FromEntity(const Report* e);
};

// The two groups of lists below must follow the structs: ORM_FIELDS names the stored columns and
// JSON_FIELDS the keys. A new member that is left out is neither stored nor encoded. An id and its
// loaded object share a name across the two: SiteID is the column "site", while in the dashboard's
// JSON "site" is the object and "siteID" the id. Names of themes, sites and reports are unique in
// their tables; those of catalogs and dashboards may repeat. Reference columns given as
// varchar(24) cannot take longer ids.
ORM_FIELDS(Theme, OF(ID, "id", ormdb::kPrimaryKey | ormdb::kNotNull).Comment("主题唯一标识"),
           OF(Name, "name", ormdb::kNotNull | ormdb::kUniqueIndex).Comment("主题名称"),
           OF(Config, "config").Comment("配置"), OF(ThemeType, "themeType").Comment("主题类型"),
           OF(I18nProp, "i18nProp").Comment("i18nProp"))

ORM_FIELDS(Site, OF(ID, "id", ormdb::kPrimaryKey | ormdb::kNotNull).Comment("站点唯一标识"),
           OF(Name, "name", ormdb::kNotNull | ormdb::kUniqueIndex).Comment("站点名称"),
           OF(Terminal, "terminal").Comment("适配终端"), OF(TerminalType, "terminalType").Comment("终端型号"),
           OF(TerminalSize, "terminalSize").Comment("终端尺寸"),
           OF(DashboardID, "dashboard", ormdb::kIndex, "varchar(24)").Comment("画面ID"),
           OF(ThemeID, "theme", ormdb::kIndex, "varchar(24)").Comment("主题ID"),
           OF(CreateTime, "createTime", ormdb::kNotNull | ormdb::kAutoCreateTime).Comment("创建时间"),
           OF(Routes, "routes").Comment("路由配置"), OF(HomeRoute, "homeRoute").Comment("主路径"),
           OF(IsDefault, "isDefault").Comment("是否默认"), OF(Settings, "settings").Comment("参数配置"),
           OF(I18nProp, "i18nProp").Comment("i18nProp"),
           OF(MinRefreshCycle, "minRefreshCycle").Comment("minRefreshCycle"))

ORM_FIELDS(Catalog, OF(ID, "id", ormdb::kPrimaryKey | ormdb::kNotNull).Comment("目录唯一标识"),
           OF(Name, "name", ormdb::kNotNull).Comment("目录名称"), OF(Type, "type").Comment("类型"),
           OF(UserID, "user", ormdb::kIndex, "varchar(24)").Comment("用户ID"), OF(Parent, "parent").Comment("父级部门"),
           OF(Order, "order").Comment("排序"),
           OF(CreateTime, "createTime", ormdb::kNotNull | ormdb::kAutoCreateTime).Comment("创建时间"),
           OF(SiteID, "site", ormdb::kIndex, "varchar(24)").Comment("站点ID"),
           OF(I18nProp, "i18nProp").Comment("i18nProp"))

ORM_FIELDS(Dashboard, OF(ID, "id", ormdb::kPrimaryKey | ormdb::kNotNull).Comment("画面标识"),
           OF(Name, "name", ormdb::kNotNull).Comment("画面名称"), OF(Cover, "cover").Comment("画面图标"),
           OF(NeedPermission, "needPermission").Comment("需要的权限"), OF(Remark, "remark").Comment("备注"),
           OF(DraftStatus, "draftStatus").Comment("画面草稿状态"), OF(Draft, "draft").Comment("画面草稿内容"),
           OF(Data, "data").Comment("画面数据"), OF(DashboardModel, "dashboardModel").Comment("dashboardModel"),
           OF(Focus, "focus").Comment("关注"), OF(IsDelete, "isDelete").Comment("回收"),
           OF(NotShowCode, "notShowCode").Comment("不显示验证码"),
           OF(CreateTime, "createTime", ormdb::kNotNull | ormdb::kAutoCreateTime).Comment("创建时间"),
           OF(ModifyTime, "modifyTime", ormdb::kAutoUpdateTime).Comment("修改时间"),
           OF(SiteID, "site", ormdb::kIndex, "varchar(24)").Comment("站点ID"),
           OF(UserID, "user", ormdb::kIndex, "varchar(24)").Comment("用户ID"),
           OF(TableID, "table", ormdb::kIndex).Comment("工作表ID"),
           OF(TableDataID, "tableData", ormdb::kIndex).Comment("工作表记录ID"),
           OF(CatalogID, "catalog", ormdb::kIndex, "varchar(24)").Comment("目录ID"),
           OF(Settings, "settings").Comment("自定义内容"), OF(AutoSave, "autosave").Comment("字段保存"),
           OF(ApplyStyle, "applyStyle").Comment("应用样式"), OF(Resource, "resource").Comment("资源"),
           OF(I18nProp, "i18nProp").Comment("i18nProp"), OF(UsePlace, "usePlace").Comment("usePlace"),
           OF(ViewType, "viewType").Comment("viewType"),
           OF(MinRefreshCycle, "minRefreshCycle").Comment("minRefreshCycle"))

ORM_FIELDS(Report, OF(ID, "id", ormdb::kPrimaryKey | ormdb::kNotNull).Comment("报表唯一标识"),
           OF(Name, "name", ormdb::kNotNull | ormdb::kUniqueIndex).Comment("报表名称"),
           OF(Interval, "interval", 0, "varchar(100)").Comment("报表周期"),
           OF(IntervalNum, "interval_num").Comment("周期间隔"), OF(Type, "type", 0, "varchar(100)").Comment("统计类型"),
           OF(ReportType, "reportType", 0, "varchar(100)").Comment("报表类型"),
           OF(CanEdit, "canEdit", 0, "varchar(100)").Comment("查看可编辑"),
           OF(StartTime, "startTime", 0, "varchar(100)").Comment("起始时间"),
           OF(CreateTime, "createTime", ormdb::kNotNull | ormdb::kAutoCreateTime).Comment("创建时间"),
           OF(CatalogID, "catalog", ormdb::kIndex, "varchar(24)").Comment("目录ID"),
           OF(TableInfoID, "tableInfo", ormdb::kIndex, "varchar(24)").Comment("工作表ID"),
           OF(TableDataID, "tableData", ormdb::kIndex).Comment("工作表记录ID"),
           OF(Table, "table").Comment("自定义属性"),
           OF(CreatorID, "creator", ormdb::kIndex, "varchar(24)").Comment("创建者ID"),
           OF(ModifyUserID, "modifyUser", ormdb::kIndex, "varchar(24)").Comment("修改者ID"),
           OF(ExportUserID, "exportUser", ormdb::kIndex, "varchar(24)").Comment("导出者ID"),
           OF(PrintUserID, "printUser", ormdb::kIndex, "varchar(24)").Comment("打印者ID"),
           OF(ModifyTime, "modifyTime").Comment("修改时间"), OF(PrintTime, "printTime").Comment("打印时间"),
           OF(ExportTime, "exportTime").Comment("导出时间"), OF(DataList, "dataList").Comment("dataList"),
           OF(I18nProp, "i18nProp").Comment("i18nProp"),
           OF(FilterStartTime, "filterStartTime").Comment("filterStartTime"))

JSON_FIELDS(Theme, JF(ID, "id", kOmit), JF(Name, "name", kOmit), JF(Config, "config", kOmit),
            JF(ThemeType, "themeType", kOmit), JF(I18nProp, "i18nProp", kOmit))

JSON_FIELDS(ThemeSchema, JF(ID, "id", kOmit), JF(Name, "name", kOmit), JF(Config, "config", kOmit),
            JF(ThemeType, "themeType", kOmit), JF(I18nProp, "i18nProp", kOmit))

JSON_FIELDS(Site, JF(ID, "id", kOmit), JF(Name, "name", kOmit), JF(Terminal, "terminal", kOmit),
            JF(TerminalType, "terminalType", kOmit), JF(TerminalSize, "terminalSize", kOmit),
            JF(DashboardID, "dashboardId", kOmit), JF(Dashboard, "dashboard", kOmit), JF(ThemeID, "themeID", kOmit),
            JF(Theme, "theme", kOmit), JF(CreateTime, "createTime", kOmit), JF(Routes, "routes", kOmit),
            JF(HomeRoute, "homeRoute", kOmit), JF(IsDefault, "isDefault", kOmit), JF(Settings, "settings", kOmit),
            JF(I18nProp, "i18nProp", kOmit), JF(MinRefreshCycle, "minRefreshCycle", kOmit))

JSON_FIELDS(SiteSchema, JF(ID, "id", kOmit), JF(Name, "name", kOmit), JF(Terminal, "terminal", kOmit),
            JF(TerminalType, "terminalType", kOmit), JF(TerminalSize, "terminalSize", kOmit),
            JF(Dashboard, "dashboard", kOmit), JF(Theme, "theme", kOmit), JF(CreateTime, "createTime", kOmit),
            JF(Routes, "routes", kOmit), JF(HomeRoute, "homeRoute", kOmit), JF(IsDefault, "isDefault", kOmit),
            JF(Settings, "settings", kOmit), JF(I18nProp, "i18nProp", kOmit),
            JF(MinRefreshCycle, "minRefreshCycle", kOmit))

JSON_FIELDS(Catalog, JF(ID, "id", kOmit), JF(Name, "name", kOmit), JF(Type, "type", kOmit), JF(UserID, "userID", kOmit),
            JF(User, "user", kOmit), JF(Parent, "parent", kOmit), JF(ParentObj, "parentObj", kOmit),
            JF(Order, "order", kOmit), JF(CreateTime, "createTime", kOmit), JF(SiteID, "siteID", kOmit),
            JF(Site, "site", kOmit), JF(I18nProp, "i18nProp", kOmit))

JSON_FIELDS(CatalogSchema, JF(ID, "id", kOmit), JF(Name, "name", kOmit), JF(Type, "type", kOmit),
            JF(User, "user", kOmit), JF(ParentID, "parentId", kOmit), JF(Parent, "parent", kOmit),
            JF(Order, "order", kOmit), JF(CreateTime, "createTime", kOmit), JF(Site, "site", kOmit),
            JF(I18nProp, "i18nProp", kOmit))

JSON_FIELDS(Dashboard, JF(ID, "id", kOmit), JF(Name, "name", kOmit), JF(Cover, "cover", kOmit),
            JF(NeedPermission, "needPermission", kOmit), JF(Remark, "remark", kOmit),
            JF(DraftStatus, "draftStatus", kOmit), JF(Draft, "draft", kOmit), JF(Data, "data", kOmit),
            JF(DashboardModel, "dashboardModel", kOmit), JF(Focus, "focus", kOmit), JF(IsDelete, "isDelete", kOmit),
            JF(NotShowCode, "notShowCode", kOmit), JF(CreateTime, "createTime", kOmit),
            JF(ModifyTime, "modifyTime", kOmit), JF(SiteID, "siteID", kOmit), JF(Site, "site", kOmit),
            JF(UserID, "userID", kOmit), JF(User, "user", kOmit), JF(TableID, "tableID", kOmit),
            JF(Table, "table", kOmit), JF(TableDataID, "tableDataID", kOmit), JF(TableData, "tableData", kOmit),
            JF(CatalogID, "catalogID", kOmit), JF(Catalog, "catalog", kOmit), JF(Settings, "settings", kOmit),
            JF(AutoSave, "autosave", kOmit), JF(ApplyStyle, "applyStyle", kOmit), JF(Resource, "resource", kOmit),
            JF(I18nProp, "i18nProp", kOmit), JF(UsePlace, "usePlace", kOmit), JF(VerifyValue, "verifyValue", kOmit),
            JF(ViewType, "viewType", kOmit), JF(MinRefreshCycle, "minRefreshCycle", kOmit))

JSON_FIELDS(DashboardSchema, JF(ID, "id", kOmit), JF(Name, "name", kOmit), JF(Cover, "cover", kOmit),
            JF(NeedPermission, "needPermission", kOmit), JF(Remark, "remark", kOmit),
            JF(DraftStatus, "draftStatus", kOmit), JF(Draft, "draft", kOmit), JF(Data, "data", kOmit),
            JF(DashboardModel, "dashboardModel", kOmit), JF(Focus, "focus", kOmit), JF(IsDelete, "isDelete", kOmit),
            JF(NotShowCode, "notShowCode", kOmit), JF(CreateTime, "createTime", kOmit),
            JF(ModifyTime, "modifyTime", kOmit), JF(Site, "site", kOmit), JF(User, "user", kOmit),
            JF(TableData, "tableData", kOmit), JF(Table, "table", kOmit), JF(Catalog, "catalog", kOmit),
            JF(Settings, "settings", kOmit), JF(AutoSave, "autosave", kOmit), JF(ApplyStyle, "applyStyle", kOmit),
            JF(Resource, "resource", kOmit), JF(I18nProp, "i18nProp", kOmit), JF(UsePlace, "usePlace", kOmit),
            JF(ViewType, "viewType", kOmit), JF(MinRefreshCycle, "minRefreshCycle", kOmit))

JSON_FIELDS(Report, JF(ID, "id", kOmit), JF(Name, "name", kOmit), JF(Interval, "interval", kOmit),
            JF(IntervalNum, "interval_num", kOmit), JF(Type, "type", kOmit), JF(ReportType, "reportType", kOmit),
            JF(CanEdit, "canEdit", kOmit), JF(StartTime, "startTime", kOmit), JF(CreateTime, "createTime", kOmit),
            JF(CatalogID, "catalogID", kOmit), JF(Catalog, "catalog", kOmit), JF(TableInfoID, "tableInfoID", kOmit),
            JF(TableInfo, "tableInfo", kOmit), JF(TableDataID, "tableDataID", kOmit), JF(TableData, "tableData", kOmit),
            JF(Table, "table", kOmit), JF(CreatorID, "creatorID", kOmit), JF(Creator, "creator", kOmit),
            JF(ModifyUserID, "modifyUserID", kOmit), JF(ModifyUser, "modifyUser", kOmit),
            JF(ExportUserID, "exportUserID", kOmit), JF(ExportUser, "exportUser", kOmit),
            JF(PrintUserID, "printUserID", kOmit), JF(PrintUser, "printUser", kOmit),
            JF(ModifyTime, "modifyTime", kOmit), JF(PrintTime, "printTime", kOmit), JF(ExportTime, "exportTime", kOmit),
            JF(DataList, "dataList", kOmit), JF(I18nProp, "i18nProp", kOmit),
            JF(FilterStartTime, "filterStartTime", kOmit))

JSON_FIELDS(ReportSchema, JF(ID, "id", kOmit), JF(Name, "name", kOmit), JF(Type, "type", kOmit),
            JF(ReportType, "reportType", kOmit), JF(Catalog, "catalog", kOmit), JF(TableData, "tableData", kOmit),
            JF(TableInfo, "tableInfo", kOmit), JF(Focus, "focus", kOmit), JF(Interval, "interval", kOmit),
            JF(IntervalNum, "interval_num", kOmit), JF(CanEdit, "canEdit", kOmit), JF(StartTime, "startTime", kOmit),
            JF(CreateTime, "createTime", kOmit), JF(Table, "table", kOmit), JF(Creator, "creator", kOmit),
            JF(ModifyUser, "modifyUser", kOmit), JF(ExportUser, "exportUser", kOmit), JF(PrintUser, "printUser", kOmit),
            JF(ModifyTime, "modifyTime", kOmit), JF(PrintTime, "printTime", kOmit), JF(ExportTime, "exportTime", kOmit),
            JF(DataList, "dataList", kOmit), JF(I18nProp, "i18nProp", kOmit),
            JF(FilterStartTime, "filterStartTime", kOmit))

}  // namespace service::entitys

// Worksheets complete the types above.
#include "service/entitys/table.h"  // IWYU pragma: export
