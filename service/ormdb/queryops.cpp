// The store's operations driven by a query object: find with totals, count, and update, replace or
// delete of the rows a filter selects, each plain and self-healing.
#include <algorithm>
#include <charconv>

#include "errors/codes.h"
#include "service/ormdb/ormdb.h"
#include "service/ormdb/query.h"

namespace service::ormdb {

namespace {

bool Grouped(const QueryOption& q) { return q.GroupBy.is_object() && !q.GroupBy.empty(); }

// Projection, sort and sorts keys against the result's record type; with a group-by nothing is
// matched, every key being written as a quoted identifier by the page step.
void MatchKeys(const Schema* result, QueryOption& q) {
  if (Grouped(q)) return;
  filterProject(result, q.Project);
  filterSort(result, q.Sort);
  for (auto& m : q.Sorts) filterSort(result, m);
}

// The count of a statement as it stands after the filter step. A grouped count has to select the
// group columns for the inner statement to be valid.
Bound CountStatement(Statement st, QueryOption& q, const std::string& table) {
  if (!st.groups.empty() && !q.project.empty()) (void)queryOptionPage(st, q);
  return st.Count(table);
}

// SET a=?,b=? as a fragment.
Fragment SetList(const Dialect& d, std::vector<std::string> cols, std::vector<Value> vals) {
  Fragment f;
  for (size_t j = 0; j < cols.size(); ++j) {
    f.sql.append(j ? "," : "").append(d.Quote(cols[j])).append("=").push_back(kArg);
    f.Bind(std::move(vals[j]), cols[j]);
  }
  return f;
}

void Append(Fragment& to, const Fragment& f) {
  to.sql += f.sql;
  to.AddValues(f);
}

// "<key> = ?" of a record's key.
Fragment KeyCondition(const Dialect& d, const std::pair<std::string, Value>& key) {
  Fragment f{d.Quote(key.first) + " = " + std::string(1, kArg), {}};
  f.Bind(key.second, key.first);
  return f;
}

void RemoveColumn(std::vector<std::string>& cols, std::vector<Value>& vals, const std::string& name) {
  for (size_t j = 0; j < cols.size(); ++j) {
    if (cols[j] == name) {
      cols.erase(cols.begin() + static_cast<std::ptrdiff_t>(j));
      vals.erase(vals.begin() + static_cast<std::ptrdiff_t>(j));
      return;
    }
  }
}

// The primary-key column and value of record i, when it has a value.
std::optional<std::pair<std::string, Value>> KeyOf(const Record& rec, size_t i) {
  if (!rec.schema()) return std::nullopt;
  const Column* pk = rec.schema()->Primary();
  if (!pk || pk->zero(rec.at(i))) return std::nullopt;
  return std::pair{pk->name, pk->get(rec.at(i))};
}

// A raw condition's "?" placeholders (outside quoted literals) as argument markers.
Fragment RawCondition(std::string_view cond, std::vector<Value> args) {
  Fragment f;
  char quote = 0;
  for (char ch : cond) {
    if (quote) {
      if (ch == quote) quote = 0;
      f.sql += ch;
    } else if (ch == '\'' || ch == '"' || ch == '`') {
      quote = ch;
      f.sql += ch;
    } else if (ch == '?') {
      f.sql += kArg;
    } else if (ch != kArg) {
      f.sql += ch;
    }
  }
  f.args = std::move(args);
  return f;
}

// The rows after `last` in the order of the columns: c1 >= v1 AND (c1 > v1 OR (the same of the rest)),
// the first column bounding a range of an index that keeps the order.
Fragment After(const Dialect& d, const std::vector<std::string>& cols, const std::vector<Value>& last, size_t i = 0) {
  const std::string col = d.Quote(cols[i]);
  Fragment f;
  if (i + 1 == cols.size()) {
    f.sql = col + " > " + std::string(1, kArg);
    f.Bind(last[i], cols[i]);
    return f;
  }
  f.sql = "(" + col + " >= " + std::string(1, kArg);
  f.Bind(last[i], cols[i]);
  f.sql += " AND (" + col + " > " + std::string(1, kArg);
  f.Bind(last[i], cols[i]);
  f.sql += " OR ";
  Append(f, After(d, cols, last, i + 1));
  f.sql += "))";
  return f;
}

}  // namespace

errors::Error ormdb::KnowColumns(const ctx::Context& c, std::string_view db, std::string_view table,
                                 const QueryOption& q, Statement& st) {
  if (!q.Filter.is_object() || q.Filter.empty()) return nullptr;
  auto columns = ColumnsOf(c, db, table, FilterNames(q.Filter));
  if (!columns) return columns.error();
  st.SetColumns(std::move(*columns));
  return nullptr;
}

errors::Error ormdb::Fill(const ctx::Context& c, const Bound& b, const Dest& result) {
  auto r = db_->Run(c, b.sql, b.params);
  if (!r) return WithValueField(r.error(), b.fields);
  if (result.list()) result.Clear();
  for (size_t i = 0; i < r->rows.size(); ++i) {
    auto more = result.Take(*r, i);
    if (!more) return more.error();
    if (!*more) break;
  }
  return nullptr;
}

errors::Result<int64_t> ormdb::CountRows(const ctx::Context& c, const Bound& b) {
  auto r = db_->Run(c, b.sql, b.params);
  if (!r) return errors::Fail(WithValueField(r.error(), b.fields));
  if (r->rows.empty() || r->rows[0].empty() || !r->rows[0][0]) return 0;
  const std::string& t = *r->rows[0][0];
  int64_t n = 0;
  std::from_chars(t.data(), t.data() + t.size(), n);
  return n;
}

// ---- plain operations ----------------------------------------------------------------------------

errors::Result<int64_t> ormdb::FindMany(const ctx::Context& c, std::string_view db, std::string_view table,
                                        QueryOption q, const Dest& result) {
  auto named = TableFor(c, db, table, result.schema());
  if (!named) return errors::Fail(resError(named.error()));
  const std::string& t = *named;
  // the caller's projection without empty keys, in a map of this operation's own
  json::Value projection = json::Value::object();
  if (q.Project.is_object()) {
    for (const auto& [k, v] : q.Project.items())
      if (!k.empty()) projection[k] = v;
  }
  q.Project = std::move(projection);
  MatchKeys(result.schema(), q);
  WorkingProjection(q);

  Statement st(db_->dialect(), result.schema());
  if (auto e = KnowColumns(c, db, table, q, st)) return errors::Fail(resError(e));
  if (auto e = QueryOptionScope(&q)(st)) return errors::Fail(resError(e));
  if (q.WithoutBody.value_or(false)) {
    auto n = CountRows(c, CountStatement(st, q, t));
    if (!n) return errors::Fail(resError(n.error()));
    return *n;
  }
  if (q.Distinct.is_object() && !q.Distinct.empty()) {
    st.distinct = true;
    std::vector<SelectItem> cols;
    for (const auto& [k, v] : q.Distinct.items()) {
      st.selects.push_back(db_->dialect().Quote(k));
      cols.push_back(SelectItem{k, {}});
    }
    // the page step selects the projection when there is one, else the distinct columns
    if (q.project.empty()) q.project = std::move(cols);
  }
  int64_t total = 0;
  if (q.WithCount.value_or(false)) {
    auto n = CountRows(c, CountStatement(st, q, t));
    if (!n) return errors::Fail(resError(n.error()));
    total = *n;
  }
  if (auto e = QueryPageScope(&q)(st)) return errors::Fail(resError(e));
  if (auto e = Fill(c, st.Select(t), result)) return errors::Fail(resError(e));
  return total;
}

errors::Result<int64_t> ormdb::FindManyTable(const ctx::Context& c, std::string_view db, std::string_view table,
                                             QueryOption q, const Dest& result, const ColumnDescriptions& cols) {
  MatchKeys(result.schema(), q);
  WorkingProjection(q);
  auto named = TableFor(c, db, table, result.schema());
  if (!named) return errors::Fail(resError(named.error()));
  const std::string& t = *named;
  Statement st(db_->dialect(), result.schema());
  if (auto e = KnowColumns(c, db, table, q, st)) return errors::Fail(resError(e));
  if (auto e = queryOptionFilterTable(st, q, cols)) return errors::Fail(resError(e));
  const bool without_body = q.WithoutBody.value_or(false);
  const bool with_count = q.WithCount.value_or(false);
  int64_t total = 0;
  if (without_body || with_count) {
    auto n = CountRows(c, CountStatement(st, q, t));
    if (!n) return errors::Fail(resError(n.error()));
    total = *n;
    if (without_body) return total;
  }
  if (auto e = queryOptionPage(st, q)) return errors::Fail(resError(e));
  if (auto e = Fill(c, st.Select(t), result)) return errors::Fail(resError(e));
  return total;
}

errors::Result<int64_t> ormdb::FindCount(const ctx::Context& c, std::string_view db, std::string_view table,
                                         QueryOption q) {
  auto named = TableFor(c, db, table, nullptr);
  if (!named) return errors::Fail(resError(named.error()));
  const std::string& t = *named;
  WorkingProjection(q);
  Statement st(db_->dialect());
  if (auto e = KnowColumns(c, db, table, q, st)) return errors::Fail(resError(e));
  if (auto e = QueryOptionScope(&q)(st)) return errors::Fail(resError(e));
  auto n = CountRows(c, CountStatement(st, q, t));
  if (!n) return errors::Fail(resError(n.error()));
  return *n;
}

errors::Result<int64_t> ormdb::CountUnreached(const ctx::Context& c, std::string_view db, std::string_view table,
                                              QueryOption q, const Reach& reach, const Walk& walk) {
  auto named = TableFor(c, db, table, nullptr);
  if (!named) return errors::Fail(resError(named.error()));
  auto via = TableFor(c, db, reach.via, nullptr);
  if (!via) return errors::Fail(resError(via.error()));
  auto to = TableFor(c, db, reach.to, nullptr);
  if (!to) return errors::Fail(resError(to.error()));
  const Dialect& d = db_->dialect();
  WorkingProjection(q);
  Statement st(d);
  if (auto e = KnowColumns(c, db, table, q, st)) return errors::Fail(resError(e));
  if (auto e = QueryOptionScope(&q)(st)) return errors::Fail(resError(e));
  std::vector<std::string> cols = walk.order;
  cols.push_back(reach.key);
  std::string listed, outer;  // the walk's columns in the table and in the round
  for (size_t i = 0; i < cols.size(); ++i) {
    const std::string col = d.Quote(cols[i]);
    listed.append(i ? "," : "").append(col);
    outer.append(i ? "," : "").append("walk_rows.").append(col);
  }
  // Each row of a round looks its own rows up one table at a time, in scalar subqueries, each by the
  // index of the value it has: a join could be led by the far table read whole, and as NOT EXISTS the
  // servers make a set of the other two tables, however few rows the round has.
  Fragment lookup{"CASE WHEN (SELECT 1 FROM " + *via + " reach_via WHERE reach_via." + d.Quote(reach.viaKey) +
                      " = walk_rows." + d.Quote(reach.key) + " AND (SELECT 1 FROM " + *to +
                      " reach_to WHERE reach_to." + d.Quote(reach.toKey) + " = reach_via." + d.Quote(reach.viaLink),
                  {}};
  for (const auto& [column, value] : reach.where) {
    lookup.sql += " AND reach_to." + d.Quote(column) + " = " + std::string(1, kArg);
    lookup.Bind(value, column);
  }
  lookup.sql += " LIMIT 1) IS NOT NULL LIMIT 1) IS NULL THEN 1 ELSE 0 END";
  const int64_t round = std::max<int64_t>(1, walk.round);
  int64_t unreached = 0;
  auto rounds = [&](service::ormdb::DB& on) -> errors::Error {
    std::vector<Value> last;  // the walk's columns of the round's last row
    for (;;) {
      // The round's rows first, on their own, so that only they look theirs up; then in their order, so
      // that the last one is where the next round begins.
      Statement page = st;
      if (!last.empty()) page.Where(After(d, cols, last));
      Fragment f{"SELECT " + outer + ",", {}};
      Append(f, lookup);
      f.sql += " FROM (SELECT " + listed + " FROM " + *named;
      Append(f, page.WhereClause());
      f.sql += " ORDER BY " + listed + " LIMIT " + std::to_string(round) + ") walk_rows ORDER BY " + outer;
      const Bound b = Finish(d, f);
      auto r = on.Run(c, b.sql, b.params);
      if (!r) return WithValueField(r.error(), b.fields);
      for (const auto& row : r->rows) {
        if (row.back() && *row.back() == "1") ++unreached;
      }
      if (static_cast<int64_t>(r->rows.size()) < round) return nullptr;
      last.clear();
      for (size_t i = 0; i < cols.size(); ++i) {
        const auto& v = r->rows.back()[i];
        // the next round would start nowhere
        if (!v) return errors::Plain("CountUnreached: the column " + cols[i] + " holds no value");
        last.emplace_back(*v);
      }
    }
  };
  errors::Error err;
  if (const std::string plans = d.IndexPlans(); plans.empty()) {
    err = rounds(*db_);
  } else {
    // The settings last to the end of the transaction: one of the count's own, or in the caller's a
    // savepoint whose rollback takes them back.
    const bool nested = db_ != root_;
    err = db_->Transaction(c, [&](service::ormdb::DB& tx) -> errors::Error {
      auto run = [&](const std::string& sql) -> errors::Error {
        auto r = tx.Run(c, sql, {});
        return r ? nullptr : r.error();
      };
      if (nested) {
        if (auto e = run("SAVEPOINT walk_plans")) return e;
      }
      errors::Error e = run(plans);
      if (!e) e = rounds(tx);
      if (nested) {
        if (auto back = run("ROLLBACK TO SAVEPOINT walk_plans"); back && !e) e = back;
        if (auto gone = run("RELEASE SAVEPOINT walk_plans"); gone && !e) e = gone;
      }
      return e;
    });
  }
  if (err) return errors::Fail(resError(err));
  return unreached;
}

errors::Result<int64_t> ormdb::DeleteFilter(const ctx::Context& c, std::string_view db, std::string_view table,
                                            QueryOption q) {
  auto named = TableFor(c, db, table, nullptr);
  if (!named) return errors::Fail(resError(named.error()));
  const std::string& t = *named;
  Statement st(db_->dialect());
  if (auto e = KnowColumns(c, db, table, q, st)) return errors::Fail(resError(e));
  if (auto e = QueryOptionScope(&q)(st)) return errors::Fail(resError(e));
  // a delete without any condition would empty the table
  if (st.conds.empty()) return errors::Fail(resError(ErrMissingWhere));
  Fragment f{"DELETE FROM " + t, {}};
  Append(f, st.WhereClause());
  return Exec(c, Finish(db_->dialect(), f));
}

errors::Result<int64_t> ormdb::UpdateMany(const ctx::Context& c, std::string_view db, std::string_view table,
                                          QueryOption q, const Record& rec) {
  auto named = TableFor(c, db, table, rec.schema());
  if (!named) return errors::Fail(resError(named.error()));
  const std::string& t = *named;
  Statement st(db_->dialect());
  if (auto e = KnowColumns(c, db, table, q, st)) return errors::Fail(resError(e));
  if (auto e = QueryOptionScope(&q)(st)) return errors::Fail(resError(e));
  // an update without any condition would touch every row
  if (st.conds.empty()) return errors::Fail(resError(ErrMissingWhere));
  if ((!rec.schema() && !rec.map()) || rec.size() == 0)
    return errors::Fail(resError(errors::Plain("unsupported data")));
  auto [cols, vals] = RecordValues(db, table, rec, 0, true, false, clock_.Now());
  auto key = KeyOf(rec, 0);
  if (key) {
    // a record with its key updates that row only, and never its key
    RemoveColumn(cols, vals, key->first);
    st.Where(KeyCondition(db_->dialect(), *key));
  }
  if (cols.empty()) return 0;
  Fragment f{"UPDATE " + t + " SET ", {}};
  Append(f, SetList(db_->dialect(), std::move(cols), std::move(vals)));
  Append(f, st.WhereClause());
  return Exec(c, Finish(db_->dialect(), f));
}

errors::Result<int64_t> ormdb::ReplaceMany(const ctx::Context& c, std::string_view db, std::string_view table,
                                           QueryOption q, const Record& rec) {
  auto named = TableFor(c, db, table, rec.schema());
  if (!named) return errors::Fail(resError(named.error()));
  const std::string& t = *named;
  const auto& d = db_->dialect();
  Statement st(d);
  if (auto e = KnowColumns(c, db, table, q, st)) return errors::Fail(resError(e));
  if (auto e = QueryOptionScope(&q)(st)) return errors::Fail(resError(e));
  // without conditions this is the plain full save
  if (st.conds.empty()) return SaveRecord(c, db, table, std::nullopt, rec);
  if (!rec.schema() && !rec.map()) return errors::Fail(resError(errors::Plain("unsupported data")));
  if (rec.size() == 0) return errors::Fail(resError(errors::Plain("empty slice found")));
  const auto now = clock_.Now();
  const Column* pk = rec.schema() ? rec.schema()->Primary() : nullptr;
  int64_t written = 0;
  for (size_t i = 0; i < rec.size(); ++i) {
    auto key = KeyOf(rec, i);
    if (key || rec.map()) {
      auto [cols, vals] = RecordValues(db, table, rec, i, false, false, now);
      Statement where = st;
      if (key) {
        RemoveColumn(cols, vals, key->first);
        where.Where(KeyCondition(d, *key));
      }
      if (!cols.empty()) {
        Fragment f{"UPDATE " + t + " SET ", {}};
        Append(f, SetList(d, std::move(cols), std::move(vals)));
        Append(f, where.WhereClause());
        auto n = Exec(c, Finish(d, f));
        if (!n) return n;
        if (*n > 0) {
          written += *n;
          continue;
        }
      }
    }
    // nothing selected: insert, but leave a row with the same key alone, since the filter excluded it
    auto [cols, vals] = RecordValues(db, table, rec, i, false, true, now);
    Fragment f{"INSERT INTO " + t + " (", {}};
    for (size_t j = 0; j < cols.size(); ++j) f.sql.append(j ? "," : "").append(d.Quote(cols[j]));
    f.sql += ") VALUES (";
    for (size_t j = 0; j < vals.size(); ++j) {
      f.sql.append(j ? "," : "").push_back(kArg);
      f.Bind(std::move(vals[j]), cols[j]);
    }
    f.sql += ")";
    std::string key_col = pk ? pk->name : (rec.map() && rec.map()->contains("id") ? "id" : "");
    if (!key_col.empty()) {
      std::vector<std::string> keys{key_col};
      f.sql += d.UpsertClause(keys, {});
    }
    auto n = Exec(c, Finish(d, f));
    if (!n) return n;
    written += *n;
  }
  return written;
}

// ---- self-healing operations ---------------------------------------------------------------------

errors::Result<int64_t> ormdb::Count(const ctx::Context& c, std::string_view db, std::string_view table, QueryOption q,
                                     const Record& model) {
  return Heal(false, c, db, table, model, [&] { return FindCount(c, db, table, q); });
}

errors::Result<int64_t> ormdb::FindFilter(const ctx::Context& c, std::string_view db, std::string_view table,
                                          QueryOption q, const Dest& result) {
  return Heal(false, c, db, table, Record::OfSchema(result.model()), [&] { return FindMany(c, db, table, q, result); });
}

errors::Result<int64_t> ormdb::FindFilterTable(const ctx::Context& c, std::string_view db, std::string_view table,
                                               QueryOption q, const Dest& result, const ColumnDescriptions& cols) {
  return Heal(false, c, db, table, Record::OfSchema(result.model()),
              [&] { return FindManyTable(c, db, table, q, result, cols); });
}

errors::Result<int64_t> ormdb::UpdateFilter(const ctx::Context& c, std::string_view db, std::string_view table,
                                            QueryOption q, const Record& rec) {
  return Heal(false, c, db, table, rec, [&] { return UpdateMany(c, db, table, q, rec); });
}

errors::Result<int64_t> ormdb::ReplaceFilter(const ctx::Context& c, std::string_view db, std::string_view table,
                                             QueryOption q, const Record& rec) {
  return Heal(false, c, db, table, rec, [&] { return ReplaceMany(c, db, table, q, rec); });
}

errors::Result<int64_t> ormdb::FindManyWithType(const ctx::Context& c, std::string_view db, std::string_view table,
                                                QueryOption q, const Record& model, const Dest& result) {
  auto base = [&] { return FindFilter(c, db, table, q, result); };
  auto first = base();
  if (first) return first;
  errors::Error cls = CheckErr(db, first.error());
  if (cls == ErrDBNotExist || cls == ErrTableNotExist) return 0;
  if (cls == ErrUnknownColumn) {
    if (auto e = UpdateTable(c, db, table, model)) return errors::Fail(e);
    return base();
  }
  if (cls == ErrCachePlan) return base();
  return errors::Fail(cls);
}

errors::Error ormdb::FindWhere(const ctx::Context& c, std::string_view db, std::string_view table,
                               std::string_view condition, std::vector<Value> args, const Dest& result) {
  auto named = TableFor(c, db, table, result.schema());
  if (!named) return named.error();
  Fragment f{"SELECT * FROM " + *named, {}};
  if (!condition.empty()) {
    f.sql += " WHERE (";
    Append(f, RawCondition(condition, std::move(args)));
    f.sql += ")";
  }
  return Fill(c, Finish(db_->dialect(), f), result);
}

errors::Result<int64_t> ormdb::CountWhere(const ctx::Context& c, std::string_view db, std::string_view table,
                                          std::string_view condition, std::vector<Value> args) {
  auto named = TableFor(c, db, table, nullptr);
  if (!named) return errors::Fail(named.error());
  Fragment f{"SELECT count(*) FROM " + *named, {}};
  if (!condition.empty()) {
    f.sql += " WHERE (";
    Append(f, RawCondition(condition, std::move(args)));
    f.sql += ")";
  }
  return CountRows(c, Finish(db_->dialect(), f));
}

}  // namespace service::ormdb
