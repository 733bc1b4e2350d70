// The project-scoped record store: every project's rows live in a database (MySQL) or a schema
// (PostgreSQL) named after the project id. Missing databases, schemas, tables and columns are created
// when a statement needs them.
#pragma once

#include <cstdint>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "ctx/context.h"
#include "errors/errors.h"
#include "service/config/config.h"
#include "service/ormdb/db.h"
#include "service/ormdb/query.h"
#include "service/ormdb/schema.h"

namespace service::ormdb {

using DBConfig = service::config::DBConfig;

// Connection texts of the settings sections.
std::string DSN(const service::config::MySQL& c);
std::string DSN(const service::config::Postgres& c);
std::string DSN(const service::config::Sqlite3& c);

// The settings handed to New.
struct Config {
  bool Debug = false;
  int64_t LogLevel = 0;
  std::string DBType;
  std::string DSN;
  int64_t MaxLifetime = 0, MaxOpenConns = 0, MaxIdleConns = 0;
  std::string TablePrefix;  // no effect
};

using CleanFunc = std::function<void()>;

// Opens the handle and its pool; the clean-up closes the pool.
errors::Result<std::pair<std::shared_ptr<DB>, CleanFunc>> New(const Config& c);

// Error values of the store (compared by identity).
extern const errors::Error ErrDBNotExist;     // "db not exist"
extern const errors::Error ErrTableNotExist;  // "table not exist"
extern const errors::Error ErrUnknownColumn;  // "Unknown column"
extern const errors::Error ErrCachePlan;      // "cached plan must not change result type"
extern const errors::Error ErrLackColumn;     // "does not exist"
extern const errors::Error ErrDBNil;          // "数据库为空"
extern const errors::Error ErrNotArray;       // "格式非数组"
extern const errors::Error ErrElementNotMap;  // "格式数组元素非对象"
extern const errors::Error ErrOrder;          // "排序字段值格式不正确"
extern const errors::Error ErrBadRequest;     // 400 "请求发生错误"
extern const errors::Error ErrMissingWhere;   // an update or delete without any condition

// A column as the catalogue describes it.
struct ColumnType {
  std::string Name;
  std::string DatabaseTypeName;
  bool Nullable = true;
  int64_t Length = 0;  // 0 when the type has none
};

// How a row reaches rows of another table through a third: the rows of `via` whose `viaKey` holds the
// row's `key`, then the rows of `to` whose `toKey` holds the `viaLink` of one of those and whose columns
// hold the values of `where`.
struct Reach {
  std::string key;
  std::string via, viaKey, viaLink;
  std::string to, toKey;
  std::map<std::string, Value> where;
};

// How CountUnreached walks the rows it counts: `round` rows at a time, in the order of the `order`
// columns and then of the row's key, which an index of the table should keep (the key alone where
// `order` is empty). The columns hold a value in every row the filter selects.
struct Walk {
  std::vector<std::string> order;
  int64_t round = 1000;
};

// The plain operations.
class SimpleClient {
 public:
  virtual ~SimpleClient() = default;
  virtual errors::Error CheckErr(std::string_view db, const errors::Error& err) = 0;
  virtual errors::Result<int64_t> Create(const ctx::Context& c, std::string_view db, std::string_view table,
                                         const Record& rec) = 0;
  virtual errors::Error CreateDB(std::string_view db) = 0;
  virtual errors::Error CreateTable(const ctx::Context& c, std::string_view db, std::string_view table,
                                    const Record& model) = 0;
  virtual errors::Error DeleteByID(const ctx::Context& c, std::string_view db, std::string_view table,
                                   const Value& id) = 0;
  // Deletes the rows the option's filter selects; an empty filter is refused.
  virtual errors::Result<int64_t> DeleteFilter(const ctx::Context& c, std::string_view db, std::string_view table,
                                               QueryOption q) = 0;
  virtual errors::Error DropColumn(std::string_view db, std::string_view table, std::string_view column) = 0;
  virtual errors::Error DropDB(std::string_view db) = 0;
  virtual errors::Error DropTable(std::string_view db, std::string_view table) = 0;
  virtual errors::Error Find(const ctx::Context& c, std::string_view db, std::string_view table, const Value& id,
                             const Dest& result) = 0;
  // The number of rows the option's conditions select.
  virtual errors::Result<int64_t> FindCount(const ctx::Context& c, std::string_view db, std::string_view table,
                                            QueryOption q) = 0;
  // The number of rows the option's filter selects that reach no row the way `reach` says, counted a
  // round at a time the way `walk` says, each round's rows looking their own rows up by the indexes of
  // the other two tables: no statement reads more than a round of rows, and its time follows the rows
  // selected, not the size of the tables nor what the server's statistics say of them.
  virtual errors::Result<int64_t> CountUnreached(const ctx::Context& c, std::string_view db, std::string_view table,
                                                 QueryOption q, const Reach& reach, const Walk& walk) = 0;
  // Finds into the result; the count of matching rows with withCount or withoutBody, else 0.
  virtual errors::Result<int64_t> FindMany(const ctx::Context& c, std::string_view db, std::string_view table,
                                           QueryOption q, const Dest& result) = 0;
  virtual errors::Result<std::vector<ColumnType>> GetColumnTypes(std::string_view db, std::string_view table) = 0;
  virtual errors::Result<int64_t> Replace(const ctx::Context& c, std::string_view db, std::string_view table,
                                          const Value& id, const Record& rec) = 0;
  // Full save of the record into the rows the option's filter selects.
  virtual errors::Result<int64_t> ReplaceMany(const ctx::Context& c, std::string_view db, std::string_view table,
                                              QueryOption q, const Record& rec) = 0;
  virtual errors::Result<int64_t> ReplaceOne(const ctx::Context& c, std::string_view db, std::string_view table,
                                             const Record& rec) = 0;
  virtual errors::Result<int64_t> Update(const ctx::Context& c, std::string_view db, std::string_view table,
                                         const Value& id, const Record& rec) = 0;
  // Partial update of the rows the option's filter selects; an empty filter is refused.
  virtual errors::Result<int64_t> UpdateMany(const ctx::Context& c, std::string_view db, std::string_view table,
                                             QueryOption q, const Record& rec) = 0;
  virtual errors::Result<int64_t> UpdateOne(const ctx::Context& c, std::string_view db, std::string_view table,
                                            const Record& rec) = 0;
  virtual errors::Error UpdateTable(const ctx::Context& c, std::string_view db, std::string_view table,
                                    const Record& model) = 0;
  // A field name quoted as one identifier of the store's dialect.
  virtual std::string GetField(std::string_view field) const = 0;
  // The most values one "$in" list may hold in one statement (the servers bind at most 65,535 values);
  // 0 where a list of any length is bound as one array (PostgreSQL).
  virtual size_t ListLimit() const = 0;
};

// The store: the plain operations, their self-healing forms, and transactions.
class Client : public SimpleClient {
 public:
  // The self-healing forms of the query operations: in a project or table that does not exist yet they
  // answer 0 and leave the result untouched.
  virtual errors::Result<int64_t> Count(const ctx::Context& c, std::string_view db, std::string_view table,
                                        QueryOption q, const Record& model) = 0;
  virtual errors::Error FindByID(const ctx::Context& c, std::string_view db, std::string_view table, const Value& id,
                                 const Dest& result) = 0;
  virtual errors::Result<int64_t> FindFilter(const ctx::Context& c, std::string_view db, std::string_view table,
                                             QueryOption q, const Dest& result) = 0;
  // FindFilter over a worksheet: the column descriptions mark its time columns.
  virtual errors::Result<int64_t> FindFilterTable(const ctx::Context& c, std::string_view db, std::string_view table,
                                                  QueryOption q, const Dest& result,
                                                  const ColumnDescriptions& cols) = 0;
  virtual errors::Result<int64_t> ReplaceByID(const ctx::Context& c, std::string_view db, std::string_view table,
                                              const Value& id, const Record& rec) = 0;
  virtual errors::Result<int64_t> ReplaceFilter(const ctx::Context& c, std::string_view db, std::string_view table,
                                                QueryOption q, const Record& rec) = 0;
  virtual errors::Result<int64_t> ReplaceModel(const ctx::Context& c, std::string_view db, std::string_view table,
                                               const Record& rec) = 0;
  virtual errors::Result<int64_t> Save(const ctx::Context& c, std::string_view db, std::string_view table,
                                       const Record& rec) = 0;
  // Runs fn in one transaction; fn's store runs every operation inside it. Its checkout, BEGIN and
  // end (COMMIT or ROLLBACK) run under c: none waits on the server after c has ended.
  virtual errors::Error Transaction(const ctx::Context& c, const std::function<errors::Error(SimpleClient&)>& fn) = 0;
  virtual errors::Result<int64_t> UpdateByID(const ctx::Context& c, std::string_view db, std::string_view table,
                                             const Value& id, const Record& rec) = 0;
  virtual errors::Result<int64_t> UpdateFilter(const ctx::Context& c, std::string_view db, std::string_view table,
                                               QueryOption q, const Record& rec) = 0;
  virtual errors::Result<int64_t> UpdateModel(const ctx::Context& c, std::string_view db, std::string_view table,
                                              const Record& rec) = 0;
};

// Builds the store from its settings; the clean-up closes the pool and logs a failure. Record times
// (creation and update stamps) come from `clock`.
errors::Result<std::pair<std::shared_ptr<Client>, CleanFunc>> NewDB(const DBConfig& cfg,
                                                                    ctx::Clock& clock = ctx::SystemClock());

// Whether the server refused a write because a unique key (the primary key or a unique index) holds its
// values already.
bool IsDuplicateKey(const errors::Error& err);

// What the store learns of a MySQL server once: the collation that compares texts exactly, and the
// tables whose key columns compare exactly (or were looked at and cannot), with the conversions under
// way.
struct ExactKeys {
  ExactKeys();
  std::mutex mu;
  std::condition_variable cv;  // a conversion ended
  std::optional<std::string> collation;
  struct Table {
    bool catalogue = false;         // the key columns the catalogue names were looked at
    std::set<std::string> columns;  // and these (lower case), which a record type names as keys
    std::set<const Schema*> schemas;  // record types whose keys are all among them
    bool running = false;           // a conversion is under way
    uint64_t round = 0;             // conversions ended
    errors::Error failed;           // why the last one did not finish (the next statement tries again)
  };
  std::map<std::string, Table> tables;  // by the table's SQL name
  int running = 0;
  // Conversions run under this context, not a request's; the store's clean-up ends it.
  ctx::Context stop;
  ctx::CancelFunc cancel;
};

// The projects of hashed-form ids whose earlier name the store looked for (DatabaseName gives such an
// id another name than an earlier version did).
struct EarlierNames {
  std::mutex mu;
  std::set<std::string> checked;
};

// The columns of the tables the store's filters have read, by the server's name of the project's
// database or schema and the table's name, with the time they were read; a table is forgotten when the
// store changes it. `generation` counts the forgetting, so that a reading that began before a change is
// not kept after it.
struct KnownColumns {
  struct Table {
    std::shared_ptr<const TableColumns> columns;
    ctx::Time read;
  };
  std::mutex mu;
  std::map<std::pair<std::string, std::string>, Table> tables;
  uint64_t generation = 0;
};
// How long the columns read of a table are kept: another client (an operator, another instance of
// another version) may change the table meanwhile.
inline constexpr auto kColumnsKept = std::chrono::seconds(30);

// The store object.
class ormdb final : public Client {
 public:
  ormdb(std::shared_ptr<service::ormdb::DB> db, int64_t query_max_length, DBConfig cfg,
        ctx::Clock& clock = ctx::SystemClock())
      : db_(std::move(db)), queryMaxLength_(query_max_length), cfg_(std::move(cfg)), clock_(clock), root_(db_) {}
  explicit ormdb(std::shared_ptr<service::ormdb::DB> db, ctx::Clock& clock = ctx::SystemClock())
      : db_(std::move(db)), clock_(clock), root_(db_) {}

  std::shared_ptr<service::ormdb::DB> DB() const { return db_; }
  int64_t QueryMaxLength() const { return queryMaxLength_; }
  const DBConfig& Settings() const { return cfg_; }

  // The SQL name of a project's table (after WarnOfEarlierName).
  std::string GetTableName(std::string_view db, std::string_view table) const;

  // Classification.
  errors::Error resError(const errors::Error& err) const;
  bool CheckDBErr(std::string_view db, const errors::Error& err) const;
  bool CheckTableErr(const errors::Error& err) const;
  bool CheckColumnErr(const errors::Error& err) const;
  bool CheckCacheErr(const errors::Error& err) const;
  // The error, or the server's error it wraps, is of the store class `storeCode` (kStoreNoDB, ...).
  bool IsClass(const errors::Error& err, int64_t storeCode) const;
  errors::Error CheckErr(std::string_view db, const errors::Error& err) override;

  errors::Error CreateDB(std::string_view db) override;
  errors::Error DropDB(std::string_view db) override;
  errors::Error CreateDBOnErr(std::string_view db, const errors::Error& err);
  errors::Error DropTable(std::string_view db, std::string_view table) override;
  errors::Error DropColumn(std::string_view db, std::string_view table, std::string_view column) override;
  errors::Result<std::vector<ColumnType>> GetColumnTypes(std::string_view db, std::string_view table) override;
  errors::Error CreateTable(const ctx::Context& c, std::string_view db, std::string_view table,
                            const Record& model) override;
  errors::Error CreateSchemaTable(const ctx::Context& c, std::string_view db, std::string_view table,
                                  const Record& model);
  errors::Error UpdateTable(const ctx::Context& c, std::string_view db, std::string_view table,
                            const Record& model) override;
  // Whether the project's table exists.
  errors::Result<bool> HasTable(const ctx::Context& c, std::string_view db, std::string_view table);
  // The names of the indexes of the project's table, as the server keeps them.
  errors::Result<std::vector<std::string>> IndexNames(const ctx::Context& c, std::string_view db,
                                                      std::string_view table);

  // Plain record operations.
  errors::Error Find(const ctx::Context& c, std::string_view db, std::string_view table, const Value& id,
                     const Dest& result) override;
  errors::Result<int64_t> Create(const ctx::Context& c, std::string_view db, std::string_view table,
                                 const Record& rec) override;
  errors::Error DeleteByID(const ctx::Context& c, std::string_view db, std::string_view table,
                           const Value& id) override;
  errors::Result<int64_t> Update(const ctx::Context& c, std::string_view db, std::string_view table, const Value& id,
                                 const Record& rec) override;
  errors::Result<int64_t> UpdateOne(const ctx::Context& c, std::string_view db, std::string_view table,
                                    const Record& rec) override;
  errors::Result<int64_t> Replace(const ctx::Context& c, std::string_view db, std::string_view table, const Value& id,
                                  const Record& rec) override;
  errors::Result<int64_t> ReplaceOne(const ctx::Context& c, std::string_view db, std::string_view table,
                                     const Record& rec) override;

  // Self-healing forms.
  errors::Error FindByID(const ctx::Context& c, std::string_view db, std::string_view table, const Value& id,
                         const Dest& result) override;
  errors::Result<int64_t> UpdateByID(const ctx::Context& c, std::string_view db, std::string_view table,
                                     const Value& id, const Record& rec) override;
  errors::Result<int64_t> ReplaceByID(const ctx::Context& c, std::string_view db, std::string_view table,
                                      const Value& id, const Record& rec) override;
  errors::Result<int64_t> UpdateModel(const ctx::Context& c, std::string_view db, std::string_view table,
                                      const Record& rec) override;
  errors::Result<int64_t> ReplaceModel(const ctx::Context& c, std::string_view db, std::string_view table,
                                       const Record& rec) override;
  errors::Result<int64_t> Save(const ctx::Context& c, std::string_view db, std::string_view table,
                               const Record& rec) override;

  errors::Error Transaction(const ctx::Context& c, const std::function<errors::Error(SimpleClient&)>& fn) override;

  // Ends the key conversions under way (the store's clean-up calls it) and waits, at most `wait`, for
  // them to stop.
  void StopConversions(std::chrono::steady_clock::duration wait = std::chrono::seconds(10));

  // Query operations (plain).
  errors::Result<int64_t> FindMany(const ctx::Context& c, std::string_view db, std::string_view table, QueryOption q,
                                   const Dest& result) override;
  errors::Result<int64_t> FindManyTable(const ctx::Context& c, std::string_view db, std::string_view table,
                                        QueryOption q, const Dest& result, const ColumnDescriptions& cols);
  errors::Result<int64_t> FindCount(const ctx::Context& c, std::string_view db, std::string_view table,
                                    QueryOption q) override;
  errors::Result<int64_t> CountUnreached(const ctx::Context& c, std::string_view db, std::string_view table,
                                         QueryOption q, const Reach& reach, const Walk& walk) override;
  errors::Result<int64_t> DeleteFilter(const ctx::Context& c, std::string_view db, std::string_view table,
                                       QueryOption q) override;
  errors::Result<int64_t> UpdateMany(const ctx::Context& c, std::string_view db, std::string_view table, QueryOption q,
                                     const Record& rec) override;
  errors::Result<int64_t> ReplaceMany(const ctx::Context& c, std::string_view db, std::string_view table, QueryOption q,
                                      const Record& rec) override;
  // Query operations (self-healing, lenient).
  errors::Result<int64_t> Count(const ctx::Context& c, std::string_view db, std::string_view table, QueryOption q,
                                const Record& model) override;
  errors::Result<int64_t> FindFilter(const ctx::Context& c, std::string_view db, std::string_view table, QueryOption q,
                                     const Dest& result) override;
  errors::Result<int64_t> FindFilterTable(const ctx::Context& c, std::string_view db, std::string_view table,
                                          QueryOption q, const Dest& result, const ColumnDescriptions& cols) override;
  errors::Result<int64_t> UpdateFilter(const ctx::Context& c, std::string_view db, std::string_view table,
                                       QueryOption q, const Record& rec) override;
  errors::Result<int64_t> ReplaceFilter(const ctx::Context& c, std::string_view db, std::string_view table,
                                        QueryOption q, const Record& rec) override;
  // FindFilter with one more repair round driven by `model` (missing columns and stale plans only).
  errors::Result<int64_t> FindManyWithType(const ctx::Context& c, std::string_view db, std::string_view table,
                                           QueryOption q, const Record& model, const Dest& result);
  // Raw conditions with "?" placeholders and their bound arguments, for the store's own use only: never
  // hand them text from a request. Errors come back as the server reported them.
  errors::Error FindWhere(const ctx::Context& c, std::string_view db, std::string_view table,
                          std::string_view condition, std::vector<Value> args, const Dest& result);
  errors::Result<int64_t> CountWhere(const ctx::Context& c, std::string_view db, std::string_view table,
                                     std::string_view condition, std::vector<Value> args);

  // Query translation helpers (query.h).
  std::string GetField(std::string_view field) const override;
  size_t ListLimit() const override;
  std::string JsonFilter(std::string_view field) const;
  std::vector<std::string> GetColumns(const Schema& s) const;

  // The repair-and-retry rule around a plain operation: strict answers 100030002 for a missing
  // database or table, lenient succeeds with 0 and the result untouched.
  errors::Result<int64_t> Heal(bool strict, const ctx::Context& c, std::string_view db, std::string_view table,
                               const Record& model, const std::function<errors::Result<int64_t>()>& base);

 private:
  errors::Error Migrate(const ctx::Context& c, std::string_view db, std::string_view table, const Schema& s);
  errors::Error MigrateOnce(const ctx::Context& c, std::string_view db, std::string_view table, const Schema& s);
  std::string ColumnDefinition(const Column& col, bool not_null) const;
  // The server's name of the project's database or schema, after WarnOfEarlierName.
  std::string ProjectName(std::string_view db) const;
  // On the first use of a project whose id has the hashed form: one warning when a database or schema
  // of the id's own name exists, where an earlier version kept the project's tables and which the store
  // no longer reads (it may be a long id's). One catalogue query per such project, none for other ids.
  void WarnOfEarlierName(std::string_view db) const;
  // MySQL: the collation that compares texts as PostgreSQL does (case and trailing blanks count), the
  // best the server has; empty when it has none of them.
  std::string ExactCollation();
  // MySQL: gives the table's key columns (its primary key and indexed columns) the exact collation where
  // they have another, as those of tables made by earlier versions in databases of a case-insensitive
  // default do. A column that cannot be converted is logged and stays as it was; the table stays usable.
  void ExactKeyColumns(const ctx::Context& c, std::string_view db, std::string_view table, const Schema& s);
  // The SQL name of the table for a statement on its rows. On MySQL only once the table's key columns
  // (those the catalogue names and those of `s`, when given) compare exactly: the first statement
  // starts their conversion, and it and every statement that comes meanwhile wait for it until their
  // context ends. The conversion runs on a connection of the pool, never a transaction's (which a
  // schema change would commit), under the store's own bound and stop.
  errors::Result<std::string> TableFor(const ctx::Context& c, std::string_view db, std::string_view table,
                                       const Schema* s);
  // Writes the columns' comments where the server takes them apart from the definition.
  void CommentColumns(const ctx::Context& c, std::string_view db, std::string_view table,
                      const std::vector<const Column*>& cols);
  // Creates the declared indexes the table lacks.
  void EnsureIndexes(const ctx::Context& c, std::string_view db, std::string_view table, const Schema& s);
  // The table's columns as the catalogue declares them, kept until the store changes the table, for
  // kColumnsKept at most; read again at once when they lack one of `names`. None where the table does
  // not exist yet.
  errors::Result<std::shared_ptr<const TableColumns>> ColumnsOf(const ctx::Context& c, std::string_view db,
                                                                std::string_view table,
                                                                const std::vector<std::string>& names = {});
  // Lets a filter on the table read its operands as their columns' kinds (a statement without a filter
  // needs no catalogue).
  errors::Error KnowColumns(const ctx::Context& c, std::string_view db, std::string_view table, const QueryOption& q,
                            Statement& st);
  // Forgets what ColumnsOf read of the table, or of every table of the project when `table` is empty.
  void ForgetColumns(std::string_view db, std::string_view table = {});
  // Runs a finished write; a failure classified, naming the field of a value the server refused.
  errors::Result<int64_t> Exec(const ctx::Context& c, const Bound& b);
  // Runs a finished select into the result; the server's error as it came, naming the field of a value
  // it refused.
  errors::Error Fill(const ctx::Context& c, const Bound& b, const Dest& result);
  // Runs a finished count.
  errors::Result<int64_t> CountRows(const ctx::Context& c, const Bound& b);
  // The columns and values record i writes (all of them, or for a partial update the non-empty ones),
  // times bound the way the server's time columns take them.
  std::pair<std::vector<std::string>, std::vector<Value>> RecordValues(std::string_view db, std::string_view table,
                                                                       const Record& rec, size_t i, bool partial,
                                                                       bool for_insert, ctx::Time now);
  // Full save: update every column of the row, insert (with update on conflict) when none changed.
  errors::Result<int64_t> SaveRecord(const ctx::Context& c, std::string_view db, std::string_view table,
                                     const std::optional<Value>& id, const Record& rec);

  std::shared_ptr<service::ormdb::DB> db_;
  int64_t queryMaxLength_ = 0;
  DBConfig cfg_;
  ctx::Clock& clock_;  // stamps record times
  // the handle over the pool, also in a transaction's store (db_ is then the transaction's)
  std::shared_ptr<service::ormdb::DB> root_;
  std::shared_ptr<ExactKeys> keys_ = std::make_shared<ExactKeys>();
  std::shared_ptr<EarlierNames> earlier_ = std::make_shared<EarlierNames>();
  std::shared_ptr<KnownColumns> columns_ = std::make_shared<KnownColumns>();
};

}  // namespace service::ormdb
