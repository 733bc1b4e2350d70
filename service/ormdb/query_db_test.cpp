// Translated queries run against real rows on both servers.
#include <algorithm>
#include <cstdlib>
#include <optional>

#include "service/ormdb/query.h"
#include "service/ormdb/ormdb_testing.h"
#include "service/util/timex/timex_testing.h"
#include "service/util/timex/timex.h"

namespace service::ormdb::testing {
namespace {

// Rows with the platform's usual column names (createTime is one of the built-in time fields).
struct QRow {
  std::string ID;
  std::string Name;
  int64_t Count = 0;
  bool On = false;
  service::timex::Time CreateTime;
  json::Value Extra;
};
ORM_FIELDS(QRow, OF(ID, "id", kPrimaryKey, "varchar(64)"), OF(Name, "name"), OF(Count, "count"), OF(On, "on"),
           OF(CreateTime, "createTime"), OF(Extra, "extra"))

class QueryDBTest : public StoreTest {
 protected:
  void SetUp() override {
    // Shanghai (+8, no daylight saving time); the sessions take the zone when they open
    tz_.emplace("Asia/Shanghai");
    StoreTest::SetUp();
    if (HasFatalFailure()) return;
    Seed("a", "alpha", 1, true, 2024, 5, 14, 9, 0, 0, json::Value{{"mode", "auto"}, {"n", 5}});
    Seed("b", "beta", 2, false, 2024, 5, 15, 8, 0, 0, json::Value{{"mode", "manual"}});
    // local 15 May, though 14 May in UTC
    Seed("c", "gamma", 3, true, 2024, 5, 15, 7, 59, 59, json::Value{{"mode", "off"}});
    // the first second of the next local day
    Seed("d", "a_b", 4, false, 2024, 5, 16, 0, 0, 0, json::Value::object());
  }
  void TearDown() override {
    StoreTest::TearDown();
    tz_.reset();
  }

  void Seed(const std::string& id, const std::string& name, int64_t count, bool on, int y, int mo, int d, int h, int mi,
            int s, json::Value extra) {
    QRow i;
    i.ID = id;
    i.Name = name;
    i.Count = count;
    i.On = on;
    i.CreateTime = service::timex::Time(service::timex::FromLocal(y, mo, d, h, mi, s));
    i.Extra = std::move(extra);
    auto n = client_->Save(bg_, project_, "qrow", i);
    ASSERT_TRUE(n) << errors::Text(n.error());
  }

  // Runs the option as a find over the project's table.
  errors::Result<Rows> Find(std::string_view option) {
    QueryOption q;
    if (auto err = json::Unmarshal(option, q)) return errors::Fail(err);
    WorkingProjection(q);
    Statement st(store_->DB()->dialect(), nullptr, clock_);
    if (auto err = QueryOptionScope(&q)(st)) return errors::Fail(err);
    if (auto err = QueryPageScope(&q)(st)) return errors::Fail(err);
    auto b = st.Select(store_->GetTableName(project_, "qrow"));
    return store_->DB()->Run(bg_, b.sql, b.params);
  }

  // The ids of the rows the filter selects, in the order the rows came.
  std::vector<std::string> Ids(std::string_view option, bool sorted = true) {
    auto r = Find(option);
    EXPECT_TRUE(r) << option << ": " << errors::Text(r.error());
    std::vector<std::string> ids;
    if (!r) return ids;
    auto col = std::find(r->columns.begin(), r->columns.end(), "id") - r->columns.begin();
    for (const auto& row : r->rows) ids.push_back(row[col].value_or("NULL"));
    if (sorted) std::sort(ids.begin(), ids.end());
    return ids;
  }

  std::optional<service::timex::testing::ScopedTZ> tz_;
  // Wednesday 15 May 2024, 10:20:30 in Shanghai
  ctx::FakeClock clock_{service::timex::FromLocal(2024, 5, 15, 10, 20, 30)};
};

using V = std::vector<std::string>;

TEST_P(QueryDBTest, ConditionsSelectTheRightRows) {
  struct {
    const char* option;
    V ids;
  } cases[] = {
      {R"({"filter":{"name":"beta"}})", {"b"}},
      {R"({"filter":{"id":["a","c","a"]}})", {"a", "c"}},
      {R"({"filter":{"id":{"$in":[]}}})", {}},
      {R"({"filter":{"id":{"$nin":[]}}})", {}},
      {R"({"filter":{"name":{"$eq":null}}})", {}},
      {R"({"filter":{"name":{"$ne":null},"count":{"$gte":2,"$lt":4}}})", {"b", "c"}},
      {R"({"filter":{"name":{"$regex":"^a"}}})", {"a", "d"}},
      {R"({"filter":{"name":{"$regex":"ta$"}}})", {"b"}},
      {R"({"filter":{"count":{"$nin":[3]},"$or":[{"count":{"$lt":2}},{"on":false}]}})", {"a", "b", "d"}},
      {R"({"filter":{"$and":[{"on":true},{"$or":[{"count":1},{"count":3}]}]}})", {"a", "c"}},
      {R"({"filter":{"count":{"$not":{"$gte":2,"$lt":4}}}})", {"a", "d"}},
      {R"({"filter":{"name":{"$not":{"$in":["alpha","beta"],"$regex":"^g"}}}})", {"d"}},
      {R"({"filter":{"extra.mode":"auto"}})", {"a"}},
      {R"({"filter":{"extra.mode":["auto","manual"]}})", {"a", "b"}},
      {R"({"filter":{"extra.n":5}})", {"a"}},
      // null is compared, not tested for absence: no row, also none that lacks the key
      {R"({"filter":{"extra.mode":null}})", {}},
      {R"({"filter":{"extra.mode":{"$eq":null}}})", {}},
      {R"({"filter":{"extra.mode":["auto",null]}})", {"a"}},
  };
  for (const auto& c : cases) EXPECT_EQ(Ids(c.option), c.ids) << c.option;
}

TEST_P(QueryDBTest, LocalTimeRangesSelectLocalDays) {
  // today in Shanghai holds b (00:00 UTC) and c (23:59:59 UTC the day before), not a or d
  EXPECT_EQ(Ids(R"({"filter":{"createTime":"今天"}})"), (V{"b", "c"}));
  EXPECT_EQ(Ids(R"({"filter":{"createTime":{"$gte":"2024-05-15 07:59:59"}}})"), (V{"b", "c", "d"}));
  EXPECT_EQ(Ids(R"({"filter":{"createTime":{"$lt":"2024-05-15"}}})"), (V{"a"}));
  EXPECT_EQ(Ids(R"({"filter":{"createTime":{"$not":{"$gte":"2024-05-15","$lt":"2024-05-16"}}}})"), (V{"a", "d"}));
}

TEST_P(QueryDBTest, DeleteByDottedNullRemovesNothing) {
  QueryOption q;
  ASSERT_EQ(json::Unmarshal(R"({"filter":{"extra.mode":null}})", q), nullptr);
  auto n = client_->DeleteFilter(bg_, project_, "qrow", q);
  ASSERT_TRUE(n) << errors::Text(n.error());
  EXPECT_EQ(*n, 0);
  EXPECT_EQ(Ids("{}"), (V{"a", "b", "c", "d"}));
}

TEST_P(QueryDBTest, HostileNamesStayIdentifiers) {
  auto r = Find(R"({"filter":{"name` = 'x' OR 1=1 -- ":1}})");
  EXPECT_FALSE(r) << "the name became SQL text";
  auto s = Find(R"({"sort":{"count desc, (SELECT 1) --":1}})");
  EXPECT_FALSE(s) << "the sort key became SQL text";
  EXPECT_EQ(client_->GetField("de`v\"x"), GetParam() == "mysql" ? "`de``v\"x`" : "\"de`v\"\"x\"");
  // the value side is bound: a quote in a value is just a character
  EXPECT_EQ(Ids(R"({"filter":{"name":"x' OR '1'='1"}})"), V{});
}

TEST_P(QueryDBTest, OrderAndPaging) {
  EXPECT_EQ(Ids(R"({"sort":{"count":-1},"limit":2,"skip":1})", false), (V{"c", "b"}));
  EXPECT_EQ(Ids(R"({"sorts":[{"on":-1},{"count":1}]})", false), (V{"a", "c", "b", "d"}));
  EXPECT_EQ(Ids(R"({"sort":{"id":1},"limit":0})", false), V{});
  EXPECT_EQ(Ids(R"({"sort":{"id":1},"skip":3})", false), (V{"a", "b", "c", "d"}));
}

TEST_P(QueryDBTest, GroupsByDateBucketWithAggregates) {
  auto r = Find(R"({"groupBy":{"day":{"$dateToString":{"format":"%Y-%m-%d","date":"$createTime"}}},
                    "groupFields":{"n":{"$count":"$id"},"total":{"$sum":"$count"},"x":{"e":{"$max":"count * 2"}}}})");
  ASSERT_TRUE(r) << errors::Text(r.error());
  ASSERT_EQ(r->columns, (V{"n", "total", "x", "day"}));
  ASSERT_EQ(r->rows.size(), 3u);
  // local days: c (07:59:59, the day before in UTC) counts towards 15 May
  EXPECT_EQ(r->rows[0][3], "2024-05-14");
  EXPECT_EQ(r->rows[0][0], "1");
  EXPECT_EQ(r->rows[0][1], "1");
  EXPECT_EQ(r->rows[0][2], "2");
  EXPECT_EQ(r->rows[1][3], "2024-05-15");
  EXPECT_EQ(r->rows[1][0], "2");
  EXPECT_EQ(r->rows[1][1], "5");
  EXPECT_EQ(r->rows[2][3], "2024-05-16");
  EXPECT_EQ(r->rows[2][1], "4");

  auto by = Find(R"({"groupBy":{"o":"$on"},"groupFields":{"n":{"$sum":1}},"sort":{"o":-1}})");
  ASSERT_TRUE(by) << errors::Text(by.error());
  ASSERT_EQ(by->rows.size(), 2u);
  EXPECT_EQ(by->rows[0][0], "2");
}

INSTANTIATE_TEST_SUITE_P(Dialects, QueryDBTest, ::testing::Values("postgres", "mysql"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace service::ormdb::testing
