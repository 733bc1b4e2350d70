// Statements whose context ends while the server holds them: they end on the server, answer the
// context's error, and leave the pool usable. Also when the server answers nothing at all.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "service/ormdb/ormdb_testing.h"

namespace service::ormdb::testing {
namespace {

using std::chrono::seconds;

// A TCP relay to a server that can be frozen: then it takes connections and bytes and passes none on,
// as a server that stopped would.
class Relay {
 public:
  Relay(std::string host, int port) : host_(std::move(host)), port_(port) {
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(listener_, 16) != 0 ||
        getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      throw std::runtime_error("relay: cannot listen");
    }
    listen_port_ = ntohs(a.sin_port);
    accept_ = std::thread([this] { Accept(); });
  }
  ~Relay() {
    stop_ = true;
    accept_.join();  // no pump starts after this
    for (auto& t : pumps_) t.join();
    close(listener_);
  }
  int Port() const { return listen_port_; }
  void Freeze(bool on) { frozen_ = on; }

 private:
  void Accept() {
    while (!stop_) {
      pollfd p{listener_, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      int client = accept(listener_, nullptr, nullptr);
      if (client < 0) continue;
      int server = socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(static_cast<uint16_t>(port_));
      inet_pton(AF_INET, host_ == "localhost" ? "127.0.0.1" : host_.c_str(), &a.sin_addr);
      if (connect(server, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(client);
        close(server);
        continue;
      }
      pumps_.emplace_back([this, client, server] { Pump(client, server); });
    }
  }
  void Pump(int client, int server) {
    char buf[16384];
    bool open = true;
    while (!stop_ && open) {
      if (frozen_) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        continue;
      }
      pollfd p[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
      if (poll(p, 2, 50) <= 0) continue;
      for (int i = 0; i < 2 && open; ++i) {
        if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        ssize_t n = read(p[i].fd, buf, sizeof buf);
        if (n <= 0 || write(p[1 - i].fd, buf, static_cast<size_t>(n)) != n) open = false;
      }
    }
    close(client);
    close(server);
  }

  std::string host_;
  int port_;
  int listener_ = -1;
  int listen_port_ = 0;
  std::atomic<bool> stop_{false}, frozen_{false};
  std::thread accept_;
  std::vector<std::thread> pumps_;  // of the accept thread alone
};

class CancelTest : public StoreTest {
 protected:
  bool Pg() const { return GetParam() == "postgres"; }
  // A connection of its own that holds the project's table "item" locked until Unlock.
  void Lock() {
    const Dialect& d = Pg() ? PostgresDialect() : MySQLDialect();
    auto settings = TestSettings(GetParam());
    auto conn = Pg() ? OpenPostgres(DSN(settings.Postgres), d.SessionSetup())
                     : OpenMySQL(DSN(settings.MySQL), d.SessionSetup());
    ASSERT_TRUE(conn) << errors::Text(conn.error());
    holder_ = std::move(*conn);
    const std::string table = store_->GetTableName(project_, "item");
    for (const std::string& sql : Pg() ? std::vector<std::string>{"BEGIN", "LOCK TABLE " + table + " IN ACCESS EXCLUSIVE MODE"}
                                       : std::vector<std::string>{"LOCK TABLES " + table + " WRITE"}) {
      auto r = holder_->Run(bg_, sql, {});
      ASSERT_TRUE(r) << sql << ": " << errors::Text(r.error());
    }
  }
  void Unlock() {
    if (!holder_) return;
    auto r = holder_->Run(bg_, Pg() ? "ROLLBACK" : "UNLOCK TABLES", {});
    EXPECT_TRUE(r) << errors::Text(r.error());
    holder_.reset();
  }
  void TearDown() override {
    Unlock();
    StoreTest::TearDown();
  }
  std::unique_ptr<Conn> holder_;
};

// A read that waits for a table another connection holds ends with its context: its deadline or a
// cancel (as the service's stop gives) ends the statement on the server, the error is the context's,
// and the pool's next statement runs.
TEST_P(CancelTest, AStatementWaitingForALockEndsWithItsContext) {
  ASSERT_TRUE(client_->Save(bg_, project_, "item", Item{.ID = "a", .Name = "a"}));
  struct Case {
    const char* name;
    errors::Error want;
  };
  for (const Case& k : {Case{"deadline", ctx::DeadlineExceeded}, Case{"cancel", ctx::Canceled}}) {
    SCOPED_TRACE(k.name);
    Lock();
    ctx::Context c;
    ctx::CancelFunc cancel;
    std::thread canceller;
    if (k.want == ctx::DeadlineExceeded) {
      std::tie(c, cancel) = ctx::WithTimeout(bg_, seconds(1));
    } else {
      std::tie(c, cancel) = ctx::WithCancel(bg_);
      canceller = std::thread([cancel] {
        std::this_thread::sleep_for(seconds(1));
        cancel();
      });
    }
    auto read = std::async(std::launch::async, [&] {
      std::vector<Item> rows;
      auto n = client_->FindFilter(c, project_, "item", QueryOption{}, &rows);
      return n ? errors::Error() : n.error();
    });
    const bool returned = read.wait_for(seconds(5)) == std::future_status::ready;
    if (canceller.joinable()) canceller.join();
    // the statement ended on the server too: its lock waits no more (and one that still waits ends)
    Unlock();
    auto err = read.get();
    ASSERT_TRUE(returned) << "the read went on after its context ended";
    ASSERT_NE(err, nullptr);
    EXPECT_TRUE(errors::Is(err, k.want)) << errors::Text(err);
    std::vector<Item> rows;
    for (int i = 0; i < 4; ++i) {
      auto again = client_->FindFilter(bg_, project_, "item", QueryOption{}, &rows);
      ASSERT_TRUE(again) << errors::Text(again.error());
      EXPECT_EQ(rows.size(), 1u);
    }
  }
}

// A server that answers nothing more (stopped): the statement's caller still returns once its
// context ends, with the context's error, and the connection it gave up is not used again.
TEST_P(CancelTest, AStatementToAServerThatAnswersNothingEndsWithItsContext) {
  auto settings = TestSettings(GetParam());
  std::string host = Pg() ? settings.Postgres.Host : settings.MySQL.Host;
  const int port = static_cast<int>(Pg() ? settings.Postgres.Port : settings.MySQL.Port);
  Relay relay(host, port);
  (Pg() ? settings.Postgres.Port : settings.MySQL.Port) = relay.Port();
  (Pg() ? settings.Postgres.Host : settings.MySQL.Host) = "127.0.0.1";
  auto opened = NewDB(settings, clock_);
  ASSERT_TRUE(opened) << errors::Text(opened.error());
  auto [client, clean] = *opened;
  ASSERT_TRUE(client->Save(bg_, project_, "item", Item{.ID = "a", .Name = "a"}));

  relay.Freeze(true);
  auto read = std::async(std::launch::async, [&, client = client] {
    auto [c, cancel] = ctx::WithTimeout(bg_, seconds(1));
    std::vector<Item> rows;
    auto n = client->FindFilter(c, project_, "item", QueryOption{}, &rows);
    return n ? errors::Error() : n.error();
  });
  const bool returned = read.wait_for(seconds(10)) == std::future_status::ready;
  relay.Freeze(false);  // lets a read that is still blocked finish
  auto err = read.get();
  ASSERT_TRUE(returned) << "the read waited for the server after its context ended";
  EXPECT_TRUE(errors::Is(err, ctx::DeadlineExceeded)) << errors::Text(err);

  std::vector<Item> rows;
  auto again = client->FindFilter(bg_, project_, "item", QueryOption{}, &rows);
  ASSERT_TRUE(again) << errors::Text(again.error());
  EXPECT_EQ(rows.size(), 1u);
  clean();
}

INSTANTIATE_TEST_SUITE_P(Dialects, CancelTest, ::testing::Values("postgres", "mysql"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace service::ormdb::testing
