/*
 * Talks to one Redis server through hiredis, in a blocking and an asynchronous way. Conn is a
 * single socket that dials, authenticates, sends a batch and reads its replies within the limits
 * of the options and the context. Node keeps a bounded pool of such connections and lends one to
 * each round trip. AsyncNode runs one thread with one connection, on which commands of many
 * callers are sent together and answered in order through callbacks. The helpers at the end wrap
 * commands in a transaction and read cluster redirections.
 */
#include "service/redisdb/node.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>
#include <sys/time.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <deque>
#include <thread>

#include <hiredis/hiredis.h>

namespace service::redisdb::detail {
namespace {

using Steady = std::chrono::steady_clock;

// How often a blocked read looks at its context for a cancellation.
constexpr auto kCancelSlice = std::chrono::milliseconds(20);
// An idle connection older than this is checked before use.
constexpr auto kStaleCheck = std::chrono::seconds(1);

timeval ToTimeval(Steady::duration d) {
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(d).count();
  // A zero timeval means no limit to a socket, so a deadline that has just passed must still give
  // a small positive time.
  if (us < 1000) us = 1000;
  return timeval{static_cast<time_t>(us / 1000000), static_cast<suseconds_t>(us % 1000000)};
}

// The earlier of now + limit and the context's deadline.
Steady::time_point DeadlineOf(const ctx::Context& c, std::chrono::milliseconds limit) {
  auto d = Steady::now() + limit;
  if (auto cd = c.Deadline(); cd && *cd < d) d = *cd;
  return d;
}

// Makes a deep copy, so the hiredis reply can be freed at once. Strings are copied by length,
// which keeps zero bytes, and a reply type without a case here becomes kNil.
Reply Convert(const redisReply* r) {
  Reply out;
  switch (r->type) {
    case REDIS_REPLY_STRING:
      out.type = Reply::Type::kString;
      out.str.assign(r->str, r->len);
      break;
    case REDIS_REPLY_STATUS:
      out.type = Reply::Type::kStatus;
      out.str.assign(r->str, r->len);
      break;
    case REDIS_REPLY_ERROR:
      out.type = Reply::Type::kError;
      out.str.assign(r->str, r->len);
      break;
    case REDIS_REPLY_INTEGER:
      out.type = Reply::Type::kInteger;
      out.integer = r->integer;
      break;
    case REDIS_REPLY_ARRAY:
      out.type = Reply::Type::kArray;
      out.elements.reserve(r->elements);
      for (size_t i = 0; i < r->elements; ++i) out.elements.push_back(Convert(r->element[i]));
      break;
    default:
      out.type = Reply::Type::kNil;
  }
  return out;
}

// The context's error, also when its deadline has passed but its timer has not fired yet.
using ctx::Ended;

bool SplitAddr(const std::string& addr, std::string& host, int& port) {
  // The last colon splits off the port, so a bracketed IPv6 host keeps its own colons. The port
  // must be a whole number from 1 to 65535; 6379x is refused.
  auto pos = addr.rfind(':');
  if (pos == std::string::npos) return false;
  host = addr.substr(0, pos);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  auto p = std::string_view(addr).substr(pos + 1);
  auto [ptr, ec] = std::from_chars(p.data(), p.data() + p.size(), port);
  return ec == std::errc() && ptr == p.data() + p.size() && port > 0 && port < 65536;
}

}  // namespace

Conn::~Conn() {
  if (rc_ != nullptr) redisFree(rc_);
}

errors::Error Conn::Fail(std::string what) {
  // Makes Release discard the connection; otherwise replies still on their way could be taken for
  // the answers to a later command.
  broken_ = true;
  return errors::Errorf("redis: {} {}: {}", what, addr_, rc_->err != 0 ? rc_->errstr : "i/o error");
}

errors::Result<std::unique_ptr<Conn>> Conn::Dial(const std::string& addr, const Options& o, const ctx::Context& c) {
  if (auto e = c.Err()) return errors::Fail(e);
  std::string host;
  int port = 0;
  if (!SplitAddr(addr, host, port)) return errors::Fail(errors::Errorf("redis: bad address {:?}", addr));
  // The smaller limit wins: with a dial_timeout of 5 s and 2 s left in the context, connecting may
  // take 2 s.
  auto limit = DeadlineOf(c, o.dial_timeout) - Steady::now();
  if (limit <= Steady::duration::zero()) return errors::Fail(ctx::DeadlineExceeded);
  redisContext* rc = redisConnectWithTimeout(host.c_str(), port, ToTimeval(limit));
  if (rc == nullptr) return errors::Fail(errors::Errorf("redis: dial {}: out of memory", addr));
  if (rc->err != 0) {
    auto e = errors::Errorf("redis: dial {}: {}", addr, rc->errstr);
    redisFree(rc);
    return errors::Fail(e);
  }
  std::unique_ptr<Conn> conn(new Conn(rc, addr, o));
  redisEnableKeepAlive(rc);
  redisSetTimeout(rc, ToTimeval(o.write_timeout));
  // Authenticate and pick the database before the connection is handed out.
  std::vector<Args> init;
  if (!o.password.empty()) init.push_back({"AUTH", o.password});
  if (o.db != 0) init.push_back({"SELECT", std::to_string(o.db)});
  if (!init.empty()) {
    std::vector<const Args*> ptrs;
    for (auto& a : init) ptrs.push_back(&a);
    std::vector<Reply> replies;
    if (auto e = conn->RoundTrip(c, ptrs, replies)) return errors::Fail(e);
    for (auto& r : replies) {
      // RoundTrip reports no error for an error reply, so a refused password or database has to be
      // caught here.
      if (r.IsError()) return errors::Fail(r.Err());
    }
  }
  conn->last_used = Steady::now();
  return conn;
}

// Sends all commands together and appends one reply per command, in order; error replies count as
// replies. An error result concerns the context, the connection or the protocol. If the context
// has ended before anything is buffered, the connection stays usable; each later failure marks it
// broken.
errors::Error Conn::RoundTrip(const ctx::Context& c, std::span<const Args* const> cmds, std::vector<Reply>& out) {
  if (auto e = Ended(c)) return e;
  std::vector<const char*> argv;
  std::vector<size_t> lens;
  for (const Args* a : cmds) {
    argv.clear();
    lens.clear();
    for (const auto& s : *a) {
      argv.push_back(s.data());
      lens.push_back(s.size());
    }
    if (redisAppendCommandArgv(rc_, static_cast<int>(argv.size()), argv.data(), lens.data()) != REDIS_OK) {
      return Fail("write");
    }
  }
  // Writes are bounded by the socket's send time-out. It stays at write_timeout between commands and
  // is only changed (a system call) while a context deadline is nearer than that.
  auto now = Steady::now();
  if (auto cd = c.Deadline(); cd && *cd < now + o_.write_timeout) {
    redisSetTimeout(rc_, ToTimeval(*cd - now));
    short_timeout_ = true;
  } else if (short_timeout_) {
    redisSetTimeout(rc_, ToTimeval(o_.write_timeout));
    short_timeout_ = false;
  }
  int done = 0;
  while (!done) {
    if (redisBufferWrite(rc_, &done) != REDIS_OK) return Fail("write");
  }
  // One limit covers the replies of the whole batch, and it starts after the writing is done.
  auto read_deadline = DeadlineOf(c, o_.read_timeout);
  out.reserve(out.size() + cmds.size());
  for (size_t i = 0; i < cmds.size(); ++i) {
    void* raw = nullptr;
    for (;;) {
      // The parser is asked before the socket, since one read may have brought several replies; a
      // null raw means that more bytes are needed.
      if (redisReaderGetReply(rc_->reader, &raw) != REDIS_OK) {
        broken_ = true;
        return errors::Errorf("redis: read {}: protocol error: {}", addr_, rc_->reader->errstr);
      }
      if (raw != nullptr) break;
      auto left = read_deadline - Steady::now();
      if (left <= Steady::duration::zero()) {
        broken_ = true;
        if (auto e = Ended(c)) return e;
        return errors::Errorf("redis: read {}: i/o timeout", addr_);
      }
      pollfd p{rc_->fd, POLLIN, 0};
      auto wait = std::min<Steady::duration>(left, kCancelSlice);
      // Rounding up matters: 0.4 ms cut to 0 would make the poll return at once and the loop spin
      // until the deadline.
      int n = ::poll(&p, 1, static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(wait).count()));
      if (n < 0 && errno != EINTR) return Fail("read");
      if (n <= 0) {
        if (auto e = c.Err()) {
          broken_ = true;
          return e;
        }
        continue;
      }
      if (redisBufferRead(rc_) != REDIS_OK) return Fail("read");
    }
    auto* r = static_cast<redisReply*>(raw);
    out.push_back(Convert(r));
    freeReplyObject(r);
  }
  last_used = Steady::now();
  return nullptr;
}

bool Conn::Healthy() const {
  pollfd p{rc_->fd, POLLIN, 0};
  // Readable while idle means EOF or data nobody asked for: either way the connection is done.
  return ::poll(&p, 1, 0) == 0;
}

Node::Node(std::string addr, Options o) : addr_(std::move(addr)), o_(std::move(o)) {
  // A size of 0 or less means ten connections per hardware thread. hardware_concurrency may return
  // 0 when it cannot tell, which without the max would leave no room for a connection.
  max_ = o_.pool_size > 0 ? static_cast<size_t>(o_.pool_size)
                          : 10 * std::max<size_t>(1, std::thread::hardware_concurrency());
}

Node::~Node() { Close(); }

void Node::Close() {
  std::vector<std::unique_ptr<Conn>> drop;
  {
    std::lock_guard lk(mu_);
    closed_ = true;
    // Idle connections are taken out under the lock and closed after it is released. Those on loan
    // still count in total_ until Release drops them.
    drop.swap(idle_);
    total_ -= drop.size();
  }
  cv_.notify_all();
}

// total_ counts idle and lent connections together and is kept at or below max_. The caller must
// hand the connection back through Release, or its place in the pool is lost.
errors::Result<std::unique_ptr<Conn>> Node::Acquire(const ctx::Context& c) {
  // Waiting for a free connection is bounded like a command.
  auto deadline = DeadlineOf(c, o_.read_timeout + std::chrono::seconds(1));
  std::unique_lock lk(mu_);
  for (;;) {
    if (closed_) return errors::Fail(errors::Plain("redis: client is closed"));
    while (!idle_.empty()) {
      // The most recently returned connection is taken first, as it is the least likely to have
      // gone stale.
      auto conn = std::move(idle_.back());
      idle_.pop_back();
      if (Steady::now() - conn->last_used < kStaleCheck || conn->Healthy()) return conn;
      --total_;  // dropped when `conn` goes out of scope
    }
    if (total_ < max_) {
      // The place is claimed before unlocking, so other threads cannot pass the limit while this
      // one dials without the lock. A failed dial gives the place back and wakes one waiter to try
      // it.
      ++total_;
      lk.unlock();
      auto conn = Conn::Dial(addr_, o_, c);
      if (!conn) {
        lk.lock();
        --total_;
        cv_.notify_one();
        return errors::Fail(conn.error());
      }
      return std::move(*conn);
    }
    if (auto e = Ended(c)) return errors::Fail(e);
    if (Steady::now() >= deadline) return errors::Fail(errors::Plain("redis: connection pool timeout"));
    // Wakes at least every 20 ms, so an ended context is noticed without a notification.
    cv_.wait_until(lk, std::min(deadline, Steady::now() + kCancelSlice));
  }
}

void Node::Release(std::unique_ptr<Conn> conn) {
  {
    std::lock_guard lk(mu_);
    if (conn->Broken() || closed_) {
      --total_;
    } else {
      idle_.push_back(std::move(conn));
    }
  }
  // One waiter is woken in both cases, since either an idle connection or a free place has
  // appeared.
  cv_.notify_one();
}

errors::Result<std::vector<Reply>> Node::DoMany(const ctx::Context& c, std::span<const Args* const> cmds) {
  auto conn = Acquire(c);
  if (!conn) return errors::Fail(conn.error());
  std::vector<Reply> out;
  auto e = (*conn)->RoundTrip(c, cmds, out);
  // Comes before the error check, so the connection is given back on failure too; Release itself
  // sorts out a broken one.
  Release(std::move(*conn));
  if (e) return errors::Fail(e);
  return out;
}

errors::Result<Reply> Node::Do(const ctx::Context& c, const Args& a) {
  const Args* one[] = {&a};
  auto r = DoMany(c, one);
  if (!r) return errors::Fail(r.error());
  return std::move(r->front());
}

int Conn::Fd() const { return rc_->fd; }

AsyncNode::AsyncNode(std::string addr, Options o) : addr_(std::move(addr)), o_(std::move(o)) {
  // Wakes the loop from its poll when a command arrives or the node closes. Without this
  // descriptor Do refuses commands.
  wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

AsyncNode::~AsyncNode() {
  Close();
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

void AsyncNode::Close() {
  std::thread t;
  {
    std::lock_guard lk(mu_);
    closed_ = true;
    t = std::move(thread_);
  }
  uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(wake_fd_, &one, sizeof one);
  if (t.joinable() && t.get_id() != std::this_thread::get_id()) {
    t.join();
  } else if (t.joinable()) {
    t.detach();  // closed from one of its own callbacks
  }
}

// The callback runs on the loop's thread, or on the caller's if the node is closed. It should not
// block, as it would hold up the other commands of this connection.
void AsyncNode::Do(const ctx::Context& c, Args a, Callback done) {
  auto deadline = c.Deadline();
  {
    std::unique_lock lk(mu_);
    if (!closed_ && wake_fd_ >= 0) {
      if (!thread_.joinable()) thread_ = std::thread([this] { Loop(); });
      queue_.push_back(Item{c, std::move(a), std::move(done), {}, deadline});
      // The eventfd is written just when the loop has found the queue empty. Clearing the flag
      // under the lock lets a burst of commands cost one wake-up.
      bool wake = waiting_;
      waiting_ = false;
      lk.unlock();
      if (wake) {
        uint64_t one = 1;
        [[maybe_unused]] auto n = ::write(wake_fd_, &one, sizeof one);
      }
      return;
    }
  }
  done(errors::Fail(errors::Plain("redis: client is closed")));
}

// Connection, parser and in-flight list belong to this thread alone; the lock is taken just to
// check closed_, swap the queue and set waiting_. A round takes the whole queue, sends it, reads
// what has arrived, and goes to sleep in poll when the queue was empty.
void AsyncNode::Loop() {
  std::unique_ptr<Conn> conn;
  std::unique_ptr<redisReader, void (*)(redisReader*)> reader(nullptr, redisReaderFree);
  std::deque<Item> inflight;  // sent, in order, waiting for their replies
  std::vector<Item> fresh;
  std::string out;
  std::vector<const char*> argv;
  std::vector<size_t> lens;
  char buf[16384];
  const ctx::Context bg = ctx::Context::Background();

  auto fail = [](auto& items, const errors::Error& e) {
    for (auto& it : items) {
      if (it.done) it.done(errors::Fail(e));
    }
    items.clear();
  };
  // Losing the connection fails whatever is in flight, because no reply can be matched any more.
  // The commands are not sent again here, as the server may have run them already.
  auto drop = [&](const errors::Error& e) {
    conn.reset();
    reader.reset();
    fail(inflight, e);
  };
  // Reads what has arrived without waiting and answers the commands it completes.
  auto read_ready = [&]() -> bool {
    while (conn) {
      ssize_t n = ::recv(conn->Fd(), buf, sizeof buf, MSG_DONTWAIT);
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        drop(errors::Errorf("redis: read {}: {}", addr_, n == 0 ? "connection closed" : std::strerror(errno)));
        return false;
      }
      conn->last_used = Steady::now();
      redisReaderFeed(reader.get(), buf, static_cast<size_t>(n));
      for (;;) {
        void* raw = nullptr;
        if (redisReaderGetReply(reader.get(), &raw) != REDIS_OK) {
          // The message is built before drop runs, which matters because drop frees the reader
          // that holds errstr.
          drop(errors::Errorf("redis: read {}: protocol error: {}", addr_, reader->errstr));
          return false;
        }
        if (raw == nullptr) break;
        auto* r = static_cast<redisReply*>(raw);
        Reply reply = Convert(r);
        freeReplyObject(r);
        if (inflight.empty()) {
          drop(errors::Errorf("redis: read {}: a reply nobody asked for", addr_));
          return false;
        }
        // Replies come in the order of sending, so this one belongs to the oldest command in
        // flight.
        Item it = std::move(inflight.front());
        inflight.pop_front();
        if (it.done) it.done(std::move(reply));  // empty: answered already, its context ended
      }
      if (static_cast<size_t>(n) < sizeof buf) return true;
    }
    return true;
  };

  while (true) {
    {
      std::lock_guard lk(mu_);
      if (closed_) break;
      fresh.swap(queue_);
      // Set under the same lock as the look at the queue: a command queued from now on sees the
      // flag and writes to the eventfd, so the poll below cannot miss it.
      waiting_ = fresh.empty();
    }
    if (!fresh.empty()) {
      // commands whose requests are gone are answered with their context's error, unsent
      std::erase_if(fresh, [](Item& it) {
        if (auto e = Ended(it.c)) {
          it.done(errors::Fail(e));
          return true;
        }
        return false;
      });
      if (conn && inflight.empty() && Steady::now() - conn->last_used >= kStaleCheck && !conn->Healthy()) {
        conn.reset();
      }
      if (!conn && !fresh.empty()) {
        // The connection serves many callers, so one caller's deadline must not limit the dial;
        // dial_timeout still does.
        auto d = Conn::Dial(addr_, o_, bg);
        if (!d) {
          fail(fresh, d.error());
          continue;
        }
        conn = std::move(*d);
        reader.reset(redisReaderCreate());
      }
      out.clear();
      for (auto& it : fresh) {
        argv.clear();
        lens.clear();
        for (const auto& x : it.a) {
          argv.push_back(x.data());
          lens.push_back(x.size());
        }
        char* cmd = nullptr;
        int len = redisFormatCommandArgv(&cmd, static_cast<int>(argv.size()), argv.data(), lens.data());
        if (len > 0) out.append(cmd, static_cast<size_t>(len));
        redisFreeCommand(cmd);
      }
      // the socket's send time-out (write_timeout) bounds a write the server does not take
      size_t off = 0;
      bool ok = true;
      while (off < out.size()) {
        // send may take just a part, which off keeps track of. MSG_NOSIGNAL turns a closed peer
        // into an error instead of a SIGPIPE that could end the process.
        ssize_t n = ::send(conn->Fd(), out.data() + off, out.size() - off, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
          ok = false;
          break;
        }
        off += static_cast<size_t>(n);
      }
      if (!ok) {
        auto e = errors::Errorf("redis: write {}: {}", addr_, std::strerror(errno));
        drop(e);
        fail(fresh, e);
        continue;
      }
      auto now = Steady::now();
      conn->last_used = now;
      for (auto& it : fresh) {
        // The read time-out counts from here. Items are appended in sending order, so the front of
        // inflight holds the oldest time.
        it.sent = now;
        inflight.push_back(std::move(it));
      }
      fresh.clear();
      read_ready();
      continue;  // look at the queue again before waiting
    }
    // nothing new: wait for replies or a command
    pollfd p[2] = {{wake_fd_, POLLIN, 0}, {conn ? conn->Fd() : -1, POLLIN, 0}};
    int timeout = -1;
    if (!inflight.empty()) {
      // the connection's time-out, or the nearest deadline of a command still waiting
      auto until = inflight.front().sent + o_.read_timeout;
      for (const auto& it : inflight) {
        // With 3 s left on the read limit and one command due in 50 ms, the poll waits 50 ms.
        // Items already answered are skipped, or their past deadline would make it return at once
        // over and over.
        if (it.deadline && it.done && *it.deadline < until) until = *it.deadline;
      }
      auto left = until - Steady::now();
      timeout = static_cast<int>(std::max<int64_t>(0, std::chrono::ceil<std::chrono::milliseconds>(left).count()));
    }
    int n = ::poll(p, 2, timeout);
    if (n < 0 && errno != EINTR) {
      drop(errors::Errorf("redis: poll {}: {}", addr_, std::strerror(errno)));
      continue;
    }
    if (n > 0 && (p[0].revents & POLLIN)) {
      uint64_t v;
      // Resets the eventfd's counter, which would otherwise end the next poll at once.
      [[maybe_unused]] auto r = ::read(wake_fd_, &v, sizeof v);
    }
    if (n > 0 && (p[1].revents & (POLLIN | POLLERR | POLLHUP))) {
      // After a hang-up or error the recv in there reports it and drops the connection.
      read_ready();
    } else if (n == 0 && !inflight.empty() && Steady::now() >= inflight.front().sent + o_.read_timeout) {
      drop(errors::Errorf("redis: read {}: i/o timeout", addr_));
    }
    // at a deadline: a command whose context has ended is answered now, its reply dropped when it comes
    if (n == 0) {
      for (auto& it : inflight) {
        if (!it.done) continue;
        if (auto e = Ended(it.c)) {
          auto done = std::move(it.done);
          // The entry stays in the list without a callback to hold its place; removing it would
          // hand the following replies to the wrong commands.
          it.done = nullptr;
          done(errors::Fail(e));
        }
      }
    }
  }
  auto closed = errors::Plain("redis: client is closed");
  fail(inflight, closed);
  {
    std::lock_guard lk(mu_);
    // The queue is emptied under the lock but its callbacks run outside it, so a callback may call
    // Do, which takes the same lock.
    fresh.swap(queue_);
  }
  fail(fresh, closed);
}

std::vector<Args> WrapTx(std::span<const Args* const> cmds) {
  std::vector<Args> out;
  out.reserve(cmds.size() + 2);
  out.push_back({"MULTI"});
  for (const Args* a : cmds) out.push_back(*a);
  out.push_back({"EXEC"});
  return out;
}

// Expects the layout WrapTx produces: n + 2 replies, of which the last holds the n results. An
// error inside that array stays in place, since the other commands of the transaction have run all
// the same.
errors::Result<std::vector<Reply>> UnwrapTx(std::vector<Reply> replies) {
  if (replies.empty()) return errors::Fail(errors::Plain("redis: empty transaction reply"));
  if (replies.front().IsError()) return errors::Fail(replies.front().Err());
  // A command refused while queued aborts the transaction: report that command's error.
  for (size_t i = 1; i + 1 < replies.size(); ++i) {
    if (replies[i].IsError()) return errors::Fail(replies[i].Err());
  }
  Reply& exec = replies.back();
  if (exec.IsError()) return errors::Fail(exec.Err());
  // EXEC answers nil when a watched key has changed, and then none of the commands has run.
  if (exec.IsNil()) return errors::Fail(errors::Plain("redis: transaction failed"));
  return std::move(exec.elements);
}

// Reads the slot and the address from a reply such as MOVED 3999 host:7000; the ASK form differs
// just in setting ask. An error of another shape gives nullopt and is treated as an ordinary
// error.
std::optional<Redirect> ParseRedirect(const Reply& r) {
  if (!r.IsError()) return std::nullopt;
  std::string_view s = r.str;
  Redirect out;
  if (s.starts_with("MOVED ")) {
    s.remove_prefix(6);
  } else if (s.starts_with("ASK ")) {
    out.ask = true;
    s.remove_prefix(4);
  } else {
    return std::nullopt;
  }
  auto sp = s.find(' ');
  if (sp == std::string_view::npos) return std::nullopt;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + sp, out.slot);
  // The slot later serves as an index into the owner table, so a number outside 0 to 16383 is
  // refused.
  if (ec != std::errc() || out.slot < 0 || out.slot >= 16384) return std::nullopt;
  out.addr = std::string(s.substr(sp + 1));
  return out;
}

}  // namespace service::redisdb::detail
