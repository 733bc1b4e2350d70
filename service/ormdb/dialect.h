// What differs between the database servers when the store writes SQL. Statements are built from
// quoted identifiers and placeholders only; every value is a bound parameter.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "service/ormdb/schema.h"

namespace service::ormdb {

// The characters of a text that a MySQL index holds: 191 of utf8mb4 fit every index. A text column that
// is a key or indexed is a varchar of this length; an unbounded one is indexed by its first ones.
inline constexpr size_t kIndexedTextLength = 191;

class Dialect {
 public:
  virtual ~Dialect() = default;
  // "mysql", "postgres" or "sqlite".
  virtual std::string_view Name() const = 0;
  // One quoted identifier, an inner quote character doubled.
  virtual std::string Quote(std::string_view ident) const = 0;
  // The n-th (1-based) parameter placeholder of a statement.
  virtual std::string Placeholder(int n) const = 0;
  // The column type a column of this kind gets when the record declares none.
  virtual std::string ColumnType(const Column& c) const = 0;
  // The clause after INSERT ... VALUES (...) that turns the insert into an update of `update` when a
  // row with the same `keys` exists.
  virtual std::string UpsertClause(std::span<const std::string> keys, std::span<const std::string> update) const = 0;
  // Whether column names compare without regard to case.
  virtual bool FoldsColumnNames() const = 0;
  // Statements for a project's database (MySQL) or schema (PostgreSQL); empty where there is none. A
  // new MySQL database takes `collation` (where not empty) as the default of its tables.
  virtual std::string CreateDBStatement(std::string_view db, std::string_view collation) const = 0;
  virtual std::string DropDBStatement(std::string_view db) const = 0;
  // The catalogue's filter for a project's table: "<schema column> = ? AND table_name = ?" with the
  // dialect's placeholders starting at `first`, taking the project and the table as parameters.
  virtual std::string CatalogFilter(std::string_view db, int first) const;
  // Statements run on every new connection (the connection also takes the local time zone).
  virtual std::vector<std::string> SessionSetup() const { return {}; }
  // Whether the server's time columns keep no zone (MySQL's datetime), so that times are bound as
  // local readings rather than with their offset.
  virtual bool LocalTimeColumns() const { return false; }
  // A point in time as a bound value.
  std::string TimeParam(ctx::Time t) const { return LocalTimeColumns() ? FormatDBLocalTime(t) : FormatDBTime(t); }
  // A text as an SQL string literal, for the few statements that take no parameters (comments).
  virtual std::string Literal(std::string_view text) const;
  // A JSON-path read of a column (path as a bound parameter "$.a.b"), for filters on dotted names.
  virtual std::string JSONExtract(std::string_view quoted_column, int placeholder) const = 0;
  // A statement after which, to the end of its transaction, the statements read their tables by their
  // indexes wherever an index serves, whatever the server's statistics say of the tables; empty where
  // the server needs none for that.
  virtual std::string IndexPlans() const { return {}; }

  // The server's name of a project's database (MySQL) or schema (PostgreSQL): the project id itself
  // when it fits the server's names (64 characters, 63 bytes), else its beginning and a digest of the
  // whole id, so that ids that differ only past the limit stay apart. An id that fits but has the form
  // of such a name (a 60 to 63 byte text ending in "_" and 32 lower-case hex digits) is given one too:
  // no project can take the name of another. Empty where there is none.
  std::string DatabaseName(std::string_view project) const;
  // The SQL name of a project's table: "db"."table", or only the table where projects are not
  // databases.
  std::string Table(std::string_view db, std::string_view table) const;
};

// Whether a project id has the form of the names long ids are given, so that DatabaseName gives it
// one too. An earlier version stored such a project under the id itself.
bool HashedForm(std::string_view project);

const Dialect& MySQLDialect();
const Dialect& PostgresDialect();
const Dialect& SqliteDialect();

}  // namespace service::ormdb
