#include <gmock/gmock.h>

#include <filesystem>
#include <thread>

#include "service/ormdb/ormdb_testing.h"

namespace service::ormdb::testing {
namespace {

TEST(StoreSettings, ConnectionTexts) {
  service::config::MySQL my{.Host = "h", .Port = 3306, .User = "u", .Password = "p", .DBName = "d", .Parameters = ""};
  // The question mark is written even when Parameters is empty; whatever Parameters holds is
  // appended after it.
  EXPECT_EQ(DSN(my), "u:p@tcp(h:3306)/d?");
  my.Parameters = "charset=utf8mb4";
  EXPECT_EQ(DSN(my), "u:p@tcp(h:3306)/d?charset=utf8mb4");
  service::config::Postgres pg{
      .Host = "h", .Port = 5432, .User = "u", .Password = "p", .DBName = "d", .SSLMode = "disable"};
  EXPECT_EQ(DSN(pg), "host=h port=5432 user=u dbname=d password=p sslmode=disable");
  EXPECT_EQ(DSN(service::config::Sqlite3{.Path = "data/x.db"}), "data/x.db");
}

// The comparison is case sensitive: "Postgres" is refused although "postgres" opens. The other
// settings are valid, so the type alone causes the failure.
TEST(StoreSettings, TypeMustBeExact) {
  for (std::string t : {"Postgres", "MYSQL", "", "oracle"}) {
    DBConfig c = TestSettings("postgres");
    c.DBType = t;
    auto r = NewDB(c);
    ASSERT_FALSE(r) << t;
    EXPECT_EQ(errors::Text(r.error()), "未知数据库类型");
  }
}

TEST(StoreSettings, Sqlite3CreatesItsDirectoryAndFails) {
  auto dir = std::filesystem::temp_directory_path() / UniqueProject();
  DBConfig c;
  c.DBType = "sqlite3";
  c.Sqlite3.Path = (dir / "db" / "store.db").string();
  auto r = NewDB(c);
  // Both missing levels, the unique directory and "db", are made before the opening fails, so the
  // failure does not undo them.
  EXPECT_TRUE(std::filesystem::is_directory(dir / "db"));
  ASSERT_FALSE(r);
  EXPECT_THAT(errors::Text(r.error()), ::testing::StartsWith("初始化数据库错误:"));
  std::filesystem::remove_all(dir);
}

TEST(StoreSettings, UnreachableServerFailsToOpen) {
  for (std::string type : {"postgres", "mysql"}) {
    DBConfig c = TestSettings(type);
    // Both ports are spoiled so that one body serves both types; the test counts on nothing
    // listening on port 1.
    c.Postgres.Port = 1;
    c.MySQL.Port = 1;
    auto r = NewDB(c);
    ASSERT_FALSE(r) << type;
    EXPECT_THAT(errors::Text(r.error()), ::testing::StartsWith("初始化数据库错误:")) << type;
  }
}

TEST(StoreSettings, QueryMaxLengthAndSettingsKept) {
  // Zero and negative lengths fall back to 1000, while a positive one such as 200 is kept.
  for (auto [given, kept] : {std::pair<int64_t, int64_t>{0, 1000}, {-5, 1000}, {200, 200}}) {
    DBConfig c = TestSettings("postgres");
    c.QueryMaxLength = given;
    auto r = NewDB(c);
    ASSERT_TRUE(r) << errors::Text(r.error());
    // The raw pointer is borrowed: r owns the client, so s is valid only while r lives.
    auto* s = static_cast<ormdb*>(r->first.get());
    EXPECT_EQ(s->QueryMaxLength(), kept);
    EXPECT_EQ(s->Settings().Postgres.Host, c.Postgres.Host);
    EXPECT_EQ(s->DB()->Name(), "postgres");
    r->second();
  }
}

TEST(StoreSettings, NoIdleConnectionStaysWithMaxIdleZero) {
  for (std::string type : {"postgres", "mysql"}) {
    DBConfig c = TestSettings(type);
    c.MaxIdleConns = 0;
    auto r = NewDB(c);
    ASSERT_TRUE(r) << errors::Text(r.error());
    auto* s = static_cast<ormdb*>(r->first.get());
    // The statement makes the pool open a connection. On its return there is no idle place for it,
    // so it must be closed, and open drops to 0 along with idle.
    ASSERT_TRUE(s->DB()->Run(ctx::Context::Background(), "SELECT 1", {}));
    auto st = s->DB()->pool()->GetStats();
    EXPECT_EQ(st.idle, 0) << type;
    EXPECT_EQ(st.open, 0) << type;
    r->second();
    // after the clean-up nothing runs
    EXPECT_FALSE(s->DB()->Run(ctx::Context::Background(), "SELECT 1", {}));
  }
}

// ---- the pool, on stand-in connections -----------------------------------------------------------

class FakeConn final : public Conn {
 public:
  explicit FakeConn(std::atomic<int>& live) : live_(live) { ++live_; }
  ~FakeConn() override { --live_; }
  errors::Result<Rows> Run(const ctx::Context&, std::string_view, const std::vector<Value>&) override { return Rows{}; }
  bool Healthy() const override { return healthy; }
  bool healthy = true;

 private:
  // A reference, so the counter must outlive the pool; the tests declare it first for that reason.
  std::atomic<int>& live_;
};

TEST(StorePool, CheckoutWaitsForAFreeConnectionUntilItsContextEnds) {
  std::atomic<int> live{0};
  auto pool = std::make_shared<Pool>([&](const ctx::Context&) -> errors::Result<std::unique_ptr<Conn>> {
    return std::unique_ptr<Conn>(std::make_unique<FakeConn>(live));
  });
  // With one place in all, the first lease makes a second Acquire wait.
  pool->SetLimits({.max_open = 1, .max_idle = 1});
  auto first = pool->Acquire(ctx::Context::Background());
  ASSERT_TRUE(first);

  auto [c, cancel] = ctx::WithCancel(ctx::Context::Background());
  errors::Error got;
  std::thread waiter([&, c = c] {
    auto second = pool->Acquire(c);
    got = second ? nullptr : second.error();
  });
  while (pool->GetStats().waiting == 0) std::this_thread::yield();
  // Cancelling only once a waiter is counted proves that a blocked Acquire is woken, not merely
  // that an ended context is refused at the start.
  cancel();
  // got is written by the other thread, so it may be read only after the join.
  waiter.join();
  EXPECT_TRUE(errors::Is(got, ctx::Canceled));

  // a returned connection goes to the next waiter
  std::thread next([&] {
    auto again = pool->Acquire(ctx::Context::Background());
    EXPECT_TRUE(again);
  });
  while (pool->GetStats().waiting == 0) std::this_thread::yield();
  *first = Pool::Lease();
  next.join();
  // Still one connection: the waiter received the returned one, and no second was opened.
  EXPECT_EQ(live.load(), 1);
  EXPECT_EQ(pool->GetStats().open, 1);
}

TEST(StorePool, LifetimeAndHealthRetireConnections) {
  std::atomic<int> live{0};
  ctx::FakeClock clock;
  auto pool = std::make_shared<Pool>(
      [&](const ctx::Context&) -> errors::Result<std::unique_ptr<Conn>> {
        return std::unique_ptr<Conn>(std::make_unique<FakeConn>(live));
      },
      clock);
  // A max_open of 0 does not forbid connections, as the Acquire calls below succeed.
  pool->SetLimits({.max_open = 0, .max_idle = 2, .max_lifetime = std::chrono::seconds(10)});
  { auto a = pool->Acquire(ctx::Context::Background()); }
  EXPECT_EQ(pool->GetStats().idle, 1);
  // 11 seconds exceed the 10 second lifetime, so the idle connection is too old at the next
  // checkout.
  clock.Advance(std::chrono::seconds(11));
  {
    auto b = pool->Acquire(ctx::Context::Background());  // the old one is closed, a new one opened
    ASSERT_TRUE(b);
    EXPECT_EQ(live.load(), 1);
    // The first star opens the Result, the second the lease; the cast holds because the factory
    // makes nothing but FakeConn.
    static_cast<FakeConn&>(**b).healthy = false;
  }
  EXPECT_EQ(pool->GetStats().idle, 0);  // an unhealthy connection is not kept
  EXPECT_EQ(live.load(), 0);
  ASSERT_EQ(pool->Close(), nullptr);
  auto closed = pool->Acquire(ctx::Context::Background());
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error(), ErrPoolClosed);
}

}  // namespace
}  // namespace service::ormdb::testing
