#include <libpq-fe.h>

#include <poll.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "service/ormdb/conn.h"
#include "service/ormdb/wake.h"
#include "service/util/timex/timex.h"

namespace service::ormdb {

namespace {

// Column kinds by the type ids of the built-in types.
ColumnKind KindOf(Oid t) {
  switch (t) {
    case 16:
      return ColumnKind::kBool;
    case 20:
    case 21:
    case 23:
    case 26:
      return ColumnKind::kInt;
    case 700:
    case 701:
    case 1700:
      return ColumnKind::kFloat;
    case 1114:
    case 1184:
      return ColumnKind::kTime;
    case 114:
    case 3802:
      return ColumnKind::kJSON;
    default:
      return ColumnKind::kText;
  }
}

// The bound value that the error's context names: a value that does not read as its column's type is
// reported as "unnamed portal parameter $2 = '...'" (in the server's language, "$2" in every one).
int ParamOf(const char* context) {
  if (!context) return 0;
  for (const char* p = std::strchr(context, '$'); p; p = std::strchr(p + 1, '$')) {
    int n = 0;
    const char* q = p + 1;
    while (*q >= '0' && *q <= '9' && n < 100000) n = n * 10 + (*q++ - '0');
    if (q > p + 1) return n;
  }
  return 0;
}

std::string Trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// How long a statement may go on after its cancel was sent before its connection is given up: a server
// that answers nothing (stopped, cut off) answers no cancel either.
constexpr auto kCancelGrace = std::chrono::seconds(2);

// Sends the cancel request on a thread of its own: it connects to the server and waits for its
// answer, which a server that answers nothing never gives. The wake returned is signalled once the
// server is done with the request (it closes the request's connection): until then the server may still
// signal the backend for it, also after the statement has ended, and end the connection's next one.
std::shared_ptr<Wake> SendCancel(PGconn* conn) {
  PGcancel* cancel = PQgetCancel(conn);
  if (!cancel) return nullptr;
  auto done = std::make_shared<Wake>();
  std::thread([cancel, done] {
    char buf[256];
    PQcancel(cancel, buf, sizeof buf);
    PQfreeCancel(cancel);
    done->Signal();
  }).detach();
  return done;
}

class PgConn final : public Conn {
 public:
  explicit PgConn(PGconn* c) : c_(c) {}
  ~PgConn() override { PQfinish(c_); }

  // Set up: from now on a context's end cancels the statement on the server. Until then the connection
  // is given up at once instead, since it was never used.
  void Opened() { opening_ = false; }

  errors::Result<Rows> Run(const ctx::Context& c, std::string_view sql, const std::vector<Value>& params) override {
    if (auto e = c.Err()) return errors::Fail(e);
    if (abandoned_) return errors::Fail(errors::Plain("the connection was given up: the server did not answer"));
    std::vector<std::string> texts(params.size());
    std::vector<const char*> values(params.size(), nullptr);
    for (size_t i = 0; i < params.size(); ++i) {
      const Value& v = params[i];
      if (std::holds_alternative<std::monostate>(v)) continue;
      if (auto* b = std::get_if<bool>(&v))
        texts[i] = *b ? "true" : "false";
      else if (auto* n = std::get_if<int64_t>(&v))
        texts[i] = std::to_string(*n);
      else if (auto* d = std::get_if<double>(&v))
        texts[i] = fmt::format("{}", *d);
      else
        texts[i] = std::get<std::string>(v);
      values[i] = texts[i].c_str();
    }
    std::string text(sql);
    auto wake = std::make_shared<Wake>();
    if (wake->fd < 0) return errors::Fail(errors::Plain("eventfd: " + std::string(std::strerror(errno))));
    if (!PQsendQueryParams(c_, text.c_str(), static_cast<int>(params.size()), nullptr, values.data(), nullptr,
                           nullptr, 0)) {
      return errors::Fail(errors::Plain(Trim(PQerrorMessage(c_))));
    }
    // a context that ends cancels the statement on the server
    auto sub = c.OnDone([wake] { wake->Signal(); });
    cancelled_ = false;
    cancel_done_.reset();
    give_up_.reset();
    PGresult* kept = nullptr;
    errors::Error failed;
    for (;;) {
      if ((failed = WaitForResult(*wake))) break;
      PGresult* r = PQgetResult(c_);
      if (!r) break;
      // as PQexec: the last result, but an error once there is one
      if (kept && PQresultStatus(kept) == PGRES_FATAL_ERROR) {
        PQclear(r);
      } else {
        PQclear(kept);
        kept = r;
      }
    }
    sub.Reset();
    if (failed) {
      PQclear(kept);
      if (auto e = EndedByContext(c, failed); e && cancelled_) return errors::Fail(e);
      return errors::Fail(failed);
    }
    auto out = Take(kept);
    const char* code = kept ? PQresultErrorField(kept, PG_DIAG_SQLSTATE) : nullptr;
    const bool cancel_taken = code && std::string_view(code) == "57014";
    PQclear(kept);
    // a cancel that this statement did not take may still end the next one, and so may one it took
    // until the server is done with it
    if (cancelled_ && (!cancel_taken || !CancelDone())) abandoned_ = true;
    if (!out && (cancelled_ || cancel_taken)) {
      if (auto e = EndedByContext(c, out.error())) return errors::Fail(e);
    }
    return out;
  }

  bool Healthy() const override {
    return !abandoned_ && PQstatus(c_) == CONNECTION_OK && PQtransactionStatus(c_) == PQTRANS_IDLE;
  }

  // Sends what is buffered and reads until a result can be taken without blocking. The context's end
  // sends the cancel; a server that has not answered kCancelGrace later is given up.
  errors::Error WaitForResult(const Wake& wake) {
    for (;;) {
      const int flushed = PQflush(c_);
      if (flushed < 0) return errors::Plain(Trim(PQerrorMessage(c_)));
      if (flushed == 0 && !PQisBusy(c_)) return nullptr;
      pollfd fds[2] = {{PQsocket(c_), static_cast<short>(POLLIN | (flushed ? POLLOUT : 0)), 0},
                       {wake.fd, POLLIN, 0}};
      int timeout = -1;
      if (give_up_) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(*give_up_ - std::chrono::steady_clock::now());
        timeout = static_cast<int>(std::max<int64_t>(0, left.count()));
      }
      const int n = poll(fds, cancelled_ ? 1 : 2, timeout);
      if (n < 0) {
        if (errno == EINTR) continue;
        return errors::Plain("poll: " + std::string(std::strerror(errno)));
      }
      if (n == 0 && give_up_ && std::chrono::steady_clock::now() >= *give_up_) {
        abandoned_ = true;
        return errors::Plain("the server did not answer the statement's cancel");
      }
      if (!cancelled_ && (fds[1].revents & POLLIN)) {
        cancelled_ = true;
        if (opening_) {
          abandoned_ = true;
          return errors::Plain("the connection was being set up");
        }
        cancel_done_ = SendCancel(c_);
        give_up_ = std::chrono::steady_clock::now() + kCancelGrace;
      }
      if (fds[0].revents & (POLLIN | POLLERR | POLLHUP)) {
        if (!PQconsumeInput(c_)) return errors::Plain(Trim(PQerrorMessage(c_)));
      }
    }
  }

 private:
  // Waits, no later than the statement's give-up time, until the server is done with the cancel sent.
  bool CancelDone() const {
    if (!cancel_done_ || cancel_done_->fd < 0 || !give_up_) return false;
    for (;;) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*give_up_ - std::chrono::steady_clock::now());
      pollfd p{cancel_done_->fd, POLLIN, 0};
      const int n = poll(&p, 1, static_cast<int>(std::max<int64_t>(0, left.count())));
      if (n < 0 && errno == EINTR) continue;
      return n > 0;
    }
  }

  errors::Result<Rows> Take(PGresult* r) {
    if (!r) return errors::Fail(errors::Plain(Trim(PQerrorMessage(c_))));
    auto st = PQresultStatus(r);
    if (st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK) {
      Rows out;
      const char* n = PQcmdTuples(r);
      out.affected = (n && *n) ? std::atoll(n) : 0;
      if (st == PGRES_TUPLES_OK) {
        int cols = PQnfields(r), rows = PQntuples(r);
        for (int j = 0; j < cols; ++j) {
          out.columns.emplace_back(PQfname(r, j));
          out.kinds.push_back(KindOf(PQftype(r, j)));
        }
        out.rows.reserve(rows);
        for (int i = 0; i < rows; ++i) {
          auto& row = out.rows.emplace_back();
          row.reserve(cols);
          for (int j = 0; j < cols; ++j) {
            if (PQgetisnull(r, i, j))
              row.emplace_back(std::nullopt);
            else
              row.emplace_back(std::string(PQgetvalue(r, i, j), PQgetlength(r, i, j)));
          }
        }
      }
      return out;
    }
    const char* code = PQresultErrorField(r, PG_DIAG_SQLSTATE);
    const char* msg = PQresultErrorField(r, PG_DIAG_MESSAGE_PRIMARY);
    if (code && std::string_view(code).size() == 5) {
      auto e = std::make_shared<PgError>(code, msg ? msg : "");
      e->Param = ParamOf(PQresultErrorField(r, PG_DIAG_CONTEXT));
      if (const char* col = PQresultErrorField(r, PG_DIAG_COLUMN_NAME)) e->Column = col;
      return errors::Fail(e);
    }
    return errors::Fail(errors::Plain(Trim(PQresultErrorMessage(r))));
  }

  PGconn* c_;
  bool cancelled_ = false;             // this statement's cancel was sent
  std::shared_ptr<Wake> cancel_done_;  // signalled once the server is done with that cancel
  std::optional<std::chrono::steady_clock::time_point> give_up_;
  bool abandoned_ = false;  // never used again: the server did not answer, or a cancel may be pending
  bool opening_ = true;
};

// Connects without blocking: the socket is polled until the connection is made or `c` ends.
errors::Error Connect(const ctx::Context& c, PGconn* conn) {
  if (PQstatus(conn) == CONNECTION_BAD) return errors::Plain(Trim(PQerrorMessage(conn)));
  auto wake = std::make_shared<Wake>();
  if (wake->fd < 0) return errors::Plain("eventfd: " + std::string(std::strerror(errno)));
  auto sub = c.OnDone([wake] { wake->Signal(); });
  for (PostgresPollingStatusType st = PGRES_POLLING_WRITING;;) {
    if (st == PGRES_POLLING_OK) return nullptr;
    if (st == PGRES_POLLING_FAILED) return errors::Plain(Trim(PQerrorMessage(conn)));
    // the socket may change from one try to the next (several hosts or addresses)
    pollfd fds[2] = {{PQsocket(conn), static_cast<short>(st == PGRES_POLLING_READING ? POLLIN : POLLOUT), 0},
                     {wake->fd, POLLIN, 0}};
    if (fds[0].fd < 0) return errors::Plain(Trim(PQerrorMessage(conn)));
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return errors::Plain("poll: " + std::string(std::strerror(errno)));
    }
    if (fds[1].revents & POLLIN) {
      auto report = errors::Plain("the connection was being opened");
      auto e = EndedByContext(c, report);
      return e ? e : report;
    }
    st = PQconnectPoll(conn);
  }
}

// The opening's bound: the connection text's connect_timeout (at least 2 s, as libpq reads it) when it
// has one.
std::chrono::seconds BoundOf(const PQconninfoOption* opts) {
  for (const auto* o = opts; o->keyword; ++o) {
    if (std::string_view(o->keyword) != "connect_timeout" || !o->val) continue;
    const int s = std::atoi(o->val);
    if (s > 0) return std::chrono::seconds(std::max(s, 2));
  }
  return kConnectBound;
}

// The session reads and writes times in the process's local zone, as the platform's stored times are:
// zone-less texts, text comparisons and date buckets then mean local clock readings. A zone the server
// does not know, or one without a name, is set as its current offset.
errors::Error UseLocalZone(const ctx::Context& c, Conn& conn) {
  const int offset = service::timex::ToLocal(std::chrono::system_clock::now()).offset_seconds;
  const std::string name = service::timex::LocalZoneName();
  if (!name.empty()) {
    auto r = conn.Run(c, "SELECT set_config('TimeZone', $1, false), extract(timezone from now())::bigint", {name});
    if (r && !r->rows.empty() && r->rows[0].size() == 2 && r->rows[0][1] == std::to_string(offset)) return nullptr;
    if (!r && ctx::Ended(c)) return r.error();
  }
  const int abs = offset < 0 ? -offset : offset;
  auto r = conn.Run(c,
                    fmt::format("SET TIME ZONE INTERVAL '{}{:02}:{:02}' HOUR TO MINUTE", offset < 0 ? '-' : '+',
                                abs / 3600, abs / 60 % 60),
                    {});
  return r ? nullptr : r.error();
}

}  // namespace

errors::Result<std::unique_ptr<Conn>> OpenPostgres(const ctx::Context& c, const std::string& conninfo,
                                                   const std::vector<std::string>& setup) {
  // parse the text and drop empty settings, so that an empty sslmode or password reads as unset
  char* perr = nullptr;
  std::unique_ptr<PQconninfoOption, decltype(&PQconninfoFree)> opts(PQconninfoParse(conninfo.c_str(), &perr),
                                                                    PQconninfoFree);
  if (!opts) {
    std::string m = perr ? Trim(perr) : "invalid connection text";
    if (perr) PQfreemem(perr);
    return errors::Fail(errors::Plain(m));
  }
  std::vector<const char*> keys, vals;
  for (auto* o = opts.get(); o->keyword; ++o) {
    if (o->val && *o->val) {
      keys.push_back(o->keyword);
      vals.push_back(o->val);
    }
  }
  keys.push_back(nullptr);
  vals.push_back(nullptr);
  return OpenWithin(c, BoundOf(opts.get()), [&](const ctx::Context& within) -> errors::Result<std::unique_ptr<Conn>> {
    PGconn* pc = PQconnectStartParams(keys.data(), vals.data(), 0);
    if (!pc) return errors::Fail(errors::Plain("out of memory"));
    auto conn = std::make_unique<PgConn>(pc);
    if (auto e = Connect(within, pc)) return errors::Fail(e);
    // results are awaited by poll, so that a context's end is seen even when the server answers nothing
    if (PQsetnonblocking(pc, 1) != 0) return errors::Fail(errors::Plain(Trim(PQerrorMessage(pc))));
    if (auto e = UseLocalZone(within, *conn)) return errors::Fail(e);
    for (const auto& s : setup) {
      auto r = conn->Run(within, s, {});
      if (!r) return errors::Fail(r.error());
    }
    conn->Opened();
    return std::unique_ptr<Conn>(std::move(conn));
  });
}

}  // namespace service::ormdb
