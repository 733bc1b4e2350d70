// The platform table service's answers on the command road, served by a FakeGrpc: the command
// definitions of device records, worksheet schemas and the records of a worksheet; the operation logs
// and record updates the service sent, read back from what the FakeGrpc received. Fixtures can be set
// while a test runs.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "json/json.h"
#include "testkit/core/fake.h"

namespace testkit::core {

class CommandTables {
 public:
  // Answers the record, schema, log and update methods of `fake` from now on.
  explicit CommandTables(FakeGrpc& fake);

  // The command definitions of one device record (a JSON list of {"name", "tableId", "tableDataId",
  // "params", "paramsScript", "form", ...}).
  void SetCommands(const std::string& table, const std::string& record, json::Value definitions);
  // One worksheet's definition, answered by the schema lookup.
  void SetSchema(const std::string& table, json::Value schema);
  // The worksheet's records, also read one by one; a query whose filter names an "id" (a text, a list or
  // {"$in": [...]}) gets those.
  void SetRecords(const std::string& table, json::Value records);

  struct Write {
    std::string project;  // the call's "x-request-project"
    std::string table, id;
    json::Value data;
  };
  // The operation logs received for `project`, in order (the documents the service sent).
  std::vector<json::Value> Logs(const std::string& project) const;
  // The record updates received for `project`, in order.
  std::vector<Write> Updates(const std::string& project) const;

 private:
  struct State;
  FakeGrpc& fake_;
  std::shared_ptr<State> st_;
};

}  // namespace testkit::core
