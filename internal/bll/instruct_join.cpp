/*
 * Joins a page of rows in bulk, so that the number of queries grows with the tables on the page
 * and not with its rows. One pass converts the rows and gathers their user, table and record ids;
 * users, tables, relations and status logs are then read in that order and attached. Until the
 * logs are attached, rows[i] and out[i] stay paired by index, and the ids are taken from the row
 * because the record's fields are overwritten. An InstructJoin supplies the log texts and the one
 * choice in how table records are read.
 */
#include "internal/bll/instruct_join.h"

#include <fmt/format.h>

#include <map>
#include <optional>

#include "errors/codes.h"
#include "logger/logger.h"

namespace internal::bll {

// Texts left out are nullptr, so a table whose schema cannot be read is passed over in silence
// here. A table of which no record is found gives its rows empty device lists.
const InstructJoin kLiveInstructs{
    .errorRecords = "查询指令状态: 表={}. 查询表设备数据错误",
};

// A text may hold at most one {}, as Log supplies a single argument; a text without one ignores
// it.
const InstructJoin kArchivedInstructs{
    .debugUsers = "查询指令清除归档配置: 用户数组={}",
    .debugRecords = "查询指令清除归档配置: 记录数组={}",
    .warnUserWithoutID = "查询指令清除归档配置: 用户ID为空",
    .errorTable = "查询指令清除归档配置: 表={}. 查询表错误",
    .errorRecords = "查询指令清除归档配置: 表={}. 查询表记录错误",
    .warnRelationWithoutInstruct = "查询指令清除归档配置: instructId不存在",
    .warnRelationWithoutSerial = "查询指令清除归档配置: serialNo不存在",
    .warnRecordWithoutID = "查询指令清除归档配置: id不存在",
    .warnRecordWithoutSerial = "查询指令清除归档配置: 无流水号",
    .keepIDsWhenNoneFound = true,
};

namespace {

// The projection of the users and table records joined in.
json::Value IDAndName() { return {{"id", 1}, {"name", 1}}; }

// "[a b]": a list as the log lines show it.
std::string Listed(const std::vector<std::string>& v) {
  std::string out = "[";
  for (size_t i = 0; i < v.size(); ++i) out += (i ? " " : "") + v[i];
  return out + "]";
}

// "map[t1:[a b] t2:[c]]"
std::string Listed(const std::map<std::string, std::vector<std::string>>& m) {
  std::string out = "map[";
  bool first = true;
  for (const auto& [k, v] : m) {
    out += (first ? "" : " ") + k + ":" + Listed(v);
    first = false;
  }
  return out + "]";
}

// A null text turns the message off, which lets callers pass the fields of an InstructJoin
// unchecked. An error, when given, is attached to the log's context and not written into the text.
void Log(const ctx::Context& c, const char* text, logger::Level level, const std::string& arg = {},
         const errors::Error& err = nullptr) {
  if (!text) return;
  auto log = logger::WithContext(err ? logger::NewErrorContext(c, err) : c);
  std::string msg = fmt::format(fmt::runtime(text), arg);
  switch (level) {
    case logger::Level::kDebug:
      // The finished message goes in as an argument, since braces in an id would otherwise be read
      // as placeholders.
      log.Debugf("{}", msg);
      break;
    case logger::Level::kWarn:
      log.Warnf("{}", msg);
      break;
    default:
      log.Errorf("{}", msg);
  }
}

// A row without a list gives an empty one, while text that is not a JSON array of strings is an
// error: ["a","b"] gives a and b.
errors::Result<std::vector<std::string>> RecordIDs(const entity::DriverInstruct& row) {
  std::vector<std::string> ids;
  if (!row.TableData) return ids;
  if (auto e = json::Unmarshal(*row.TableData, ids))
    return errors::Fail(errors::WrapCoded(e, errors::code::kDriverInstructTableData));
  return ids;
}

// What the platform gave for one table. Unset records leave the rows' device lists alone, whereas
// a set but empty map empties them.
struct Table {
  service::entitys::TableSchema schema;
  std::optional<std::map<std::string, entity::JSONMap>> records;  // by id, when they were read
};

}  // namespace

errors::Result<std::vector<entity::DriverInstructSchema>> JoinInstructs(const ctx::Context& c,
                                                                        const std::string& project,
                                                                        const std::vector<entity::DriverInstruct>& rows,
                                                                        const InstructSources& from,
                                                                        const InstructJoin& how) {
  std::vector<entity::DriverInstructSchema> out;
  std::vector<std::string> ids, userIDs;
  std::map<std::string, std::vector<std::string>> recordIDs;  // table id -> record ids
  // records are large: built in place
  out.reserve(rows.size());
  for (const auto& row : rows) {
    if (auto r = out.emplace_back().FromEntity(&row); !r) return errors::Fail(r.error());
    if (!row.ID.empty()) ids.push_back(row.ID);
    if (!row.User.empty()) userIDs.push_back(row.User);
    auto list = RecordIDs(row);
    if (!list) return errors::Fail(list.error());
    // A list with no ids still enters its table here, so the schema gets read. Rows of one table
    // share an entry: t1 with a and b, then t1 with b, gives t1 the ids a, b, b.
    if (!row.Table.empty() && row.TableData) {
      auto& t = recordIDs[row.Table];
      t.insert(t.end(), list->begin(), list->end());
    }
  }
  const auto& platform = *from.platform;

  if (!userIDs.empty()) {
    // The checks come first so that the list is not turned into text for a message nobody logs.
    if (how.debugUsers && logger::IsLevelEnabled(5)) Log(c, how.debugUsers, logger::Level::kDebug, Listed(userIDs));
    auto users = platform.QueryUser(c, project, {{"filter", {{"id", userIDs}}}, {"project", IDAndName()}});
    if (!users) return errors::Fail(errors::WrapCoded(users.error(), errors::code::kDriverInstructUser));
    std::map<std::string, const service::entitys::UserSchema*> byID;
    for (const auto& u : *users) {
      // Rows without a user look up the empty id below, so a user stored under it would be
      // attached to them.
      if (u.ID.empty()) {
        Log(c, how.warnUserWithoutID, logger::Level::kWarn);
        continue;
      }
      // The map points into users, which must stay unchanged until the loop below is done. The
      // first of two users with the same id is kept.
      byID.emplace(u.ID, &u);
    }
    for (size_t i = 0; i < rows.size(); ++i) {
      if (auto it = byID.find(rows[i].User); it != byID.end()) out[i].User = *it->second;
    }
  }

  if (!recordIDs.empty() && how.debugRecords && logger::IsLevelEnabled(5)) {
    Log(c, how.debugRecords, logger::Level::kDebug, Listed(recordIDs));
  }
  std::map<std::string, Table> tables;
  for (const auto& [id, list] : recordIDs) {
    auto schema = platform.GetTableSchema(c, project, id);
    if (!schema) {
      Log(c, how.errorTable, logger::Level::kError, id, schema.error());
      continue;  // its records keep the objects holding ids alone
    }
    Table t{std::move(*schema), std::nullopt};
    if (!list.empty()) {
      auto found = platform.QueryTableData(c, project, id, {{"filter", {{"id", list}}}, {"project", IDAndName()}});
      if (!found) {
        Log(c, how.errorRecords, logger::Level::kError, id, found.error());
      } else if (!found->empty() || !how.keepIDsWhenNoneFound) {
        t.records.emplace();
        for (auto& r : *found) {
          auto it = r.find("id");
          // Records without a usable id are left out, as the device lists could not refer to them.
          // Of two with the same id the later one stays.
          if (it != r.end() && it->second.is_string() && !it->second.get_ref<const std::string&>().empty()) {
            (*t.records)[it->second.get<std::string>()] = std::move(r);
          }
        }
      }
    }
    tables.emplace(id, std::move(t));
  }
  // tables whose schema could not be read have no entry, and their records stay as they are
  for (size_t i = 0; i < rows.size(); ++i) {
    auto t = tables.find(rows[i].Table);
    if (t == tables.end()) continue;
    out[i].Table = t->second.schema;
    if (!t->second.records) continue;
    // The row's own list is used, not the pooled one, to keep its order and repeats. Ids that were
    // not found drop out: b, x, a with a and b found gives b, a. Records are copied because
    // several rows may name the same one.
    auto list = RecordIDs(rows[i]);
    if (!list) return errors::Fail(list.error());
    if (list->empty()) continue;
    std::vector<entity::JSONMap> joined;
    for (const auto& id : *list) {
      if (auto r = t->second.records->find(id); r != t->second.records->end()) joined.push_back(r->second);
    }
    out[i].TableData = std::move(joined);
  }

  // With no instruction id there is nothing to look relations up by, so the warnings further down
  // are not logged either.
  if (ids.empty()) return out;
  model::QueryOption rq;
  rq.Filter = {{"instructid", {{"$in", ids}}}};
  rq.Project = {{"id", 1}, {"instructid", 1}, {"serialNo", 1}};
  auto relations = from.relations(c, project, rq);
  // From here on a failed read fails the whole join, unlike the table reads above.
  if (!relations) return errors::Fail(relations.error());
  std::vector<std::string> serials;
  std::map<std::string, std::vector<std::string>> serialsOf;  // instruction id -> serial numbers
  for (const auto& rel : relations->Rows) {
    if (rel.InstructID.empty()) {
      Log(c, how.warnRelationWithoutInstruct, logger::Level::kWarn);
      continue;
    }
    if (rel.SerialNo.empty()) {
      Log(c, how.warnRelationWithoutSerial, logger::Level::kWarn);
      continue;
    }
    serials.push_back(rel.SerialNo);
    serialsOf[rel.InstructID].push_back(rel.SerialNo);
  }
  std::map<std::string, std::vector<entity::DriverInstructLogSchema>> logsOf;  // serial number -> logs in time
  if (!serials.empty()) {
    model::QueryOption lq;
    lq.Filter = {{"serialNo", {{"$in", serials}}}};
    lq.Sort = {{"time", 1}};
    lq.Project = {{"id", 1}, {"type", 1}, {"serialNo", 1}, {"status", 1}, {"desc", 1}, {"time", 1}};
    auto logs = from.logs(c, project, lq);
    if (!logs) return errors::Fail(logs.error());
    // Rows arrive sorted by time over all serial numbers, and appending keeps that order within
    // each group.
    for (const auto& l : logs->Rows) logsOf[l.SerialNo].emplace_back().FromEntity(&l);
  }
  for (auto& record : out) {
    if (record.ID.empty()) {
      Log(c, how.warnRecordWithoutID, logger::Level::kWarn);
      continue;
    }
    auto it = serialsOf.find(record.ID);
    if (it == serialsOf.end()) {
      Log(c, how.warnRecordWithoutSerial, logger::Level::kWarn);
      continue;
    }
    // Logs are not merged by time across serial numbers: with s2 related before s1, and logs s1 at
    // 1, s2 at 2 and s1 at 3, the record gets s2 at 2, s1 at 1, s1 at 3. They are copied, so
    // instructions that share a serial number each get them.
    for (const auto& serial : it->second) {
      if (auto l = logsOf.find(serial); l != logsOf.end())
        record.Logs.insert(record.Logs.end(), l->second.begin(), l->second.end());
    }
  }
  return out;
}

}  // namespace internal::bll
