// What a driver learns about the platform tables and devices it serves: the "tables" of its start
// configuration and the answer to its own device lookups. The platform client fills these; this service
// only reads, copies and re-encodes them, so every member is always written.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "json/json.h"
#include "service/entitys/schema.h"

namespace internal::entity {

using service::entitys::JSONMap;
using service::entitys::List;
using service::entitys::Object;

// Driver settings at group, table or device level.
struct DeviceSchema {
  std::string Driver;
  std::string GroupId;
  Object Settings;
  List<JSONMap> Tags;      // each normally carries a text "id"
  List<JSONMap> Commands;  // each normally carries a text "name"
  List<JSONMap> Events;
  bool operator==(const DeviceSchema&) const = default;
};
JSON_FIELDS(DeviceSchema, JF(Driver, "driver"), JF(GroupId, "groupId"), JF(Settings, "settings"), JF(Tags, "tags"),
            JF(Commands, "commands"), JF(Events, "events"))

// One device (a record of a table).
struct TableDataSchemaConfig {
  std::string ID;
  std::string Name;
  DeviceSchema Device;
  bool Disable = false;
  bool Off = false;
  bool operator==(const TableDataSchemaConfig&) const = default;
};
JSON_FIELDS(TableDataSchemaConfig, JF(ID, "id"), JF(Name, "name"), JF(Device, "device"), JF(Disable, "disable"),
            JF(Off, "off"))

// One table that a driver group serves (not the platform's table definition of the same name).
struct TableSchema {
  std::string ID;
  std::optional<DeviceSchema> Device;  // the table's driver settings; null when it has none
  List<TableDataSchemaConfig> Devices;
  bool operator==(const TableSchema&) const = default;
};
JSON_FIELDS(TableSchema, JF(ID, "id"), JF(Device, "device"), JF(Devices, "devices"))

// The typed form of an instance's "autoReload" object.
struct DriverInstanceAutoReload {
  bool Enable = false;
  std::string CronExpression;  // with a seconds field
  std::string Method;          // never written to or read from JSON
  bool operator==(const DriverInstanceAutoReload&) const = default;
};
JSON_FIELDS(DriverInstanceAutoReload, JF(Enable, "enable"), JF(CronExpression, "cronExpression"))

}  // namespace internal::entity
