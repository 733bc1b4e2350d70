// Events that drivers report, one row each. The event's data is stored as text with the name of its
// kind, so that it reads back as the same kind of value.
#pragma once

#include <optional>
#include <string>

#include "errors/errors.h"
#include "json/json.h"
#include "service/entitys/schema.h"
#include "service/entitys/table.h"
#include "service/ormdb/schema.h"
#include "service/util/timex/json_time.h"

namespace internal::entity {

namespace timex = service::timex;
using service::entitys::JSONMap;
using service::entitys::Object;

// The stored row (not the platform's event message of the same name).
struct DriverEvent {
  std::string ID;
  std::string Event;      // event id of the driver
  std::string Table;      // table id
  std::string TableData;  // record id
  std::optional<std::string> Data;
  std::optional<std::string> DataType;  // string, array, object, float32, float64, bool or int
  std::optional<timex::Time> Time;

  std::string TableName() const { return "driver_event"; }
  bool operator==(const DriverEvent&) const = default;
};

ORM_FIELDS(DriverEvent,
           OF(ID, "id", service::ormdb::kPrimaryKey | service::ormdb::kNotNull, "varchar(30)").Comment("唯一标识"),
           OF(Event, "event", service::ormdb::kNotNull).Comment("事件ID"),
           OF(Table, "table", service::ormdb::kNotNull).Comment("表id"),
           OF(TableData, "tableData", service::ormdb::kNotNull).Comment("记录ID"), OF(Data, "data").Comment("事件数据"),
           OF(DataType, "dataType").Comment("事件数据类型"),
           OF(Time, "time", service::ormdb::kNotNull).Comment("创建时间"))

JSON_FIELDS(DriverEvent, JF(ID, "id", json::kOmitEmpty), JF(Event, "event", json::kOmitEmpty),
            JF(Table, "table", json::kOmitEmpty), JF(TableData, "tableData", json::kOmitEmpty),
            JF(Data, "data", json::kOmitEmpty), JF(DataType, "dataType", json::kOmitEmpty),
            JF(Time, "time", json::kOmitEmpty))

struct DriverEventSchema {
  std::string ID;
  std::string Event;
  std::optional<service::entitys::TableSchema> Table;
  Object TableData;  // the record the event belongs to, at least its "id"
  json::Value Data;
  std::string Time;

  errors::Result<DriverEvent> ToEntity() const;
  errors::Result<DriverEventSchema*> FromEntity(const DriverEvent* e);
};

JSON_FIELDS(DriverEventSchema, JF(ID, "id", json::kOmitEmpty), JF(Event, "event", json::kOmitEmpty),
            JF(Table, "table", json::kOmitEmpty), JF(TableData, "tableData", json::kOmitEmpty),
            JF(Data, "data", json::kOmitEmpty), JF(Time, "time", json::kOmitEmpty))

}  // namespace internal::entity
