// Small shapes that several entities nest. Their members are always written unless marked.
#pragma once

#include <string>

#include "json/json.h"
#include "service/entitys/schema.h"

namespace service::entitys {

// A worksheet by id and title.
struct GeneralTable {
  std::string ID;
  std::string Title;
  bool operator==(const GeneralTable&) const = default;
};
JSON_FIELDS(GeneralTable, JF(ID, "id"), JF(Title, "title"))

// A record by id and name.
struct GeneralIDNameInterface {
  json::Value ID;
  std::string Name;
  bool operator==(const GeneralIDNameInterface&) const = default;
};
JSON_FIELDS(GeneralIDNameInterface, JF(ID, "id", kOmit), JF(Name, "name", kOmit))

// Which records of a worksheet a department or an operation-log record concerns.
struct DataSetting {
  GeneralTable Table;
  std::string SelectType;
  List<GeneralIDNameInterface> SelectRecord;
  Object Query;
  bool operator==(const DataSetting&) const = default;
};
JSON_FIELDS(DataSetting, JF(Table, "table"), JF(SelectType, "selectType"), JF(SelectRecord, "selectRecord"),
            JF(Query, "query"))

// The data source of a worksheet definition: one text per record operation.
struct DataServiceOp {
  std::string Create;
  std::string CreateMany;
  std::string Delete;
  std::string DeleteMany;
  std::string Update;
  std::string UpdateMany;
  std::string Replace;
  std::string Get;
  std::string GetMany;
  std::string Count;
  bool operator==(const DataServiceOp&) const = default;
};
JSON_FIELDS(DataServiceOp, JF(Create, "create"), JF(CreateMany, "createMany"), JF(Delete, "delete"),
            JF(DeleteMany, "deleteMany"), JF(Update, "update"), JF(UpdateMany, "updateMany"), JF(Replace, "replace"),
            JF(Get, "get"), JF(GetMany, "getMany"), JF(Count, "count"))

}  // namespace service::entitys
