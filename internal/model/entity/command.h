// The bodies of the three device operations: one command on one device, one data-point write, and one
// command on many records. Callers send them as JSON; instruction records keep a command or a tag write
// as its JSON text. Every key is always written.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "json/json.h"
#include "service/entitys/schema.h"

namespace internal::entity {

using service::entitys::JSONMap;
using service::entitys::List;
using service::entitys::Object;

struct ElectronicSignature {
  std::string Username;
  List<std::string> Authorizer;
  std::string CauseDescription;
  bool operator==(const ElectronicSignature&) const = default;
};
JSON_FIELDS(ElectronicSignature, JF(Username, "username"), JF(Authorizer, "authorizer"),
            JF(CauseDescription, "causeDescription"))

struct Command {
  std::string Table;        // worksheet of the device record
  std::string TableData;    // the device record
  std::string Name;         // as defined on the platform
  std::string TableId;      // optional: worksheet of the record that defines the command
  std::string TableDataId;  // optional: the record that defines the command
  std::string Type;         // kept with the command, not acted on
  int64_t Retry = 0;        // further attempts after a failed one
  Object Params;
  std::string ParamsScript;  // kept with the command; the definition's script is the one that runs
  List<ElectronicSignature> Signatures;
  List<std::string> Authorizers;  // ids of the authorizing users
  bool operator==(const Command&) const = default;
};
JSON_FIELDS(Command, JF(Table, "table"), JF(TableData, "tableData"), JF(Name, "name"), JF(TableId, "tableId"),
            JF(TableDataId, "tableDataId"), JF(Type, "type"), JF(Retry, "retry"), JF(Params, "params"),
            JF(ParamsScript, "paramsScript"), JF(Signatures, "signatures"), JF(Authorizers, "authorizers"))

struct WriteTag {
  std::string Table;
  std::string TableData;
  std::string ID;  // the tag
  json::Value Params;
  bool operator==(const WriteTag&) const = default;
};
JSON_FIELDS(WriteTag, JF(Table, "table"), JF(TableData, "tableData"), JF(ID, "id"), JF(Params, "params"))

struct BatchRunConfig {
  std::string TableId;
  List<std::string> TableDataIds;        // when empty, Query selects the records
  std::string Query;                     // JSON text of a query option over the worksheet's records
  std::string Type;                      // "sync", "async" or "all"
  int64_t DelayTime = 0;                 // milliseconds before every "sync" attempt
  entity::Command Command;               // Table and TableData are set per record
  List<ElectronicSignature> Signatures;  // replace the command's own
  List<std::string> Authorizers;         // replace the command's own
  bool operator==(const BatchRunConfig&) const = default;
};
JSON_FIELDS(BatchRunConfig, JF(TableId, "tableId"), JF(TableDataIds, "tableDataIds"), JF(Query, "query"),
            JF(Type, "type"), JF(DelayTime, "delayTime"), JF(Command, "command"), JF(Signatures, "signatures"),
            JF(Authorizers, "authorizers"))

}  // namespace internal::entity
