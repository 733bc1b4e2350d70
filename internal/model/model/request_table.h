// Request correlation on one stream kind of one connected service: request id -> a one-slot queue for
// the reply. The requester adds its id before it sends and deletes it on every way out; the stream's
// receive loop hands each reply over with Result, which never waits: a reply whose id is unknown, or
// whose slot is already taken, is dropped.
//
// The table is also the service's gate: Close fails every waiter at once and refuses further Adds, so
// requests to a service that left the registry end without waiting for their deadline; Open lets requests
// in again when it comes back.
#pragma once

#include <condition_variable>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "ctx/context.h"
#include "driver/driver.pb.h"
#include "errors/errors.h"

namespace internal::model {

// Why a wait ended without a reply.
struct WaitError {
  enum Reason {
    kContextEnded,  // the caller's context ended first; cause: its Err()
    kServiceGone,   // the service left the registry; cause: why its streams are gone
  };
  Reason reason = kContextEnded;
  errors::Error cause;
};

// The one-slot queue of one request. The waiter either blocks (Wait) or leaves a callback (Then);
// either way it learns the first of: the reply, the gate's failure, the end of its context.
template <class Reply>
class ReplyQueue : public std::enable_shared_from_this<ReplyQueue<Reply>> {
 public:
  using Outcome = std::expected<Reply, WaitError>;
  using Callback = std::function<void(Outcome)>;

  // From a receive loop: takes the reply when the slot is free and nothing ended the wait; false when the
  // reply was dropped. Never waits; a callback left by Then runs on this thread.
  bool Put(Reply&& r) {
    std::unique_lock lk(mu_);
    if (finished_ || reply_ || failure_) return false;
    if (!cb_) {
      reply_ = std::move(r);
      lk.unlock();
      cv_.notify_all();
      return true;
    }
    Finish(std::move(lk), Outcome(std::move(r)));
    return true;
  }

  // Ends the wait with a failure unless a reply is already in the slot.
  void Fail(WaitError e) {
    std::unique_lock lk(mu_);
    if (finished_ || reply_ || failure_) return;
    if (!cb_) {
      failure_ = std::move(e);
      lk.unlock();
      cv_.notify_all();
      return;
    }
    Finish(std::move(lk), std::unexpected(std::move(e)));
  }

  // The callback form: `f` runs once, on the thread that ends the wait (a stream's receive thread, the
  // thread that ends the context or closes the gate, or this one when the wait is already over). Keep it
  // short: hand real work to a pool. Call Then (or Wait) once.
  void Then(const ctx::Context& c, Callback f) {
    std::unique_lock lk(mu_);
    if (reply_ || failure_) {
      cb_ = std::move(f);
      Finish(std::move(lk), TakeLocked());
      return;
    }
    cb_ = std::move(f);
    ctx_ = c;
    lk.unlock();
    std::weak_ptr<ReplyQueue> weak = this->weak_from_this();
    ctx::Subscription sub = c.OnDone([weak] {
      if (auto self = weak.lock()) self->Fail(WaitError{WaitError::kContextEnded, self->ctx_.Err()});
    });
    lk.lock();
    if (!finished_) sub_ = std::move(sub);
  }

  // The blocking form: waits for the reply, the gate's failure or the end of the context.
  Outcome Wait(const ctx::Context& c) {
    std::weak_ptr<ReplyQueue> weak = this->weak_from_this();
    ctx::Subscription sub = c.OnDone([weak] {
      if (auto self = weak.lock()) {
        { std::lock_guard lk(self->mu_); }  // orders the notify after the waiter's check
        self->cv_.notify_all();
      }
    });
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return reply_ || failure_ || c.Done(); });
    if (!reply_ && !failure_) failure_ = WaitError{WaitError::kContextEnded, c.Err()};
    finished_ = true;
    Outcome out = TakeLocked();
    lk.unlock();
    return out;
  }

 private:
  Outcome TakeLocked() {
    if (reply_) {
      Outcome o(std::move(*reply_));
      reply_.reset();
      return o;
    }
    return std::unexpected(std::move(*failure_));
  }
  // Runs the callback after the lock is released; the context's registration goes with it.
  void Finish(std::unique_lock<std::mutex> lk, Outcome o) {
    finished_ = true;
    Callback cb = std::move(cb_);
    ctx::Subscription sub = std::move(sub_);
    lk.unlock();
    sub.Reset();
    cb(std::move(o));
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<Reply> reply_;
  std::optional<WaitError> failure_;
  Callback cb_;
  ctx::Context ctx_;  // the waiter's, read when it ends
  ctx::Subscription sub_;
  bool finished_ = false;  // the outcome was handed out; later replies are dropped
};

template <class Reply>
class RequestTable {
 public:
  using Queue = ReplyQueue<Reply>;

  // A new queue under the id (replacing any queue of that id); nullptr once the gate is closed.
  std::shared_ptr<Queue> Add(const std::string& id) {
    auto q = std::make_shared<Queue>();
    std::lock_guard lk(mu_);
    if (closed_) return nullptr;
    if (!request_) request_ = std::make_unique<Map>();
    (*request_)[id] = q;
    return q;
  }

  // Hands a reply to the queue of its request id. False when it was dropped (unknown id, slot taken).
  bool Result(Reply&& r) {
    std::shared_ptr<Queue> q;
    {
      std::lock_guard lk(mu_);
      if (!request_) return false;
      auto it = request_->find(r.request());
      if (it == request_->end()) return false;
      q = it->second;
    }
    return q->Put(std::move(r));
  }

  void Delete(const std::string& id) {
    std::lock_guard lk(mu_);
    if (request_) request_->erase(id);
  }

  // Shuts the gate: Add refuses from now on. Returns the queues waiting now, for the caller to fail once
  // its own locks are released (failing one may run its callback). Entries stay until their requests
  // delete them.
  std::vector<std::shared_ptr<Queue>> Shut() {
    std::lock_guard lk(mu_);
    if (closed_) return {};
    closed_ = true;
    std::vector<std::shared_ptr<Queue>> waiting;
    if (request_) {
      waiting.reserve(request_->size());
      for (const auto& [id, q] : *request_) waiting.push_back(q);
    }
    return waiting;
  }
  // Closes the gate: every queue in the table fails at once with kServiceGone, and Add refuses from now
  // on.
  void Close(errors::Error cause) {
    for (auto& q : Shut()) q->Fail(WaitError{WaitError::kServiceGone, cause});
  }
  // Opens the gate again: the service is back in the registry. The queues it failed stay failed.
  void Open() {
    std::lock_guard lk(mu_);
    closed_ = false;
  }

  bool Closed() const {
    std::lock_guard lk(mu_);
    return closed_;
  }
  size_t Size() const {
    std::lock_guard lk(mu_);
    return request_ ? request_->size() : 0;
  }

 private:
  using Map = std::unordered_map<std::string, std::shared_ptr<Queue>>;
  mutable std::mutex mu_;
  std::unique_ptr<Map> request_;  // made by the first request: most kinds of most services see none
  bool closed_ = false;
};

// The seven tables under the names of their kinds (tag writes share the run stream's messages).
using SchemaRequest = RequestTable<::driver::SchemaResult>;
using StartRequest = RequestTable<::driver::StartResult>;
using RunRequest = RequestTable<::driver::RunResult>;
using WriteTagRequest = RequestTable<::driver::RunResult>;
using BatchRunRequest = RequestTable<::driver::BatchRunResult>;
using DebugRequest = RequestTable<::driver::Debug>;
using HttpProxyRequest = RequestTable<::driver::HttpProxyResult>;

}  // namespace internal::model
