// A MySQL table that an earlier version made with key columns that compare texts without regard to
// case and trailing blanks: no statement of the new version, of any kind and in a transaction or not,
// sees it before its key columns compare exactly, also while their conversion is under way.
#include <atomic>
#include <future>
#include <latch>
#include <thread>

#include "service/ormdb/ormdb_testing.h"

namespace service::ormdb::testing {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

struct Plan {
  std::string ID;
  std::string Name;
  std::string TaskType;
};
ORM_FIELDS(Plan, OF(ID, "id", kPrimaryKey | kNotNull, "varchar(64)"),
           OF(Name, "name", kNotNull, "varchar(100)").UniqueIndex("idx_plan_name_task_type"),
           OF(TaskType, "task_type", kNotNull, "varchar(20)").UniqueIndex("idx_plan_name_task_type"))

class ExactKeysTest : public StoreTest {
 protected:
  // A new project whose table "plan" an earlier version made, holding the plan "Nightly" (id "p1") and
  // `more` other rows.
  std::string EarlierProject(int more = 0) {
    const std::string project = UniqueProject("_ci");
    extra_projects_.push_back(project);
    const Dialect& d = store_->DB()->dialect();
    const std::string table = store_->GetTableName(project, "plan");
    std::vector<std::string> sqls = {
        "CREATE DATABASE " + d.Quote(d.DatabaseName(project)) + " COLLATE utf8mb4_general_ci",
        "CREATE TABLE " + table +
            " (id varchar(64) NOT NULL, name varchar(100) NOT NULL, task_type varchar(20) NOT NULL, PRIMARY KEY "
            "(id), UNIQUE KEY idx_plan_name_task_type (name, task_type)) DEFAULT CHARSET=utf8mb4 "
            "COLLATE=utf8mb4_general_ci",
        "INSERT INTO " + table + " VALUES ('p1', 'Nightly', 'clean')"};
    if (more > 0) {
      sqls.push_back("INSERT INTO " + table + " SELECT concat('r', seq), concat('plan ', seq), 'clean' FROM seq_1_to_" +
                     std::to_string(more));
    }
    for (const auto& sql : sqls) {
      auto r = store_->DB()->Run(bg_, sql, {});
      EXPECT_TRUE(r) << sql << ": " << errors::Text(r.error());
    }
    return project;
  }
  // The store of the new version's first start.
  std::shared_ptr<Client> Fresh() {
    auto opened = NewDB(TestSettings(GetParam()), clock_);
    EXPECT_TRUE(opened) << errors::Text(opened.error());
    if (!opened) return nullptr;
    cleans_.push_back(opened->second);
    return opened->first;
  }
  std::vector<std::string> Ids(const std::string& project) {
    auto r = store_->DB()->Run(bg_, "SELECT id FROM " + store_->GetTableName(project, "plan") + " ORDER BY id", {});
    EXPECT_TRUE(r) << errors::Text(r.error());
    std::vector<std::string> out;
    for (const auto& row : r ? r->rows : decltype(r->rows){}) out.push_back(row[0].value_or(""));
    return out;
  }
  std::string Collation(const std::string& project) {
    auto r = store_->DB()->Run(bg_,
                               "SELECT collation_name FROM information_schema.columns WHERE table_schema = ? AND "
                               "table_name = 'plan' AND column_name = 'name'",
                               {store_->DB()->dialect().DatabaseName(project)});
    EXPECT_TRUE(r && r->rows.size() == 1);
    return r && r->rows.size() == 1 ? r->rows[0][0].value_or("") : "";
  }
  void TearDown() override {
    for (auto& clean : cleans_) clean();
    StoreTest::TearDown();
  }
  std::vector<CleanFunc> cleans_;
};

// Other names of the plan "Nightly", which select nothing.
const std::vector<std::string> kOtherNames = {"NIGHTLY ", "nightly", "Nightly "};

// The first use deletes by name in a transaction, as the plans' store does: only the exact name goes.
TEST_P(ExactKeysTest, AFirstDeleteByNameInATransactionDeletesOnlyTheExactName) {
  const std::string project = EarlierProject();
  auto client = Fresh();
  ASSERT_TRUE(client);
  int64_t deleted = -1;
  std::vector<std::string> found;
  auto err = client->Transaction(bg_, [&](SimpleClient& tx) -> errors::Error {
    QueryOption q{.Filter = {{"name", kOtherNames}, {"task_type", "clean"}}};
    std::vector<Plan> rows;
    auto n = tx.FindMany(bg_, project, "plan", {.Filter = q.Filter, .Project = {{"name", 1}}}, &rows);
    if (!n) return n.error();
    for (const auto& r : rows) found.push_back(r.Name);
    auto d = tx.DeleteFilter(bg_, project, "plan", q);
    if (!d) return d.error();
    deleted = *d;
    return nullptr;
  });
  ASSERT_EQ(err, nullptr) << errors::Text(err);
  EXPECT_EQ(found, std::vector<std::string>{});
  EXPECT_EQ(deleted, 0);
  EXPECT_EQ(Ids(project), std::vector<std::string>{"p1"});
}

// Each kind of read, as the first use of such a table, selects only the exact name or id.
TEST_P(ExactKeysTest, AFirstReadOfEachKindMatchesOnlyTheExactKey) {
  struct Case {
    const char* name;
    std::function<errors::Result<size_t>(Client&, const std::string&)> read;  // the rows it selects
  };
  const QueryOption by_name{.Filter = {{"name", kOtherNames}}};
  const std::vector<Case> cases = {
      {"FindFilter",
       [&](Client& c, const std::string& p) -> errors::Result<size_t> {
         std::vector<Plan> rows;
         auto n = c.FindFilter(bg_, p, "plan", by_name, &rows);
         if (!n) return errors::Fail(n.error());
         return rows.size();
       }},
      {"FindMany",
       [&](Client& c, const std::string& p) -> errors::Result<size_t> {
         std::vector<Plan> rows;
         auto n = c.FindMany(bg_, p, "plan", by_name, &rows);
         if (!n) return errors::Fail(n.error());
         return rows.size();
       }},
      {"FindCount",
       [&](Client& c, const std::string& p) -> errors::Result<size_t> {
         auto n = c.FindCount(bg_, p, "plan", by_name);
         if (!n) return errors::Fail(n.error());
         return static_cast<size_t>(*n);
       }},
      {"Find by id",
       [&](Client& c, const std::string& p) -> errors::Result<size_t> {
         Plan row;
         if (auto e = c.Find(bg_, p, "plan", std::string("P1"), &row)) return errors::Fail(e);
         return row.ID.empty() ? 0u : 1u;
       }},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    const std::string project = EarlierProject();
    auto client = Fresh();
    ASSERT_TRUE(client);
    auto n = k.read(*client, project);
    ASSERT_TRUE(n) << errors::Text(n.error());
    EXPECT_EQ(*n, 0u);
  }
}

// The conversion of a large table takes seconds. Reads that come meanwhile wait for it and then
// answer exactly; a read and a delete whose contexts end first end with them, the delete having done
// nothing, and the conversion goes on to its end whichever statement started it.
TEST_P(ExactKeysTest, StatementsDuringTheConversionOfALargeTableWaitForIt) {
  const std::string project = EarlierProject(300000);
  auto client = Fresh();
  ASSERT_TRUE(client);
  const QueryOption nightly{.Filter = {{"name", "nightly"}}};
  constexpr int kReaders = 3;
  std::atomic<bool> done{false};
  std::atomic<int> reads{0};
  std::vector<std::string> wrong(kReaders);
  std::latch start(kReaders + 1);
  std::vector<std::thread> readers;
  for (int i = 0; i < kReaders; ++i) {
    readers.emplace_back([&, i] {
      start.arrive_and_wait();
      while (!done) {
        auto [c, cancel] = ctx::WithTimeout(bg_, seconds(60));
        std::vector<Plan> rows;
        auto n = client->FindFilter(c, project, "plan", nightly, &rows);
        if (!n) {
          wrong[i] = errors::Text(n.error());
          return;
        }
        if (!rows.empty()) {
          wrong[i] = "read " + rows[0].Name;
          return;
        }
        ++reads;
      }
    });
  }
  start.arrive_and_wait();
  // while the conversion runs these end with their deadlines; a machine slow enough to let it end first
  // runs them exactly
  {
    auto [c, cancel] = ctx::WithTimeout(bg_, milliseconds(300));
    std::vector<Plan> rows;
    auto read = client->FindFilter(c, project, "plan", nightly, &rows);
    if (read) {
      EXPECT_EQ(rows.size(), 0u);
    } else {
      EXPECT_TRUE(errors::Is(read.error(), ctx::DeadlineExceeded)) << errors::Text(read.error());
    }
  }
  {
    auto [c, cancel] = ctx::WithTimeout(bg_, milliseconds(300));
    auto d = client->DeleteFilter(c, project, "plan", QueryOption{.Filter = {{"name", "NIGHTLY"}}});
    if (d) {
      EXPECT_EQ(*d, 0);
    } else {
      EXPECT_TRUE(errors::Is(d.error(), ctx::DeadlineExceeded)) << errors::Text(d.error());
    }
  }
  // until the column compares exactly, and a few reads after that
  const auto until = std::chrono::steady_clock::now() + seconds(90);
  while (Collation(project) == "utf8mb4_general_ci" && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(milliseconds(100));
  }
  const int before = reads;
  while (reads < before + kReaders && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(milliseconds(10));
  }
  done = true;
  for (auto& t : readers) t.join();
  for (int i = 0; i < kReaders; ++i) EXPECT_EQ(wrong[i], "") << "reader " << i;
  EXPECT_NE(Collation(project), "utf8mb4_general_ci");
  auto left = store_->DB()->Run(
      bg_, "SELECT count(*), sum(id = 'p1') FROM " + store_->GetTableName(project, "plan"), {});
  ASSERT_TRUE(left) << errors::Text(left.error());
  EXPECT_EQ(left->rows[0][0], "300001");
  EXPECT_EQ(left->rows[0][1], "1");
}

// The store's clean-up at the service's stop ends a conversion under way on the server; the statement
// that waited for it fails with the stop's error, and the table stays as it was.
TEST_P(ExactKeysTest, TheStoresCleanUpEndsAConversionUnderWay) {
  const std::string project = EarlierProject(300000);
  auto opened = NewDB(TestSettings(GetParam()), clock_);
  ASSERT_TRUE(opened) << errors::Text(opened.error());
  auto [client, clean] = *opened;
  auto read = std::async(std::launch::async, [&, client = client] {
    auto [c, cancel] = ctx::WithTimeout(bg_, seconds(60));
    std::vector<Plan> rows;
    auto n = client->FindFilter(c, project, "plan", QueryOption{.Filter = {{"name", "nightly"}}}, &rows);
    return n ? errors::Error() : n.error();
  });
  auto altering = [&] {
    auto r = store_->DB()->Run(
        bg_,
        "SELECT count(*) FROM information_schema.processlist WHERE (info LIKE 'ALTER TABLE %' OR info LIKE "
        "'SET STATEMENT % FOR ALTER TABLE %') AND info LIKE ?",
        {"%" + store_->DB()->dialect().DatabaseName(project) + "%"});
    return r && r->rows[0][0] != "0";
  };
  const auto until = std::chrono::steady_clock::now() + seconds(30);
  while (!altering() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(milliseconds(20));
  ASSERT_TRUE(altering()) << "no conversion under way";
  const auto stopping = std::chrono::steady_clock::now();
  clean();
  EXPECT_LT(std::chrono::steady_clock::now() - stopping, seconds(10));
  ASSERT_EQ(read.wait_for(seconds(10)), std::future_status::ready);
  auto err = read.get();
  EXPECT_TRUE(errors::Is(err, ctx::Canceled)) << errors::Text(err);
  EXPECT_FALSE(altering());
  EXPECT_EQ(Collation(project), "utf8mb4_general_ci");
}

INSTANTIATE_TEST_SUITE_P(Dialects, ExactKeysTest, ::testing::Values("mysql"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace service::ormdb::testing
