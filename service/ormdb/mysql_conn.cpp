#include <mysql.h>

#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "logger/logger.h"
#include "service/ormdb/conn.h"
#include "service/ormdb/wake.h"
#include "service/util/timex/timex.h"

namespace service::ormdb {

namespace {

ColumnKind KindOf(const MYSQL_FIELD& f) {
  switch (f.type) {
    case MYSQL_TYPE_TINY:
      // booleans are tinyint(1)
      return f.length == 1 ? ColumnKind::kBool : ColumnKind::kInt;
    case MYSQL_TYPE_SHORT:
    case MYSQL_TYPE_LONG:
    case MYSQL_TYPE_LONGLONG:
    case MYSQL_TYPE_INT24:
    case MYSQL_TYPE_YEAR:
      return ColumnKind::kInt;
    case MYSQL_TYPE_FLOAT:
    case MYSQL_TYPE_DOUBLE:
    case MYSQL_TYPE_DECIMAL:
    case MYSQL_TYPE_NEWDECIMAL:
      return ColumnKind::kFloat;
    case MYSQL_TYPE_DATETIME:
    case MYSQL_TYPE_TIMESTAMP:
      return ColumnKind::kTime;
    default:
      return ColumnKind::kText;
  }
}

struct MySQLAddress {
  std::string user, password, host, db, charset = "utf8mb4";
  unsigned port = 3306;
};

// "user:password@tcp(host:port)/db?params"; the password may hold ':' or '@'.
errors::Result<MySQLAddress> ParseMySQL(const std::string& dsn) {
  MySQLAddress a;
  auto at = dsn.rfind("@tcp(");
  if (at == std::string::npos) return errors::Fail(errors::Plain("invalid DSN: missing the address"));
  std::string cred = dsn.substr(0, at);
  auto colon = cred.find(':');
  a.user = cred.substr(0, colon);
  if (colon != std::string::npos) a.password = cred.substr(colon + 1);
  auto close = dsn.find(')', at);
  if (close == std::string::npos) return errors::Fail(errors::Plain("invalid DSN: network address not terminated"));
  std::string addr = dsn.substr(at + 5, close - at - 5);
  auto pc = addr.rfind(':');
  a.host = addr.substr(0, pc);
  if (pc != std::string::npos) {
    try {
      a.port = static_cast<unsigned>(std::stoul(addr.substr(pc + 1)));
    } catch (const std::exception&) {
      return errors::Fail(errors::Plain("invalid DSN: bad port"));
    }
  }
  std::string rest = dsn.substr(close + 1);
  if (rest.empty() || rest[0] != '/') return errors::Fail(errors::Plain("invalid DSN: missing the slash"));
  auto q = rest.find('?');
  a.db = rest.substr(1, q == std::string::npos ? std::string::npos : q - 1);
  if (q != std::string::npos) {
    std::string params = rest.substr(q + 1);
    size_t pos = 0;
    while (pos <= params.size()) {
      auto amp = params.find('&', pos);
      std::string kv = params.substr(pos, amp == std::string::npos ? std::string::npos : amp - pos);
      auto eq = kv.find('=');
      if (eq != std::string::npos && kv.substr(0, eq) == "charset") {
        std::string cs = kv.substr(eq + 1);
        a.charset = cs.substr(0, cs.find(','));
      }
      if (amp == std::string::npos) break;
      pos = amp + 1;
    }
  }
  return a;
}

errors::Error ServerError(MYSQL* m) {
  return std::make_shared<MySQLError>(mysql_errno(m), mysql_sqlstate(m), mysql_error(m));
}
errors::Error StmtError(MYSQL_STMT* s) {
  return std::make_shared<MySQLError>(mysql_stmt_errno(s), mysql_stmt_sqlstate(s), mysql_stmt_error(s));
}

// How long a kill may take, from waiting for the kill connection to the server's answer.
constexpr auto kKillTimeout = std::chrono::seconds(2);
// How long a statement may go on after its kill was sent (or its deadline reached on a server that ends
// statements at their deadline itself) before its socket is shut.
constexpr auto kKillGrace = std::chrono::seconds(2);
// How soon a kill is sent again while its statement goes on, doubled each time.
constexpr auto kKillAgain = std::chrono::milliseconds(50);

// A statement's end by its context: the context's end starts a thread that ends the statement on the
// server and, when the statement still runs after a grace (a kill that could not be sent, a server that
// does not answer), shuts the connection's socket, which ends the client's wait. The statement's thread
// joins it before it returns, so no kill outlives its statement.
struct Killer {
  std::mutex mu;
  std::condition_variable cv;
  bool finished = false;  // the statement returned: nothing more may touch its connection
  bool started = false;
  bool touched = false;  // a kill was sent (or tried) or the socket shut: read after the join
  std::thread thread;

  // `kills` and `node` are read only while the statement has not returned. `by_server`: the server ends
  // the statement itself (its deadline went with it and has come).
  void Start(const std::shared_ptr<MySQLKills>* kills, const std::string* node, unsigned long id, my_socket sock,
             bool by_server);
  // Called once the statement returned; true when its context's end was acted on.
  bool Finish() {
    {
      std::lock_guard lk(mu);
      finished = true;
    }
    cv.notify_all();
    if (thread.joinable()) thread.join();
    return started;
  }
};

class MySQLConn final : public Conn {
 public:
  explicit MySQLConn(MYSQL* m) : m_(m) {}
  ~MySQLConn() override { mysql_close(m_); }

  // Set up: `kills` ends the statements from now on (the connection is on server `node`), and a server
  // that ends a statement at its deadline itself gets each statement's deadline. Until then a context's
  // end shuts the socket at once, since the connection was never used.
  void Opened(std::shared_ptr<MySQLKills> kills, std::string node) {
    kills_ = std::move(kills);
    node_ = std::move(node);
    // MariaDB since 10.1; MySQL bounds only reads (max_execution_time), which would not end a write
    timed_ = mariadb_connection(m_) && mysql_get_server_version(m_) >= 100100;
  }
  MYSQL* Handle() const { return m_; }

  errors::Result<Rows> Run(const ctx::Context& c, std::string_view sql, const std::vector<Value>& params) override {
    if (auto e = ctx::Ended(c)) return errors::Fail(e);
    // the server ends the statement at its deadline itself, also when it has no connection to spare for
    // a kill; a statement without a deadline is sent as it is
    const std::optional<ctx::SteadyTime> deadline = timed_ ? c.Deadline() : std::nullopt;
    std::string timed;
    if (deadline) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
      timed = fmt::format("SET STATEMENT max_statement_time={:.3f} FOR {}",
                          static_cast<double>(std::max<int64_t>(left.count(), 1)) / 1000, sql);
      sql = timed;
    }
    // the callback may run on the thread that ends the context, or here at once
    auto killer = std::make_shared<Killer>();
    auto sub = c.OnDone([this, killer, deadline, id = mysql_thread_id(m_), sock = mysql_get_socket(m_)] {
      killer->Start(&kills_, &node_, id, sock, deadline && std::chrono::steady_clock::now() >= *deadline);
    });
    auto r = params.empty() ? Plain(sql) : Prepared(sql, params);
    sub.Reset();
    const bool ended = killer->Finish();
    // a kill may have come after the statement ended and would end the next one; a shut socket ends the
    // connection: either way it goes with this statement
    if (killer->touched) broken_ = true;
    if (r) return r;
    if (ended || Interrupted(r.error())) {
      if (auto e = EndedByContext(c, r.error())) return errors::Fail(e);
    }
    auto* me = errors::As<MySQLError>(r.error());
    // client-side errors (2000-2999) leave the connection in an unknown state
    if (!me || (me->Number >= 2000 && me->Number < 3000)) broken_ = true;
    return r;
  }
  bool Healthy() const override { return !broken_; }

 private:
  errors::Result<Rows> Plain(std::string_view sql) {
    if (mysql_real_query(m_, sql.data(), sql.size()) != 0) return errors::Fail(ServerError(m_));
    Rows out;
    MYSQL_RES* res = mysql_store_result(m_);
    if (!res) {
      if (mysql_field_count(m_) != 0) return errors::Fail(ServerError(m_));
      out.affected = static_cast<int64_t>(mysql_affected_rows(m_));
      return out;
    }
    unsigned n = mysql_num_fields(res);
    MYSQL_FIELD* f = mysql_fetch_fields(res);
    for (unsigned j = 0; j < n; ++j) {
      out.columns.emplace_back(f[j].name);
      out.kinds.push_back(KindOf(f[j]));
    }
    while (MYSQL_ROW row = mysql_fetch_row(res)) {
      unsigned long* len = mysql_fetch_lengths(res);
      auto& r = out.rows.emplace_back();
      for (unsigned j = 0; j < n; ++j) {
        if (!row[j])
          r.emplace_back(std::nullopt);
        else
          r.emplace_back(std::string(row[j], len[j]));
      }
    }
    mysql_free_result(res);
    return out;
  }

  errors::Result<Rows> Prepared(std::string_view sql, const std::vector<Value>& params) {
    MYSQL_STMT* s = mysql_stmt_init(m_);
    if (!s) return errors::Fail(ServerError(m_));
    struct Closer {
      MYSQL_STMT* s;
      ~Closer() { mysql_stmt_close(s); }
    } closer{s};
    if (mysql_stmt_prepare(s, sql.data(), sql.size()) != 0) return errors::Fail(StmtError(s));
    if (mysql_stmt_param_count(s) != params.size())
      return errors::Fail(
          errors::Errorf("sql: expected {} arguments, got {}", mysql_stmt_param_count(s), params.size()));
    std::vector<MYSQL_BIND> binds(params.size());
    std::vector<long long> ints(params.size());
    std::vector<double> dbls(params.size());
    std::vector<unsigned long> lens(params.size());
    std::vector<my_bool> nulls(params.size());
    for (size_t i = 0; i < params.size(); ++i) {
      MYSQL_BIND& b = binds[i];
      std::memset(&b, 0, sizeof b);
      const Value& v = params[i];
      if (std::holds_alternative<std::monostate>(v)) {
        b.buffer_type = MYSQL_TYPE_NULL;
        nulls[i] = 1;
        b.is_null = &nulls[i];
      } else if (auto* bo = std::get_if<bool>(&v)) {
        ints[i] = *bo ? 1 : 0;
        b.buffer_type = MYSQL_TYPE_LONGLONG;
        b.buffer = &ints[i];
      } else if (auto* n = std::get_if<int64_t>(&v)) {
        ints[i] = *n;
        b.buffer_type = MYSQL_TYPE_LONGLONG;
        b.buffer = &ints[i];
      } else if (auto* d = std::get_if<double>(&v)) {
        dbls[i] = *d;
        b.buffer_type = MYSQL_TYPE_DOUBLE;
        b.buffer = &dbls[i];
      } else {
        const auto& str = std::get<std::string>(v);
        b.buffer_type = MYSQL_TYPE_STRING;
        b.buffer = const_cast<char*>(str.data());
        lens[i] = str.size();
        b.buffer_length = str.size();
        b.length = &lens[i];
      }
    }
    if (mysql_stmt_bind_param(s, binds.data()) != 0) return errors::Fail(StmtError(s));
    if (mysql_stmt_execute(s) != 0) return errors::Fail(StmtError(s));
    Rows out;
    MYSQL_RES* meta = mysql_stmt_result_metadata(s);
    if (!meta) {
      out.affected = static_cast<int64_t>(mysql_stmt_affected_rows(s));
      return out;
    }
    unsigned n = mysql_num_fields(meta);
    MYSQL_FIELD* f = mysql_fetch_fields(meta);
    for (unsigned j = 0; j < n; ++j) {
      out.columns.emplace_back(f[j].name);
      out.kinds.push_back(KindOf(f[j]));
    }
    mysql_free_result(meta);
    if (mysql_stmt_store_result(s) != 0) return errors::Fail(StmtError(s));
    std::vector<MYSQL_BIND> rb(n);
    std::vector<std::string> bufs(n, std::string(256, '\0'));
    std::vector<unsigned long> rlen(n);
    std::vector<my_bool> rnull(n), rerr(n);
    auto bind_all = [&] {
      for (unsigned j = 0; j < n; ++j) {
        std::memset(&rb[j], 0, sizeof rb[j]);
        rb[j].buffer_type = MYSQL_TYPE_STRING;
        rb[j].buffer = bufs[j].data();
        rb[j].buffer_length = bufs[j].size();
        rb[j].length = &rlen[j];
        rb[j].is_null = &rnull[j];
        rb[j].error = &rerr[j];
      }
      return mysql_stmt_bind_result(s, rb.data()) == 0;
    };
    if (!bind_all()) return errors::Fail(StmtError(s));
    for (;;) {
      int st = mysql_stmt_fetch(s);
      if (st == MYSQL_NO_DATA) break;
      if (st == 1) return errors::Fail(StmtError(s));
      auto& row = out.rows.emplace_back();
      for (unsigned j = 0; j < n; ++j) {
        if (rnull[j]) {
          row.emplace_back(std::nullopt);
          continue;
        }
        if (rlen[j] > bufs[j].size()) {
          // the value did not fit: read it whole into a buffer of its size
          std::string big(rlen[j], '\0');
          MYSQL_BIND one;
          std::memset(&one, 0, sizeof one);
          unsigned long got = 0;
          one.buffer_type = MYSQL_TYPE_STRING;
          one.buffer = big.data();
          one.buffer_length = big.size();
          one.length = &got;
          if (mysql_stmt_fetch_column(s, &one, j, 0) != 0) return errors::Fail(StmtError(s));
          row.emplace_back(std::move(big));
        } else {
          row.emplace_back(std::string(bufs[j].data(), rlen[j]));
        }
      }
    }
    return out;
  }

  // The statement was ended on the server: by its deadline there (ER_STATEMENT_TIMEOUT) or a kill.
  static bool Interrupted(const errors::Error& err) {
    auto* me = errors::As<MySQLError>(err);
    return me && (me->Number == 1969 || me->Number == 1317);
  }

  MYSQL* m_;
  std::shared_ptr<MySQLKills> kills_;
  std::string node_;
  bool timed_ = false;
  bool broken_ = false;
};

short EventsOf(int wait) {
  return static_cast<short>(((wait & MYSQL_WAIT_READ) ? POLLIN : 0) | ((wait & MYSQL_WAIT_WRITE) ? POLLOUT : 0) |
                            ((wait & MYSQL_WAIT_EXCEPT) ? POLLPRI : 0));
}

// Connects with the client library's non-blocking form: the socket is polled until the connection is
// made or `c` ends. The end shuts the socket and fails the library's wait as timed out, which ends
// its connect.
errors::Result<std::unique_ptr<MySQLConn>> Connect(const ctx::Context& c, const MySQLAddress& a, const char* db) {
  static const int library = mysql_library_init(0, nullptr, nullptr);  // once, before any thread's first init
  (void)library;
  MYSQL* m = mysql_init(nullptr);
  if (!m) return errors::Fail(errors::Plain("out of memory"));
  auto conn = std::make_unique<MySQLConn>(m);
  mysql_options(m, MYSQL_SET_CHARSET_NAME, a.charset.c_str());
  unsigned timeout = static_cast<unsigned>(kConnectBound.count());
  mysql_options(m, MYSQL_OPT_CONNECT_TIMEOUT, &timeout);
  if (mysql_options(m, MYSQL_OPT_NONBLOCK, nullptr) != 0) return errors::Fail(ServerError(m));
  auto wake = std::make_shared<Wake>();
  if (wake->fd < 0) return errors::Fail(errors::Plain("eventfd: " + std::string(std::strerror(errno))));
  auto sub = c.OnDone([wake] { wake->Signal(); });
  MYSQL* ret = nullptr;
  int wait =
      mysql_real_connect_start(&ret, m, a.host.c_str(), a.user.c_str(), a.password.c_str(), db, a.port, nullptr, 0);
  errors::Error ended;
  while (wait != 0) {
    if (ended) {
      wait = mysql_real_connect_cont(&ret, m, wait | MYSQL_WAIT_TIMEOUT);
      continue;
    }
    const my_socket fd = mysql_get_socket(m);
    pollfd fds[2] = {{fd, EventsOf(wait), 0}, {wake->fd, POLLIN, 0}};
    const int n = poll(fds, 2, (wait & MYSQL_WAIT_TIMEOUT) ? static_cast<int>(mysql_get_timeout_value_ms(m)) : -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ended = errors::Plain("poll: " + std::string(std::strerror(errno)));
    if (fds[1].revents & POLLIN) {
      auto report = errors::Plain("the connection was being opened");
      ended = EndedByContext(c, report);
      if (!ended) ended = report;
    }
    if (ended) {
      if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
      continue;
    }
    int ready = n == 0 ? MYSQL_WAIT_TIMEOUT : 0;
    if (fds[0].revents & (POLLIN | POLLERR | POLLHUP)) ready |= MYSQL_WAIT_READ;
    if (fds[0].revents & (POLLOUT | POLLERR | POLLHUP)) ready |= MYSQL_WAIT_WRITE;
    if (fds[0].revents & POLLPRI) ready |= MYSQL_WAIT_EXCEPT;
    wait = mysql_real_connect_cont(&ret, m, ready);
  }
  if (ended) return errors::Fail(ended);
  if (!ret) return errors::Fail(ServerError(m));
  return conn;
}

// The server the connection is on, by an id no other server has: a kill names a statement by its
// connection's thread id, which on another server (behind a balancer a new connection may reach one)
// is someone else's. "" when the server does not say.
errors::Result<std::string> NodeOf(const ctx::Context& c, MySQLConn& conn) {
  auto r = conn.Run(c, mariadb_connection(conn.Handle()) ? "SELECT @@server_uid" : "SELECT @@server_uuid", {});
  if (!r) {
    if (ctx::Ended(c)) return errors::Fail(r.error());
    return std::string();
  }
  if (r->rows.empty() || r->rows[0].empty() || !r->rows[0][0]) return std::string();
  return *r->rows[0][0];
}

}  // namespace

class MySQLKills {
 public:
  explicit MySQLKills(std::string dsn) : dsn_(std::move(dsn)) {}

  // Opens the kill connection, under c, unless it is open or in use.
  void Ready(const ctx::Context& c) {
    std::unique_lock lk(mu_, std::try_to_lock);
    if (!lk.owns_lock() || conn_) return;
    auto err = OpenLocked(c);
    if (err && !ctx::Ended(c) && !warned_) {
      warned_ = true;
      logger::WithContext(logger::NewErrorContext(c, err))
          .Warnf("用于终止语句的数据库连接打开失败,上下文已结束的语句可能无法在服务端终止");
    }
  }

  // Sends KILL QUERY `id` from the kill connection when that is on server `node`; false when no kill
  // was sent.
  bool Kill(const std::string& node, unsigned long id) {
    auto [c, cancel] = ctx::WithTimeout(ctx::Context::Background(), kKillTimeout);
    std::unique_lock lk(mu_, std::defer_lock);
    if (!lk.try_lock_for(kKillTimeout)) return false;
    for (int tries = 0; tries < 2; ++tries) {
      // a connection lost meanwhile (a restart, the network) is opened again once: the server may refuse
      if (!conn_ && OpenLocked(c)) return false;
      if (node.empty() || node != node_) return false;
      auto r = conn_->Run(c, fmt::format("KILL QUERY {}", id), {});
      if (r) return true;
      if (conn_->Healthy()) return false;  // the server refused it
      conn_.reset();
    }
    return false;
  }

 private:
  errors::Error OpenLocked(const ctx::Context& c) {
    auto a = ParseMySQL(dsn_);
    if (!a) return a.error();
    auto conn = Connect(c, *a, nullptr);
    if (!conn) return conn.error();
    // held for good: the server must not close it for being idle
    if (auto r = (*conn)->Run(c, "SET SESSION wait_timeout = 31536000", {}); !r) return r.error();
    auto node = NodeOf(c, **conn);
    if (!node) return node.error();
    conn_ = std::move(*conn);
    node_ = std::move(*node);
    warned_ = false;
    return nullptr;
  }

  std::string dsn_;
  std::timed_mutex mu_;
  std::unique_ptr<Conn> conn_;
  std::string node_;
  bool warned_ = false;
};

std::shared_ptr<MySQLKills> NewMySQLKills(std::string dsn) { return std::make_shared<MySQLKills>(std::move(dsn)); }

namespace {

void Killer::Start(const std::shared_ptr<MySQLKills>* kills, const std::string* node, unsigned long id, my_socket sock,
                   bool by_server) {
  std::lock_guard lk(mu);
  if (finished || started) return;
  started = true;
  thread = std::thread([this, kills = *kills, node = *node, id, sock, by_server] {
    const auto until = std::chrono::steady_clock::now() + kKillGrace;
    bool sent = by_server;
    if (!sent && kills) {
      touched = true;
      sent = kills->Kill(node, id);
    }
    // The server forgets a kill that finds the connection between commands: one that overtook the
    // statement on its way, or came between a prepared statement's prepare and execute. Sent again
    // while the statement goes on; a server that ends the statement itself is given a moment first.
    bool repeat = sent && kills;
    auto again = by_server ? kKillAgain * 8 : kKillAgain;
    std::unique_lock lk(mu);
    while (sent && !finished) {
      const auto next = repeat ? std::min(until, std::chrono::steady_clock::now() + again) : until;
      cv.wait_until(lk, next, [this] { return finished; });
      if (finished || std::chrono::steady_clock::now() >= until) break;
      lk.unlock();
      touched = true;
      repeat = kills->Kill(node, id);
      lk.lock();
      again *= 2;
    }
    // a statement that goes on (no kill, a server that does not answer) ends with its socket
    if (!finished) {
      ::shutdown(sock, SHUT_RDWR);
      touched = true;
    }
  });
}

}  // namespace

errors::Result<std::unique_ptr<Conn>> OpenMySQL(const ctx::Context& c, const std::string& dsn,
                                                const std::vector<std::string>& setup,
                                                std::shared_ptr<MySQLKills> kills) {
  auto a = ParseMySQL(dsn);
  if (!a) return errors::Fail(a.error());
  return OpenWithin(c, kConnectBound, [&](const ctx::Context& within) -> errors::Result<std::unique_ptr<Conn>> {
    auto conn = Connect(within, *a, a->db.empty() ? nullptr : a->db.c_str());
    if (!conn) return errors::Fail(conn.error());
    // Time columns keep local readings; the session zone only decides what NOW() and TIMESTAMP columns
    // mean. The server may lack the zone tables, so the zone is set as its current offset; one the
    // server refuses leaves the server's default.
    {
      const int offset = service::timex::ToLocal(std::chrono::system_clock::now()).offset_seconds;
      const int abs = offset < 0 ? -offset : offset;
      auto r = (*conn)->Run(
          within, fmt::format("SET time_zone = '{}{:02}:{:02}'", offset < 0 ? '-' : '+', abs / 3600, abs / 60 % 60),
          {});
      if (!r && ctx::Ended(within)) return errors::Fail(r.error());
    }
    for (const auto& s : setup) {
      auto r = (*conn)->Run(within, s, {});
      if (!r) return errors::Fail(r.error());
    }
    std::string node;
    if (kills) {
      auto n = NodeOf(within, **conn);
      if (!n) return errors::Fail(n.error());
      node = std::move(*n);
      kills->Ready(within);
    }
    (*conn)->Opened(std::move(kills), std::move(node));
    return std::unique_ptr<Conn>(std::move(*conn));
  });
}

}  // namespace service::ormdb
