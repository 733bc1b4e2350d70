#include "internal/bll/event.h"

#include <map>
#include <vector>

#include <fmt/format.h>

#include "errors/codes.h"
#include "logger/logger.h"
#include "service/flow/triggers.h"
#include "service/util/timex/timex.h"

namespace internal::bll {

namespace {

// A map of table id to record ids as the logs print it: map[t1:[d1 d2] t2:[d3]].
std::string Printed(const std::map<std::string, std::vector<std::string>>& groups) {
  std::string out = "map[";
  bool first = true;
  for (const auto& [table, ids] : groups) {
    if (!first) out += ' ';
    first = false;
    out += fmt::format("{}:[{}]", table, fmt::join(ids, " "));
  }
  return out + "]";
}

}  // namespace

DriverEvent::DriverEvent(std::shared_ptr<model::DriverEvent> model, std::shared_ptr<service::flow::Triggers> triggers,
                         std::shared_ptr<service::executor::Bounded> pool, const ctx::Clock& clock)
    : DriverEventModel(std::move(model)), triggers_(std::move(triggers)), pool_(std::move(pool)), clock_(&clock) {}

errors::Error DriverEvent::Handler(const ctx::Context& c, const std::string& project,
                                   const service::entitys::DriverEvent& event) const {
  ctx::Time at = clock_->Now();
  if (event.UnixTime && *event.UnixTime > 0) at = ctx::Time(std::chrono::milliseconds(*event.UnixTime));

  auto schema = DriverEventModel->GrpcClient->GetTableSchema(c, project, event.Table);
  if (!schema) {
    logger::WithContext(c).Errorf("查询表 {} 事件信息错误, {}", event.Table, schema.error());
    return errors::Wrap400Err(schema.error(), errors::code::kDriverEventTable);
  }

  entity::DriverEventSchema record;
  record.Event = event.EventID;
  record.Table = std::move(*schema);
  record.TableData = entity::JSONMap{{"id", json::Value(event.ID)}};
  record.Data = event.Data;
  record.Time = service::timex::FormatRFC3339(at);
  if (auto e = Create(c, project, record)) {
    logger::WithContext(c).Errorf("保存事件信息错误, {}", e);
    return e;
  }

  if (!triggers_ || !pool_) return nullptr;  // no driver-event flows wired
  // neither the caller's deadline nor its cancellation reaches the flows
  service::flow::SubmitDriverEvent(*pool_, triggers_, project, event);
  return nullptr;
}

errors::Error DriverEvent::Create(const ctx::Context& c, const std::string& project,
                                  const entity::DriverEventSchema& record) const {
  auto row = record.ToEntity();
  if (!row) return row.error();
  return DriverEventModel->Create(c, project, &*row);
}

errors::Error DriverEvent::Update(const ctx::Context& c, const std::string& project, const std::string& id,
                                  const entity::DriverEventSchema& record) const {
  auto row = record.ToEntity();
  if (!row) return row.error();
  auto n = DriverEventModel->Update(c, project, id, std::move(*row));
  return n ? nullptr : n.error();
}

errors::Error DriverEvent::Replace(const ctx::Context& c, const std::string& project, const std::string& id,
                                   const entity::DriverEventSchema& record) const {
  auto row = record.ToEntity();
  if (!row) return row.error();
  auto n = DriverEventModel->Replace(c, project, id, std::move(*row));
  return n ? nullptr : n.error();
}

errors::Result<entity::DriverEventSchema> DriverEvent::Get(const ctx::Context& c, const std::string& project,
                                                           const std::string& id) const {
  auto row = DriverEventModel->Get(c, project, id);
  if (!row) return errors::Fail(row.error());
  entity::DriverEventSchema record;
  if (auto r = record.FromEntity(&*row); !r) return errors::Fail(r.error());
  if (row->Table.empty() || row->TableData.empty()) return record;

  const auto& platform = *DriverEventModel->GrpcClient;
  auto schema = platform.GetTableSchema(c, project, row->Table);
  if (!schema) return errors::Fail(errors::Wrap400Err(schema.error(), errors::code::kDriverEventSchema));
  auto data = platform.GetTableData(c, project, schema->ID, row->TableData);
  if (!data) return errors::Fail(errors::Wrap400Err(data.error(), errors::code::kDriverEventRecord));
  record.Table = std::move(*schema);
  record.TableData = std::move(*data);
  return record;
}

errors::Result<model::QueryResult<entity::DriverEventSchema>> DriverEvent::Query(const ctx::Context& c,
                                                                                 const std::string& project,
                                                                                 QueryOption& q) const {
  auto rows = DriverEventModel->Query(c, project, q);
  if (!rows) return errors::Fail(rows.error());
  model::QueryResult<entity::DriverEventSchema> out;
  out.Count = rows->Count;
  std::map<std::string, std::vector<std::string>> groups;
  out.Rows.reserve(rows->Rows.size());
  for (const auto& row : rows->Rows) {
    if (auto r = out.Rows.emplace_back().FromEntity(&row); !r) return errors::Fail(r.error());
    if (!row.Table.empty() && !row.TableData.empty()) groups[row.Table].push_back(row.TableData);
  }
  if (groups.empty()) return out;

  logger::Debugf("数据数组: {}", Printed(groups));
  const auto& platform = *DriverEventModel->GrpcClient;
  for (const auto& [table, ids] : groups) {
    if (auto schema = platform.GetTableSchema(c, project, table); !schema)
      return errors::Fail(errors::Wrap400Err(schema.error(), errors::code::kDriverEventSchema));
    json::Value query = {{"filter", {{"id", ids}}}, {"project", {{"id", 1}, {"name", 1}}}};
    auto found = platform.QueryTableDataByTableId(c, project, table, query);
    if (!found) return errors::Fail(errors::Wrap400Err(found.error(), errors::code::kDriverEventRecord));
    std::map<std::string, const entity::JSONMap*> by_id;
    for (const auto& r : *found) {
      auto it = r.find("id");
      if (it != r.end() && it->second.is_string() && !it->second.get_ref<const std::string&>().empty())
        by_id[it->second.get<std::string>()] = &r;
    }
    for (size_t i = 0; i < rows->Rows.size(); ++i) {
      if (rows->Rows[i].Table != table) continue;
      if (auto it = by_id.find(rows->Rows[i].TableData); it != by_id.end()) out.Rows[i].TableData = *it->second;
    }
  }
  return out;
}

errors::Error DriverEvent::Delete(const ctx::Context& c, const std::string& project, const std::string& id) const {
  return DriverEventModel->Delete(c, project, id);
}

}  // namespace internal::bll
