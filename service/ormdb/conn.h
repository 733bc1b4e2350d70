// Connections to the database servers and the pool that holds them.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "ctx/clock.h"
#include "ctx/context.h"
#include "errors/errors.h"
#include "service/ormdb/schema.h"

namespace service::ormdb {

// An error the PostgreSQL server reported; its text carries "(SQLSTATE xxxxx)".
class PgError final : public errors::ErrorValue {
 public:
  PgError(std::string code, std::string message) : Code(std::move(code)), Message(std::move(message)) {}
  std::string Code;  // SQLSTATE
  std::string Message;
  int Param = 0;       // the bound value (1-based) the server could not read, 0 when it names none
  std::string Column;  // the column the error is about, where the server names one
  std::string Text() const override { return "ERROR: " + Message + " (SQLSTATE " + Code + ")"; }
};

// An error the MySQL/MariaDB server reported; its text begins with "Error <number>".
class MySQLError final : public errors::ErrorValue {
 public:
  MySQLError(unsigned number, std::string state, std::string message)
      : Number(number), SQLState(std::move(state)), Message(std::move(message)) {}
  unsigned Number;
  std::string SQLState;
  std::string Message;
  std::string Text() const override { return "Error " + std::to_string(Number) + " (" + SQLState + "): " + Message; }
};

// What a server's error in the chain says, read from its code (SQLSTATE, MySQL error number) alone.
enum class ServerFault {
  kNone,        // no server error, or one of no class below
  kNoDB,        // the project's database (MySQL) or schema (PostgreSQL) is missing
  kNoTable,     // the table is missing
  kNoColumn,    // a column is missing
  kDuplicate,   // a unique key (the primary key or a unique index) holds the values already
  kNull,        // a column that takes no NULL was given none
  kBadValue,    // a value its column or expression cannot take
  kConstraint,  // another constraint refused the values
};
ServerFault FaultOf(const errors::Error& err);

// The server's error, naming the field of the statement's value that it could not take where the
// server says which value that was; `fields` gives the field of each bound value ("" for none).
errors::Error WithValueField(errors::Error err, const std::vector<std::string>& fields);
// The field WithValueField named in the chain, or nullptr.
const std::string* ValueFieldOf(const errors::Error& err);

// The error of a statement that its context ended (a deadline, a cancel): the context's error, which
// errors::Is finds, with the server's or client's report of the end. nullptr when `c` has not ended.
errors::Error EndedByContext(const ctx::Context& c, const errors::Error& report);

// One open connection. Not shared between threads while leased.
class Conn {
 public:
  virtual ~Conn() = default;
  // Runs one statement with its parameters bound; a cancelled context ends it.
  virtual errors::Result<Rows> Run(const ctx::Context& c, std::string_view sql, const std::vector<Value>& params) = 0;
  // False once the connection is unusable (lost, or left in an unknown state).
  virtual bool Healthy() const = 0;
};

// How long opening a connection (connecting, signing in, the session's setup) may take, whatever the
// caller's context allows: a server that answers nothing must not hold the opener.
constexpr std::chrono::seconds kConnectBound{10};

// Runs `open` under the caller's context and `bound`: the caller's end answers its error (as
// EndedByContext), an end by the bound alone is a failure of the store.
errors::Result<std::unique_ptr<Conn>> OpenWithin(
    const ctx::Context& c, std::chrono::seconds bound,
    const std::function<errors::Result<std::unique_ptr<Conn>>(const ctx::Context&)>& open);

// Opens PostgreSQL connections from a libpq connection text ("host=... port=..."); the text's
// connect_timeout, when it has one, is the opening's bound instead of kConnectBound.
errors::Result<std::unique_ptr<Conn>> OpenPostgres(const ctx::Context& c, const std::string& conninfo,
                                                   const std::vector<std::string>& setup);

// Ends the statements of a pool's MySQL connections with KILL QUERY from a connection of its own, held
// open beside the pool: once the server has no connection to spare, a new one for the kill is refused.
class MySQLKills;
std::shared_ptr<MySQLKills> NewMySQLKills(std::string dsn);
// Opens MySQL connections from a connection text "user:password@tcp(host:port)/db?params". `kills`
// (opened with the first connection) ends their statements when their context ends; nullptr: the
// server's own statement deadline (MariaDB) and shutting the socket are all there is.
errors::Result<std::unique_ptr<Conn>> OpenMySQL(const ctx::Context& c, const std::string& dsn,
                                                const std::vector<std::string>& setup,
                                                std::shared_ptr<MySQLKills> kills = nullptr);

struct PoolLimits {
  int64_t max_open = 0;                  // <= 0: no limit
  int64_t max_idle = 0;                  // <= 0: no idle connection is kept
  std::chrono::seconds max_lifetime{0};  // <= 0: connections are not closed for age
};

// A bounded pool: a checkout waits, until its context ends, while max_open connections are out, and
// opens a new connection under its context.
class Pool : public std::enable_shared_from_this<Pool> {
 public:
  using Factory = std::function<errors::Result<std::unique_ptr<Conn>>(const ctx::Context&)>;
  explicit Pool(Factory f, ctx::Clock& clock = ctx::SystemClock()) : factory_(std::move(f)), clock_(clock) {}
  ~Pool();

  class Lease {
   public:
    Lease() = default;
    Lease(std::shared_ptr<Pool> p, std::unique_ptr<Conn> c, ctx::Time born)
        : pool_(std::move(p)), conn_(std::move(c)), born_(born) {}
    Lease(Lease&&) = default;
    Lease& operator=(Lease&& o) noexcept {
      Return();
      pool_ = std::move(o.pool_);
      conn_ = std::move(o.conn_);
      born_ = o.born_;
      return *this;
    }
    ~Lease() { Return(); }
    Conn* operator->() const { return conn_.get(); }
    Conn& operator*() const { return *conn_; }
    // Closes the connection instead of returning it.
    void Discard() { conn_.reset(); }

   private:
    void Return();
    std::shared_ptr<Pool> pool_;
    std::unique_ptr<Conn> conn_;
    ctx::Time born_{};
  };

  errors::Result<Lease> Acquire(const ctx::Context& c);
  void SetLimits(PoolLimits l);
  // Closes the idle connections; leased ones close when they come back. Acquire fails afterwards.
  errors::Error Close();

  struct Stats {
    int64_t open = 0, idle = 0, waiting = 0;
  };
  Stats GetStats() const;

 private:
  struct Idle {
    std::unique_ptr<Conn> conn;
    ctx::Time born;
  };
  void Release(std::unique_ptr<Conn> c, ctx::Time born);
  bool Expired(ctx::Time born) const;

  Factory factory_;
  ctx::Clock& clock_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Idle> idle_;
  PoolLimits limits_;
  int64_t open_ = 0;
  int64_t waiting_ = 0;
  bool closed_ = false;
};

extern const errors::Error ErrPoolClosed;  // "sql: database is closed"

}  // namespace service::ormdb
