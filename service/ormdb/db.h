// The store's database handle: a dialect, a pool and statement logging. A handle bound to a
// transaction runs every statement on the transaction's connection.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "ctx/context.h"
#include "errors/errors.h"
#include "service/ormdb/conn.h"
#include "service/ormdb/dialect.h"

namespace service::ormdb {

struct LogSettings {
  int level = 3;  // 1 silent, 2 failed statements, 3 also slow ones, 4 every statement
};

class DB {
 public:
  virtual ~DB() = default;
  const Dialect& dialect() const { return *dialect_; }
  // The dialect's name: "mysql", "postgres" or "sqlite".
  std::string_view Name() const { return dialect_->Name(); }

  // One statement with bound parameters.
  virtual errors::Result<Rows> Run(const ctx::Context& c, std::string_view sql, std::vector<Value> params) = 0;
  // Runs fn inside one transaction: commit when it returns no error, roll back otherwise (also when
  // it throws, the exception going on).
  virtual errors::Error Transaction(const ctx::Context& c, const std::function<errors::Error(DB&)>& fn) = 0;

  // Closes the pool (nothing for a transaction's handle).
  virtual errors::Error Close() { return nullptr; }
  virtual std::shared_ptr<Pool> pool() const { return nullptr; }

 protected:
  DB(const Dialect& d, LogSettings l) : dialect_(&d), log_(l) {}
  // Logs the statement by its text with placeholders, never its values.
  void Log(const ctx::Context& c, std::string_view sql, size_t nparams, std::chrono::steady_clock::duration took,
           const errors::Error& err) const;
  const Dialect* dialect_;
  LogSettings log_;
};

// A handle over a pool of connections.
std::shared_ptr<DB> NewPoolDB(const Dialect& d, std::shared_ptr<Pool> pool, LogSettings l);

}  // namespace service::ormdb
