#include "service/ormdb/db.h"

#include <chrono>

#include "logger/logger.h"

namespace service::ormdb {

void DB::Log(const ctx::Context& c, std::string_view sql, size_t nparams, std::chrono::steady_clock::duration took,
             const errors::Error& err) const {
  double ms = std::chrono::duration<double, std::milli>(took).count();
  if (err && log_.level >= 2) {
    auto log = logger::WithContext(logger::NewErrorContext(c, err));
    // a project's database, schema or table that does not exist yet is no failure: a read finds nothing
    // there, and a write makes it
    const ServerFault fault = FaultOf(err);
    if (fault == ServerFault::kNoDB || fault == ServerFault::kNoTable) {
      log.Debugf("[{:.3f}ms] {} (参数 {} 个)", ms, sql, nparams);
    } else {
      log.Errorf("[{:.3f}ms] {} (参数 {} 个)", ms, sql, nparams);
    }
  } else if (!err && log_.level >= 3 && took > std::chrono::milliseconds(200)) {
    logger::WithContext(c).Warnf("SLOW SQL >= 200ms [{:.3f}ms] {} (参数 {} 个)", ms, sql, nparams);
  } else if (!err && log_.level >= 4) {
    logger::WithContext(c).Infof("[{:.3f}ms] {} (参数 {} 个)", ms, sql, nparams);
  }
}

namespace {

class TxDB final : public DB {
 public:
  TxDB(const Dialect& d, LogSettings l, Conn& conn) : DB(d, l), conn_(conn) {}
  errors::Result<Rows> Run(const ctx::Context& c, std::string_view sql, std::vector<Value> params) override {
    auto start = std::chrono::steady_clock::now();
    auto r = conn_.Run(c, sql, params);
    Log(c, sql, params.size(), std::chrono::steady_clock::now() - start, r ? nullptr : r.error());
    return r;
  }
  errors::Error Transaction(const ctx::Context& c, const std::function<errors::Error(DB&)>& fn) override {
    // nested: run in the same transaction
    return fn(*this);
  }

 private:
  Conn& conn_;
};

class PoolDB final : public DB {
 public:
  PoolDB(const Dialect& d, std::shared_ptr<Pool> p, LogSettings l) : DB(d, l), pool_(std::move(p)) {}

  errors::Result<Rows> Run(const ctx::Context& c, std::string_view sql, std::vector<Value> params) override {
    auto lease = pool_->Acquire(c);
    if (!lease) return errors::Fail(lease.error());
    auto start = std::chrono::steady_clock::now();
    auto r = (*lease)->Run(c, sql, params);
    Log(c, sql, params.size(), std::chrono::steady_clock::now() - start, r ? nullptr : r.error());
    return r;
  }

  errors::Error Transaction(const ctx::Context& c, const std::function<errors::Error(DB&)>& fn) override {
    auto lease = pool_->Acquire(c);
    if (!lease) return lease.error();
    Conn& conn = **lease;
    TxDB tx(*dialect_, log_, conn);
    if (auto b = tx.Run(c, "BEGIN", {}); !b) return b.error();
    // the end of the transaction waits on the server no longer than its caller does either; once the
    // caller's context has ended, closing the connection rolls back without a word to a server that may
    // answer nothing
    auto rollback = [&] {
      if (ctx::Ended(c) || !tx.Run(c, "ROLLBACK", {})) lease->Discard();
    };
    errors::Error err;
    try {
      err = fn(tx);
    } catch (...) {
      rollback();
      throw;
    }
    if (err) {
      rollback();
      return err;
    }
    auto cm = tx.Run(c, "COMMIT", {});
    if (!cm) {
      lease->Discard();
      return cm.error();
    }
    return nullptr;
  }

  errors::Error Close() override { return pool_->Close(); }
  std::shared_ptr<Pool> pool() const override { return pool_; }

 private:
  std::shared_ptr<Pool> pool_;
};

}  // namespace

std::shared_ptr<DB> NewPoolDB(const Dialect& d, std::shared_ptr<Pool> pool, LogSettings l) {
  return std::make_shared<PoolDB>(d, std::move(pool), l);
}

}  // namespace service::ormdb
