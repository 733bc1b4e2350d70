/*
 * Writes turn a record into a stored row and hand it to the model; reads turn rows back into
 * records and fill in what a row keeps as bare ids. Get makes those lookups itself for one record,
 * while Query rewrites the device filter, fetches a page of rows and leaves the rest to
 * JoinInstructs, which reads relations and status logs through callbacks bound to the log model. A
 * driver's report enters through Handler, which builds a log record and stores it by way of
 * Create.
 */
#include "internal/bll/instruct.h"

#include <map>
#include <optional>
#include <vector>

#include "errors/codes.h"
#include "internal/bll/instruct_join.h"
#include "logger/logger.h"
#include "service/util/timex/timex.h"

namespace internal::bll {

namespace {

// Shared by Update and Replace: a record that does not convert fails before the store is called.
// The value the store yields on success is dropped, so the caller learns of success or failure and
// nothing more.
template <class Record, class Store>
errors::Error Write(const Record& record, Store&& store) {
  auto row = record.ToEntity();
  if (!row) return row.error();
  auto n = store(std::move(*row));
  return n ? nullptr : n.error();
}

}  // namespace

// The quotes are part of the pattern: the id 7 becomes "7" with its quotes, which occurs in the
// stored text ["123","7"] but not in ["17"]. A number is turned into text first, so it gets the
// same quotes as a string. Escaping comes after quoting, so that it also covers what the JSON
// encoding adds. A value of another kind becomes the pattern unchanged.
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
  // The model gets a pointer to the local row and record is const, so nothing the model may write
  // into the row reaches the caller.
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

// Calls the instruction model alone; this method itself removes no status logs or relations of the
// instruction.
errors::Error DriverInstruct::Delete(const ctx::Context& c, const std::string& project, const std::string& id) const {
  return DriverInstructModel->Delete(c, project, id);
}

// Stricter than the join behind Query, which passes over a table it cannot read: here a failed
// lookup fails the whole read, with a code that tells which part it was. The ids for the lookups
// come from row, because record.Table and record.User are overwritten with whole objects on the
// way.
errors::Result<entity::DriverInstructSchema> DriverInstruct::Get(const ctx::Context& c, const std::string& project,
                                                                 const std::string& id) const {
  auto row = DriverInstructModel->Get(c, project, id);
  if (!row) return errors::Fail(row.error());
  entity::DriverInstructSchema record;
  if (auto r = record.FromEntity(&*row); !r) return errors::Fail(r.error());
  const auto& platform = *DriverInstructModel->GrpcClient;
  if (!row->Table.empty()) {
    auto schema = platform.GetTableSchema(c, project, row->Table);
    if (!schema) return errors::Fail(errors::WrapCoded(schema.error(), errors::code::kInstructTable));
    record.Table = std::move(*schema);
  }
  if (record.TableData && !record.TableData->empty()) {
    // A device id is looked up within a table, so a row that lists devices but names no table is
    // an error. A missing or empty list skips this step.
    if (row->Table.empty()) return errors::Fail(errors::Coded(errors::code::kInstructNoTable));
    // Just the first device is replaced by its whole record: of the devices a and b, b stays as
    // the conversion gave it. front() relies on the check for an empty list above.
    auto& first = record.TableData->front();
    auto data = platform.GetTableData(c, project, row->Table, first["id"].get<std::string>());
    if (!data) return errors::Fail(errors::WrapCoded(data.error(), errors::code::kInstructRecord));
    first = std::move(*data);
  }
  if (!row->User.empty()) {
    auto user = platform.GetUser(c, project, row->User);
    if (!user) return errors::Fail(errors::WrapCoded(user.error(), errors::code::kDriverInstructUser));
    record.User = std::move(*user);
  }
  return record;
}

// The filter is rewritten in the caller's q and stays so, which means that each call needs a
// freshly built filter: a second pass would wrap the finished match once more.
errors::Result<model::QueryResult<entity::DriverInstructSchema>> DriverInstruct::Query(const ctx::Context& c,
                                                                                       const std::string& project,
                                                                                       QueryOption& q) const {
  if (auto e = model::ParseTimeFilter(q.Filter))
    return errors::Fail(errors::WrapCoded(e, errors::code::kDriverInstructTime));
  if (q.Filter.is_object()) {
    if (auto it = q.Filter.find("tableData"); it != q.Filter.end()) *it = WholeIDMatch(*it);
    if (auto it = q.Filter.find("tableDataId"); it != q.Filter.end()) {
      // The match is built before the erase, which destroys the value that the iterator refers to.
      // When the filter has both keys, "tableDataId" wins, as it is written last.
      json::Value match = WholeIDMatch(*it);
      q.Filter.erase(it);
      q.Filter["tableData"] = std::move(match);
    }
  }
  auto rows = DriverInstructModel->Query(c, project, q);
  if (!rows) return errors::Fail(rows.error());
  // The callbacks below borrow this pointer without sharing ownership. That suffices because
  // JoinInstructs calls them before it returns and does not keep them.
  const auto& logs = DriverInstructLogModel;
  InstructSources from{
      .platform = DriverInstructModel->GrpcClient.get(),
      .relations = [&logs](const ctx::Context& cc, const std::string& p,
                           QueryOption& rq) { return logs->QueryRelations(cc, p, rq); },
      .logs = [&logs](const ctx::Context& cc, const std::string& p, QueryOption& lq) { return logs->Query(cc, p, lq); },
  };
  auto records = JoinInstructs(c, project, rows->Rows, from, kLiveInstructs);
  if (!records) return errors::Fail(records.error());
  // The count is the one the model reported, not the length of the joined list.
  return model::QueryResult<entity::DriverInstructSchema>{rows->Count, std::move(*records)};
}

// The address of the clock is kept, so the clock must outlive this object. An empty closed
// function is allowed and means that reports are stored.
DriverInstructLog::DriverInstructLog(std::shared_ptr<model::DriverInstructLog> logs, std::function<bool()> closed,
                                     const ctx::Clock& clock)
    : DriverInstructLogModel(std::move(logs)), closed_(std::move(closed)), clock_(&clock) {}

errors::Error DriverInstructLog::Handler(const ctx::Context& c, const std::string& project,
                                         const entity::Log& report) const {
  // Asked anew for each report, so a change takes effect without building a new object. A dropped
  // report returns success, just as a stored one does.
  if (closed_ && closed_()) return nullptr;
  ctx::Time at = clock_->Now();
  // The report's time counts milliseconds: 1500 is one and a half seconds after the epoch.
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
  // Unlike an instruction record, a log record converts straight to a row with no error to check,
  // here and in Update and Replace.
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
  // Each record is built in place in the reserved vector, in the order of the rows.
  for (const auto& row : rows->Rows) out.Rows.emplace_back().FromEntity(&row);
  return out;
}

errors::Error DriverInstructLog::Delete(const ctx::Context& c, const std::string& project,
                                        const std::string& id) const {
  return DriverInstructLogModel->Delete(c, project, id);
}

}  // namespace internal::bll
