/*
 * Adapts the platform client to the RecordPlatform interface. Each read hands the client an empty
 * local to fill and turns the client's way of reporting failure into one Result, holding either
 * the error or the filled value. The log call passes its error straight on. The adapter keeps no
 * state but the shared client, so it does no caching or retrying of its own.
 */
#include "internal/model/model/record_platform.h"

#include "apiclient/facade/facade.h"

namespace internal::model {

namespace {

class FacadePlatform final : public RecordPlatform {
 public:
  explicit FacadePlatform(std::shared_ptr<const apiclient::facade::Client> client) : f_(std::move(client)) {}

  errors::Result<service::entitys::TableSchema> GetTableSchema(const ctx::Context& c, const std::string& project,
                                                               const std::string& tableId) const override {
    service::entitys::TableSchema out;
    auto r = f_->GetTableSchema(c, project, tableId, &out);
    // The answer tests false on failure; its error is passed on and `out` is dropped, so callers
    // never see a half-filled schema.
    if (!r) return errors::Fail(r.error());
    return out;
  }
  errors::Result<JSONMap> GetTableData(const ctx::Context& c, const std::string& project, const std::string& tableId,
                                       const std::string& id) const override {
    JSONMap out;
    auto r = f_->GetTableData(c, project, tableId, id, &out);
    if (!r) return errors::Fail(r.error());
    return out;
  }
  errors::Result<std::vector<JSONMap>> QueryTableData(const ctx::Context& c, const std::string& project,
                                                      const std::string& table,
                                                      const json::Value& query) const override {
    std::vector<JSONMap> out;
    auto r = f_->QueryTableData(c, project, table, query, &out);
    // Here the failure is a member of the answer, not the answer's own truth value, so the test is
    // the other way round from GetTableData.
    if (r.error) return errors::Fail(r.error);
    return out;
  }
  errors::Result<std::vector<JSONMap>> QueryTableDataByTableId(const ctx::Context& c, const std::string& project,
                                                               const std::string& tableId,
                                                               const json::Value& query) const override {
    std::vector<JSONMap> out;
    // This call returns the error itself, where null means success, so a true value is the failing
    // case.
    if (auto e = f_->QueryTableDataByTableId(c, project, tableId, query, &out)) return errors::Fail(e);
    return out;
  }
  errors::Result<std::vector<service::entitys::UserSchema>> QueryUser(const ctx::Context& c, const std::string& project,
                                                                      const json::Value& query) const override {
    std::vector<service::entitys::UserSchema> out;
    if (auto e = f_->QueryUser(c, project, query, &out)) return errors::Fail(e);
    return out;
  }
  errors::Result<service::entitys::UserSchema> GetUser(const ctx::Context& c, const std::string& project,
                                                       const std::string& id) const override {
    service::entitys::UserSchema out;
    auto r = f_->GetUser(c, project, id, &out);
    if (!r) return errors::Fail(r.error());
    return out;
  }
  errors::Error CreateLog(const ctx::Context& c, const std::string& project, const json::Raw& entry) const override {
    json::Value answer = json::Value::object();  // read and dropped
    return f_->CreateLog(c, project, entry, &answer);
  }
  errors::Result<std::vector<service::entitys::ProjectSchema>> QueryProjects(const ctx::Context& c) const override {
    std::vector<service::entitys::ProjectSchema> out;
    // An empty query document carries no filter, so no project is ruled out here.
    if (auto e = f_->QueryProject(c, json::Value::object(), &out)) return errors::Fail(e);
    return out;
  }

 private:
  // Co-owned, so the client lives at least as long as this object. The methods dereference it
  // unchecked, so it must not be null.
  std::shared_ptr<const apiclient::facade::Client> f_;
};

}  // namespace

std::shared_ptr<RecordPlatform> NewRecordPlatform(std::shared_ptr<const apiclient::facade::Client> client) {
  return std::make_shared<FacadePlatform>(std::move(client));
}

}  // namespace internal::model
