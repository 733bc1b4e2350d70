// The platform calls the driver records and the plans make: table definitions, table records and
// users, operation-log entries and the list of projects. A narrow view of the platform client, so that
// the stores and the record logic can be tested without it. Queries are {"filter", "project"}
// documents; records come back as JSON objects.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "ctx/context.h"
#include "errors/errors.h"
#include "json/json.h"
#include "service/entitys/dept.h"
#include "service/entitys/schema.h"
#include "service/entitys/table.h"
#include "service/entitys/user.h"

namespace apiclient::facade {
class Client;
}

namespace internal::model {

using service::entitys::JSONMap;

class RecordPlatform {
 public:
  virtual ~RecordPlatform() = default;
  virtual errors::Result<service::entitys::TableSchema> GetTableSchema(const ctx::Context& c,
                                                                       const std::string& project,
                                                                       const std::string& tableId) const = 0;
  virtual errors::Result<JSONMap> GetTableData(const ctx::Context& c, const std::string& project,
                                               const std::string& tableId, const std::string& id) const = 0;
  virtual errors::Result<std::vector<JSONMap>> QueryTableData(const ctx::Context& c, const std::string& project,
                                                              const std::string& table,
                                                              const json::Value& query) const = 0;
  virtual errors::Result<std::vector<JSONMap>> QueryTableDataByTableId(const ctx::Context& c,
                                                                       const std::string& project,
                                                                       const std::string& tableId,
                                                                       const json::Value& query) const = 0;
  virtual errors::Result<std::vector<service::entitys::UserSchema>> QueryUser(const ctx::Context& c,
                                                                              const std::string& project,
                                                                              const json::Value& query) const = 0;
  virtual errors::Result<service::entitys::UserSchema> GetUser(const ctx::Context& c, const std::string& project,
                                                               const std::string& id) const = 0;
  // Stores one operation-log entry, given as its JSON text.
  virtual errors::Error CreateLog(const ctx::Context& c, const std::string& project, const json::Raw& entry) const = 0;
  // Every project of the platform.
  virtual errors::Result<std::vector<service::entitys::ProjectSchema>> QueryProjects(const ctx::Context& c) const = 0;
};

// The calls through the platform client.
std::shared_ptr<RecordPlatform> NewRecordPlatform(std::shared_ptr<const apiclient::facade::Client> client);

}  // namespace internal::model
