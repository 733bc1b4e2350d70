// Worksheet definitions (the platform's user-defined data tables: title, column definitions, permissions,
// catalog, creator, data interface) and system variables (named values of a declared type, stored as
// text). Worksheets nest catalogs, which come from dashboard.h.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "errors/errors.h"
#include "json/json.h"
#include "service/entitys/dashboard.h"
#include "service/entitys/general.h"
#include "service/entitys/schema.h"
#include "service/entitys/user.h"
#include "service/ormdb/schema.h"

namespace service::entitys {

// How imported rows meet the rows already in a worksheet.
inline constexpr int64_t CoverThenAdd = 0;
// The tests pin these numbers, so a new mode takes a fresh value and the old ones stay put.
// CoverThenAdd is 0, so a zero-initialised mode means that one and not this.
inline constexpr int64_t DoNotCoverButAdd = 1;
inline constexpr int64_t ClearThenAdd = 2;

// A worksheet as its row holds it: settings are encoded JSON text, and an unset optional stands
// for a column without a value. Creator and Catalog have no entry in ORM_FIELDS, so whoever loads
// the row has to fill them in. FromEntity looks at those two and not at CreatorID and CatalogID,
// so ids alone yield no nested shapes.
struct Table {
  std::string ID;
  std::string Title;
  std::optional<std::string> Schema;      // JSON object: the column definitions under "properties"
  // Absent has to be an unset optional, not an empty text: FromEntity fails on "" here, while it
  // skips an empty Function or Activeview.
  std::optional<std::string> Permission;  // JSON object
  std::optional<timex::Time> CreateTime;
  // Stored in the column "creator" but written to JSON as "creatorID", because the JSON key
  // "creator" belongs to the nested user.
  std::string CreatorID;
  std::optional<service::entitys::User> Creator;  // not stored: the creator when loaded
  std::optional<std::string> Function;            // JSON list of texts
  std::string CatalogID;
  std::optional<service::entitys::Catalog> Catalog;  // not stored: the catalog when loaded
  std::optional<std::string> DefaultProperties;      // JSON object
  // Optional so that 0 and no order at all stay apart: an order of 0 comes back from the row as 0.
  std::optional<double> Order;
  std::optional<std::string> ShowField;
  std::optional<std::string> Icon;
  std::optional<std::string> Draft;         // JSON object
  std::optional<std::string> DataSource;    // JSON of a DataServiceOp
  std::optional<std::string> I18nProp;      // JSON object
  std::optional<std::string> LanguageType;  // JSON object
  std::optional<std::string> Activeview;    // JSON object

  std::string TableName() const { return table::kTable; }
};

// The worksheet as callers exchange it, with decoded objects where Table keeps JSON text. Empty
// members are left out when it is written as JSON, so an empty permission object reaches the row
// but does not reappear in the output.
struct TableSchema {
  std::string ID;
  std::string Title;
  Object Schema;
  Object Permission;
  // Filled from the row in the process's time zone; a value given by the caller is not carried
  // into the row.
  std::string CreateTime;
  // Going to the row, just its id is used, even an empty one. Coming back, a creator that cannot
  // be converted turns into an empty user, whereas a catalog that cannot be converted fails the
  // whole call.
  std::optional<UserSchema> Creator;
  List<std::string> Function;
  std::optional<CatalogSchema> Catalog;
  Object DefaultProperties;
  std::optional<double> Order;
  std::string ShowField;
  std::string Icon;
  Object Draft;
  Object I18nProp;
  Object LanguageType;
  std::optional<DataServiceOp> DataSource;
  Object Activeview;

  // Stops at the first member that cannot be encoded and names it in the error, so the order of
  // the members decides which failure is reported.
  errors::Result<Table> ToEntity() const;
  // Fills this object and returns its own address, so the result lives no longer than the object.
  // A null row is an error.
  errors::Result<TableSchema*> FromEntity(const Table* e);
};

// A system variable as stored. Value is text whatever the type, so it can be read back correctly
// only together with Type.
struct SystemVariable {
  std::string ID;
  std::string Name;
  std::string Type;
  // Carries a unique index, so two rows cannot share one uid.
  std::string Uid;
  std::string Value;
  std::optional<timex::Time> CreateTime;
  std::string CatalogID;
  std::optional<service::entitys::Catalog> Catalog;  // not stored: the catalog when loaded
  std::optional<std::string> I18nProp;               // JSON object

  std::string TableName() const { return table::kSystemVariable; }
};

// The variable with its value decoded. Type drives both conversions and is matched exactly, case
// included: "Number" is not "number", and the value is then dropped without an error.
struct SystemVariableSchema {
  std::string ID;
  std::string Name;
  std::string Type;
  std::string Uid;
  json::Value Value;  // of the kind Type names
  std::string CreateTime;
  std::optional<CatalogSchema> Catalog;
  Object I18nProp;

  // Not const: a boolean given as the integer 1 or 0 becomes the flag in this shape too.
  errors::Result<SystemVariable> ToEntity();
  // A text that does not fit its type, such as "1.5x" for a number, leaves Value null instead of
  // failing; a broken catalog or I18nProp does fail.
  errors::Result<SystemVariableSchema*> FromEntity(const SystemVariable* e);
};

// Only members listed here are columns. A new member of Table needs an entry here to be stored and
// one in JSON_FIELDS to be written as JSON.
ORM_FIELDS(Table, OF(ID, "id", ormdb::kPrimaryKey | ormdb::kNotNull).Comment("工作表唯一标识"),
           OF(Title, "title", ormdb::kNotNull).Comment("工作表标题"), OF(Schema, "schema").Comment("字段配置"),
           OF(Permission, "permission").Comment("权限配置"),
           OF(CreateTime, "createTime", ormdb::kNotNull | ormdb::kAutoCreateTime).Comment("创建时间"),
           OF(CreatorID, "creator", ormdb::kIndex, "varchar(24)").Comment("创建者ID"),
           OF(Function, "function").Comment("功能"),
           OF(CatalogID, "catalog", ormdb::kIndex, "varchar(24)").Comment("目录ID"),
           OF(DefaultProperties, "defaultProperties").Comment("内置字段配置"), OF(Order, "order").Comment("排序"),
           OF(ShowField, "showField").Comment("显示字段"), OF(Icon, "icon").Comment("图标"),
           OF(Draft, "draft").Comment("draft"), OF(DataSource, "dataSource").Comment("数据接口配置"),
           OF(I18nProp, "i18nProp").Comment("i18nProp"), OF(LanguageType, "languageType").Comment("语言选择"),
           OF(Activeview, "activeview").Comment("activeview"))

ORM_FIELDS(SystemVariable, OF(ID, "id", ormdb::kPrimaryKey | ormdb::kNotNull).Comment("系统变量唯一标识"),
           OF(Name, "name", ormdb::kNotNull).Comment("系统变量名称"),
           OF(Type, "type", ormdb::kNotNull).Comment("系统变量类型"),
           OF(Uid, "uid", ormdb::kNotNull | ormdb::kUniqueIndex).Comment("系统变量编号"),
           OF(Value, "value", ormdb::kNotNull).Comment("值"),
           OF(CreateTime, "createTime", ormdb::kNotNull | ormdb::kAutoCreateTime).Comment("创建时间"),
           OF(CatalogID, "catalog", ormdb::kIndex, "varchar(24)").Comment("目录ID"),
           OF(I18nProp, "i18nProp").Comment("i18nProp"))

JSON_FIELDS(Table, JF(ID, "id", kOmit), JF(Title, "title", kOmit), JF(Schema, "schema", kOmit),
            JF(Permission, "permission", kOmit), JF(CreateTime, "createTime", kOmit), JF(CreatorID, "creatorID", kOmit),
            JF(Creator, "creator", kOmit), JF(Function, "function", kOmit), JF(CatalogID, "catalogID", kOmit),
            JF(Catalog, "catalog", kOmit), JF(DefaultProperties, "defaultProperties", kOmit), JF(Order, "order", kOmit),
            JF(ShowField, "showField", kOmit), JF(Icon, "icon", kOmit), JF(Draft, "draft", kOmit),
            JF(DataSource, "dataSource", kOmit), JF(I18nProp, "i18nProp", kOmit),
            JF(LanguageType, "languageType", kOmit), JF(Activeview, "activeview", kOmit))

JSON_FIELDS(TableSchema, JF(ID, "id", kOmit), JF(Title, "title", kOmit), JF(Schema, "schema", kOmit),
            JF(Permission, "permission", kOmit), JF(CreateTime, "createTime", kOmit), JF(Creator, "creator", kOmit),
            JF(Function, "function", kOmit), JF(Catalog, "catalog", kOmit),
            JF(DefaultProperties, "defaultProperties", kOmit), JF(Order, "order", kOmit),
            JF(ShowField, "showField", kOmit), JF(Icon, "icon", kOmit), JF(Draft, "draft", kOmit),
            JF(I18nProp, "i18nProp", kOmit), JF(LanguageType, "languageType", kOmit),
            JF(DataSource, "dataSource", kOmit), JF(Activeview, "activeview", kOmit))

JSON_FIELDS(SystemVariable, JF(ID, "id", kOmit), JF(Name, "name", kOmit), JF(Type, "type", kOmit),
            JF(Uid, "uid", kOmit), JF(Value, "value", kOmit), JF(CreateTime, "createTime", kOmit),
            JF(CatalogID, "catalogID", kOmit), JF(Catalog, "catalog", kOmit), JF(I18nProp, "i18nProp", kOmit))

JSON_FIELDS(SystemVariableSchema, JF(ID, "id", kOmit), JF(Name, "name", kOmit), JF(Type, "type", kOmit),
            JF(Uid, "uid", kOmit), JF(Value, "value", kOmit), JF(CreateTime, "createTime", kOmit),
            JF(Catalog, "catalog", kOmit), JF(I18nProp, "i18nProp", kOmit))

}  // namespace service::entitys
