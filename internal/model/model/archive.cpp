// Cleans and archives of instruction records, and the archived records themselves.
#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <span>

#include "errors/codes.h"
#include "internal/model/model/plan_store.h"
#include "logger/logger.h"
#include "service/util/formatx/dynamic_time.h"
#include "service/util/timex/timex.h"

namespace internal::model {

namespace timex = service::timex;
using entity::DriverInstruct;
using entity::DriverInstructLog;
using entity::DriverInstructRelation;
using service::ormdb::QueryOption;
using service::ormdb::SimpleClient;

struct InstructCycle::Transfer {
  ctx::Context c;  // labels the log lines only
  std::string project;
  std::string taskType;
  int64_t count = 0;
  int64_t rounds = 0;
  json::Value filter;
};

namespace {

// Rows per insert statement: keeps every statement well inside the servers' limits on bound values.
constexpr size_t kInsertChunk = 1000;
// Bytes of values per insert statement: a page of long command texts must fit the server's packet
// limit (MariaDB's max_allowed_packet, 16 MiB by default) whatever the number of rows; a row larger
// than this goes alone, as the live table took it.
constexpr size_t kInsertBytes = size_t{1} << 20;
// What a row adds to a statement beside its texts: its time, the separators and the quoting.
constexpr size_t kRowOverhead = 64;

json::Value Projection(std::initializer_list<const char*> keys) {
  json::Value p = json::Value::object();
  for (const char* k : keys) p[k] = 1;
  return p;
}

json::Value In(const std::vector<std::string>& values) { return json::Value{{"$in", values}}; }

// The zero lower bound is left out: it stands for no bound at all.
json::Value TimeRange(timex::Time before, timex::Time after) {
  json::Value r = json::Value::object();
  if (!after.IsZero()) r["$gte"] = service::formatx::TimeValue(after.Point());
  r["$lte"] = service::formatx::TimeValue(before.Point());
  return r;
}

// A record id as it stands in a stored JSON list of ids: quoted, so that "12" does not match "123", and
// found as it is written, so that "%" or "_" in it match no other id.
void TableRecordCondition(json::Value& filter, const entity::Condition& cond) {
  if (!cond.TableRecord || cond.TableRecord->ID.empty()) return;
  filter["tableData"] = {{"$regex", service::ormdb::LiteralText(json::Marshal(cond.TableRecord->ID).value_or(""))}};
}

std::vector<std::string> TableIDs(const entity::Condition& cond) {
  std::vector<std::string> ids;
  for (const auto& t : cond.Tables) ids.push_back(t.ID);
  return ids;
}

// The filter with its points in time as RFC 3339 texts, for log lines.
json::Value Printable(json::Value v) {
  if (auto t = service::formatx::ValueTime(v)) return timex::FormatRFC3339Nano(*t);
  if (auto text = service::ormdb::LiteralTextOf(v)) return *text;
  if (v.is_object() || v.is_array()) {
    for (auto& e : v) e = Printable(std::move(e));
  }
  return v;
}

template <class Row>
std::vector<std::string> Ids(const std::vector<Row>& rows) {
  std::vector<std::string> out;
  out.reserve(rows.size());
  for (const auto& r : rows) {
    if (!r.ID.empty()) out.push_back(r.ID);
  }
  return out;
}

std::vector<std::string> Serials(const std::vector<DriverInstructRelation>& rels) {
  std::vector<std::string> out;
  out.reserve(rels.size());
  for (const auto& r : rels) {
    if (!r.SerialNo.empty()) out.push_back(r.SerialNo);
  }
  return out;
}

size_t Text(const std::optional<std::string>& s) { return s ? s->size() : 0; }

// The bytes a row's values take in an insert statement, near enough to size the statements by.
size_t Bytes(const DriverInstruct& r) {
  return kRowOverhead + r.ID.size() + r.User.size() + r.Table.size() + Text(r.TableData) + Text(r.Command) +
         Text(r.Tag);
}
size_t Bytes(const DriverInstructRelation& r) {
  return kRowOverhead + r.ID.size() + r.InstructID.size() + r.SerialNo.size();
}
size_t Bytes(const DriverInstructLog& r) {
  return kRowOverhead + r.ID.size() + r.Type.size() + r.SerialNo.size() + r.Status.size() + r.Desc.size();
}

// The rows in statements of at most kInsertChunk rows and kInsertBytes of values each.
template <class Row>
errors::Error Insert(SimpleClient& tx, const ctx::Context& c, const std::string& project, const char* table,
                     const std::vector<Row>& rows) {
  for (size_t i = 0; i < rows.size();) {
    size_t end = i, bytes = 0;
    while (end < rows.size() && end - i < kInsertChunk) {
      const size_t b = Bytes(rows[end]);
      if (end > i && bytes + b > kInsertBytes) break;
      bytes += b;
      ++end;
    }
    std::vector<Row> part(rows.begin() + i, rows.begin() + end);
    if (auto r = tx.Create(c, project, table, part); !r) return r.error();
    i = end;
  }
  return nullptr;
}

QueryOption Where(json::Value filter, json::Value project = nullptr) {
  QueryOption q;
  q.Filter = std::move(filter);
  if (!project.is_null()) q.Project = std::move(project);
  return q;
}

// How many of n values one statement of the store takes.
size_t PartSize(const SimpleClient& tx, size_t n) {
  const size_t limit = tx.ListLimit();
  return std::max<size_t>(1, limit ? std::min(limit, n) : n);
}

// The rows whose `column` holds one of the values, a list of any length read as many at a time as the
// store takes.
template <class Row>
errors::Error FindIn(SimpleClient& tx, const ctx::Context& c, const std::string& project, const char* table,
                     const char* column, std::span<const std::string> values, std::vector<Row>* out,
                     json::Value projection = nullptr, std::map<std::string, int64_t> sort = {}) {
  const size_t step = PartSize(tx, values.size());
  for (size_t i = 0; i < values.size(); i += step) {
    auto part = values.subspan(i, std::min(step, values.size() - i));
    std::vector<Row> rows;
    auto q = Where({{column, In({part.begin(), part.end()})}}, projection);
    q.Sort = sort;
    if (auto r = tx.FindMany(c, project, table, q, &rows); !r) return r.error();
    out->insert(out->end(), std::make_move_iterator(rows.begin()), std::make_move_iterator(rows.end()));
  }
  return nullptr;
}

// Deletes the rows whose `column` holds one of the values, as many at a time as the store takes; the
// number deleted.
errors::Result<int64_t> DeleteIn(SimpleClient& tx, const ctx::Context& c, const std::string& project, const char* table,
                                 const char* column, std::span<const std::string> values) {
  int64_t n = 0;
  const size_t step = PartSize(tx, values.size());
  for (size_t i = 0; i < values.size(); i += step) {
    auto part = values.subspan(i, std::min(step, values.size() - i));
    auto r = tx.DeleteFilter(c, project, table, Where({{column, In({part.begin(), part.end()})}}));
    if (!r) return r;
    n += *r;
  }
  return n;
}

// What one round of a transfer, a restore or a deletion moves: instructions, their relations and the
// status logs of the relations' serial numbers.
struct Batch {
  std::vector<DriverInstruct> instructs;
  std::vector<DriverInstructRelation> relations;
  std::vector<DriverInstructLog> logs;
  std::vector<std::string> ids, serials;
};

// Takes out of the batch the records younger than `since` without a final status log (their commands
// may still be under way: the log would come after them), with their relations and logs; the number
// taken out.
size_t LeaveUnderWay(Batch& b, timex::Time since) {
  std::set<std::string> ended;  // serial numbers with a final log
  for (const auto& l : b.logs) {
    if (l.Type == entity::kFinalLogType) ended.insert(l.SerialNo);
  }
  std::set<std::string> finished;  // records with one
  for (const auto& r : b.relations) {
    if (ended.count(r.SerialNo)) finished.insert(r.InstructID);
  }
  std::set<std::string> left;
  for (const auto& i : b.instructs) {
    if (i.Time && i.Time->Point() > since.Point() && !finished.count(i.ID)) left.insert(i.ID);
  }
  if (left.empty()) return 0;
  std::set<std::string> serials;
  for (const auto& r : b.relations) {
    if (left.count(r.InstructID)) serials.insert(r.SerialNo);
  }
  std::erase_if(b.instructs, [&](const DriverInstruct& i) { return left.count(i.ID) > 0; });
  std::erase_if(b.relations, [&](const DriverInstructRelation& r) { return left.count(r.InstructID) > 0; });
  std::erase_if(b.logs, [&](const DriverInstructLog& l) { return serials.count(l.SerialNo) > 0; });
  b.ids = Ids(b.instructs);
  b.serials = Serials(b.relations);
  return left.size();
}

}  // namespace

json::Value SelectionFilter(timex::Time before, timex::Time after, const entity::Condition& cond,
                            bool usersAndCommands) {
  if (!after.IsZero() && (before.IsZero() || after.Point() > before.Point())) std::swap(before, after);
  json::Value filter = {{"time", TimeRange(before, after)}};
  if (auto tables = TableIDs(cond); !tables.empty()) filter["table"] = In(tables);
  TableRecordCondition(filter, cond);
  if (!usersAndCommands) return filter;
  if (!cond.Users.empty()) {
    std::vector<std::string> users;
    for (const auto& u : cond.Users) users.push_back(u.Id);
    filter["user"] = In(users);
  }
  if (!cond.Commands.empty()) {
    std::vector<std::string> names;
    for (const auto& cmd : cond.Commands) names.push_back(cmd.Name);
    filter["command.name"] = names;
  }
  return filter;
}

errors::Error InstructCycle::EnsureTables(const ctx::Context& c, const std::string& project, bool archive) {
  using service::ormdb::Record;
  using service::ormdb::SchemaOf;
  struct Table {
    const char* name;
    const service::ormdb::Schema* schema;
  };
  std::vector<Table> tables{{kDriverInstructTable, &SchemaOf<DriverInstruct>()},
                            {kDriverInstructRelationTable, &SchemaOf<DriverInstructRelation>()},
                            {kDriverInstructLogTable, &SchemaOf<DriverInstructLog>()}};
  if (archive) {
    tables.push_back({kDriverInstructArchiveTable, &SchemaOf<DriverInstruct>()});
    tables.push_back({kDriverInstructRelationArchiveTable, &SchemaOf<DriverInstructRelation>()});
    tables.push_back({kDriverInstructLogArchiveTable, &SchemaOf<DriverInstructLog>()});
  }
  // statements that fail inside a transaction cannot heal it, so the tables and columns come first
  for (const auto& t : tables) {
    if (auto err = DB->CreateTable(c, project, t.name, Record::OfSchema(t.schema))) return err;
    if (auto err = DB->UpdateTable(c, project, t.name, Record::OfSchema(t.schema))) return err;
  }
  return nullptr;
}

errors::Result<int64_t> InstructCycle::HandleLogs(const ctx::Context& c, const std::string& project,
                                                  const std::string& taskType, timex::Time before, timex::Time after,
                                                  const entity::Condition& cond) {
  auto n = TransferArcLogs(c, project, taskType, before, after, cond);
  if (!n) {
    logger::WithContext(c).Errorf("处理指令记录失败: {}", n.error());
    return n;
  }
  logger::WithContext(c).Infof("处理指令记录成功: 共{}条记录", *n);
  return n;
}

errors::Result<int64_t> InstructCycle::TransferArcLogs(const ctx::Context& c, const std::string& project,
                                                       const std::string& taskType, timex::Time before,
                                                       timex::Time after, const entity::Condition& cond) {
  if (before.IsZero() && after.IsZero()) {
    logger::WithContext(c).Errorf("起始时间与结束时间不能同时为空");
    return errors::Fail(errors::Coded(errors::code::kDriverInstructLogTimeRange));
  }
  json::Value filter = SelectionFilter(before, after, cond, true);

  // a project without instruction records yet has nothing to take
  auto count = DB->Count(c, project, kDriverInstructTable, Where(filter),
                         service::ormdb::Record::OfSchema(&service::ormdb::SchemaOf<DriverInstruct>()));
  if (!count) {
    logger::WithContext(c).Errorf("查询指令状态数量失败: {}", count.error());
    return errors::Fail(count.error());
  }
  int64_t rounds = (*count + round_ - 1) / round_;
  logger::WithContext(c).Infof("每次清除或归档{}条记录，一共{}条记录，需执行{}次", round_, *count, rounds);
  if (rounds == 0) return *count;
  // the answer is what the run moves: the records it leaves as under way are not part of it
  auto left = CountUnderWay(c, project, filter, timex::Time(clock_.Now() - underWay_));
  if (!left) {
    logger::WithContext(c).Errorf("查询可能仍在执行的指令记录失败: {}", left.error());
    return left;
  }
  if (*left) logger::WithContext(c).Infof("其中{}条指令记录的指令可能仍在执行, 留待下次清除或归档", *left);

  auto t = std::make_shared<Transfer>(Transfer{ctx::WithoutCancel(c), project, taskType, *count, rounds, filter});
  (void)pool_.TrySubmit(t->c, [this, t] { RunTransfer(*t); });
  return *count - *left;
}

errors::Result<int64_t> InstructCycle::CountUnderWay(const ctx::Context& c, const std::string& project,
                                                     json::Value filter, timex::Time since) {
  // only the records younger than `since` can be under way: those without a final log, counted by the
  // server a round at a time in the order the run reads them, so that the answer holds no records
  // however many the last hour holds
  filter["time"]["$gt"] = service::formatx::TimeValue(since.Point());
  const service::ormdb::Reach final{.key = "id",
                                    .via = kDriverInstructRelationTable,
                                    .viaKey = "instructid",
                                    .viaLink = "serialNo",
                                    .to = kDriverInstructLogTable,
                                    .toKey = "serialNo",
                                    .where = {{"type", std::string(entity::kFinalLogType)}}};
  const service::ormdb::Walk walk{.order = {"time"}, .round = round_};
  auto n = DB->CountUnreached(c, project, kDriverInstructTable, Where(filter), final, walk);
  if (n) return n;
  if (auto cls = DB->CheckErr(project, n.error());
      cls != service::ormdb::ErrTableNotExist && cls != service::ormdb::ErrUnknownColumn) {
    return n;
  }
  // the relations or the status logs have no table yet, or a column of this version
  if (auto err = EnsureTables(c, project, false)) return errors::Fail(err);
  return DB->CountUnreached(c, project, kDriverInstructTable, Where(filter), final, walk);
}

void InstructCycle::RunTransfer(const Transfer& t) {
  const auto& c = t.c;
  auto log = logger::WithContext(c);
  const bool archive = t.taskType == entity::kTaskArchive;
  if (auto err = EnsureTables(c, t.project, archive)) {
    log.Errorf("准备指令状态表失败: {}", err);
    return;
  }
  int64_t moved = 0;  // what the closing lines report: the records left as under way stay out of it
  // The records left so far stay where they were in the order, ahead of those not read yet: each page
  // passes over them, so that every selected record is read once and those left never hold up the
  // rest. Whatever changes the order meanwhile (another run, a restore) only leaves records for a
  // later run.
  int64_t left = 0;
  for (int64_t round = 1; round <= t.rounds; ++round) {
    size_t taken = 0, read = 0;
    auto err = DB->Transaction(c, [&](SimpleClient& tx) -> errors::Error {
      Batch b;
      QueryOption page = Where(t.filter, Projection({"id", "user", "table", "tableData", "command", "tag", "time"}));
      page.Limit = round_;
      page.Skip = left;
      page.Sort = {{"time", 1}};
      page.Sorts = {{{"id", 1}}};  // one order for records of the same time, so that the pages follow it
      page.WithCount = false;
      if (auto r = tx.FindMany(c, t.project, kDriverInstructTable, page, &b.instructs); !r) {
        log.Errorf("查询指令状态失败: {}", r.error());
        return r.error();
      }
      b.ids = Ids(b.instructs);
      read = b.instructs.size();
      if (b.ids.empty()) return nullptr;
      log.Debugf("查询指令关系开始");
      auto rq = Where({{"instructid", In(b.ids)}}, Projection({"id", "instructid", "serialNo"}));
      if (auto r = tx.FindMany(c, t.project, kDriverInstructRelationTable, rq, &b.relations); !r) {
        log.Errorf("查询指令状态关系错误: {}", r.error());
        return r.error();
      }
      log.Debugf("查询指令关系结束");
      b.serials = Serials(b.relations);
      if (!b.serials.empty()) {
        log.Debugf("查询驱动日志开始");
        if (auto e = FindIn(tx, c, t.project, kDriverInstructLogTable, "serialNo", b.serials, &b.logs,
                            Projection({"id", "type", "serialNo", "status", "desc", "time"}), {{"time", 1}})) {
          log.Errorf("查询日志错误: {}", e);
          return e;
        }
        log.Debugf("查询驱动日志结束");
      }
      if (size_t n = LeaveUnderWay(b, timex::Time(clock_.Now() - underWay_))) {
        log.Infof("{}条指令记录的指令可能仍在执行, 留待下次清除或归档", n);
        if (b.ids.empty()) return nullptr;
      }
      if (archive) {
        if (auto e = Insert(tx, c, t.project, kDriverInstructArchiveTable, b.instructs)) {
          log.Errorf("保存指令状态出错: {}", e);
          return e;
        }
        if (auto e = Insert(tx, c, t.project, kDriverInstructRelationArchiveTable, b.relations)) {
          log.Errorf("保存指令关联关系出错: {}", e);
          return e;
        }
        if (auto e = Insert(tx, c, t.project, kDriverInstructLogArchiveTable, b.logs)) {
          log.Errorf("保存指令日志信息出错: {}", e);
          return e;
        }
      }
      if (auto r = tx.DeleteFilter(c, t.project, kDriverInstructTable, Where({{"id", In(b.ids)}})); !r) {
        log.Errorf("删除指令状态失败: {}", r.error());
        return r.error();
      }
      if (auto r = tx.DeleteFilter(c, t.project, kDriverInstructRelationTable, Where({{"instructid", In(b.ids)}}));
          !r) {
        log.Errorf("删除指令关联信息失败: {}", r.error());
        return r.error();
      }
      if (auto r = DeleteIn(tx, c, t.project, kDriverInstructLogTable, "serialNo", b.serials); !r) {
        log.Errorf("删除指令日志信息失败: {}", r.error());
        return r.error();
      }
      taken = b.ids.size();
      return nullptr;
    });
    if (err) {
      log.Errorf("第{}次清除或归档失败, 本次未做任何改动: {}", round, err);
      return;
    }
    log.Debugf("第{}/{}次清除或归档完成: {}条记录", round, t.rounds, taken);
    if (read == 0) break;  // nothing matches any more
    moved += static_cast<int64_t>(taken);
    left += static_cast<int64_t>(read - taken);
  }
  if (archive) log.Infof("指令状态归档成功, 数量: {}", moved);
  log.Infof("指令状态清除成功, 数量: {}", moved);
}

errors::Error InstructCycle::RestoreLogByIDs(const ctx::Context& caller, const std::string& project,
                                             const std::vector<std::string>& ids) {
  if (ids.empty()) return nullptr;
  auto c = logger::NewPMContext(caller, project, "恢复已归档指定状态");
  auto log = logger::WithContext(c);
  if (auto err = EnsureTables(c, project, true)) return err;
  // a list of any length in one transaction, as many ids at a time as a statement takes
  return DB->Transaction(c, [&](SimpleClient& tx) -> errors::Error {
    // archived rows back into their live table, then out of the archive
    auto restore = [&](const auto& rows, const char* live, const char* archive, const char* column,
                       std::span<const std::string> keys, const char* what) -> errors::Error {
      if (rows.empty()) return nullptr;
      if (auto e = Insert(tx, c, project, live, rows)) {
        log.Errorf("保存{}信息失败: {}", what, e);
        return e;
      }
      if (auto r = DeleteIn(tx, c, project, archive, column, keys); !r) {
        log.Errorf("删除{}归档信息失败: {}", what, r.error());
        return r.error();
      }
      return nullptr;
    };
    const size_t step = PartSize(tx, ids.size());
    for (size_t i = 0; i < ids.size(); i += step) {
      std::span<const std::string> part(ids.data() + i, std::min(step, ids.size() - i));
      Batch b;
      if (auto e = FindIn(tx, c, project, kDriverInstructArchiveTable, "id", part, &b.instructs)) {
        log.Errorf("查询已归档指令状态失败: {}", e);
        return e;
      }
      if (auto e = FindIn(tx, c, project, kDriverInstructRelationArchiveTable, "instructid", part, &b.relations)) {
        log.Errorf("查询已归档指令关联信息失败: {}", e);
        return e;
      }
      b.serials = Serials(b.relations);
      if (!b.serials.empty()) {
        if (auto e = FindIn(tx, c, project, kDriverInstructLogArchiveTable, "serialNo", b.serials, &b.logs)) {
          log.Errorf("查询已归档指令日志信息失败: {}", e);
          return e;
        }
        if (auto e = restore(b.logs, kDriverInstructLogTable, kDriverInstructLogArchiveTable, "serialNo", b.serials,
                             "指令日志")) {
          return e;
        }
      }
      if (auto e = restore(b.relations, kDriverInstructRelationTable, kDriverInstructRelationArchiveTable, "instructid",
                           part, "指令关联")) {
        return e;
      }
      if (auto e = restore(b.instructs, kDriverInstructTable, kDriverInstructArchiveTable, "id", part, "指令状态")) {
        return e;
      }
    }
    return nullptr;
  });
}

errors::Result<QueryResult<DriverInstruct>> InstructCycle::QueryArcInstruct(const ctx::Context& c,
                                                                            const std::string& project,
                                                                            QueryOption query) {
  QueryResult<DriverInstruct> out;
  auto n = DB->FindFilter(c, project, kDriverInstructArchiveTable, query, &out.Rows);
  if (!n) return errors::Fail(n.error());
  out.Count = *n;
  return out;
}

errors::Result<QueryResult<DriverInstructRelation>> InstructCycle::QueryArcInstructRelation(const ctx::Context& c,
                                                                                            const std::string& project,
                                                                                            QueryOption query) {
  QueryResult<DriverInstructRelation> out;
  auto n = DB->FindFilter(c, project, kDriverInstructRelationArchiveTable, query, &out.Rows);
  if (!n) return errors::Fail(n.error());
  out.Count = *n;
  return out;
}

errors::Result<QueryResult<DriverInstructLog>> InstructCycle::QueryArcInstructLog(const ctx::Context& c,
                                                                                  const std::string& project,
                                                                                  QueryOption query) {
  QueryResult<DriverInstructLog> out;
  auto n = DB->FindFilter(c, project, kDriverInstructLogArchiveTable, query, &out.Rows);
  if (!n) return errors::Fail(n.error());
  out.Count = *n;
  return out;
}

errors::Result<DriverInstruct> InstructCycle::QueryArcLogById(const ctx::Context& c, const std::string& project,
                                                              const std::string& id) {
  DriverInstruct row;
  if (auto err = DB->FindByID(c, project, kDriverInstructArchiveTable, id, &row)) return errors::Fail(err);
  return row;
}

errors::Result<int64_t> InstructCycle::DeleteArcLogs(const ctx::Context& caller, const std::string& project,
                                                     const std::vector<std::string>& ids) {
  if (ids.empty()) return 0;
  auto c = logger::NewPMContext(caller, project, "删除已归档指定状态");
  auto log = logger::WithContext(c);
  if (auto err = EnsureTables(c, project, true)) return errors::Fail(err);
  int64_t deleted = 0;
  // a list of any length in one transaction, as many ids at a time as a statement takes
  auto err = DB->Transaction(c, [&](SimpleClient& tx) -> errors::Error {
    deleted = 0;
    const size_t step = PartSize(tx, ids.size());
    for (size_t i = 0; i < ids.size(); i += step) {
      std::span<const std::string> part(ids.data() + i, std::min(step, ids.size() - i));
      std::vector<DriverInstructRelation> rels;
      if (auto e = FindIn(tx, c, project, kDriverInstructRelationArchiveTable, "instructid", part, &rels)) {
        log.Errorf("查询指令关联归档信息失败: {}", e);
        return e;
      }
      auto n = DeleteIn(tx, c, project, kDriverInstructArchiveTable, "id", part);
      if (!n) {
        log.Errorf("删除指令状态归档信息失败: {}", n.error());
        return n.error();
      }
      deleted += *n;
      if (auto r = DeleteIn(tx, c, project, kDriverInstructRelationArchiveTable, "instructid", part); !r) {
        log.Errorf("删除指令关联归档信息失败: {}", r.error());
        return r.error();
      }
      if (auto r = DeleteIn(tx, c, project, kDriverInstructLogArchiveTable, "serialNo", Serials(rels)); !r) {
        log.Errorf("删除指令日志归档信息失败: {}", r.error());
        return r.error();
      }
    }
    return nullptr;
  });
  if (err) return errors::Fail(err);
  return deleted;
}

errors::Result<int64_t> InstructCycle::DeleteArcLogByConfigs(const ctx::Context& c, const std::string& project,
                                                             timex::Time before, timex::Time after,
                                                             const entity::Condition& cond) {
  auto log = logger::WithContext(c);
  if (before.IsZero() && after.IsZero()) {
    log.Errorf("起始时间与结束时间不能同时为空");
    return errors::Fail(errors::Coded(errors::code::kDriverInstructLogTimeRange));
  }
  json::Value filter = SelectionFilter(before, after, cond, false);
  log.Debugf("filter: {}", Printable(filter).dump());

  // a project that never archived has nothing to delete
  auto count = DB->Count(c, project, kDriverInstructArchiveTable, Where(filter),
                         service::ormdb::Record::OfSchema(&service::ormdb::SchemaOf<DriverInstruct>()));
  if (!count) {
    log.Errorf("查询指令状态数量失败: {}", count.error());
    return errors::Fail(count.error());
  }
  if (*count == 0) return 0;
  if (auto err = EnsureTables(c, project, true)) return errors::Fail(err);
  int64_t deleted = 0;
  const int64_t rounds = *count / round_ + 1;
  for (int64_t round = 0; round < rounds; ++round) {
    int64_t n = 0;
    auto err = DB->Transaction(c, [&](SimpleClient& tx) -> errors::Error {
      Batch b;
      QueryOption page = Where(filter);
      page.Limit = round_;
      page.Skip = 0;
      page.WithCount = false;  // a count of what is left at every round would read the archive again
      if (auto r = tx.FindMany(c, project, kDriverInstructArchiveTable, page, &b.instructs); !r) {
        log.Errorf("查询指令状态失败: {}", r.error());
        return r.error();
      }
      b.ids = Ids(b.instructs);
      if (b.ids.empty()) return nullptr;
      log.Debugf("查询指令关系开始");
      if (auto r = tx.FindMany(c, project, kDriverInstructRelationArchiveTable, Where({{"instructid", In(b.ids)}}),
                               &b.relations);
          !r) {
        log.Errorf("查询指令状态关系错误: {}", r.error());
        return r.error();
      }
      log.Debugf("查询指令关系结束");
      auto d = tx.DeleteFilter(c, project, kDriverInstructArchiveTable, Where({{"id", In(b.ids)}}));
      if (!d) {
        log.Errorf("删除指令状态失败: {}", d.error());
        return d.error();
      }
      n = *d;
      if (auto r = tx.DeleteFilter(c, project, kDriverInstructRelationArchiveTable, Where({{"instructid", In(b.ids)}}));
          !r) {
        log.Errorf("删除指令关联信息失败: {}", r.error());
        return r.error();
      }
      if (auto r = DeleteIn(tx, c, project, kDriverInstructLogArchiveTable, "serialNo", Serials(b.relations)); !r) {
        log.Errorf("删除指令日志信息失败: {}", r.error());
        return r.error();
      }
      return nullptr;
    });
    if (err) return errors::Fail(err);
    deleted += n;
    if (n == 0) break;
  }
  return deleted;
}

}  // namespace internal::model
