// CountUnreached on tables whose statistics were taken while they were empty (the tables grew after
// their last analysis): every statement it runs reads the tables by their indexes, none reads more
// than a round of rows, and the count is exact.
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "service/ormdb/ormdb_testing.h"
#include "service/util/timex/timex.h"

namespace service::ormdb::testing {
namespace {

namespace timex = service::timex;

// A record walked along its time and id, its links, and their ends, indexed as the driver's
// instruction records, relations and status logs are.
struct WRow {
  std::string ID;
  std::string Body;
  timex::Time Time;
};
ORM_FIELDS(WRow, OF(ID, "id", kPrimaryKey | kNotNull, "varchar(30)").Index("idx_time_id", kAsc, 1), OF(Body, "body"),
           OF(Time, "time", kNotNull).Index("idx_time").Index("idx_time_id"))
struct WLink {
  std::string ID;
  std::string RowID;
  std::string Serial;
};
ORM_FIELDS(WLink, OF(ID, "id", kPrimaryKey | kNotNull, "varchar(30)"), OF(RowID, "rowid", kNotNull).Index("idx_rowid"),
           OF(Serial, "serial", kNotNull).Index("idx_serial"))
struct WEnd {
  std::string ID;
  std::string Kind;
  std::string Serial;
};
ORM_FIELDS(WEnd, OF(ID, "id", kPrimaryKey | kNotNull, "varchar(30)"), OF(Kind, "kind", kNotNull),
           OF(Serial, "serial", kNotNull).Index("idx_serial"))

// Runs every statement on the store's handle; a statement that reads `marked` (a table's SQL name) is
// explained first, on the same connection and in the same transaction, so that its plan is the one it
// gets.
class Explaining final : public DB {
 public:
  Explaining(DB& on, std::string marked, std::vector<std::string>* plans, std::shared_ptr<DB> keep = nullptr)
      : DB(on.dialect(), LogSettings{1}), on_(on), keep_(std::move(keep)), marked_(std::move(marked)), plans_(plans) {}
  errors::Result<Rows> Run(const ctx::Context& c, std::string_view sql, std::vector<Value> params) override {
    if (sql.starts_with("SELECT") && sql.find(marked_) != std::string_view::npos) {
      const bool pg = Name() == "postgres";
      auto plan = on_.Run(c, std::string("EXPLAIN ").append(sql), params);
      if (!plan) return plan;
      std::string text = std::string(sql) + "\n";
      for (const auto& row : plan->rows) {
        for (size_t i = 0; i < row.size(); ++i) {
          if (!pg) text.append(plan->columns[i]).append("=");
          text.append(row[i].value_or("NULL")).append(pg ? "" : " | ");
        }
        text += "\n";
      }
      plans_->push_back(std::move(text));
    }
    return on_.Run(c, sql, std::move(params));
  }
  errors::Error Transaction(const ctx::Context& c, const std::function<errors::Error(DB&)>& fn) override {
    return on_.Transaction(c, [&](DB& tx) -> errors::Error {
      Explaining in(tx, marked_, plans_);
      return fn(in);
    });
  }
  std::shared_ptr<Pool> pool() const override { return on_.pool(); }

 private:
  DB& on_;
  std::shared_ptr<DB> keep_;
  std::string marked_;
  std::vector<std::string>* plans_;
};

// The line of a plan that reads more than the rows a statement looks for: a scan of a whole table or
// index, a sort of all a range holds, a hash or a merge of a whole side. Empty when none does.
std::string Unbounded(const std::string& dialect, const std::string& plan) {
  std::vector<std::string> lines;
  for (size_t at = plan.find('\n') + 1; at < plan.size();) {
    const size_t end = plan.find('\n', at);
    lines.push_back(plan.substr(at, end - at));
    at = end + 1;
  }
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    if (dialect == "postgres") {
      // an incremental sort over an index that keeps the first column reads no further than the round
      if (line.find("Incremental Sort") != std::string::npos) continue;
      for (const char* node : {"Seq Scan", "Hash", "Merge", "Sort  ("}) {
        if (line.find(node) != std::string::npos) return line;
      }
      // an index read without a condition is read whole
      if (line.find("Index Scan") != std::string::npos || line.find("Index Only Scan") != std::string::npos) {
        bool bounded = false;
        for (size_t j = i + 1; j < lines.size() && lines[j].find("->") == std::string::npos; ++j) {
          bounded = bounded || lines[j].find("Index Cond:") != std::string::npos;
        }
        if (!bounded) return line;
      }
      continue;
    }
    // one table of a select: a derived table is the round the statement has read already
    if (line.find("table=<") != std::string::npos) continue;
    for (const char* access : {"type=ALL ", "type=index ", "Using filesort", "Using join buffer"}) {
      if (line.find(access) != std::string::npos) return line;
    }
  }
  return {};
}

class CountUnreachedTest : public StoreTest {
 protected:
  static constexpr int kRows = 3000;

  void SetUp() override {
    StoreTest::SetUp();
    if (HasFatalFailure()) return;
    const bool pg = GetParam() == "postgres";
    const std::vector<std::pair<const char*, Record>> tables = {{"wrow", Record::OfSchema(&SchemaOf<WRow>())},
                                                                {"wlink", Record::OfSchema(&SchemaOf<WLink>())},
                                                                {"wend", Record::OfSchema(&SchemaOf<WEnd>())}};
    for (const auto& [table, model] : tables) {
      ASSERT_EQ(client_->CreateTable(bg_, project_, table, model), nullptr);
      // the statistics of an empty table, which stay as they are while it fills
      const std::string name = store_->GetTableName(project_, table);
      for (const std::string& sql :
           pg ? std::vector<std::string>{"ALTER TABLE " + name + " SET (autovacuum_enabled = false)", "ANALYZE " + name}
              : std::vector<std::string>{"ALTER TABLE " + name + " STATS_AUTO_RECALC = 0", "ANALYZE TABLE " + name}) {
        auto r = store_->DB()->Run(bg_, sql, {});
        ASSERT_TRUE(r) << sql << ": " << errors::Text(r.error());
      }
    }
    // Two records a second. One in ten has no final end; one in ten has two links, the final end
    // under the second.
    for (int start = 0; start < kRows; start += 1000) {
      std::vector<WRow> rows;
      std::vector<WLink> links;
      std::vector<WEnd> ends;
      for (int i = start; i < std::min(kRows, start + 1000); ++i) {
        const std::string id = "w" + std::to_string(i);
        rows.push_back({id, R"({"name":"open","params":{"v":1}})", At(i)});
        const int serials = i % 10 == 5 ? 2 : 1;
        for (int s = 0; s < serials; ++s) {
          const std::string serial = id + "-s" + std::to_string(s);
          links.push_back({id + "-l" + std::to_string(s), id, serial});
          ends.push_back({serial + "-report", "report", serial});
          if (i % 10 != 0 && s == serials - 1) ends.push_back({serial + "-final", "final", serial});
        }
      }
      ASSERT_TRUE(client_->Save(bg_, project_, "wrow", rows));
      ASSERT_TRUE(client_->Save(bg_, project_, "wlink", links));
      ASSERT_TRUE(client_->Save(bg_, project_, "wend", ends));
    }
  }

  static timex::Time At(int i) {
    return timex::Time(timex::FromLocal(2024, 5, 15, 8, 0, 0) + std::chrono::seconds(i / 2));
  }
  // The records of the times of records from..to.
  // A row is reached when a link by its id names an end of the kind "final".
  static Reach Linked() {
    return Reach{.key = "id",
                 .via = "wlink",
                 .viaKey = "rowid",
                 .viaLink = "serial",
                 .to = "wend",
                 .toKey = "serial",
                 .where = {{"kind", std::string("final")}}};
  }
  static QueryOption Between(int from, int to) {
    QueryOption q;
    q.Filter = {
        {"time",
         {{"$gte", timex::FormatRFC3339Nano(At(from).Point())}, {"$lte", timex::FormatRFC3339Nano(At(to).Point())}}}};
    return q;
  }
};

TEST_P(CountUnreachedTest, EveryRoundReadsByTheIndexesWhateverTheStatisticsSay) {
  const Reach reach = Linked();
  struct Case {
    int from, to;
    int64_t round;
  } cases[] = {
      {500, kRows - 1, 333},  // rounds that end between two records of the same time
      {0, kRows - 1, 1000},   // the last round full: one more finds nothing
      {1002, 1002, 1000},     // two records of one time, none under way
      {1000, 1000, 1},        // two of one time, one under way, a round each
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.from << ".." << c.to << " by " << c.round);
    std::vector<std::string> plans;
    auto explaining =
        std::make_shared<Explaining>(*store_->DB(), store_->GetTableName(project_, "wend"), &plans, store_->DB());
    ormdb explained(explaining);
    auto n = explained.CountUnreached(bg_, project_, "wrow", Between(c.from, c.to), reach,
                                      Walk{.order = {"time"}, .round = c.round});
    ASSERT_TRUE(n) << errors::Text(n.error());
    int64_t want = 0;
    for (int i = 0; i < kRows; ++i) want += i % 10 == 0 && i / 2 >= c.from / 2 && i / 2 <= c.to / 2;
    EXPECT_EQ(*n, want);
    ASSERT_FALSE(plans.empty());
    for (const auto& plan : plans) {
      const std::string what = Unbounded(GetParam(), plan);
      EXPECT_EQ(what, "") << plan;
    }
  }
}

// In a caller's transaction the count sees the transaction's own rows, and the transaction's later
// statements are planned as before it.
TEST_P(CountUnreachedTest, InATransactionCountsItsRowsAndLeavesItsPlansAsTheyWere) {
  const Reach reach = Linked();
  const bool pg = GetParam() == "postgres";
  auto setting = [&](SimpleClient& tx) {
    auto r = static_cast<ormdb&>(tx).DB()->Run(bg_, "SELECT current_setting('enable_seqscan')", {});
    EXPECT_TRUE(r) << errors::Text(r.error());
    return r && !r->rows.empty() ? r->rows[0][0].value_or("") : "";
  };
  auto err = client_->Transaction(bg_, [&](SimpleClient& tx) -> errors::Error {
    const std::string before = pg ? setting(tx) : "";
    // a record of the same time as the first two, under way, written in the transaction
    if (auto r = tx.Create(bg_, project_, "wrow", WRow{"w-new", "", At(0)}); !r) return r.error();
    auto n = tx.CountUnreached(bg_, project_, "wrow", Between(0, 1), reach, Walk{.order = {"time"}, .round = 2});
    if (!n) return n.error();
    EXPECT_EQ(*n, 2);
    if (pg) {
      EXPECT_EQ(setting(tx), before);
    }
    return errors::Plain("undo");
  });
  EXPECT_EQ(errors::Text(err), "undo");
}

INSTANTIATE_TEST_SUITE_P(Dialects, CountUnreachedTest, ::testing::Values("postgres", "mysql"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace service::ormdb::testing
