/*
 * Lends out database connections and takes them back, within limits on how many are open, idle and
 * how old. Acquire prefers an idle connection, else opens one through factory_, else waits on cv_
 * until Release, Close, SetLimits or the context's end wakes it. open_ counts leased, idle and
 * still opening connections alike, and mu_ guards it together with idle_. Connections are opened
 * and closed outside that lock, so a slow server does not hold up other callers.
 */
#include "service/ormdb/conn.h"

namespace service::ormdb {

const errors::Error ErrPoolClosed = errors::Plain("sql: database is closed");

Pool::~Pool() { (void)Close(); }

void Pool::Lease::Return() {
  // A lease whose connection is gone still reports back, since its slot in open_ has to be freed.
  // Resetting pool_ makes a second Return do nothing.
  if (pool_ && conn_)
    pool_->Release(std::move(conn_), born_);
  else if (pool_)
    pool_->Release(nullptr, born_);
  pool_.reset();
}

bool Pool::Expired(ctx::Time born) const {
  return limits_.max_lifetime.count() > 0 && clock_.Now() - born >= limits_.max_lifetime;
}

errors::Result<Pool::Lease> Pool::Acquire(const ctx::Context& c) {
  // wake this waiter when its context ends; registered before the lock, since it may run at once
  auto sub = c.OnDone([this] {
    { std::lock_guard g(mu_); }
    // Without the empty locked block above, this could fall between a waiter's check of c.Err()
    // and its wait, and be lost.
    cv_.notify_all();
  });
  std::unique_lock lk(mu_);
  for (;;) {
    if (closed_) return errors::Fail(ErrPoolClosed);
    if (auto e = c.Err()) return errors::Fail(e);
    while (!idle_.empty()) {
      Idle i = std::move(idle_.front());
      idle_.pop_front();
      if (Expired(i.born) || !i.conn->Healthy()) {
        --open_;
        lk.unlock();
        i.conn.reset();
        lk.lock();
        continue;
      }
      return Lease(shared_from_this(), std::move(i.conn), i.born);
    }
    if (limits_.max_open <= 0 || open_ < limits_.max_open) break;
    ++waiting_;
    cv_.wait(lk);
    --waiting_;
  }
  // Takes the slot before connecting, so that concurrent callers cannot exceed max_open; a failed
  // connect gives it back.
  ++open_;
  lk.unlock();
  auto conn = factory_(c);
  if (!conn) {
    lk.lock();
    --open_;
    lk.unlock();
    cv_.notify_one();
    return errors::Fail(conn.error());
  }
  return Lease(shared_from_this(), std::move(*conn), clock_.Now());
}

void Pool::Release(std::unique_ptr<Conn> c, ctx::Time born) {
  std::unique_lock lk(mu_);
  bool keep = c && !closed_ && c->Healthy() && !Expired(born) && limits_.max_idle > 0 &&
              static_cast<int64_t>(idle_.size()) < limits_.max_idle;
  if (keep) {
    idle_.push_back({std::move(c), born});
  } else {
    --open_;
  }
  lk.unlock();
  c.reset();  // close outside the lock
  cv_.notify_one();
}

void Pool::SetLimits(PoolLimits l) {
  std::deque<Idle> drop;
  {
    std::lock_guard g(mu_);
    limits_ = l;
    int64_t keep = l.max_idle > 0 ? l.max_idle : 0;
    while (static_cast<int64_t>(idle_.size()) > keep) {
      drop.push_back(std::move(idle_.back()));
      idle_.pop_back();
      --open_;
    }
  }
  cv_.notify_all();
}

errors::Error Pool::Close() {
  std::deque<Idle> drop;
  {
    std::lock_guard g(mu_);
    closed_ = true;
    open_ -= static_cast<int64_t>(idle_.size());
    drop.swap(idle_);
  }
  cv_.notify_all();
  return nullptr;
}

Pool::Stats Pool::GetStats() const {
  std::lock_guard g(mu_);
  return {open_, static_cast<int64_t>(idle_.size()), waiting_};
}

}  // namespace service::ormdb
