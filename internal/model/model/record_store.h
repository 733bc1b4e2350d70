// What the four driver record stores share: the plain operations by id over the project's table, new
// ids for rows created without one, and the query page they answer.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ctx/clock.h"
#include "ctx/context.h"
#include "errors/codes.h"
#include "errors/errors.h"
#include "internal/model/model/record_ids.h"
#include "json/json.h"
#include "service/ormdb/ormdb.h"
#include "service/util/timex/json_time.h"

namespace internal::model {

using service::ormdb::QueryOption;

// The rows (or records) a query selects, and their number when the query asked for it ("withCount").
template <class T>
struct QueryResult {
  int64_t Count = 0;
  std::vector<T> Rows;
};

// The texts of the filter's "time" object, local "YYYY-MM-DD hh:mm:ss" readings, become points in
// time in place; members that are no text stay, a "time" that is no object is left to the store. The
// parse error of the first text that does not read.
errors::Error ParseTimeFilter(json::Value& filter);

// An absent projection becomes an empty one; without a grouping the id is always read.
void ProjectID(QueryOption& q);

// A row to be written whole needs its time (the column takes no empty one): the field error of
// `code` that names "time", else none.
errors::Error RequireTime(const std::optional<service::timex::Time>& time, errors::code::Detailed code);

template <class Row>
class RecordStore {
 public:
  RecordStore(std::shared_ptr<service::ormdb::Client> db, const char* table, errors::code::Fixed nilCode,
              const ctx::Clock& clock)
      : DB(std::move(db)), table_(table), nil_code_(nilCode), clock_(&clock) {}

  // A row without id gets a new object id, left in the caller's row. Missing databases, tables and
  // columns are made by the store.
  errors::Error Create(const ctx::Context& c, const std::string& project, Row* row) const {
    if (!row) return errors::Coded(nil_code_);
    if (row->ID.empty()) row->ID = NewObjectID(*clock_);
    auto r = DB->Save(c, project, table_, *row);
    return r ? nullptr : r.error();
  }
  // The row's members that are set, written to the row with the given id.
  errors::Result<int64_t> Update(const ctx::Context& c, const std::string& project, const std::string& id,
                                 Row row) const {
    row.ID = id;
    return DB->UpdateByID(c, project, table_, id, row);
  }
  // Every member of the row, written to the row with the given id (never to another one).
  errors::Result<int64_t> Replace(const ctx::Context& c, const std::string& project, const std::string& id,
                                  Row row) const {
    row.ID = id;
    return DB->ReplaceByID(c, project, table_, id, row);
  }
  // No row with the id is no error.
  errors::Error Delete(const ctx::Context& c, const std::string& project, const std::string& id) const {
    return DB->DeleteByID(c, project, table_, id);
  }
  // An empty row when none has the id.
  errors::Result<Row> Get(const ctx::Context& c, const std::string& project, const std::string& id) const {
    Row row;
    if (auto e = DB->FindByID(c, project, table_, id, &row)) return errors::Fail(e);
    return row;
  }

  std::shared_ptr<service::ormdb::Client> DB;

 protected:
  // Every row the query selects, read as this store's rows.
  template <class R = Row>
  errors::Result<QueryResult<R>> Find(const ctx::Context& c, const std::string& project, const char* table,
                                      const QueryOption& q) const {
    QueryResult<R> out;
    auto n = DB->FindFilter(c, project, table, q, &out.Rows);
    if (!n) return errors::Fail(n.error());
    out.Count = *n;
    return out;
  }
  const char* table() const { return table_; }
  const ctx::Clock& clock() const { return *clock_; }

 private:
  const char* table_;
  errors::code::Fixed nil_code_;
  const ctx::Clock* clock_;
};

}  // namespace internal::model
