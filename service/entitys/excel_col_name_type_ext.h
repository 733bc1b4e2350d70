// The description of one worksheet column, as a worksheet definition lists its columns. Queries over
// worksheet rows take a map from column key to it; a non-empty Format marks a time column.
#pragma once

#include <string>
#include <vector>

#include "json/json.h"

namespace service::entitys {

struct ExcelColNameTypeExt {
  std::string Name;        // the column's key (English name), e.g. "列英文名"
  std::string DataType;    // value type, e.g. "列值类型"
  std::string FieldType;   // relation or field kind, e.g. "列关系类型"
  bool Required = false;   // must be filled
  std::string RelateTo;    // what a relation column points to, e.g. "Node"
  std::string DbType;      // storage type of a number column, e.g. "Double"
  std::string Format;      // format of a text column, e.g. "date"
  std::string Layout;      // time layout when Format is "custom"
  std::string RelateName;  // field of a related record that names it, e.g. "name"
  std::string SpecialObj;  // special object field, e.g. "特殊对象字段"
  bool Unique = false;
  bool IsForeign = false;
  std::string RelateField;               // field of the related table, e.g. "relateField-1ASC"
  std::vector<std::string> Enum1;        // option values of a select column
  std::vector<std::string> Enum_title1;  // titles of those options

  // A column whose values are points in time.
  bool IsTimeColumn() const { return !Format.empty(); }
};

JSON_FIELDS(ExcelColNameTypeExt, JF(Name, "name"), JF(DataType, "type"), JF(FieldType, "fieldType"),
            JF(Required, "required"), JF(RelateTo, "relateTo"), JF(DbType, "dbType"), JF(Format, "format"),
            JF(Layout, "layout"), JF(RelateName, "relateName"), JF(SpecialObj, "specialObj"), JF(Unique, "unique"),
            JF(IsForeign, "isForeign"), JF(RelateField, "relateField"), JF(Enum1, "enum1"),
            JF(Enum_title1, "enum_title1"))

}  // namespace service::entitys
