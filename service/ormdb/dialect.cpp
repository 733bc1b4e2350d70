#include "service/ormdb/dialect.h"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>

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
      // keys and indexes cannot take longtext
      case ColumnKind::kText:
        return c.primary() || c.indexed() ? fmt::format("varchar({})", kIndexedTextLength) : "longtext";
    }
    return "longtext";
  }
  std::string UpsertClause(std::span<const std::string> keys, std::span<const std::string> update) const override {
    if (update.empty() && !keys.empty()) return " ON DUPLICATE KEY UPDATE " + Quote(keys[0]) + "=" + Quote(keys[0]);
    return " ON DUPLICATE KEY UPDATE " + JoinUpdates(update, "{0}=VALUES({0})", *this);
  }
  bool FoldsColumnNames() const override { return true; }
  std::string CreateDBStatement(std::string_view db, std::string_view collation) const override {
    std::string sql = "CREATE DATABASE IF NOT EXISTS " + Quote(DatabaseName(db)) + " DEFAULT CHARACTER SET utf8mb4";
    if (!collation.empty()) sql += " COLLATE " + std::string(collation);
    return sql;
  }
  std::string DropDBStatement(std::string_view db) const override {
    return "DROP DATABASE IF EXISTS " + Quote(DatabaseName(db));
  }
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
  std::string CreateDBStatement(std::string_view db, std::string_view) const override {
    return "CREATE SCHEMA IF NOT EXISTS " + Quote(DatabaseName(db));
  }
  std::string DropDBStatement(std::string_view db) const override {
    return "DROP SCHEMA IF EXISTS " + Quote(DatabaseName(db)) + " CASCADE";
  }
  std::string JSONExtract(std::string_view col, int n) const override {
    // "$.a.b" is bound; jsonb_path_query_first takes it as a jsonpath
    return fmt::format("jsonb_path_query_first({}::jsonb, ${}::jsonpath) #>> '{{}}'", col, n);
  }
  std::string IndexPlans() const override {
    // A table analysed before it grew has the figures of a few rows: by them a scan of the whole table
    // (for every row that looks its own rows up) or a sort of all a range holds looks cheaper than an
    // index. Priced out of reach, they are left to statements no index serves, which no JIT then
    // compiles for that price; a lookup of a few rows goes straight through its index.
    return "SELECT set_config('enable_seqscan','off',true),set_config('enable_sort','off',true),"
           "set_config('enable_bitmapscan','off',true),set_config('jit','off',true)";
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
  std::string CreateDBStatement(std::string_view, std::string_view) const override { return {}; }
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

namespace {

// The characters of a UTF-8 text (bytes that begin no sequence are counted with the one they follow).
size_t Characters(std::string_view s) {
  size_t n = 0;
  for (unsigned char ch : s) n += (ch & 0xC0) != 0x80;
  return n;
}

// A name given to a long id: its first kHeadBytes bytes, "_" and kDigestHex hex digits of its SHA-256,
// 63 bytes at most (PostgreSQL's limit; within MySQL's 64 characters).
constexpr size_t kNameBytes = 63;
constexpr size_t kDigestHex = 32;  // 128 bits
constexpr size_t kHeadBytes = kNameBytes - 1 - kDigestHex;
// A head is cut back to the start of the character it would split: at most 3 bytes of UTF-8.
constexpr size_t kMaxCutBack = 3;

bool Continuation(char ch) { return (static_cast<unsigned char>(ch) & 0xC0) == 0x80; }

std::string_view Head(std::string_view s) {
  size_t end = std::min(s.size(), kHeadBytes);
  for (size_t back = 0; back < kMaxCutBack && end > 0 && end < s.size() && Continuation(s[end]); ++back) --end;
  return s.substr(0, end);
}

}  // namespace

// 27 to 30 bytes, "_" and 32 lower-case hex digits. No id of that form keeps its own name, since it
// could be the name of a long id.
bool HashedForm(std::string_view name) {
  if (name.size() < kNameBytes - kMaxCutBack || name.size() > kNameBytes) return false;
  const std::string_view digest = name.substr(name.size() - kDigestHex);
  return name[name.size() - kDigestHex - 1] == '_' && std::all_of(digest.begin(), digest.end(), [](char ch) {
           return (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f');
         });
}

std::string Dialect::DatabaseName(std::string_view project) const {
  if (Name() == "sqlite") return {};
  // MySQL counts characters, PostgreSQL bytes (it would cut a longer name, and two projects whose ids
  // differ only past the cut would share one schema)
  const bool fits = Name() == "mysql" ? Characters(project) <= 64 : project.size() <= kNameBytes;
  if (fits && !HashedForm(project)) return std::string(project);
  std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
  unsigned int len = 0;
  EVP_Digest(project.data(), project.size(), md.data(), &len, EVP_sha256(), nullptr);
  std::string digest;
  for (unsigned int i = 0; i < kDigestHex / 2 && i < len; ++i) digest += fmt::format("{:02x}", md[i]);
  return std::string(Head(project)) + "_" + digest;
}

std::string Dialect::Table(std::string_view db, std::string_view table) const {
  if (Name() == "sqlite") return Quote(table);
  return Quote(DatabaseName(db)) + "." + Quote(table);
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
