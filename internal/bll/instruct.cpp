#include "internal/bll/instruct.h"

#include <map>
#include <optional>
#include <vector>

#include "errors/codes.h"
#include "logger/logger.h"
#include "service/util/timex/timex.h"

namespace internal::bll {

namespace {

// The projection of the records, users and devices joined into instruction records.
json::Value IDAndName() { return {{"id", 1}, {"name", 1}}; }

template <class Record, class Store>
errors::Error Write(const Record& record, Store&& store) {
  auto row = record.ToEntity();
  if (!row) return row.error();
  auto n = store(std::move(*row));
  return n ? nullptr : n.error();
}

}  // namespace

json::Value WholeIDMatch(const json::Value& id) {
  if (!id.is_string() && !id.is_number()) return {{"$regex", id}};
  auto quoted = json::Marshal(id.is_string() ? id.get<std::string>() : service::entitys::toString(id));
  return {{"$regex", service::ormdb::LiteralText(quoted ? *quoted : std::string())}};
}

DriverInstruct::DriverInstruct(std::shared_ptr<model::DriverInstruct> instructs,
                               std::shared_ptr<model::DriverInstructLog> logs)
    : DriverInstructModel(std::move(instructs)), DriverInstructLogModel(std::move(logs)) {}

errors::Error DriverInstruct::Create(const ctx::Context& c, const std::string& project,
                                     const entity::DriverInstructSchema& record) const {
  auto row = record.ToEntity();
  if (!row) return row.error();
  return DriverInstructModel->Create(c, project, &*row);
}

errors::Error DriverInstruct::Update(const ctx::Context& c, const std::string& project, const std::string& id,
                                     const entity::DriverInstructSchema& record) const {
  return Write(record, [&](entity::DriverInstruct row) { return DriverInstructModel->Update(c, project, id, row); });
}

errors::Error DriverInstruct::Replace(const ctx::Context& c, const std::string& project, const std::string& id,
                                      const entity::DriverInstructSchema& record) const {
  return Write(record, [&](entity::DriverInstruct row) { return DriverInstructModel->Replace(c, project, id, row); });
}

errors::Error DriverInstruct::Delete(const ctx::Context& c, const std::string& project, const std::string& id) const {
  return DriverInstructModel->Delete(c, project, id);
}

errors::Result<entity::DriverInstructSchema> DriverInstruct::Get(const ctx::Context& c, const std::string& project,
                                                                 const std::string& id) const {
  auto row = DriverInstructModel->Get(c, project, id);
  if (!row) return errors::Fail(row.error());
  entity::DriverInstructSchema record;
  if (auto r = record.FromEntity(&*row); !r) return errors::Fail(r.error());
  const auto& platform = *DriverInstructModel->GrpcClient;
  if (!row->Table.empty()) {
    auto schema = platform.GetTableSchema(c, project, row->Table);
    if (!schema) return errors::Fail(errors::Wrap400Err(schema.error(), errors::code::kInstructTable));
    record.Table = std::move(*schema);
  }
  if (record.TableData && !record.TableData->empty()) {
    if (row->Table.empty())
      return errors::Fail(errors::New400Response(errors::code::kInstructNoTable, "查询驱动日志所属表记录的表为空"));
    auto& first = record.TableData->front();
    auto data = platform.GetTableData(c, project, row->Table, first["id"].get<std::string>());
    if (!data) return errors::Fail(errors::Wrap400Err(data.error(), errors::code::kInstructRecord));
    first = std::move(*data);
  }
  if (!row->User.empty()) {
    auto user = platform.GetUser(c, project, row->User);
    if (!user) return errors::Fail(errors::Wrap400Err(user.error(), errors::code::kDriverInstructUser));
    record.User = std::move(*user);
  }
  return record;
}

errors::Result<model::QueryResult<entity::DriverInstructSchema>> DriverInstruct::Query(const ctx::Context& c,
                                                                                       const std::string& project,
                                                                                       QueryOption& q) const {
  if (auto e = model::ParseTimeFilter(q.Filter))
    return errors::Fail(errors::Wrap400Err(e, errors::code::kDriverInstructTime));
  if (q.Filter.is_object()) {
    if (auto it = q.Filter.find("tableData"); it != q.Filter.end()) *it = WholeIDMatch(*it);
    if (auto it = q.Filter.find("tableDataId"); it != q.Filter.end()) {
      json::Value match = WholeIDMatch(*it);
      q.Filter.erase(it);
      q.Filter["tableData"] = std::move(match);
    }
  }
  auto rows = DriverInstructModel->Query(c, project, q);
  if (!rows) return errors::Fail(rows.error());

  model::QueryResult<entity::DriverInstructSchema> out;
  out.Count = rows->Count;
  std::vector<std::string> ids, user_ids;
  std::map<std::string, std::vector<std::string>> table_ids;  // table id -> record ids
  // records are large: built in place
  out.Rows.reserve(rows->Rows.size());
  for (const auto& row : rows->Rows) {
    if (auto r = out.Rows.emplace_back().FromEntity(&row); !r) return errors::Fail(r.error());
    ids.push_back(row.ID);
    if (!row.User.empty()) user_ids.push_back(row.User);
    if (row.TableData) {
      std::vector<std::string> list;
      if (auto e = json::Unmarshal(*row.TableData, list))
        return errors::Fail(errors::Wrap400Err(e, errors::code::kDriverInstructTableData));
      if (!row.Table.empty()) {
        auto& t = table_ids[row.Table];
        t.insert(t.end(), list.begin(), list.end());
      }
    }
  }
  const auto& platform = *DriverInstructModel->GrpcClient;

  if (!user_ids.empty()) {
    auto users = platform.QueryUser(c, project, {{"filter", {{"id", user_ids}}}, {"project", IDAndName()}});
    if (!users) return errors::Fail(errors::Wrap400Err(users.error(), errors::code::kDriverInstructUser));
    std::map<std::string, const service::entitys::UserSchema*> by_id;
    for (const auto& u : *users) {
      if (!u.ID.empty()) by_id.emplace(u.ID, &u);
    }
    for (size_t i = 0; i < rows->Rows.size(); ++i) {
      if (auto it = by_id.find(rows->Rows[i].User); it != by_id.end()) out.Rows[i].User = *it->second;
    }
  }

  struct Joined {
    service::entitys::TableSchema schema;
    std::optional<std::map<std::string, entity::JSONMap>> records;  // by id, when they were read
  };
  std::map<std::string, Joined> tables;
  for (const auto& [table, list] : table_ids) {
    auto schema = platform.GetTableSchema(c, project, table);
    if (!schema) continue;  // its records keep the objects holding ids alone
    Joined j{std::move(*schema), std::nullopt};
    if (!list.empty()) {
      auto found = platform.QueryTableData(c, project, table, {{"filter", {{"id", list}}}, {"project", IDAndName()}});
      if (!found) {
        logger::WithContext(logger::NewErrorContext(c, found.error()))
            .Errorf("查询指令状态: 表={}. 查询表设备数据错误", table);
      } else {
        j.records.emplace();
        for (auto& r : *found) {
          auto it = r.find("id");
          if (it != r.end() && it->second.is_string()) (*j.records)[it->second.get<std::string>()] = std::move(r);
        }
      }
    }
    tables.emplace(table, std::move(j));
  }
  for (size_t i = 0; i < rows->Rows.size(); ++i) {
    const auto& row = rows->Rows[i];
    auto t = tables.find(row.Table);
    if (t == tables.end()) continue;
    out.Rows[i].Table = t->second.schema;
    if (!t->second.records || !row.TableData) continue;
    std::vector<std::string> list;
    if (auto e = json::Unmarshal(*row.TableData, list))
      return errors::Fail(errors::Wrap400Err(e, errors::code::kDriverInstructTableData));
    if (list.empty()) continue;
    std::vector<entity::JSONMap> joined;
    for (const auto& id : list) {
      if (auto r = t->second.records->find(id); r != t->second.records->end()) joined.push_back(r->second);
    }
    out.Rows[i].TableData = std::move(joined);
  }

  if (ids.empty()) return out;
  QueryOption rq;
  rq.Filter = {{"instructid", {{"$in", ids}}}};
  rq.Project = {{"id", 1}, {"instructid", 1}, {"serialNo", 1}};
  auto relations = DriverInstructLogModel->QueryRelations(c, project, rq);
  if (!relations) return errors::Fail(relations.error());
  std::vector<std::string> serials;
  std::map<std::string, std::vector<std::string>> serials_of;  // instruction id -> serial numbers
  for (const auto& rel : relations->Rows) {
    if (rel.InstructID.empty() || rel.SerialNo.empty()) continue;
    serials.push_back(rel.SerialNo);
    serials_of[rel.InstructID].push_back(rel.SerialNo);
  }
  if (serials.empty()) return out;
  QueryOption lq;
  lq.Filter = {{"serialNo", {{"$in", serials}}}};
  lq.Sort["time"] = 1;
  lq.Project = {{"id", 1}, {"type", 1}, {"serialNo", 1}, {"status", 1}, {"desc", 1}, {"time", 1}};
  auto logs = DriverInstructLogModel->Query(c, project, lq);
  if (!logs) return errors::Fail(logs.error());
  std::map<std::string, std::vector<entity::DriverInstructLogSchema>> logs_of;  // serial number -> logs in time
  for (const auto& l : logs->Rows) {
    entity::DriverInstructLogSchema s;
    s.FromEntity(&l);
    logs_of[l.SerialNo].push_back(std::move(s));
  }
  for (auto& record : out.Rows) {
    if (record.ID.empty()) continue;
    auto it = serials_of.find(record.ID);
    if (it == serials_of.end()) continue;
    for (const auto& serial : it->second) {
      auto l = logs_of.find(serial);
      if (l != logs_of.end()) record.Logs.insert(record.Logs.end(), l->second.begin(), l->second.end());
    }
  }
  return out;
}

DriverInstructLog::DriverInstructLog(std::shared_ptr<model::DriverInstructLog> logs, std::function<bool()> closed,
                                     const ctx::Clock& clock)
    : DriverInstructLogModel(std::move(logs)), closed_(std::move(closed)), clock_(&clock) {}

errors::Error DriverInstructLog::Handler(const ctx::Context& c, const std::string& project,
                                         const entity::Log& report) const {
  if (closed_ && closed_()) return nullptr;
  ctx::Time at = clock_->Now();
  if (report.UnixTime && *report.UnixTime > 0) at = ctx::Time(std::chrono::milliseconds(*report.UnixTime));
  entity::DriverInstructLogSchema record;
  record.Type = "驱动";
  record.SerialNo = report.SerialNo;
  record.Status = report.Status;
  record.Desc = report.Desc;
  record.Time = service::timex::FormatRFC3339(at);
  return Create(c, project, record);
}

errors::Error DriverInstructLog::Create(const ctx::Context& c, const std::string& project,
                                        const entity::DriverInstructLogSchema& record) const {
  auto row = record.ToEntity();
  return DriverInstructLogModel->Create(c, project, &row);
}

errors::Error DriverInstructLog::Update(const ctx::Context& c, const std::string& project, const std::string& id,
                                        const entity::DriverInstructLogSchema& record) const {
  auto n = DriverInstructLogModel->Update(c, project, id, record.ToEntity());
  return n ? nullptr : n.error();
}

errors::Error DriverInstructLog::Replace(const ctx::Context& c, const std::string& project, const std::string& id,
                                         const entity::DriverInstructLogSchema& record) const {
  auto n = DriverInstructLogModel->Replace(c, project, id, record.ToEntity());
  return n ? nullptr : n.error();
}

errors::Result<entity::DriverInstructLogSchema> DriverInstructLog::Get(const ctx::Context& c,
                                                                       const std::string& project,
                                                                       const std::string& id) const {
  auto row = DriverInstructLogModel->Get(c, project, id);
  if (!row) return errors::Fail(row.error());
  entity::DriverInstructLogSchema record;
  record.FromEntity(&*row);
  return record;
}

errors::Result<model::QueryResult<entity::DriverInstructLogSchema>> DriverInstructLog::Query(const ctx::Context& c,
                                                                                             const std::string& project,
                                                                                             QueryOption& q) const {
  auto rows = DriverInstructLogModel->Query(c, project, q);
  if (!rows) return errors::Fail(rows.error());
  model::QueryResult<entity::DriverInstructLogSchema> out;
  out.Count = rows->Count;
  out.Rows.reserve(rows->Rows.size());
  for (const auto& row : rows->Rows) out.Rows.emplace_back().FromEntity(&row);
  return out;
}

errors::Error DriverInstructLog::Delete(const ctx::Context& c, const std::string& project,
                                        const std::string& id) const {
  return DriverInstructLogModel->Delete(c, project, id);
}

}  // namespace internal::bll
