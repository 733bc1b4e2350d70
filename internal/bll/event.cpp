/*
 * Turns a driver's event report into a stored record plus a background flow, and joins stored
 * events with the platform's tables and records when they are read. A report passes through
 * Handler in a fixed order: the table lookup, then the insert, then the hand-off to the pool, so a
 * flow starts only for an event that was just stored. Writes go through ToEntity and reads through
 * FromEntity, and a failed conversion ends the call with its error. The methods are const and keep
 * no state between calls.
 */
#include "internal/bll/event.h"

#include <map>
#include <vector>

#include <fmt/format.h>

#include "errors/codes.h"
#include "internal/model/model/record_ids.h"
#include "logger/logger.h"
#include "service/flow/triggers.h"
#include "service/util/timex/timex.h"

namespace internal::bll {

namespace {

// A map of table id to record ids as the logs print it: map[t1:[d1 d2] t2:[d3]].
std::string Printed(const std::map<std::string, std::vector<std::string>>& groups) {
  // The map iterates in key order, so the tables come out sorted, while the ids keep the order in
  // which the rows were read.
  std::string out = "map[";
  bool first = true;
  for (const auto& [table, ids] : groups) {
    if (!first) out += ' ';
    first = false;
    out += fmt::format("{}:[{}]", table, fmt::join(ids, " "));
  }
  return out + "]";
}

// What identifies a report: everything it says, and the project it was sent for.
std::string ReportKey(const std::string& project, const service::entitys::DriverEvent& event) {
  // The \x1f between the parts keeps neighbouring fields apart: table "a" with id "bc" and table
  // "ab" with id "c" give different keys. Data that can't be marshalled counts as empty text.
  // Changing the parts or their order changes the ids of timed reports, so a report stored before
  // the change would no longer be recognised when sent again.
  auto data = json::Marshal(event.Data);
  return fmt::format("{}\x1f{}\x1f{}\x1f{}\x1f{}\x1f{}", project, event.Table, event.ID, event.EventID,
                     event.UnixTime.value_or(0), data ? *data : std::string());
}

}  // namespace

// The clock is kept as a plain pointer, so it must outlive this object.
DriverEvent::DriverEvent(std::shared_ptr<model::DriverEvent> model, std::shared_ptr<service::flow::Triggers> triggers,
                         std::shared_ptr<service::executor::Bounded> pool, const ctx::Clock& clock)
    : DriverEventModel(std::move(model)), triggers_(std::move(triggers)), pool_(std::move(pool)), clock_(&clock) {}

errors::Error DriverEvent::Handler(const ctx::Context& c, const std::string& project,
                                   const service::entitys::DriverEvent& event, const std::string& driver) const {
  // UnixTime counts milliseconds. Absent, zero and negative values all mean a report without a
  // time, which takes the clock's time and gets no id derived from its content.
  const bool timed = event.UnixTime && *event.UnixTime > 0;
  ctx::Time at = timed ? ctx::Time(std::chrono::milliseconds(*event.UnixTime)) : clock_->Now();

  auto schema = DriverEventModel->GrpcClient->GetTableSchema(c, project, event.Table);
  if (!schema) {
    logger::WithContext(c).Errorf("查询表 {} 事件信息错误, {}", event.Table, schema.error());
    return errors::WrapCoded(schema.error(), errors::code::kDriverEventTable);
  }

  entity::DriverEventSchema record;
  record.Event = event.EventID;
  record.Table = std::move(*schema);
  // Only the record's id is kept with the event; reads fetch the other fields from the platform.
  record.TableData = entity::JSONMap{{"id", json::Value(event.ID)}};
  record.Data = event.Data;
  // The stored time is cut to the whole second: 1714523400987 becomes 2024-05-01T00:30:00Z under
  // UTC. The milliseconds still count in the report key, so two reports within one second stay
  // distinct.
  record.Time = service::timex::FormatRFC3339(at);
  // A report with a time of its own names its record: a driver that sends it again, because the answer
  // to the first send was lost, finds the record stored and is answered so, and its flows run once.
  if (timed) record.ID = model::ReportObjectID(at, ReportKey(project, event));
  // The insert comes first and the lookup only after it fails. Looking first would cost a read for
  // each new report and let two equal reports arriving together both find nothing. When the
  // failure has another cause and no such record exists, the insert's error is returned.
  if (auto e = Create(c, project, record)) {
    if (timed && Stored(c, project, record.ID)) {
      logger::WithContext(c).Infof("事件已保存: 事件={},id={}", event.EventID, record.ID);
      // Returning here skips the hand-off below, which is what keeps a repeated report from
      // starting its flows twice.
      return nullptr;
    }
    logger::WithContext(c).Errorf("保存事件信息错误, {}", e);
    return e;
  }

  // Either one missing is enough to stop here, and the report still succeeds because the event is
  // already stored.
  if (!triggers_ || !pool_) return nullptr;  // no driver-event flows wired
  // neither the caller's deadline nor its cancellation reaches the flows
  if (!service::flow::SubmitDriverEvent(*pool_, triggers_, project, event)) {
    // the pool's bound keeps a flood of events from taking the memory; the event itself is stored
    logger::WithContext(c).Warnf("驱动事件流程被丢弃: 项目={},驱动={},时间={},表={},设备={},事件={},丢弃总数={}",
                                 project, driver, record.Time, event.Table, event.ID, event.EventID, pool_->Dropped());
  }
  return nullptr;
}

// Without a pool no flow is ever submitted, so the count is 0.
uint64_t DriverEvent::DroppedFlows() const { return pool_ ? pool_->Dropped() : 0; }

// Reading an id that doesn't exist can succeed with an empty row, so success alone proves nothing
// and the id has to be compared as well.
bool DriverEvent::Stored(const ctx::Context& c, const std::string& project, const std::string& id) const {
  auto row = DriverEventModel->Get(c, project, id);
  return row && row->ID == id;
}

errors::Error DriverEvent::Create(const ctx::Context& c, const std::string& project,
                                  const entity::DriverEventSchema& record) const {
  auto row = record.ToEntity();
  if (!row) return row.error();
  return DriverEventModel->Create(c, project, &*row);
}

// Only the model's error is passed on; the value it returns on success is dropped, so callers
// learn nothing from it.
errors::Error DriverEvent::Update(const ctx::Context& c, const std::string& project, const std::string& id,
                                  const entity::DriverEventSchema& record) const {
  auto row = record.ToEntity();
  if (!row) return row.error();
  auto n = DriverEventModel->Update(c, project, id, std::move(*row));
  return n ? nullptr : n.error();
}

// Takes the same steps as Update but calls the model's Replace, and likewise drops the value
// returned on success.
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
  // An event without a table or record id has nothing to join and is returned as stored, with no
  // platform call. An id that isn't found takes this way too and comes back as an empty record.
  if (row->Table.empty() || row->TableData.empty()) return record;

  const auto& platform = *DriverEventModel->GrpcClient;
  auto schema = platform.GetTableSchema(c, project, row->Table);
  if (!schema) return errors::Fail(errors::WrapCoded(schema.error(), errors::code::kDriverEventSchema));
  auto data = platform.GetTableData(c, project, schema->ID, row->TableData);
  if (!data) return errors::Fail(errors::WrapCoded(data.error(), errors::code::kDriverEventRecord));
  // Both lookups have succeeded by now, so the caller gets either the full join or an error, never
  // half of it.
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
  // Record ids grouped by table, so the platform is asked once per table rather than once per
  // event. An id is listed again for each event that names it.
  std::map<std::string, std::vector<std::string>> groups;
  out.Rows.reserve(rows->Rows.size());
  for (const auto& row : rows->Rows) {
    // Exactly one output row is added per stored row, in the same order; the join below relies on
    // the two lists sharing their indexes.
    if (auto r = out.Rows.emplace_back().FromEntity(&row); !r) return errors::Fail(r.error());
    if (!row.Table.empty() && !row.TableData.empty()) groups[row.Table].push_back(row.TableData);
  }
  if (groups.empty()) return out;

  logger::Debugf("数据数组: {}", Printed(groups));
  const auto& platform = *DriverEventModel->GrpcClient;
  for (const auto& [table, ids] : groups) {
    // The definition is fetched only to learn that the platform can give the table, and is then
    // discarded. One table that fails makes the whole query fail.
    if (auto schema = platform.GetTableSchema(c, project, table); !schema)
      return errors::Fail(errors::WrapCoded(schema.error(), errors::code::kDriverEventSchema));
    // Asks for the listed ids and only the id and name fields, which keeps the other fields of the
    // records out of a list of events.
    json::Value query = {{"filter", {{"id", ids}}}, {"project", {{"id", 1}, {"name", 1}}}};
    auto found = platform.QueryTableDataByTableId(c, project, table, query);
    if (!found) return errors::Fail(errors::WrapCoded(found.error(), errors::code::kDriverEventRecord));
    // The pointers lead into `found`, so it must stay unchanged until the rows below are filled.
    // Records without a non-empty string id are skipped, as no row could match them.
    std::map<std::string, const entity::JSONMap*> by_id;
    for (const auto& r : *found) {
      auto it = r.find("id");
      if (it != r.end() && it->second.is_string() && !it->second.get_ref<const std::string&>().empty())
        by_id[it->second.get<std::string>()] = &r;
    }
    for (size_t i = 0; i < rows->Rows.size(); ++i) {
      // Record ids are unique only within a table: d1 may exist in both t1 and t2, and without
      // this check a row could take the other table's record.
      if (rows->Rows[i].Table != table) continue;
      // A row whose record wasn't found keeps the id alone that FromEntity gave it.
      if (auto it = by_id.find(rows->Rows[i].TableData); it != by_id.end()) out.Rows[i].TableData = *it->second;
    }
  }
  return out;
}

errors::Error DriverEvent::Delete(const ctx::Context& c, const std::string& project, const std::string& id) const {
  return DriverEventModel->Delete(c, project, id);
}

}  // namespace internal::bll
