// Declared indexes and column comments as the servers keep them, after a table is created and after a
// migration, and first writes of many tasks into a project that does not exist yet.
#include <algorithm>
#include <atomic>
#include <latch>
#include <map>
#include <thread>

#include "logger/logger_testing.h"
#include "service/ormdb/ormdb_testing.h"
#include "service/util/timex/timex.h"

namespace service::ormdb::testing {
namespace {

// The table as an older release made it: no indexes, no comments, no note.
struct SignalV0 {
  std::string ID;
  std::string Name;
  std::string Status;
  service::timex::Time Time;
  std::string Ref;
};
ORM_FIELDS(SignalV0, OF(ID, "id", kPrimaryKey | kNotNull, "varchar(30)"), OF(Name, "name", 0, "varchar(100)"),
           OF(Status, "status", 0, "varchar(100)"), OF(Time, "time"), OF(Ref, "ref", 0, "varchar(100)"))

struct Signal {
  std::string ID;
  std::string Name;
  std::string Status;
  service::timex::Time Time;
  std::string Ref;
  std::string Note;
};
ORM_FIELDS(Signal, OF(ID, "id", kPrimaryKey | kNotNull, "varchar(30)").Comment("唯一标识"),
           OF(Name, "name", kNotNull | kUniqueIndex, "varchar(100)").Comment("名称"),
           OF(Status, "status").Index("idx_status").Index("idx_status_time").Comment("状态"),
           OF(Time, "time", kNotNull | kAutoCreateTime)
               .Index("idx_time", kDesc)
               .Index("idx_status_time", kDesc)
               .Comment("创建时间"),
           OF(Ref, "ref", kIndex).Comment(R"(it's a "ref" \ 引用)"), OF(Note, "note").Index("idx_note").Comment("备注"))

class SchemaTest : public StoreTest {
 protected:
  bool Pg() const { return GetParam() == "postgres"; }
  // The name the server keeps for a declared index.
  std::string Server(const std::string& declared) const {
    if (!Pg() || declared.starts_with("idx_signal_")) return declared;
    return "signal_" + declared;
  }
  std::vector<std::string> Indexes() {
    auto names = store_->IndexNames(bg_, project_, "signal");
    EXPECT_TRUE(names) << errors::Text(names.error());
    auto out = names.value_or(std::vector<std::string>{});
    std::sort(out.begin(), out.end());
    return out;
  }
  std::vector<std::string> Expected(bool with_unique = true) const {
    std::vector<std::string> want = {Server("idx_note"), Server("idx_signal_ref"), Server("idx_status"),
                                     Server("idx_status_time"), Server("idx_time")};
    if (with_unique) want.push_back("idx_signal_name");
    want.push_back(Pg() ? "signal_pkey" : "PRIMARY");
    std::sort(want.begin(), want.end());
    return want;
  }
  // The columns of an index in order, unquoted, each with " DESC" where it sorts downwards.
  std::string IndexColumns(const std::string& declared) {
    const auto& d = store_->DB()->dialect();
    if (Pg()) {
      auto r = store_->DB()->Run(bg_, "SELECT indexdef FROM pg_indexes WHERE schemaname = $1 AND indexname = $2",
                                 {project_, Server(declared)});
      EXPECT_TRUE(r && r->rows.size() == 1);
      if (!r || r->rows.empty()) return "";
      std::string def = r->rows[0][0].value_or("");
      def = def.substr(def.rfind('(') + 1, def.size() - def.rfind('(') - 2);
      std::erase(def, '"');
      return def;
    }
    auto r =
        store_->DB()->Run(bg_,
                          "SELECT column_name, collation FROM information_schema.statistics WHERE "
                          "table_schema = " +
                              d.Placeholder(1) + " AND table_name = 'signal' AND index_name = " + d.Placeholder(2) +
                              " ORDER BY seq_in_index",
                          {project_, declared});
    EXPECT_TRUE(r) << errors::Text(r.error());
    std::string out;
    for (const auto& row : r ? r->rows : decltype(r->rows){}) {
      out += (out.empty() ? "" : ", ") + row[0].value_or("") + (row[1] == "D" ? " DESC" : "");
    }
    return out;
  }
  std::map<std::string, std::string> Comments() {
    const auto& d = store_->DB()->dialect();
    std::string sql =
        Pg() ? "SELECT a.attname, col_description(a.attrelid, a.attnum) FROM pg_attribute a JOIN pg_class c ON "
               "c.oid = a.attrelid JOIN pg_namespace n ON n.oid = c.relnamespace WHERE n.nspname = $1 AND "
               "c.relname = 'signal' AND a.attnum > 0 AND NOT a.attisdropped"
             : "SELECT column_name, column_comment FROM information_schema.columns WHERE table_schema = " +
                   d.Placeholder(1) + " AND table_name = 'signal'";
    auto r = store_->DB()->Run(bg_, sql, {project_});
    EXPECT_TRUE(r) << errors::Text(r.error());
    std::map<std::string, std::string> out;
    for (const auto& row : r ? r->rows : decltype(r->rows){}) {
      if (row[1] && !row[1]->empty()) out[row[0].value_or("")] = *row[1];
    }
    return out;
  }
  const std::map<std::string, std::string> all_comments_ = {
      {"id", "唯一标识"}, {"name", "名称"}, {"status", "状态"}, {"time", "创建时间"}, {"ref", R"(it's a "ref" \ 引用)"},
      {"note", "备注"}};
};

TEST_P(SchemaTest, CreatedTablesCarryTheirIndexesAndComments) {
  Signal s{"s1", "pump", "open", {}, "r1", ""};
  ASSERT_TRUE(client_->Save(bg_, project_, "signal", s));
  EXPECT_EQ(Indexes(), Expected());
  EXPECT_EQ(IndexColumns("idx_status_time"), "status, time DESC");
  EXPECT_EQ(IndexColumns("idx_time"), "time DESC");
  EXPECT_EQ(Comments(), all_comments_);

  // the unique index keeps the name unique
  Signal twin{"s2", "pump", "", {}, "", ""};
  auto dup = client_->Save(bg_, project_, "signal", twin);
  ASSERT_FALSE(dup);
  EXPECT_EQ(CodeOf(dup.error()), errors::code::kStoreStatement);
  std::vector<Signal> rows;
  ASSERT_TRUE(client_->FindFilter(bg_, project_, "signal", QueryOption{}, &rows));
  EXPECT_EQ(rows.size(), 1u);
}

TEST_P(SchemaTest, MigrationAddsMissingIndexesAndTheCommentsOfNewColumns) {
  SignalV0 old{"s1", "pump", "open", {}, "r1"};
  ASSERT_TRUE(client_->Save(bg_, project_, "signal", old));
  EXPECT_EQ(Indexes(), std::vector<std::string>{Pg() ? "signal_pkey" : "PRIMARY"});
  // an update that names the new column repairs the table, then runs again
  json::Value set = {{"note", "n"}};
  auto n = client_->UpdateByID(bg_, project_, "signal", std::string("s1"), Record(&set));
  ASSERT_FALSE(n);  // a map names no model to repair from
  auto u = client_->UpdateByID(bg_, project_, "signal", std::string("s1"), Signal{"s1", "", "", {}, "", "n"});
  ASSERT_TRUE(u) << errors::Text(u.error());
  EXPECT_EQ(*u, 1);
  EXPECT_EQ(Indexes(), Expected());
  EXPECT_EQ(Comments(), (std::map<std::string, std::string>{{"note", "备注"}}));
}

TEST_P(SchemaTest, AnIndexTheRowsBreakIsLeftOutAndTheTableStaysUsable) {
  ASSERT_TRUE(client_->Save(bg_, project_, "signal", std::vector<SignalV0>{{"s1", "same"}, {"s2", "same"}}));
  ASSERT_EQ(client_->UpdateTable(bg_, project_, "signal", Record::OfSchema(&SchemaOf<Signal>())), nullptr);
  EXPECT_EQ(Indexes(), Expected(false));
  Signal s{"s3", "other", "", {}, "", "x"};
  EXPECT_TRUE(client_->Save(bg_, project_, "signal", s));
}

// A table that an earlier version made in a database whose default compares texts without regard to
// case and trailing blanks (MySQL) has exact key columns from its first use on: a name or an id selects
// only itself, and a unique key tells such names apart. The same steps on PostgreSQL, which compares
// exactly anyway.
TEST_P(SchemaTest, KeyColumnsOfAnOlderTableCompareExactlyFromItsFirstUse) {
  ASSERT_TRUE(client_->Save(bg_, project_, "signal", Signal{"s1", "Pump", "open", {}, "r1", ""}));
  if (!Pg()) {
    for (const std::string& sql : {"ALTER DATABASE `" + project_ + "` COLLATE utf8mb4_general_ci",
                                   "ALTER TABLE " + store_->GetTableName(project_, "signal") +
                                       " CONVERT TO CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci"}) {
      auto r = store_->DB()->Run(bg_, sql, {});
      ASSERT_TRUE(r) << errors::Text(r.error());
    }
  }
  // the new version's first start
  auto opened = NewDB(TestSettings(GetParam()), clock_);
  ASSERT_TRUE(opened) << errors::Text(opened.error());
  auto [fresh, clean] = *opened;
  logger::testing::LogCapture logs;
  auto names = [&](const std::string& name) {
    std::vector<Signal> rows;
    auto n = fresh->FindFilter(bg_, project_, "signal", QueryOption{.Filter = {{"name", name}}}, &rows);
    EXPECT_TRUE(n) << errors::Text(n.error());
    std::vector<std::string> ids;
    for (const auto& r : rows) ids.push_back(r.ID);
    return ids;
  };
  EXPECT_EQ(names("Pump"), std::vector<std::string>{"s1"});
  EXPECT_EQ(names("pump"), std::vector<std::string>{});
  EXPECT_EQ(names("Pump "), std::vector<std::string>{});
  Signal by_id;
  ASSERT_EQ(fresh->FindByID(bg_, project_, "signal", std::string("S1"), &by_id), nullptr);
  EXPECT_EQ(by_id.ID, "");
  for (const Signal& other : {Signal{"s2", "pump", "", {}, "", ""}, Signal{"s3", "Pump ", "", {}, "", ""},
                              Signal{"S1", "PUMP", "", {}, "", ""}}) {
    auto saved = fresh->Save(bg_, project_, "signal", other);
    EXPECT_TRUE(saved) << other.ID << ": " << errors::Text(saved.error());
  }
  EXPECT_EQ(names("Pump"), std::vector<std::string>{"s1"});
  if (!Pg()) {
    std::vector<std::string> converted;
    for (const auto& r : logs.Records()) {
      if (std::string msg = r.value("msg", ""); msg.starts_with("键列改为区分大小写")) converted.push_back(msg);
    }
    ASSERT_EQ(converted.size(), 1u);
    // every project has a table of that name
    EXPECT_NE(converted[0].find(": 数据库=" + project_ + ",表=signal,列="), std::string::npos) << converted[0];
  }
  clean();
}

// A new project's first reads and writes meet its database, schema and tables missing: the reads find
// nothing and the writes make them, so the statement log counts none of that among the errors. A
// statement that fails for another reason stays one.
TEST_P(SchemaTest, MissingTablesThatTheStoreMakesAreNoErrors) {
  auto settings = TestSettings(GetParam());
  settings.LogLevel = 2;  // failed statements are logged
  auto opened = NewDB(settings, clock_);
  ASSERT_TRUE(opened) << errors::Text(opened.error());
  auto [logged, clean] = *opened;
  auto levels = [](const logger::testing::LogCapture& logs, const std::string& level) {
    std::vector<std::string> out;
    for (const auto& r : logs.Records()) {
      if (!r.is_discarded() && r.value("level", "") == level) out.push_back(r.value("msg", ""));
    }
    return out;
  };
  {
    logger::testing::LogCapture logs(5);
    std::vector<Signal> rows;
    ASSERT_TRUE(logged->FindFilter(bg_, project_, "signal", {}, &rows));
    ASSERT_TRUE(logged->Save(bg_, project_, "signal", Signal{"s1", "pump", "open", {}, "r1", ""}));
    ASSERT_TRUE(logged->FindFilter(bg_, project_, "signal_v0", {}, &rows));
    ASSERT_TRUE(logged->Save(bg_, project_, "signal_v0", SignalV0{"s1", "pump", "open", {}, "r1"}));
    EXPECT_EQ(levels(logs, "ERROR"), std::vector<std::string>{});
    EXPECT_GE(levels(logs, "DEBUG").size(), 4u);

    auto twice = logged->Save(bg_, project_, "signal", Signal{"s1", "pump", "open", {}, "r1", ""});
    ASSERT_FALSE(twice);
    EXPECT_EQ(levels(logs, "ERROR").size(), 1u);
  }
  clean();
}

// Eight tasks save into one project that does not exist yet: every one of them creates the project,
// the table and its indexes, and all rows arrive. Several rounds, since the race is one of timing.
TEST_P(SchemaTest, ConcurrentFirstWritesIntoANewProjectAllSucceed) {
  auto settings = TestSettings(GetParam());
  settings.MaxOpenConns = 8;
  settings.MaxIdleConns = 8;
  auto opened = NewDB(settings);
  ASSERT_TRUE(opened) << errors::Text(opened.error());
  auto client = opened->first;
  constexpr int kWriters = 8;
  for (int round = 0; round < 6; ++round) {
    const std::string project = UniqueProject("_race");
    extra_projects_.push_back(project);
    std::latch start(kWriters);
    std::vector<std::string> failures(kWriters);
    std::vector<std::thread> writers;
    for (int i = 0; i < kWriters; ++i) {
      writers.emplace_back([&, i] {
        Signal s{fmt::format("s{}", i), fmt::format("n{}", i), "open", {}, "", ""};
        start.arrive_and_wait();
        auto n = client->Save(ctx::Context::Background(), project, "signal", s);
        if (!n) failures[i] = errors::Text(n.error());
      });
    }
    for (auto& t : writers) t.join();
    for (int i = 0; i < kWriters; ++i) EXPECT_EQ(failures[i], "") << "round " << round << ", writer " << i;
    auto count = client->Count(bg_, project, "signal", QueryOption{}, Record::OfSchema(&SchemaOf<Signal>()));
    ASSERT_TRUE(count) << errors::Text(count.error());
    EXPECT_EQ(*count, kWriters) << "round " << round;
    auto names = store_->IndexNames(bg_, project, "signal");
    ASSERT_TRUE(names);
    EXPECT_EQ(names->size(), Expected().size()) << "round " << round;
  }
  opened->second();
}

INSTANTIATE_TEST_SUITE_P(Dialects, SchemaTest, ::testing::Values("postgres", "mysql"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace service::ormdb::testing
