// The platform's document-style query object and its translation into SQL: conditions, select list,
// grouping, order and paging. Every name from a query is quoted by the dialect and every value is a
// bound parameter; what cannot be translated is an error, never SQL text.
#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "ctx/clock.h"
#include "errors/errors.h"
#include "json/json.h"
#include "service/entitys/excel_col_name_type_ext.h"
#include "service/ormdb/dialect.h"
#include "service/ormdb/schema.h"

namespace service::ormdb {

using ColumnDescriptions = std::map<std::string, service::entitys::ExcelColNameTypeExt>;

// One entry of the working select list: a column (quoted when written) or an expression the store
// built itself.
struct SelectItem {
  std::string column;
  std::string expr;
  bool operator==(const SelectItem&) const = default;
};

struct QueryOption {
  std::optional<int64_t> Limit;
  std::optional<int64_t> Skip;
  std::map<std::string, int64_t> Sort;
  json::Value Filter;  // map of text to filter value
  std::optional<bool> WithCount;
  json::Value Project;
  json::Value GroupBy;
  json::Value GroupFields;
  std::optional<bool> WithoutBody;
  std::optional<bool> WithTags;
  json::Value Distinct;
  std::vector<std::map<std::string, int64_t>> Sorts;
  // The store's working select list; never encoded.
  std::vector<SelectItem> project;
};
// The wire form: the map members are left out when absent or empty.
struct QueryOptionWire {
  std::optional<int64_t> Limit;
  std::optional<int64_t> Skip;
  std::map<std::string, int64_t> Sort;
  std::optional<json::Value> Filter;
  std::optional<bool> WithCount;
  std::optional<json::Value> Project;
  std::optional<json::Value> GroupBy;
  std::optional<json::Value> GroupFields;
  std::optional<bool> WithoutBody;
  std::optional<bool> WithTags;
  std::optional<json::Value> Distinct;
  std::vector<std::map<std::string, int64_t>> Sorts;
};
// Decoding errors name the "query" the caller sent: "Go struct field query.limit".
JSON_FIELDS_AS(QueryOptionWire, "query", JF(Limit, "limit", json::kOmitEmpty), JF(Skip, "skip", json::kOmitEmpty),
               JF(Sort, "sort", json::kOmitEmpty), JF(Filter, "filter", json::kOmitEmpty),
               JF(WithCount, "withCount", json::kOmitEmpty), JF(Project, "project", json::kOmitEmpty),
               JF(GroupBy, "groupBy", json::kOmitEmpty), JF(GroupFields, "groupFields", json::kOmitEmpty),
               JF(WithoutBody, "withoutBody", json::kOmitEmpty), JF(WithTags, "withTags", json::kOmitEmpty),
               JF(Distinct, "distinct", json::kOmitEmpty), JF(Sorts, "sorts", json::kOmitEmpty))
QueryOptionWire ToWire(const QueryOption& q);
void FromWire(QueryOptionWire&& w, QueryOption& q);

}  // namespace service::ormdb

template <>
struct json::Codec<service::ormdb::QueryOption> {
  static void Encode(json::Writer& w, const service::ormdb::QueryOption& q) { w.Write(service::ormdb::ToWire(q)); }
  static json::Error Decode(const json::Value& v, service::ormdb::QueryOption& q) {
    service::ormdb::QueryOptionWire wire;
    if (!v.is_null()) {
      if (auto err = json::FromValue(v, wire)) return err;
    }
    service::ormdb::FromWire(std::move(wire), q);
    return nullptr;
  }
  static constexpr const char* kName = "QueryOption";
};

namespace service::ormdb {

// The operand of a "$dateToString" bucket.
struct GroupDateToString {
  std::string Format;
  std::string Date;
};
JSON_FIELDS(GroupDateToString, JF(Format, "format"), JF(Date, "date"))
// Reads it from a map, keys matched without regard to case; a value that is not a text fails.
errors::Result<GroupDateToString> ReadGroupDateToString(const json::Value& m);

// SQL text with one kArg marker per bound value, numbered into the dialect's placeholders only when
// the statement is finished. Quoted identifiers never hold a NUL (the dialect replaces it), so the
// marker cannot be forged by a name.
inline constexpr char kArg = '\0';
struct Fragment {
  std::string sql;
  std::vector<Value> args;
  // The field each value was given for, so that a value the server refuses can be named: in the order
  // of args, "" (or nothing, at the end) where a value is for no field.
  std::vector<std::string> fields;

  // Adds a value given for `field`.
  void Bind(Value v, std::string_view field) {
    fields.resize(args.size());
    args.push_back(std::move(v));
    fields.emplace_back(field);
  }
  // Adds the values of f (not its text) after these.
  void AddValues(const Fragment& f);
};

// A finished statement: dialect placeholders and the values in their order, with the field of each.
struct Bound {
  std::string sql;
  std::vector<Value> params;
  std::vector<std::string> fields;
};
// Numbers the markers of f from `first` on.
Bound Finish(const Dialect& d, const Fragment& f, int first = 1);

// A column of a table as the server declares it, for reading a filter's operands as its kind.
struct ColumnInfo {
  ColumnKind kind = ColumnKind::kText;
  // integer columns: the values the column's type holds
  int64_t min = std::numeric_limits<int64_t>::min();
  int64_t max = std::numeric_limits<int64_t>::max();
  // time columns that keep no zone (MySQL's datetime, PostgreSQL's timestamp without time zone): a
  // point in time is bound as its local reading
  bool local = false;
};
// The kind of a column from the catalogue's data type (and, on MySQL, its full column type, which
// tells tinyint(1) and unsigned apart); nullopt for types a filter has no reading for.
std::optional<ColumnInfo> ColumnInfoOf(const Dialect& d, std::string_view data_type, std::string_view column_type);

// The columns of one table by name, matched as the server matches names: `columns` those of a kind a
// filter reads, `names` every column.
class TableColumns {
 public:
  TableColumns(std::map<std::string, ColumnInfo> columns, const std::vector<std::string>& names, bool fold_case);
  const ColumnInfo* Find(std::string_view name) const;
  // Whether a filter's name is a column of the table, or a path in one (its part before the first dot).
  bool Names(std::string_view name) const;

 private:
  std::string Key(std::string_view name) const;

  std::map<std::string, ColumnInfo> columns_;  // lower case where names fold
  std::set<std::string, std::less<>> names_;
  bool fold_;
};

// The names of columns that a filter compares, each once.
std::vector<std::string> FilterNames(const json::Value& filter);

// The statement a store operation builds: conditions joined by AND, then select list, grouping,
// order and paging.
class Statement {
 public:
  explicit Statement(const Dialect& d, const Schema* result = nullptr, const ctx::Clock& clock = ctx::SystemClock())
      : dialect_(&d), result_(result), clock_(&clock) {}
  const Dialect& dialect() const { return *dialect_; }
  // The record type that receives the rows; nullptr for rows read as maps.
  const Schema* result() const { return result_; }
  const ctx::Clock& clock() const { return *clock_; }
  // A fresh statement for a group of conditions.
  Statement Group() const {
    Statement g(*dialect_, result_, *clock_);
    g.columns_ = columns_;
    return g;
  }
  // The table's columns, so that operands are read as their column's kind; without them (or for a name
  // that is no column) an operand is bound as it came.
  void SetColumns(std::shared_ptr<const TableColumns> columns) { columns_ = std::move(columns); }
  const ColumnInfo* Column(std::string_view name) const { return columns_ ? columns_->Find(name) : nullptr; }

  void Where(Fragment f) { conds.push_back(std::move(f)); }
  // This statement's conditions joined by `op` (" AND " or " OR ") in one parenthesised group; empty
  // when none was added.
  Fragment Joined(std::string_view op) const;
  // The WHERE clause (with its leading " WHERE "), or nothing.
  Fragment WhereClause() const;
  // SELECT ... FROM table WHERE ... GROUP BY ... ORDER BY ... LIMIT ... OFFSET ...
  Bound Select(std::string_view table) const;
  // SELECT count(*) over the rows the conditions (and grouping) select.
  Bound Count(std::string_view table) const;

  std::vector<Fragment> conds;
  std::vector<std::string> selects;  // written as they stand: built by the store
  std::vector<std::string> groups;
  std::vector<std::string> orders;
  std::optional<int64_t> limit, offset;
  bool distinct = false;
  // The key column a page behind an offset is picked by before its rows are read (set by the page
  // step); empty: the rows are read as they are skipped.
  std::string page_key;
  // The date-bucket expressions made under each alias: an alias that names several is ordered by
  // them, since the alias alone would be ambiguous.
  std::map<std::string, std::vector<std::string>> buckets;

 private:
  std::string Tail(bool paging) const;
  const Dialect* dialect_;
  const Schema* result_;
  const ctx::Clock* clock_;
  std::shared_ptr<const TableColumns> columns_;
};

// Name quoting: always quotes (an inner quote character doubled).
std::string GetField(const Dialect& d, std::string_view field);
// The column text for a condition with that operand: a point in time reads the column as
// "YYYY-MM-DD hh:mm:ss" text under "mysql" and "sqlite".
std::string GetFieldByValue(const Dialect& d, std::string_view field, const json::Value& operand);
// The JSON extraction text of a dotted field, literals escaped for the dialect.
std::string JsonFilter(const Dialect& d, std::string_view field);
// The declared column names of a record type, in declaration order.
std::vector<std::string> GetColumns(const Schema& s);
template <Stored T>
std::vector<std::string> GetColumns() {
  return GetColumns(SchemaOf<T>());
}

// Values of one list bound one by one; a longer list is one array on PostgreSQL, and the callers
// split it elsewhere (SimpleClient::ListLimit).
inline constexpr size_t kListLimit = 1000;

// A "$regex" operand that finds `text` as it stands, anywhere in the column: its "%" and "_" are no
// wildcards. For matches the service builds itself (a record id inside a stored list of ids); JSON
// cannot carry one, so a caller's own "$regex" keeps its wildcards.
json::Value LiteralText(std::string_view text);
// The text of such an operand; nullopt for every other value.
std::optional<std::string> LiteralTextOf(const json::Value& v);

// Relative and absolute times in the filter become points in time (local clock readings taken in the
// local zone), in place.
void ConvertFilterTimes(json::Value& filter, const ColumnDescriptions& cols, const ctx::Clock& clock);

// The filter pass: converts times, then adds the conditions of every entry.
errors::Error queryFilter(Statement& st, QueryOption& q);
errors::Error queryFilterTable(Statement& st, QueryOption& q, const ColumnDescriptions& cols);
// The conditions of one key and value for one field.
errors::Error queryOperator(Statement& st, std::string_view field, std::string_view key, const json::Value& value);

// Projection and sort keys against the record type that receives the rows: keys that are no column
// are removed; for map rows the keys stay (they are quoted when written).
json::Value& filterProject(const Schema* result, json::Value& projection);
std::map<std::string, int64_t>& filterSort(const Schema* result, std::map<std::string, int64_t>& sort);
// The working select list from the caller's projection keys (empty keys left out).
void WorkingProjection(QueryOption& q);

// The filter step (conditions, aggregates, grouping), its table variant, and the page step (select
// list, order, paging).
errors::Error queryOptionFilter(Statement& st, QueryOption& q);
errors::Error queryOptionFilterTable(Statement& st, QueryOption& q, const ColumnDescriptions& cols);
errors::Error queryOptionPage(Statement& st, QueryOption& q);

// Statement scopes: run the step on the statement; nothing when q is null. They hold q by reference.
using Scope = std::function<errors::Error(Statement&)>;
Scope QueryOptionScope(QueryOption* q);
Scope QueryPageScope(QueryOption* q);

// The error of a filter or grouping that cannot be translated (HTTP 400).
errors::Error QueryError(std::string message);

}  // namespace service::ormdb
