#include "service/ormdb/dialect.h"

#include <fmt/format.h>

namespace service::ormdb {

namespace {

std::string QuoteWith(std::string_view ident, char q) {
  std::string out;
  out.reserve(ident.size() + 2);
  out += q;
  for (char c : ident) {
    if (c == '\0') {
      out += "\xEF\xBF\xBD";  // a NUL would cut the statement text short
      continue;
    }
    if (c == q) out += q;
    out += c;
  }
  out += q;
  return out;
}

std::string JoinUpdates(std::span<const std::string> update, const char* fmt_text, const Dialect& d) {
  std::string out;
  for (const auto& c : update) {
    if (!out.empty()) out += ",";
    out += fmt::format(fmt::runtime(fmt_text), d.Quote(c));
  }
  return out;
}

class MySQL final : public Dialect {
 public:
  std::string_view Name() const override { return "mysql"; }
  std::string Quote(std::string_view ident) const override { return QuoteWith(ident, '`'); }
  std::string Placeholder(int) const override { return "?"; }
  std::string ColumnType(const Column& c) const override {
    switch (c.kind) {
      case ColumnKind::kBool:
        return "boolean";
      case ColumnKind::kInt:
        return "bigint";
      case ColumnKind::kFloat:
        return "double";
      case ColumnKind::kJSON:
        return "json";
      case ColumnKind::kTime:
        return "datetime(6)";
      // keys and indexes cannot take longtext; 191 characters of utf8mb4 fit every index
      case ColumnKind::kText:
        return c.primary() || c.indexed() ? "varchar(191)" : "longtext";
    }
    return "longtext";
  }
  std::string UpsertClause(std::span<const std::string> keys, std::span<const std::string> update) const override {
    if (update.empty() && !keys.empty()) return " ON DUPLICATE KEY UPDATE " + Quote(keys[0]) + "=" + Quote(keys[0]);
    return " ON DUPLICATE KEY UPDATE " + JoinUpdates(update, "{0}=VALUES({0})", *this);
  }
  bool FoldsColumnNames() const override { return true; }
  std::string CreateDBStatement(std::string_view db) const override {
    return "CREATE DATABASE IF NOT EXISTS " + Quote(db) + " DEFAULT CHARACTER SET utf8mb4";
  }
  std::string DropDBStatement(std::string_view db) const override { return "DROP DATABASE IF EXISTS " + Quote(db); }
  bool LocalTimeColumns() const override { return true; }
  std::string Literal(std::string_view text) const override {
    std::string out = "'";
    for (char c : text) {
      if (c == '\0') continue;
      if (c == '\'' || c == '\\') out += c;
      out += c;
    }
    return out + "'";
  }
  std::string JSONExtract(std::string_view col, int) const override {
    return fmt::format("JSON_UNQUOTE(JSON_EXTRACT({},?))", col);
  }
};

class Postgres final : public Dialect {
 public:
  std::string_view Name() const override { return "postgres"; }
  std::string Quote(std::string_view ident) const override { return QuoteWith(ident, '"'); }
  std::string Placeholder(int n) const override { return fmt::format("${}", n); }
  std::string ColumnType(const Column& c) const override {
    switch (c.kind) {
      case ColumnKind::kBool:
        return "boolean";
      case ColumnKind::kInt:
        return "bigint";
      case ColumnKind::kFloat:
        return "double precision";
      case ColumnKind::kJSON:
        return "jsonb";
      case ColumnKind::kTime:
        return "timestamptz";
      case ColumnKind::kText:
        return "text";
    }
    return "text";
  }
  std::string UpsertClause(std::span<const std::string> keys, std::span<const std::string> update) const override {
    std::string k;
    for (const auto& c : keys) {
      if (!k.empty()) k += ",";
      k += Quote(c);
    }
    if (update.empty()) return " ON CONFLICT (" + k + ") DO NOTHING";
    return " ON CONFLICT (" + k + ") DO UPDATE SET " + JoinUpdates(update, "{0}=EXCLUDED.{0}", *this);
  }
  bool FoldsColumnNames() const override { return false; }
  std::string CreateDBStatement(std::string_view db) const override {
    return "CREATE SCHEMA IF NOT EXISTS " + Quote(db);
  }
  std::string DropDBStatement(std::string_view db) const override {
    return "DROP SCHEMA IF EXISTS " + Quote(db) + " CASCADE";
  }
  std::string JSONExtract(std::string_view col, int n) const override {
    // "$.a.b" is bound; jsonb_path_query_first takes it as a jsonpath
    return fmt::format("jsonb_path_query_first({}::jsonb, ${}::jsonpath) #>> '{{}}'", col, n);
  }
};

class Sqlite final : public Dialect {
 public:
  std::string_view Name() const override { return "sqlite"; }
  std::string Quote(std::string_view ident) const override { return QuoteWith(ident, '"'); }
  std::string Placeholder(int) const override { return "?"; }
  std::string ColumnType(const Column& c) const override {
    switch (c.kind) {
      case ColumnKind::kBool:
        return "numeric";
      case ColumnKind::kInt:
        return "integer";
      case ColumnKind::kFloat:
        return "real";
      default:
        return "text";
    }
  }
  std::string UpsertClause(std::span<const std::string> keys, std::span<const std::string> update) const override {
    return PostgresDialect().UpsertClause(keys, update);
  }
  bool FoldsColumnNames() const override { return true; }
  std::string CreateDBStatement(std::string_view) const override { return {}; }
  std::string DropDBStatement(std::string_view) const override { return {}; }
  std::string CatalogFilter(std::string_view, int) const override { return {}; }
  std::string Literal(std::string_view text) const override {
    std::string out = "'";
    for (char c : text) {
      if (c == '\0') continue;
      if (c == '\'') out += c;
      out += c;
    }
    return out + "'";
  }
  std::string JSONExtract(std::string_view col, int) const override { return fmt::format("json_extract({},?)", col); }
};

}  // namespace

std::string Dialect::CatalogFilter(std::string_view, int first) const {
  return fmt::format("table_schema = {} AND table_name = {}", Placeholder(first), Placeholder(first + 1));
}

std::string Dialect::Literal(std::string_view text) const {
  // an escape string, so that neither a quote nor a backslash depends on the server's settings
  std::string out = "E'";
  for (char c : text) {
    if (c == '\0') continue;
    if (c == '\'' || c == '\\') out += '\\';
    out += c;
  }
  return out + "'";
}

std::string Dialect::Table(std::string_view db, std::string_view table) const {
  if (Name() == "sqlite") return Quote(table);
  return Quote(db) + "." + Quote(table);
}

const Dialect& MySQLDialect() {
  static const MySQL d;
  return d;
}
const Dialect& PostgresDialect() {
  static const Postgres d;
  return d;
}
const Dialect& SqliteDialect() {
  static const Sqlite d;
  return d;
}

}  // namespace service::ormdb
