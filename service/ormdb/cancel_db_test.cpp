// Statements whose context ends while the server holds them: they end on the server, answer the
// context's error, and leave the pool usable. Also when the server answers nothing at all, or has no
// connection to spare. Opening a connection ends with its caller's context too.

#include <chrono>
#include <future>
#include <thread>

#include "service/ormdb/ormdb_testing.h"
#include "testkit/binary/proxy.h"
#include "testkit/wait.h"

namespace service::ormdb::testing {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

class CancelTest : public StoreTest {
 protected:
  bool Pg() const { return GetParam() == "postgres"; }
  // A connection of its own that holds the project's table "item" locked until Unlock.
  void Lock() {
    const Dialect& d = Pg() ? PostgresDialect() : MySQLDialect();
    auto settings = TestSettings(GetParam());
    auto conn = Pg() ? OpenPostgres(bg_, DSN(settings.Postgres), d.SessionSetup())
                     : OpenMySQL(bg_, DSN(settings.MySQL), d.SessionSetup());
    ASSERT_TRUE(conn) << errors::Text(conn.error());
    holder_ = std::move(*conn);
    const std::string table = store_->GetTableName(project_, "item");
    for (const std::string& sql :
         Pg() ? std::vector<std::string>{"BEGIN", "LOCK TABLE " + table + " IN ACCESS EXCLUSIVE MODE"}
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
    if (cleanRelayed_) cleanRelayed_();
    relayed_.reset();
    relay_.reset();
    StoreTest::TearDown();
  }
  // A proxy in front of the dialect's test server, and `settings` pointed at it.
  std::unique_ptr<testkit::binary::FreezingProxy> Relay(DBConfig& settings) const {
    std::string& host = Pg() ? settings.Postgres.Host : settings.MySQL.Host;
    int64_t& port = Pg() ? settings.Postgres.Port : settings.MySQL.Port;
    auto relay = std::make_unique<testkit::binary::FreezingProxy>(host, static_cast<int>(port));
    host = "127.0.0.1";
    port = relay->Port();
    return relay;
  }
  // A store of its own behind a relay (relayed_, over relayedSettings_), with `first` saved through it;
  // `conns` connections at most when not 0.
  void OpenRelayed(const Item& first, int64_t conns = 0) {
    relayedSettings_ = TestSettings(GetParam());
    if (conns) relayedSettings_.MaxOpenConns = relayedSettings_.MaxIdleConns = conns;
    relay_ = Relay(relayedSettings_);
    auto opened = NewDB(relayedSettings_, clock_);
    ASSERT_TRUE(opened) << errors::Text(opened.error());
    std::tie(relayed_, cleanRelayed_) = *opened;
    ASSERT_TRUE(relayed_->Save(bg_, project_, "item", first));
  }
  std::unique_ptr<Conn> holder_;
  DBConfig relayedSettings_;
  std::unique_ptr<testkit::binary::FreezingProxy> relay_;
  std::shared_ptr<Client> relayed_;
  CleanFunc cleanRelayed_;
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
  ASSERT_NO_FATAL_FAILURE(OpenRelayed(Item{.ID = "a", .Name = "a"}));
  auto& relay = relay_;
  auto& client = relayed_;

  relay->Freeze();
  auto read = std::async(std::launch::async, [&] {
    auto [c, cancel] = ctx::WithTimeout(bg_, seconds(1));
    std::vector<Item> rows;
    auto n = client->FindFilter(c, project_, "item", QueryOption{}, &rows);
    return n ? errors::Error() : n.error();
  });
  const bool returned = read.wait_for(seconds(10)) == std::future_status::ready;
  relay->Thaw();  // lets a read that is still blocked finish
  auto err = read.get();
  ASSERT_TRUE(returned) << "the read waited for the server after its context ended";
  EXPECT_TRUE(errors::Is(err, ctx::DeadlineExceeded)) << errors::Text(err);

  std::vector<Item> rows;
  auto again = client->FindFilter(bg_, project_, "item", QueryOption{}, &rows);
  ASSERT_TRUE(again) << errors::Text(again.error());
  EXPECT_EQ(rows.size(), 1u);
}

// A transaction whose server stops answering before its end (the COMMIT after work that went well, or
// the ROLLBACK after work that failed) returns once its caller's context ends: a COMMIT with the
// context's error, a ROLLBACK with the work's own.
TEST_P(CancelTest, ATransactionToAServerThatAnswersNothingEndsWithItsContext) {
  ASSERT_NO_FATAL_FAILURE(OpenRelayed(Item{.ID = "a", .Name = "a"}));
  auto& relay = relay_;
  auto& client = relayed_;

  const errors::Error failing = errors::Plain("the work failed");
  for (const bool commit : {true, false}) {
    SCOPED_TRACE(commit ? "commit" : "rollback");
    auto done = std::async(std::launch::async, [&] {
      auto [c, cancel] = ctx::WithTimeout(bg_, seconds(1));
      return client->Transaction(c, [&](SimpleClient& tx) -> errors::Error {
        auto n = tx.Create(c, project_, "item", Item{.ID = commit ? "c" : "r", .Name = "in tx"});
        if (!n) return n.error();
        relay->Freeze();
        return commit ? nullptr : failing;
      });
    });
    const bool returned = done.wait_for(seconds(10)) == std::future_status::ready;
    relay->Thaw();
    auto err = done.get();
    ASSERT_TRUE(returned) << "the transaction waited for the server after its context ended";
    if (commit) {
      EXPECT_TRUE(errors::Is(err, ctx::DeadlineExceeded)) << errors::Text(err);
    } else {
      EXPECT_EQ(err, failing) << errors::Text(err);
    }
  }
  std::vector<Item> rows;
  auto again = client->FindFilter(bg_, project_, "item", QueryOption{}, &rows);
  ASSERT_TRUE(again) << errors::Text(again.error());
  // what was rolled back stays out (a COMMIT the server got late may have stored its row)
  for (const Item& row : rows) EXPECT_NE(row.ID, "r");
}

// Opening a connection ends with its caller's context whatever the server does: a server that answers
// nothing (the checkout under a deadline, or cancelled as a stop cancels) or a session setup that does
// not end; and it has a bound of its own, here the connection text's connect_timeout.
TEST_P(CancelTest, OpeningAConnectionEndsWithItsContext) {
  auto settings = TestSettings(GetParam());
  const std::string direct = Pg() ? DSN(settings.Postgres) : DSN(settings.MySQL);
  auto relay = Relay(settings);
  const std::string frozen = Pg() ? DSN(settings.Postgres) : DSN(settings.MySQL);
  const std::string sleep = Pg() ? "SELECT pg_sleep(10)" : "SELECT SLEEP(10)";
  auto wrong = TestSettings(GetParam());
  wrong.Postgres.Password = wrong.MySQL.Password = "not-the-password";
  const std::string refused = Pg() ? DSN(wrong.Postgres) : DSN(wrong.MySQL);
  enum class End { kDeadline, kCancel, kBound, kRefused };
  struct Case {
    const char* name;
    std::string dsn;
    std::vector<std::string> setup;
    End end;
  };
  std::vector<Case> cases = {{"connect, deadline", frozen, {}, End::kDeadline},
                             {"connect, cancel", frozen, {}, End::kCancel},
                             {"setup, deadline", direct, {sleep}, End::kDeadline}};
  if (Pg()) cases.push_back({"connect, own bound", frozen + " connect_timeout=2", {}, End::kBound});
  // a server that refuses at once is named by its own answer, not as the bound's end
  cases.push_back({"refused", refused, {}, End::kRefused});
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    relay->Freeze();
    auto pool = std::make_shared<Pool>(
        [&](const ctx::Context& c) { return Pg() ? OpenPostgres(c, k.dsn, k.setup) : OpenMySQL(c, k.dsn, k.setup); });
    ctx::Context c;
    ctx::CancelFunc cancel = [] {};
    if (k.end == End::kDeadline) std::tie(c, cancel) = ctx::WithTimeout(bg_, milliseconds(300));
    if (k.end == End::kCancel) std::tie(c, cancel) = ctx::WithCancel(bg_);
    auto open = std::async(std::launch::async, [&] {
      auto lease = pool->Acquire(c);
      return lease ? errors::Error() : lease.error();
    });
    if (k.end == End::kCancel) {
      // the checkout is opening its connection
      EXPECT_TRUE(testkit::Eventually([&] { return pool->GetStats().open == 1; }));
      cancel();
    }
    const bool returned = open.wait_for(seconds(8)) == std::future_status::ready;
    relay->Thaw();  // lets an opening that is still blocked finish
    auto err = open.get();
    ASSERT_TRUE(returned) << "the opening went on after its context ended";
    ASSERT_NE(err, nullptr);
    switch (k.end) {
      case End::kDeadline:
        EXPECT_TRUE(ctx::IsDeadline(c, err)) << errors::Text(err);
        break;
      case End::kCancel:
        EXPECT_TRUE(errors::Is(err, ctx::Canceled)) << errors::Text(err);
        break;
      case End::kBound:
        // a failure of the store, not a deadline of the caller's
        EXPECT_FALSE(errors::Is(err, ctx::DeadlineExceeded)) << errors::Text(err);
        EXPECT_NE(errors::Text(err).find("within 2s"), std::string::npos) << errors::Text(err);
        break;
      case End::kRefused:
        EXPECT_FALSE(errors::Is(err, ctx::DeadlineExceeded)) << errors::Text(err);
        EXPECT_EQ(errors::Text(err).find("within"), std::string::npos) << errors::Text(err);
        break;
    }
    EXPECT_EQ(pool->GetStats().open, 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Dialects, CancelTest, ::testing::Values("postgres", "mysql"),
                         [](const auto& info) { return info.param; });

// PostgreSQL's server may signal a backend twice for one cancel request, the second time after the
// statement has ended on the first (the relay here always does so, once the next statement is under
// way): a connection whose statement was cancelled serves the next one only once the server is done
// with the cancel, so that a statement waiting on the lock after one that its deadline ended there is
// ended by its own context alone.
using LateCancelTest = CancelTest;

TEST_P(LateCancelTest, TheNextStatementOnTheConnectionIsNotEndedByTheCancelBeforeIt) {
  // one connection, which both statements use
  ASSERT_NO_FATAL_FAILURE(OpenRelayed(Item{.ID = "a", .Name = "a"}, 1));
  relay_->RepeatCancels(true);
  DB& db = *static_cast<ormdb*>(relayed_.get())->DB();
  const std::string read = "SELECT id FROM " + store_->GetTableName(project_, "item");
  ASSERT_NO_FATAL_FAILURE(Lock());

  auto [first, end] = ctx::WithTimeout(bg_, milliseconds(300));
  auto r = db.Run(first, read, {});
  ASSERT_FALSE(r) << "the read did not wait on the lock";
  EXPECT_TRUE(ctx::IsDeadline(first, r.error())) << errors::Text(r.error());

  auto [next, stop] = ctx::WithTimeout(bg_, seconds(20));
  auto later = std::async(std::launch::async, [&, c = next] { return db.Run(c, read, {}); });
  // the server has signalled the first statement's backend the second time
  ASSERT_TRUE(testkit::Eventually([&] { return relay_->CancelsRepeated() == 1; }, seconds(5)));
  Unlock();
  auto got = later.get();
  ASSERT_TRUE(got) << "the next statement was ended by a cancel it was never sent: " << errors::Text(got.error());
  EXPECT_EQ(got->rows.size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Postgres, LateCancelTest, ::testing::Values("postgres"),
                         [](const auto& info) { return info.param; });

// The server has no connection to spare (here the proxy in front of it refuses new ones): a write that
// waits on a row lock past its context's end is ended on the server all the same, and is not applied
// once the lock goes. A deadline goes with the statement, which the server keeps itself (also on a
// connection without the store's kill connection); a cancel comes from the connection the store holds
// for kills. (PostgreSQL's server answers a cancel request also when its connections are all taken.)
using KillTest = CancelTest;

TEST_P(KillTest, AWriteWaitingOnARowLockIsEndedWhenTheServerHasNoConnectionToSpare) {
  const std::string direct = DSN(TestSettings(GetParam()).MySQL);
  ASSERT_NO_FATAL_FAILURE(OpenRelayed(Item{.ID = "a", .Name = "a", .Count = 1}));
  const DBConfig& settings = relayedSettings_;
  auto& relay = relay_;
  auto& client = relayed_;
  const std::string table = store_->GetTableName(project_, "item");

  struct Case {
    const char* name;
    bool deadline;
    bool store;  // through the store, else on a connection of its own without a kill connection
  };
  for (const Case& k :
       {Case{"deadline", true, true}, Case{"cancel", false, true}, Case{"deadline, no kill connection", true, false}}) {
    SCOPED_TRACE(k.name);
    auto holder = OpenMySQL(bg_, direct, {});
    ASSERT_TRUE(holder) << errors::Text(holder.error());
    auto exec = [&](const std::string& sql, std::vector<Value> params = {}) {
      auto r = (*holder)->Run(bg_, sql, params);
      EXPECT_TRUE(r) << sql << ": " << errors::Text(r.error());
      return r ? *r : Rows{};
    };
    auto own = OpenMySQL(bg_, DSN(settings.MySQL), {});
    ASSERT_TRUE(own) << errors::Text(own.error());
    exec("BEGIN");
    exec("SELECT id FROM " + table + " WHERE id = 'a' FOR UPDATE");
    relay->RefuseNew(true);

    auto [c, cancel] = k.deadline ? ctx::WithTimeout(bg_, seconds(2)) : ctx::WithCancel(bg_);
    auto write = std::async(std::launch::async, [&, c = c] {
      if (k.store) {
        auto n = client->Update(c, project_, "item", std::string("a"), json::Value{{"Count", 2}});
        return n ? errors::Error() : n.error();
      }
      auto r = (*own)->Run(c, "UPDATE " + table + " SET `Count` = 2 WHERE id = 'a'", {});
      return r ? errors::Error() : r.error();
    });
    const bool waits = testkit::Eventually(
        [&] {
          auto r = exec(
              "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE ID <> CONNECTION_ID() AND INFO LIKE "
              "'%UPDATE%' AND INFO LIKE ?",
              {"%" + project_ + "%"});
          return !r.rows.empty() && r.rows[0][0] != "0";
        },
        seconds(10));
    EXPECT_TRUE(waits) << "the write does not wait on the row";
    if (!k.deadline) cancel();
    const bool returned = write.wait_for(seconds(10)) == std::future_status::ready;
    // the lock goes: a write still waiting for it takes it before this locking read, which then waits
    // for its commit
    exec("ROLLBACK");
    exec("SELECT id FROM " + table + " WHERE id = 'a' FOR UPDATE");
    exec("ROLLBACK");
    relay->RefuseNew(false);
    auto err = write.get();
    ASSERT_TRUE(returned) << "the write went on after its context ended";
    EXPECT_TRUE(errors::Is(err, k.deadline ? ctx::DeadlineExceeded : ctx::Canceled)) << errors::Text(err);
    if (k.deadline) {
      EXPECT_TRUE(ctx::IsDeadline(c, err)) << errors::Text(err);
    }

    Item got;
    ASSERT_EQ(client->FindByID(bg_, project_, "item", std::string("a"), &got), nullptr);
    EXPECT_EQ(got.Count, 1) << "the write was applied after its caller was told it ended";
  }
}

// A kill that reaches the server before the statement it is for (the statement still on its way, or
// between a prepared statement's two commands) finds nothing running there, and the server forgets it:
// the statement, once there, is ended by a kill sent again, not left waiting on the row for its socket
// to be shut and applied once the lock goes.
TEST_P(KillTest, AKillThatOvertakesItsStatementIsSentAgain) {
  ASSERT_NO_FATAL_FAILURE(OpenRelayed(Item{.ID = "a", .Name = "a", .Count = 1}));
  const std::string table = store_->GetTableName(project_, "item");
  const std::string relayed = DSN(relayedSettings_.MySQL);
  auto conn = OpenMySQL(bg_, relayed, {}, NewMySQLKills(relayed));
  ASSERT_TRUE(conn) << errors::Text(conn.error());
  auto holder = OpenMySQL(bg_, DSN(TestSettings(GetParam()).MySQL), {});
  ASSERT_TRUE(holder) << errors::Text(holder.error());
  auto exec = [&](const std::string& sql) {
    auto r = (*holder)->Run(bg_, sql, {});
    EXPECT_TRUE(r) << sql << ": " << errors::Text(r.error());
  };
  exec("BEGIN");
  exec("SELECT id FROM " + table + " WHERE id = 'a' FOR UPDATE");

  relay_->HoldNext();
  auto [c, cancel] = ctx::WithCancel(bg_);
  auto write = std::async(std::launch::async, [&, c = c] {
    auto r = (*conn)->Run(c, "UPDATE " + table + " SET `Count` = 2 WHERE id = 'a'", {});
    return r ? errors::Error() : r.error();
  });
  ASSERT_TRUE(testkit::Eventually([&] { return relay_->Held(); }, seconds(5)));
  const uint64_t answers = relay_->Answers();
  cancel();
  // the server has answered the kill, with the statement still on its way
  const bool killed = testkit::Eventually([&] { return relay_->Answers() > answers; }, seconds(5));
  relay_->Release();
  EXPECT_TRUE(killed) << "no kill was sent";
  const bool returned = write.wait_for(seconds(10)) == std::future_status::ready;
  exec("ROLLBACK");
  exec("SELECT id FROM " + table + " WHERE id = 'a' FOR UPDATE");
  exec("ROLLBACK");
  auto err = write.get();
  ASSERT_TRUE(returned) << "the write went on after its context ended";
  EXPECT_TRUE(errors::Is(err, ctx::Canceled)) << errors::Text(err);
  Item got;
  ASSERT_EQ(client_->FindByID(bg_, project_, "item", std::string("a"), &got), nullptr);
  EXPECT_EQ(got.Count, 1) << "the write was applied after its caller was told it ended";
}

INSTANTIATE_TEST_SUITE_P(MySQL, KillTest, ::testing::Values("mysql"), [](const auto& info) { return info.param; });

}  // namespace
}  // namespace service::ormdb::testing
