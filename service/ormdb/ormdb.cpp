#include "service/ormdb/ormdb.h"

#include <algorithm>
#include <filesystem>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "errors/codes.h"
#include "logger/logger.h"

namespace service::ormdb {

namespace code = errors::code;

const errors::Error ErrDBNotExist = errors::Plain("db not exist");
const errors::Error ErrTableNotExist = errors::Plain("table not exist");
const errors::Error ErrUnknownColumn = errors::Plain("Unknown column");
const errors::Error ErrCachePlan = errors::Plain("cached plan must not change result type");
const errors::Error ErrLackColumn = errors::Plain("does not exist");
const errors::Error ErrDBNil = errors::Plain("数据库为空");
const errors::Error ErrNotArray = errors::Plain("格式非数组");
const errors::Error ErrElementNotMap = errors::Plain("格式数组元素非对象");
const errors::Error ErrOrder = errors::Plain("排序字段值格式不正确");
const errors::Error ErrBadRequest = errors::Coded(code::kBadRequest, "请求发生错误");
const errors::Error ErrMissingWhere = errors::Plain("WHERE conditions required");

// ---- settings and opening ------------------------------------------------------------------------

namespace {

// A libpq setting value, quoted only when it would not read back as written.
std::string PgValue(std::string_view v) {
  bool plain = !v.empty() && v.find_first_of(" \t\n'\\") == std::string_view::npos;
  if (plain) return std::string(v);
  std::string out = "'";
  for (char c : v) {
    if (c == '\'' || c == '\\') out += '\\';
    out += c;
  }
  return out + "'";
}

}  // namespace

std::string DSN(const service::config::MySQL& c) {
  return fmt::format("{}:{}@tcp({}:{})/{}?{}", c.User, c.Password, c.Host, c.Port, c.DBName, c.Parameters);
}
std::string DSN(const service::config::Postgres& c) {
  return fmt::format("host={} port={} user={} dbname={} password={} sslmode={}", PgValue(c.Host), c.Port,
                     PgValue(c.User), PgValue(c.DBName), PgValue(c.Password), PgValue(c.SSLMode));
}
std::string DSN(const service::config::Sqlite3& c) { return c.Path; }

errors::Result<std::pair<std::shared_ptr<DB>, CleanFunc>> New(const Config& c) {
  std::string type = c.DBType;
  std::transform(type.begin(), type.end(), type.begin(), [](unsigned char ch) { return std::tolower(ch); });
  const Dialect* d = &SqliteDialect();
  Pool::Factory factory;
  if (type == "mysql") {
    d = &MySQLDialect();
    factory = [dsn = c.DSN, setup = d->SessionSetup(), kills = NewMySQLKills(c.DSN)](const ctx::Context& cx) {
      return OpenMySQL(cx, dsn, setup, kills);
    };
  } else if (type == "postgres") {
    d = &PostgresDialect();
    factory = [dsn = c.DSN, setup = d->SessionSetup()](const ctx::Context& cx) { return OpenPostgres(cx, dsn, setup); };
  } else {
    factory = [](const ctx::Context&) -> errors::Result<std::unique_ptr<Conn>> {
      return errors::Fail(errors::Plain("sqlite3: 本服务不提供该数据库驱动"));
    };
  }
  LogSettings log{c.LogLevel == 0 ? 3 : static_cast<int>(c.LogLevel)};
  if (c.Debug) log.level = 4;
  auto pool = std::make_shared<Pool>(factory);
  // opening checks the database once; that connection stays for the ping below
  pool->SetLimits({.max_open = 0, .max_idle = 1});
  {
    auto first = pool->Acquire(ctx::Context::Background());
    if (!first) {
      auto cause = first.error();
      return errors::Fail(errors::WrapText(cause, fmt::format("初始化数据库错误:{}", errors::Text(cause))));
    }
  }
  auto db = NewPoolDB(*d, pool, log);
  if (auto ping = db->Run(ctx::Context::Background(), "SELECT 1", {}); !ping) {
    (void)pool->Close();
    auto cause = ping.error();
    return errors::Fail(errors::WrapText(cause, fmt::format("数据库ping错误:{}", errors::Text(cause))));
  }
  pool->SetLimits({.max_open = c.MaxOpenConns,
                   .max_idle = c.MaxIdleConns,
                   .max_lifetime = std::chrono::seconds(c.MaxLifetime > 0 ? c.MaxLifetime : 0)});
  CleanFunc clean = [pool] { (void)pool->Close(); };
  return std::pair{db, clean};
}

errors::Result<std::pair<std::shared_ptr<Client>, CleanFunc>> NewDB(const DBConfig& cfg, ctx::Clock& clock) {
  std::string dsn;
  if (cfg.DBType == "mysql") {
    dsn = DSN(cfg.MySQL);
  } else if (cfg.DBType == "postgres") {
    dsn = DSN(cfg.Postgres);
  } else if (cfg.DBType == "sqlite3") {
    dsn = DSN(cfg.Sqlite3);
    std::error_code ec;
    auto dir = std::filesystem::path(dsn).parent_path();
    if (!dir.empty()) {
      std::filesystem::create_directories(dir, ec);
      std::filesystem::permissions(dir, std::filesystem::perms::all, ec);
    }
  } else {
    return errors::Fail(errors::New("未知数据库类型"));
  }
  auto opened = New({.Debug = cfg.Debug,
                     .LogLevel = cfg.LogLevel,
                     .DBType = cfg.DBType,
                     .DSN = dsn,
                     .MaxLifetime = cfg.MaxLifetime,
                     .MaxOpenConns = cfg.MaxOpenConns,
                     .MaxIdleConns = cfg.MaxIdleConns,
                     .TablePrefix = cfg.TablePrefix});
  if (!opened) return errors::Fail(opened.error());
  auto db = opened->first;
  auto store = std::make_shared<ormdb>(db, cfg.QueryMaxLength > 0 ? cfg.QueryMaxLength : 1000, cfg, clock);
  CleanFunc clean = [db, store] {
    store->StopConversions();
    if (auto e = db->Close()) {
      logger::WithContext(logger::NewErrorContext(ctx::Context::Background(), e)).Errorf("关闭orm数据库连接错误");
    }
  };
  return std::pair<std::shared_ptr<Client>, CleanFunc>{store, clean};
}

// ---- names and classification ---------------------------------------------------------------------

std::string ormdb::GetTableName(std::string_view db, std::string_view table) const {
  WarnOfEarlierName(db);
  return db_->dialect().Table(db, table);
}

std::string ormdb::ProjectName(std::string_view db) const {
  WarnOfEarlierName(db);
  return db_->dialect().DatabaseName(db);
}

void ormdb::WarnOfEarlierName(std::string_view db) const {
  // every other id costs this test only
  if (!HashedForm(db) || db_->Name() == "sqlite") return;
  {
    std::lock_guard lk(earlier_->mu);
    if (!earlier_->checked.emplace(db).second) return;
  }
  const bool my = db_->Name() == "mysql";
  auto r = db_->Run(ctx::Context::Background(),
                    my ? "SELECT schema_name FROM information_schema.schemata WHERE schema_name = ?"
                       : "SELECT nspname FROM pg_catalog.pg_namespace WHERE nspname = $1",
                    {std::string(db)});
  if (!r) {
    // the statement log has the failure; the next use looks again
    std::lock_guard lk(earlier_->mu);
    earlier_->checked.erase(std::string(db));
    return;
  }
  // the catalogue may compare names without regard to case
  if (std::none_of(r->rows.begin(), r->rows.end(), [&](const auto& row) { return !row.empty() && row[0] == db; })) {
    return;
  }
  logger::Warnf(
      "本服务不再读取与项目ID同名的{0}: 该名称也是较长的项目ID所得的名称,项目的表现在位于现用名称下;"
      "若确知其中的表属于本项目,运维人员可将其移到现用名称下: 项目={1},旧名称={1},现用名称={2}",
      my ? "数据库" : "schema", db, db_->dialect().DatabaseName(db));
}

namespace {

int64_t StoreCode(const errors::Error& err) {
  if (auto* r = errors::As<errors::ResponseError>(err)) return r->Code;
  return 0;
}

// The store class that the server's error in the chain stands for (missing database, table or column),
// read from its SQLSTATE or errno; 0 for any other failure. SQLite has only its texts.
int64_t ServerClass(const errors::Error& err, std::string_view dialect) {
  if (errors::As<PgError>(err) || errors::As<MySQLError>(err)) {
    switch (FaultOf(err)) {
      case ServerFault::kNoDB:
        return code::kStoreNoDB;
      case ServerFault::kNoTable:
        return code::kStoreNoTable;
      case ServerFault::kNoColumn:
        return code::kStoreNoColumn;
      default:
        return 0;
    }
  }
  if (dialect == "sqlite") {
    std::string t = errors::Text(err);
    if (t.find("no such table:") != std::string::npos) return code::kStoreNoTable;
    if (t.find("no such column:") != std::string::npos || t.find("has no column named") != std::string::npos) {
      return code::kStoreNoColumn;
    }
  }
  return 0;
}

// The store's words for a value the server refused, with the server's error behind them for the
// classification; the statement log has the server's text.
class Refusal final : public errors::ErrorValue {
 public:
  Refusal(std::string text, errors::Error cause) : text_(std::move(text)), cause_(std::move(cause)) {}
  std::string Text() const override { return text_; }
  errors::Error Unwrap() const override { return cause_; }

 private:
  std::string text_;
  errors::Error cause_;
};

// The answer to values a server refused (a key that is taken, a value its column cannot take): what was
// wrong and, where the server says, the field. nullptr for every other failure.
errors::Error Refused(const errors::Error& err) {
  std::string field;
  if (const std::string* f = ValueFieldOf(err)) {
    field = *f;
  } else if (auto* pg = errors::As<PgError>(err)) {
    field = pg->Column;
  }
  std::string text;
  switch (FaultOf(err)) {
    case ServerFault::kDuplicate:
      text = field.empty() ? "记录已存在: 唯一键的值已被占用" : fmt::format("字段 {} 的值已被占用", field);
      break;
    case ServerFault::kNull:
      text = field.empty() ? "必填字段的值为空" : fmt::format("字段 {} 的值不能为空", field);
      break;
    case ServerFault::kBadValue:
      text = field.empty() ? "所给的值无效" : fmt::format("字段 {} 的值无效", field);
      break;
    case ServerFault::kConstraint:
      text = "所给的值不满足表的约束";
      break;
    default:
      return nullptr;
  }
  return errors::MakeResponse(std::make_shared<Refusal>(text, err), 400, field, code::kStoreStatement, nullptr, text);
}

}  // namespace

errors::Error ormdb::resError(const errors::Error& err) const {
  if (!err) return nullptr;
  if (auto* r = errors::UnWrapResponse(err); r && r->StatusCode == 400 && r->Code / 100 == 1000300) return err;
  if (auto refused = Refused(err)) return refused;
  int64_t c = ServerClass(err, db_->Name());
  return errors::WrapResponseWithField(err, 400, "", c ? c : code::kStoreStatement, nullptr, "");
}

// The classes follow the code of this store's own server wherever the chain holds its error, or the class
// this store gave it already.
bool ormdb::IsClass(const errors::Error& err, int64_t storeCode) const {
  if (!err) return false;
  const std::string_view n = db_->Name();
  if (n == "postgres" || n == "mysql") {
    if (StoreCode(err) == storeCode) return true;
    const bool own = n == "postgres" ? errors::As<PgError>(err) != nullptr : errors::As<MySQLError>(err) != nullptr;
    if (!own) return false;
  }
  return ServerClass(err, n) == storeCode;
}

bool IsDuplicateKey(const errors::Error& err) { return FaultOf(err) == ServerFault::kDuplicate; }

bool ormdb::CheckDBErr(std::string_view, const errors::Error& err) const { return IsClass(err, code::kStoreNoDB); }
bool ormdb::CheckTableErr(const errors::Error& err) const { return IsClass(err, code::kStoreNoTable); }
bool ormdb::CheckColumnErr(const errors::Error& err) const { return IsClass(err, code::kStoreNoColumn); }

bool ormdb::CheckCacheErr(const errors::Error& err) const {
  if (!err || db_->Name() != "postgres") return false;
  auto* pg = errors::As<PgError>(err);
  return pg && pg->Code == "0A000";
}

errors::Error ormdb::CheckErr(std::string_view db, const errors::Error& err) {
  if (!err) return nullptr;
  if (CheckDBErr(db, err)) return ErrDBNotExist;
  if (CheckTableErr(err)) return ErrTableNotExist;
  if (CheckColumnErr(err)) return ErrUnknownColumn;
  if (CheckCacheErr(err)) return ErrCachePlan;
  return err;
}

// ---- databases, schemas, tables ------------------------------------------------------------------

errors::Result<int64_t> ormdb::Exec(const ctx::Context& c, const Bound& b) {
  auto r = db_->Run(c, b.sql, b.params);
  if (!r) return errors::Fail(resError(WithValueField(r.error(), b.fields)));
  return r->affected;
}

namespace {

// A catalogue statement that lost to the same creation in another task or process: the object is
// there now, and the statement run again finds it.
bool LostRace(const errors::Error& err) {
  if (auto* pg = errors::As<PgError>(err)) {
    // unique_violation in a catalogue, duplicate_table, duplicate_schema, duplicate_object ("type
    // already exists"), duplicate_column
    return pg->Code == "23505" || pg->Code == "42P07" || pg->Code == "42P06" || pg->Code == "42710" ||
           pg->Code == "42701";
  }
  if (auto* my = errors::As<MySQLError>(err)) {
    // database exists, table exists, duplicate column, duplicate key name
    return my->Number == 1007 || my->Number == 1050 || my->Number == 1060 || my->Number == 1061;
  }
  return false;
}

constexpr int kRaceAttempts = 3;

// The most tables whose columns the store keeps at once.
constexpr size_t kKnownTables = 4096;

bool SameColumn(const Dialect& d, std::string_view a, std::string_view b) {
  if (!d.FoldsColumnNames()) return a == b;
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

errors::Error ormdb::CreateDB(std::string_view db) {
  WarnOfEarlierName(db);
  std::string sql = db_->dialect().CreateDBStatement(db, db_->Name() == "mysql" ? ExactCollation() : "");
  if (sql.empty()) return nullptr;
  errors::Error err;
  for (int attempt = 0; attempt < kRaceAttempts; ++attempt) {
    // not tied to a request: a caller that goes away does not interrupt it
    auto r = Exec(ctx::Context::Background(), Bound{sql, {}, {}});
    if (r) return nullptr;
    err = r.error();
    if (!LostRace(err)) break;
  }
  return err;
}

errors::Error ormdb::DropDB(std::string_view db) {
  std::string sql = db_->dialect().DropDBStatement(db);
  if (sql.empty()) return nullptr;
  auto r = Exec(ctx::Context::Background(), Bound{sql, {}, {}});
  ForgetColumns(db);
  return r ? nullptr : r.error();
}

errors::Error ormdb::CreateDBOnErr(std::string_view db, const errors::Error& err) {
  if (CheckDBErr(db, err)) return CreateDB(db);
  return nullptr;
}

errors::Error ormdb::DropTable(std::string_view db, std::string_view table) {
  auto r = db_->Run(ctx::Context::Background(), "DROP TABLE IF EXISTS " + GetTableName(db, table), {});
  ForgetColumns(db, table);
  return r ? nullptr : r.error();
}

errors::Error ormdb::DropColumn(std::string_view db, std::string_view table, std::string_view column) {
  auto r = db_->Run(ctx::Context::Background(),
                    "ALTER TABLE " + GetTableName(db, table) + " DROP COLUMN " + db_->dialect().Quote(column), {});
  ForgetColumns(db, table);
  return r ? nullptr : r.error();
}

errors::Result<std::vector<ColumnType>> ormdb::GetColumnTypes(std::string_view db, std::string_view table) {
  const auto& d = db_->dialect();
  auto r = db_->Run(ctx::Context::Background(),
                    "SELECT column_name, data_type, is_nullable, character_maximum_length FROM "
                    "information_schema.columns WHERE " +
                        d.CatalogFilter(db, 1) + " ORDER BY ordinal_position",
                    {ProjectName(db), std::string(table)});
  if (!r) return errors::Fail(r.error());
  std::vector<ColumnType> out;
  for (const auto& row : r->rows) {
    ColumnType t;
    t.Name = row[0].value_or("");
    t.DatabaseTypeName = row[1].value_or("");
    t.Nullable = row[2].value_or("YES") == "YES";
    if (row[3]) {
      try {
        t.Length = std::stoll(*row[3]);
      } catch (const std::exception&) {
      }
    }
    out.push_back(std::move(t));
  }
  return out;
}

errors::Result<std::shared_ptr<const TableColumns>> ormdb::ColumnsOf(const ctx::Context& c, std::string_view db,
                                                                     std::string_view table,
                                                                     const std::vector<std::string>& names) {
  auto key = std::make_pair(ProjectName(db), std::string(table));
  uint64_t generation = 0;
  {
    std::lock_guard lk(columns_->mu);
    generation = columns_->generation;
    if (auto it = columns_->tables.find(key); it != columns_->tables.end()) {
      const auto& kept = it->second;
      const bool fresh = clock_.Now() - kept.read < kColumnsKept;
      if (fresh && std::all_of(names.begin(), names.end(), [&](const auto& n) { return kept.columns->Names(n); }))
        return kept.columns;
    }
  }
  const ctx::Time read = clock_.Now();
  const auto& d = db_->dialect();
  // MySQL's data type alone does not tell a boolean (tinyint(1)) or an unsigned column
  auto r =
      db_->Run(c,
               std::string("SELECT column_name, data_type, ") + (d.Name() == "mysql" ? "column_type" : "data_type") +
                   " FROM information_schema.columns WHERE " + d.CatalogFilter(db, 1),
               {key.first, key.second});
  if (!r) return errors::Fail(r.error());
  std::map<std::string, ColumnInfo> columns;
  std::vector<std::string> all;
  for (const auto& row : r->rows) {
    if (row.size() < 3 || !row[0]) continue;
    all.push_back(*row[0]);
    if (auto info = ColumnInfoOf(d, row[1].value_or(""), row[2].value_or(""))) columns[*row[0]] = *info;
  }
  auto known = std::make_shared<const TableColumns>(std::move(columns), all, d.FoldsColumnNames());
  // a table that does not exist yet is asked again once it does
  if (r->rows.empty()) return known;
  std::lock_guard lk(columns_->mu);
  // the store changed a table meanwhile: this reading may be of before the change
  if (columns_->generation != generation) return known;
  // every project has tables of the same few names; the bound only keeps a store of very many
  // projects from holding them all
  if (columns_->tables.size() >= kKnownTables) columns_->tables.clear();
  columns_->tables[std::move(key)] = {known, read};
  return known;
}

void ormdb::ForgetColumns(std::string_view db, std::string_view table) {
  const std::string name = ProjectName(db);
  std::lock_guard lk(columns_->mu);
  ++columns_->generation;
  auto& t = columns_->tables;
  if (!table.empty()) {
    t.erase(std::make_pair(name, std::string(table)));
    return;
  }
  for (auto it = t.lower_bound(std::make_pair(name, std::string())); it != t.end() && it->first.first == name;)
    it = t.erase(it);
}

errors::Result<bool> ormdb::HasTable(const ctx::Context& c, std::string_view db, std::string_view table) {
  const auto& d = db_->dialect();
  auto r = db_->Run(c, "SELECT count(*) FROM information_schema.tables WHERE " + d.CatalogFilter(db, 1),
                    {ProjectName(db), std::string(table)});
  if (!r) return errors::Fail(r.error());
  return !r->rows.empty() && r->rows[0][0] && *r->rows[0][0] != "0";
}

namespace {

// An index name as the server keeps it. PostgreSQL names indexes per schema, where two tables may
// declare the same name, so there a declared name is qualified by its table. Names too long for the
// servers (63 bytes) are cut and told apart by a hash of the whole name.
std::string ServerIndexName(const Dialect& d, std::string_view table, const IndexDef& ix) {
  std::string name = ix.name;
  if (d.Name() == "postgres" && !name.starts_with("idx_" + std::string(table) + "_")) {
    name = std::string(table) + "_" + name;
  }
  constexpr size_t kMax = 63;
  if (name.size() <= kMax) return name;
  uint32_t h = 2166136261u;
  for (unsigned char ch : name) h = (h ^ ch) * 16777619u;
  std::string cut = name.substr(0, kMax - 9);
  // never cut inside a UTF-8 sequence
  while (!cut.empty() && (static_cast<unsigned char>(cut.back()) & 0xC0) == 0x80) cut.pop_back();
  if (!cut.empty() && static_cast<unsigned char>(cut.back()) >= 0xC0) cut.pop_back();
  return fmt::format("{}_{:08x}", cut, h);
}

bool TextType(std::string type) {
  for (auto& ch : type) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return type.find("text") != std::string::npos || type.find("blob") != std::string::npos || type == "json";
}

}  // namespace

// The column's definition in CREATE TABLE and ADD COLUMN.
std::string ormdb::ColumnDefinition(const Column& col, bool not_null) const {
  const auto& d = db_->dialect();
  std::string out = d.Quote(col.name) + " " + (col.type.empty() ? d.ColumnType(col) : col.type);
  if (not_null) out += " NOT NULL";
  // MySQL keeps the comment in the definition; PostgreSQL takes it in a statement of its own
  if (d.Name() == "mysql" && !col.comment.empty()) out += " COMMENT " + d.Literal(col.comment);
  return out;
}

void ormdb::CommentColumns(const ctx::Context& c, std::string_view db, std::string_view table,
                           const std::vector<const Column*>& cols) {
  const auto& d = db_->dialect();
  if (d.Name() != "postgres") return;
  for (const Column* col : cols) {
    if (col->comment.empty()) continue;
    auto r = db_->Run(
        c, "COMMENT ON COLUMN " + GetTableName(db, table) + "." + d.Quote(col->name) + " IS " + d.Literal(col->comment),
        {});
    // a comment is a description: its failure is logged, the table stays usable
    if (!r) {
      logger::WithContext(logger::NewErrorContext(c, r.error()))
          .Errorf("写入列注释失败: 表={},列={}", table, col->name);
    }
  }
}

errors::Result<std::vector<std::string>> ormdb::IndexNames(const ctx::Context& c, std::string_view db,
                                                           std::string_view table) {
  const auto& d = db_->dialect();
  std::string sql;
  if (d.Name() == "postgres") {
    sql = "SELECT indexname FROM pg_indexes WHERE schemaname = $1 AND tablename = $2";
  } else if (d.Name() == "mysql") {
    sql = "SELECT DISTINCT index_name FROM information_schema.statistics WHERE table_schema = ? AND table_name = ?";
  } else {
    return std::vector<std::string>{};
  }
  auto r = db_->Run(c, sql, {ProjectName(db), std::string(table)});
  if (!r) return errors::Fail(r.error());
  std::vector<std::string> out;
  for (const auto& row : r->rows) {
    if (!row.empty() && row[0]) out.push_back(*row[0]);
  }
  return out;
}

void ormdb::EnsureIndexes(const ctx::Context& c, std::string_view db, std::string_view table, const Schema& s) {
  const auto& d = db_->dialect();
  if (d.Name() != "postgres" && d.Name() != "mysql") return;
  const auto defs = s.Indexes(table);
  if (defs.empty()) return;
  auto log = [&](const errors::Error& e, const std::string& name) {
    // an index serves reads and uniqueness; one that cannot be made (rows that break its uniqueness)
    // is logged, and the table stays usable
    logger::WithContext(logger::NewErrorContext(c, e)).Errorf("创建索引失败: 表={},索引={}", table, name);
  };
  auto have = IndexNames(c, db, table);
  if (!have) {
    log(have.error(), "*");
    return;
  }
  std::vector<ColumnType> types;
  if (d.Name() == "mysql") {
    if (auto t = GetColumnTypes(db, table)) types = std::move(*t);
  }
  for (const auto& ix : defs) {
    const std::string name = ServerIndexName(d, table, ix);
    if (std::find(have->begin(), have->end(), name) != have->end()) continue;
    std::string cols;
    for (const auto& [col, sort] : ix.columns) {
      if (!cols.empty()) cols += ",";
      cols += d.Quote(col);
      // an existing text column of MySQL is indexed by its first characters (a named reference: clang
      // before 16 cannot capture a structured binding)
      const std::string& column = col;
      auto t = std::find_if(types.begin(), types.end(),
                            [&](const ColumnType& ct) { return SameColumn(d, ct.Name, column); });
      if (t != types.end() && TextType(t->DatabaseTypeName)) cols += fmt::format("({})", kIndexedTextLength);
      if (sort == kDesc) cols += " DESC";
    }
    std::string sql = std::string(ix.unique ? "CREATE UNIQUE INDEX " : "CREATE INDEX ") +
                      (d.Name() == "postgres" ? "IF NOT EXISTS " : "") + d.Quote(name) + " ON " +
                      GetTableName(db, table) + " (" + cols + ")";
    auto r = db_->Run(c, sql, {});
    if (r) continue;
    // another task may have made it meanwhile
    auto now = IndexNames(c, db, table);
    if (now && std::find(now->begin(), now->end(), name) != now->end()) continue;
    log(r.error(), name);
  }
}

namespace {

// How long a conversion of key columns may take: a large table is copied whole.
constexpr auto kConversionBound = std::chrono::minutes(30);

std::string Lower(std::string s) {
  for (auto& ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return s;
}

// MariaDB's binary collation that takes no trailing blank for padding, MySQL 8's, and the binary one
// that every version has (which still pads)
const std::vector<std::string>& PreferredCollations() {
  static const std::vector<std::string> kPreferred = {"utf8mb4_nopad_bin", "utf8mb4_0900_bin", "utf8mb4_bin"};
  return kPreferred;
}

std::string ExactCollationOf(DB& db, ExactKeys& keys) {
  const auto& preferred = PreferredCollations();
  {
    std::lock_guard lk(keys.mu);
    if (keys.collation) return *keys.collation;
  }
  auto r = db.Run(ctx::Context::Background(),
                  "SELECT collation_name FROM information_schema.collations WHERE collation_name IN (?,?,?)",
                  {preferred[0], preferred[1], preferred[2]});
  if (!r) {
    // asked again next time
    logger::WithContext(logger::NewErrorContext(ctx::Context::Background(), r.error())).Errorf("查询排序规则失败");
    return preferred.back();
  }
  std::string found;
  for (const auto& name : preferred) {
    if (std::any_of(r->rows.begin(), r->rows.end(), [&](const auto& row) { return !row.empty() && row[0] == name; })) {
      found = name;
      break;
    }
  }
  std::lock_guard lk(keys.mu);
  if (!keys.collation) keys.collation = found;
  return *keys.collation;
}

// A failure that says nothing of the column (the conversion's end, a lock it waited too long for, a
// lost connection): the next statement on the table tries again.
bool Passing(const errors::Error& err, const ctx::Context& c) {
  if (c.Err()) return true;
  auto* my = errors::As<MySQLError>(err);
  if (!my) return true;
  switch (my->Number) {
    case 1053:  // server shutdown
    case 1205:  // lock wait timeout
    case 1213:  // deadlock
    case 1317:  // query interrupted
    case 1927:  // connection killed
      return true;
    default:
      return my->Number >= 2000 && my->Number < 3000;
  }
}

// Gives the table's key columns (those the catalogue indexes and `keys`, lower case) the exact
// collation where they have another. A column the server refuses to convert is logged and stays as it
// was; nullptr then, and the error of a passing failure (Passing) otherwise.
errors::Error ConvertKeyColumns(DB& db, const std::string& exact, const ctx::Context& c, const std::string& database,
                                std::string_view table, const std::string& sql_name,
                                const std::vector<std::string>& keys) {
  const Dialect& d = db.dialect();
  auto cols = db.Run(c,
                     "SELECT column_name, column_type, is_nullable, column_comment, collation_name, column_default "
                     "FROM information_schema.columns WHERE table_schema = ? AND table_name = ?",
                     {database, std::string(table)});
  auto indexed = cols ? db.Run(c,
                               "SELECT DISTINCT column_name FROM information_schema.statistics WHERE "
                               "table_schema = ? AND table_name = ?",
                               {database, std::string(table)})
                      : errors::Result<Rows>(errors::Fail(cols.error()));
  if (!cols || !indexed) {
    errors::Error e = cols ? indexed.error() : cols.error();
    logger::WithContext(logger::NewErrorContext(c, e))
        .Errorf("查询键列的排序规则失败: 数据库={},表={}", database, table);
    return e;
  }
  std::set<std::string> key_names(keys.begin(), keys.end());
  for (const auto& row : indexed->rows) {
    if (!row.empty() && row[0]) key_names.insert(Lower(*row[0]));
  }
  std::vector<std::pair<std::string, std::string>> changes;  // column, its new definition
  for (const auto& row : cols->rows) {
    const std::string name = row[0].value_or("");
    if (!key_names.contains(Lower(name))) continue;
    // only the texts the store made (utf8mb4); a default would have to be restated from the catalogue,
    // whose forms differ between the servers, and no store column has one
    const std::string have = row[4].value_or("");
    if (have == exact || !have.starts_with("utf8mb4_") || (row[5] && *row[5] != "NULL")) continue;
    std::string def = d.Quote(name) + " " + row[1].value_or("") + " CHARACTER SET utf8mb4 COLLATE " + exact +
                      (row[2] == "NO" ? " NOT NULL" : " NULL");
    if (row[3] && !row[3]->empty()) def += " COMMENT " + d.Literal(*row[3]);
    changes.emplace_back(name, std::move(def));
  }
  if (changes.empty()) return nullptr;
  auto alter = [&](size_t from, size_t to) {
    std::string sql = "ALTER TABLE " + sql_name;
    for (size_t i = from; i < to; ++i) sql += (i > from ? ", MODIFY " : " MODIFY ") + changes[i].second;
    return db.Run(c, sql, {});
  };
  std::string names;
  for (const auto& [name, def] : changes) names += (names.empty() ? "" : ",") + name;
  logger::WithContext(c).Infof("键列改为区分大小写和尾部空格的排序规则: 数据库={},表={},列={},排序规则={}", database,
                               table, names, exact);
  auto all = alter(0, changes.size());
  if (all) return nullptr;
  if (Passing(all.error(), c)) return all.error();
  // one at a time, so that a column that cannot be converted keeps only itself as it was
  for (size_t i = 0; i < changes.size(); ++i) {
    if (auto one = alter(i, i + 1); !one) {
      if (Passing(one.error(), c)) return one.error();
      logger::WithContext(logger::NewErrorContext(c, one.error()))
          .Errorf("键列的排序规则未能转换,该列比较时仍不区分大小写: 数据库={},表={},列={}", database, table,
                  changes[i].first);
    }
  }
  return nullptr;
}

std::vector<std::string> KeyNames(const Schema* s) {
  std::vector<std::string> out;
  if (!s) return out;
  for (const auto& col : s->columns) {
    if (col.primary() || col.indexed()) out.push_back(Lower(col.name));
  }
  return out;
}

}  // namespace

ExactKeys::ExactKeys() { std::tie(stop, cancel) = ctx::WithCancel(ctx::Context::Background()); }

std::string ormdb::ExactCollation() { return ExactCollationOf(*root_, *keys_); }

void ormdb::ExactKeyColumns(const ctx::Context& c, std::string_view db, std::string_view table, const Schema& s) {
  if (db_->Name() != "mysql") return;
  const std::string exact = ExactCollation();
  if (exact.empty()) return;
  // the database too: every project has tables of the same names
  const std::string name = GetTableName(db, table);
  const auto keys = KeyNames(&s);
  if (ConvertKeyColumns(*db_, exact, ctx::WithoutCancel(c), ProjectName(db), table, name, keys)) return;
  std::lock_guard lk(keys_->mu);
  auto& t = keys_->tables[name];
  t.columns.insert(keys.begin(), keys.end());
}

errors::Result<std::string> ormdb::TableFor(const ctx::Context& c, std::string_view db, std::string_view table,
                                            const Schema* s) {
  std::string name = GetTableName(db, table);
  if (db_->Name() != "mysql") return name;
  ExactKeys& k = *keys_;
  std::unique_lock lk(k.mu);
  ExactKeys::Table& t = k.tables[name];  // a map's elements stay where they are
  // every statement after a table's first use with its record type
  if (t.catalogue && (!s || t.schemas.contains(s))) return name;
  lk.unlock();
  const auto keys = KeyNames(s);
  auto needed = [&] {
    return !t.catalogue || std::any_of(keys.begin(), keys.end(), [&](const auto& n) { return !t.columns.contains(n); });
  };
  auto exact = [&] {
    if (s) t.schemas.insert(s);
    return name;
  };
  lk.lock();
  if (!needed()) return exact();
  // wake this statement when its context ends; registered outside the lock, since it may run at once
  lk.unlock();
  auto sub = c.OnDone([keys = keys_] {
    { std::lock_guard g(keys->mu); }
    keys->cv.notify_all();
  });
  lk.lock();
  std::optional<uint64_t> started;  // the round of the conversion this statement waits for
  for (;;) {
    if (!needed()) return exact();
    if (auto e = c.Err()) return errors::Fail(e);
    if (!t.running) {
      if (started && t.round > *started && t.failed) return errors::Fail(t.failed);
      std::set<std::string> want(keys.begin(), keys.end());
      t.running = true;
      ++k.running;
      started = t.round;
      std::thread([root = root_, keys = keys_, database = db_->dialect().DatabaseName(db), table = std::string(table),
                   name, want = std::vector<std::string>(want.begin(), want.end())] {
        // not the request's context: a caller that goes away stops waiting, and the table is not left
        // half converted
        auto [c, cancel] = ctx::WithTimeout(keys->stop, kConversionBound);
        const std::string exact = ExactCollationOf(*root, *keys);
        errors::Error err = exact.empty() ? nullptr : ConvertKeyColumns(*root, exact, c, database, table, name, want);
        cancel();
        {
          std::lock_guard g(keys->mu);
          ExactKeys::Table& t = keys->tables[name];
          t.running = false;
          ++t.round;
          --keys->running;
          t.failed = err;
          if (!err) {
            t.catalogue = true;
            t.columns.insert(want.begin(), want.end());
          }
        }
        keys->cv.notify_all();
      }).detach();
    } else if (!started) {
      started = t.round;
    }
    k.cv.wait(lk);
  }
}

void ormdb::StopConversions(std::chrono::steady_clock::duration wait) {
  keys_->cancel();
  std::unique_lock lk(keys_->mu);
  keys_->cv.wait_for(lk, wait, [&] { return keys_->running == 0; });
}

// Creates the table from the record type with its comments and indexes, or adds the columns and
// indexes it lacks; never drops a column. A step that lost to a concurrent repair of the same table runs
// again and then finds what the other made.
errors::Error ormdb::Migrate(const ctx::Context& c, std::string_view db, std::string_view table, const Schema& s) {
  errors::Error err;
  for (int attempt = 0; attempt < kRaceAttempts; ++attempt) {
    err = MigrateOnce(c, db, table, s);
    // made or given columns, even part-way
    ForgetColumns(db, table);
    if (!err || !LostRace(err)) return err;
  }
  return err;
}

errors::Error ormdb::MigrateOnce(const ctx::Context& c, std::string_view db, std::string_view table, const Schema& s) {
  const auto& d = db_->dialect();
  auto exists = HasTable(c, db, table);
  if (!exists) return exists.error();
  if (!*exists) {
    std::string sql = "CREATE TABLE " + GetTableName(db, table) + " (";
    bool first = true;
    std::string pk;
    std::vector<const Column*> all;
    for (const auto& col : s.columns) {
      if (!first) sql += ",";
      first = false;
      sql += ColumnDefinition(col, (col.flags & (kNotNull | kPrimaryKey)) != 0);
      if (col.primary()) pk += (pk.empty() ? "" : ",") + d.Quote(col.name);
      all.push_back(&col);
    }
    if (!pk.empty()) sql += ",PRIMARY KEY (" + pk + ")";
    sql += ")";
    // whatever the database's default: an older database may compare texts without regard to case
    if (d.Name() == "mysql") {
      if (auto exact = ExactCollation(); !exact.empty()) sql += " DEFAULT CHARSET=utf8mb4 COLLATE=" + exact;
    }
    // no IF NOT EXISTS: a table another task made meanwhile is a lost race, and the next round adds what
    // this model has beyond it
    auto r = db_->Run(c, sql, {});
    if (!r) return r.error();
    CommentColumns(c, db, table, all);
    EnsureIndexes(c, db, table, s);
    return nullptr;
  }
  auto have = GetColumnTypes(db, table);
  if (!have) return have.error();
  std::vector<const Column*> added;
  for (const auto& col : s.columns) {
    bool found =
        std::any_of(have->begin(), have->end(), [&](const ColumnType& t) { return SameColumn(d, t.Name, col.name); });
    if (found) continue;
    // a column added to rows that exist cannot be NOT NULL without a default
    auto r = db_->Run(c, "ALTER TABLE " + GetTableName(db, table) + " ADD COLUMN " + ColumnDefinition(col, false), {});
    if (!r) return r.error();
    added.push_back(&col);
  }
  CommentColumns(c, db, table, added);
  ExactKeyColumns(c, db, table, s);
  EnsureIndexes(c, db, table, s);
  return nullptr;
}

errors::Error ormdb::CreateSchemaTable(const ctx::Context& c, std::string_view db, std::string_view table,
                                       const Record& model) {
  const Schema* s = model.schema();
  if (!s) return nullptr;
  auto exists = HasTable(c, db, table);
  if (exists && *exists) return nullptr;
  if (auto e = Migrate(c, db, table, *s); !e)
    return nullptr;
  else if (auto ce = CreateDBOnErr(db, e))
    return ce;
  return resError(Migrate(c, db, table, *s));
}

errors::Error ormdb::CreateTable(const ctx::Context& c, std::string_view db, std::string_view table,
                                 const Record& model) {
  // a map, or anything but a record or a list of records, has nothing to create from
  if (!model.schema()) return nullptr;
  return CreateSchemaTable(c, db, table, model);
}

errors::Error ormdb::UpdateTable(const ctx::Context& c, std::string_view db, std::string_view table,
                                 const Record& model) {
  // an empty list migrates a new element, which has the same columns as any other
  if (!model.schema()) return nullptr;
  return resError(Migrate(c, db, table, *model.schema()));
}

// ---- record operations ---------------------------------------------------------------------------

namespace {

struct Assign {
  std::vector<std::string> columns;
  std::vector<Value> values;
};

// A text that names its zone ("...Z", "...+08:00") as a time; nullopt for every other text.
std::optional<ctx::Time> ZonedTime(std::string_view text) {
  if (text.size() <= 19 || text[4] != '-' || text[7] != '-') return std::nullopt;
  const std::string_view tail = text.substr(19);
  if (tail.back() != 'Z' && tail.find_first_of("+-") == std::string_view::npos) return std::nullopt;
  auto t = ParseDBTime(text);
  if (!t) return std::nullopt;
  return *t;
}

// The value bound to a time column: where the server's time columns keep no zone, a text that names
// one becomes the local reading of that instant.
void TimeValueFor(const Dialect& d, Value& v) {
  if (!d.LocalTimeColumns()) return;
  auto* text = std::get_if<std::string>(&v);
  if (!text) return;
  if (auto t = ZonedTime(*text)) v = d.TimeParam(*t);
}

// The columns and values of one record: all of them, or for a partial update the non-empty ones.
Assign Columns(const Dialect& d, const Record& rec, size_t i, bool partial, bool for_insert, ctx::Time now) {
  Assign a;
  if (const json::Value* m = rec.map()) {
    if (!m->is_object()) return a;
    for (auto it = m->begin(); it != m->end(); ++it) {
      a.columns.push_back(it.key());
      const auto& v = it.value();
      if (v.is_null())
        a.values.emplace_back(std::monostate{});
      else if (v.is_boolean())
        a.values.emplace_back(v.get<bool>());
      else if (v.is_number_unsigned() && v.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX))
        a.values.emplace_back(v.get<double>());  // as the filter binds it, never wrapped to a negative number
      else if (v.is_number_integer())
        a.values.emplace_back(v.get<int64_t>());
      else if (v.is_number())
        a.values.emplace_back(v.get<double>());
      else if (v.is_string())
        a.values.emplace_back(v.get<std::string>());
      else
        a.values.emplace_back(v.dump());
    }
    return a;
  }
  const Schema& s = *rec.schema();
  const void* p = rec.at(i);
  for (const auto& col : s.columns) {
    bool zero = col.zero(p);
    if ((col.flags & kAutoUpdateTime) || ((col.flags & kAutoCreateTime) && zero && for_insert)) {
      a.columns.push_back(col.name);
      a.values.emplace_back(d.TimeParam(now));
      continue;
    }
    if (partial && zero) continue;
    // a full save keeps the stored creation time when the record has none
    if (!for_insert && (col.flags & kAutoCreateTime) && zero) continue;
    a.columns.push_back(col.name);
    a.values.push_back(col.get(p));
    if (col.kind == ColumnKind::kTime) TimeValueFor(d, a.values.back());
  }
  return a;
}

bool TimeColumnType(std::string type) {
  for (auto& ch : type) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return type.starts_with("datetime") || type.starts_with("timestamp") || type == "date";
}

}  // namespace

std::pair<std::vector<std::string>, std::vector<Value>> ormdb::RecordValues(std::string_view db, std::string_view table,
                                                                            const Record& rec, size_t i, bool partial,
                                                                            bool for_insert, ctx::Time now) {
  const Dialect& d = db_->dialect();
  Assign a = Columns(d, rec, i, partial, for_insert, now);
  // A map names no column kinds: when one of its texts names a zone, the catalogue tells which columns
  // hold times. Only servers whose time columns keep no zone need to know.
  if (rec.map() && d.LocalTimeColumns()) {
    bool zoned = false;
    for (const auto& v : a.values) {
      if (auto* t = std::get_if<std::string>(&v); t && ZonedTime(*t)) zoned = true;
    }
    if (zoned) {
      if (auto types = GetColumnTypes(db, table)) {
        for (size_t j = 0; j < a.columns.size(); ++j) {
          for (const auto& t : *types) {
            if (SameColumn(d, t.Name, a.columns[j]) && TimeColumnType(t.DatabaseTypeName)) {
              TimeValueFor(d, a.values[j]);
            }
          }
        }
      }
    }
  }
  return {std::move(a.columns), std::move(a.values)};
}

namespace {

Assign ToAssign(std::pair<std::vector<std::string>, std::vector<Value>> p) {
  return Assign{std::move(p.first), std::move(p.second)};
}

void SetAssign(Assign& a, const std::string& column, const Value& v) {
  for (size_t i = 0; i < a.columns.size(); ++i)
    if (a.columns[i] == column) {
      a.values[i] = v;
      return;
    }
}

}  // namespace

errors::Error ormdb::Find(const ctx::Context& c, std::string_view db, std::string_view table, const Value& id,
                          const Dest& result) {
  const auto& d = db_->dialect();
  auto t = TableFor(c, db, table, result.schema());
  if (!t) return resError(t.error());
  auto r = db_->Run(c, "SELECT * FROM " + *t + " WHERE " + d.Quote("id") + " = " + d.Placeholder(1), {id});
  if (!r) return resError(WithValueField(r.error(), {"id"}));
  if (result.list()) result.Clear();
  for (size_t i = 0; i < r->rows.size(); ++i) {
    auto more = result.Take(*r, i);
    if (!more) return resError(more.error());
    if (!*more) break;
  }
  return nullptr;
}

namespace {

// INSERT INTO <table> (<columns>) VALUES (...),(...): one row per record of `rec`, with the columns
// of the first; `forced_id` replaces every row's id.
struct Insert {
  Bound b;
  std::vector<std::string> columns;
};
Insert InsertStatement(const Dialect& d, const std::string& table, size_t rows,
                       const std::function<Assign(size_t)>& row, const std::optional<Value>& forced_id) {
  Insert out;
  std::string values;
  for (size_t i = 0; i < rows; ++i) {
    Assign a = row(i);
    if (forced_id) SetAssign(a, "id", *forced_id);
    if (i == 0) out.columns = a.columns;
    values += i ? ",(" : "(";
    for (size_t j = 0; j < a.values.size(); ++j) {
      out.b.params.push_back(std::move(a.values[j]));
      out.b.fields.push_back(a.columns[j]);
      values.append(j ? "," : "").append(d.Placeholder(static_cast<int>(out.b.params.size())));
    }
    values += ")";
  }
  std::string names;
  for (const auto& col : out.columns) names += (names.empty() ? "" : ",") + d.Quote(col);
  out.b.sql = "INSERT INTO " + table + " (" + names + ") VALUES " + values;
  return out;
}

}  // namespace

errors::Result<int64_t> ormdb::Create(const ctx::Context& c, std::string_view db, std::string_view table,
                                      const Record& rec) {
  const auto& d = db_->dialect();
  if (!rec.schema() && !rec.map()) return errors::Fail(resError(errors::Plain("unsupported data")));
  if (rec.size() == 0) return errors::Fail(resError(errors::Plain("empty slice found")));
  auto t = TableFor(c, db, table, rec.schema());
  if (!t) return errors::Fail(resError(t.error()));
  auto now = clock_.Now();
  auto row = [&](size_t i) { return ToAssign(RecordValues(db, table, rec, i, false, true, now)); };
  return Exec(c, InsertStatement(d, *t, rec.size(), row, std::nullopt).b);
}

errors::Error ormdb::DeleteByID(const ctx::Context& c, std::string_view db, std::string_view table, const Value& id) {
  const auto& d = db_->dialect();
  auto t = TableFor(c, db, table, nullptr);
  if (!t) return resError(t.error());
  auto r = Exec(c, Bound{"DELETE FROM " + *t + " WHERE " + d.Quote("id") + " = " + d.Placeholder(1), {id}, {"id"}});
  return r ? nullptr : r.error();
}

namespace {

// UPDATE <table> SET ... WHERE <conditions>; conditions are (column, value) pairs.
Bound UpdateStatement(const Dialect& d, const std::string& table, Assign a,
                      const std::vector<std::pair<std::string, Value>>& where) {
  Bound b;
  b.sql = "UPDATE " + table + " SET ";
  for (size_t j = 0; j < a.columns.size(); ++j) {
    b.params.push_back(std::move(a.values[j]));
    b.fields.push_back(a.columns[j]);
    b.sql.append(j ? "," : "")
        .append(d.Quote(a.columns[j]))
        .append("=")
        .append(d.Placeholder(static_cast<int>(b.params.size())));
  }
  b.sql += " WHERE ";
  for (size_t k = 0; k < where.size(); ++k) {
    b.params.push_back(where[k].second);
    b.fields.push_back(where[k].first);
    b.sql += (k ? " AND " : "") + d.Quote(where[k].first) + " = " + d.Placeholder(static_cast<int>(b.params.size()));
  }
  return b;
}

// The record's primary-key condition, when the record has a key with a value.
std::optional<std::pair<std::string, Value>> KeyOf(const Record& rec, size_t i) {
  if (!rec.schema()) return std::nullopt;
  const Column* pk = rec.schema()->Primary();
  if (!pk || pk->zero(rec.at(i))) return std::nullopt;
  return std::pair{pk->name, pk->get(rec.at(i))};
}

void RemoveAssign(Assign& a, const std::string& name) {
  for (size_t j = 0; j < a.columns.size(); ++j)
    if (a.columns[j] == name) {
      a.columns.erase(a.columns.begin() + j);
      a.values.erase(a.values.begin() + j);
      return;
    }
}

}  // namespace

errors::Result<int64_t> ormdb::Update(const ctx::Context& c, std::string_view db, std::string_view table,
                                      const Value& id, const Record& rec) {
  if (!rec.schema() && !rec.map()) return errors::Fail(resError(errors::Plain("unsupported data")));
  Assign a = ToAssign(RecordValues(db, table, rec, 0, true, false, clock_.Now()));
  std::vector<std::pair<std::string, Value>> where{{"id", id}};
  if (auto k = KeyOf(rec, 0)) {
    RemoveAssign(a, k->first);
    if (k->first != "id" || k->second != id) where.push_back(*k);
  }
  if (a.columns.empty()) return 0;
  auto t = TableFor(c, db, table, rec.schema());
  if (!t) return errors::Fail(resError(t.error()));
  return Exec(c, UpdateStatement(db_->dialect(), *t, std::move(a), where));
}

errors::Result<int64_t> ormdb::UpdateOne(const ctx::Context& c, std::string_view db, std::string_view table,
                                         const Record& rec) {
  auto k = KeyOf(rec, 0);
  // an update without any condition would touch every row
  if (!k) return errors::Fail(resError(ErrMissingWhere));
  Assign a = ToAssign(RecordValues(db, table, rec, 0, true, false, clock_.Now()));
  RemoveAssign(a, k->first);
  if (a.columns.empty()) return 0;
  auto t = TableFor(c, db, table, rec.schema());
  if (!t) return errors::Fail(resError(t.error()));
  return Exec(c, UpdateStatement(db_->dialect(), *t, std::move(a), {*k}));
}

errors::Result<int64_t> ormdb::SaveRecord(const ctx::Context& c, std::string_view db, std::string_view table,
                                          const std::optional<Value>& id, const Record& rec) {
  const auto& d = db_->dialect();
  if (!rec.schema() && !rec.map()) return errors::Fail(resError(errors::Plain("unsupported data")));
  const Schema* s = rec.schema();
  const Column* pk = s ? s->Primary() : nullptr;
  auto t = TableFor(c, db, table, s);
  if (!t) return errors::Fail(resError(t.error()));
  auto now = clock_.Now();
  auto upsert = [&](std::optional<Value> forced_id) -> errors::Result<int64_t> {
    auto row = [&](size_t i) { return ToAssign(RecordValues(db, table, rec, i, false, true, now)); };
    auto ins = InsertStatement(d, *t, rec.size(), row, forced_id);
    if (pk) {
      std::vector<std::string> keys{pk->name}, update;
      for (const auto& col : ins.columns)
        if (col != pk->name && !(s->Find(col) && (s->Find(col)->flags & kAutoCreateTime))) update.push_back(col);
      ins.b.sql += d.UpsertClause(keys, update);
    }
    return Exec(c, ins.b);
  };
  if (rec.list()) {
    if (rec.size() == 0) return errors::Fail(resError(errors::Plain("empty slice found")));
    return upsert(std::nullopt);
  }
  Assign a = ToAssign(RecordValues(db, table, rec, 0, false, false, now));
  std::vector<std::pair<std::string, Value>> where;
  std::optional<Value> forced;
  if (id) {
    where.push_back({"id", *id});
    // the row named by the id is the one written: the record's own id cannot point elsewhere
    if ((s && s->Find("id")) || (rec.map() && rec.map()->contains("id"))) {
      SetAssign(a, "id", *id);
      forced = *id;
    }
  }
  auto k = KeyOf(rec, 0);
  if (k && forced && k->first == "id") k->second = *forced;
  if (!k && !forced) {
    // no key value: a plain insert
    if (!id) return Create(c, db, table, rec);
  }
  if (k) {
    RemoveAssign(a, k->first);
    if (!(k->first == "id" && forced)) where.push_back(*k);
  }
  if (!a.columns.empty() && !where.empty()) {
    auto n = Exec(c, UpdateStatement(d, *t, a, where));
    if (!n || *n > 0) return n;
  }
  return upsert(forced);
}

errors::Result<int64_t> ormdb::Replace(const ctx::Context& c, std::string_view db, std::string_view table,
                                       const Value& id, const Record& rec) {
  return SaveRecord(c, db, table, id, rec);
}

errors::Result<int64_t> ormdb::ReplaceOne(const ctx::Context& c, std::string_view db, std::string_view table,
                                          const Record& rec) {
  return SaveRecord(c, db, table, std::nullopt, rec);
}

// ---- self-healing --------------------------------------------------------------------------------

errors::Result<int64_t> ormdb::Heal(bool strict, const ctx::Context& c, std::string_view db, std::string_view table,
                                    const Record& model, const std::function<errors::Result<int64_t>()>& base) {
  auto first = base();
  if (first) return first;
  const errors::Error& e = first.error();
  errors::Error cls = CheckErr(db, e);
  if (cls == ErrDBNotExist || cls == ErrTableNotExist) {
    if (!strict) return 0;
    return errors::Fail(errors::WrapCoded(e, code::kNotFound));
  }
  if (cls == ErrUnknownColumn || errors::Text(cls).find(errors::Text(ErrLackColumn)) != std::string::npos) {
    // the table has other columns than the store read (another process may have changed it)
    ForgetColumns(db, table);
    if (auto ue = UpdateTable(c, db, table, model)) return errors::Fail(ue);
    return base();
  }
  if (cls == ErrCachePlan) {
    ForgetColumns(db, table);
    return base();
  }
  return errors::Fail(cls);
}

errors::Error ormdb::FindByID(const ctx::Context& c, std::string_view db, std::string_view table, const Value& id,
                              const Dest& result) {
  // the result's record type is the model for column repairs
  Record model = Record::OfSchema(result.model());
  auto r = Heal(true, c, db, table, model, [&]() -> errors::Result<int64_t> {
    if (auto e = Find(c, db, table, id, result)) return errors::Fail(e);
    return 0;
  });
  return r ? nullptr : r.error();
}

errors::Result<int64_t> ormdb::UpdateByID(const ctx::Context& c, std::string_view db, std::string_view table,
                                          const Value& id, const Record& rec) {
  return Heal(true, c, db, table, rec, [&] { return Update(c, db, table, id, rec); });
}

errors::Result<int64_t> ormdb::ReplaceByID(const ctx::Context& c, std::string_view db, std::string_view table,
                                           const Value& id, const Record& rec) {
  return Heal(true, c, db, table, rec, [&] { return Replace(c, db, table, id, rec); });
}

errors::Result<int64_t> ormdb::UpdateModel(const ctx::Context& c, std::string_view db, std::string_view table,
                                           const Record& rec) {
  return Heal(true, c, db, table, rec, [&] { return UpdateOne(c, db, table, rec); });
}

errors::Result<int64_t> ormdb::ReplaceModel(const ctx::Context& c, std::string_view db, std::string_view table,
                                            const Record& rec) {
  return Heal(true, c, db, table, rec, [&] { return ReplaceOne(c, db, table, rec); });
}

errors::Result<int64_t> ormdb::Save(const ctx::Context& c, std::string_view db, std::string_view table,
                                    const Record& rec) {
  auto first = Create(c, db, table, rec);
  if (first) return first;
  errors::Error cls = CheckErr(db, first.error());
  if (cls == ErrDBNotExist) {
    if (auto e = CreateDB(db)) return errors::Fail(e);
    if (auto e = CreateTable(c, db, table, rec)) return errors::Fail(e);
  } else if (cls == ErrTableNotExist) {
    if (db_->Name() == "mysql") {
      if (auto e = CreateDB(db)) return errors::Fail(e);
    }
    if (auto e = CreateTable(c, db, table, rec)) return errors::Fail(e);
  } else if (cls == ErrUnknownColumn || errors::Text(cls).find("does not exist") != std::string::npos) {
    if (auto e = UpdateTable(c, db, table, rec)) return errors::Fail(e);
  } else if (cls == ErrCachePlan) {
    // a stale cached plan only needs the statement again
  } else {
    return errors::Fail(cls);
  }
  return Create(c, db, table, rec);
}

errors::Error ormdb::Transaction(const ctx::Context& c, const std::function<errors::Error(SimpleClient&)>& fn) {
  return db_->Transaction(c, [&](service::ormdb::DB& tx) -> errors::Error {
    // a non-owning handle: the transaction's handle lives for the callback only
    ormdb bound(std::shared_ptr<service::ormdb::DB>(&tx, [](service::ormdb::DB*) {}));
    bound.earlier_ = earlier_;
    // the same tables' state, and conversions on the pool's connections
    bound.keys_ = keys_;
    bound.columns_ = columns_;
    bound.root_ = root_;
    return fn(bound);
  });
}

}  // namespace service::ormdb
