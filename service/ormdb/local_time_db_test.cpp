// Times through the store as a user in Shanghai or Berlin sees them: texts the database reads itself,
// filters on columns the store knows nothing about, and date buckets, all in the local zone, around
// local midnight and across a daylight-saving change.
#include <algorithm>
#include <map>
#include <tuple>

#include "service/ormdb/query.h"
#include "service/util/formatx/dynamic_time.h"
#include "service/ormdb/ormdb_testing.h"
#include "service/util/timex/timex_testing.h"
#include "service/util/timex/timex.h"

namespace service::ormdb::testing {
namespace {

namespace timex = service::timex;

// "dueDate" is neither a built-in time name nor described: the store cannot tell it is a time.
struct Task {
  std::string ID;
  std::string Name;
  timex::Time DueDate;
  json::Value Extra;
};
ORM_FIELDS(Task, OF(ID, "id", kPrimaryKey, "varchar(64)"), OF(Name, "name"), OF(DueDate, "dueDate"), OF(Extra, "extra"))

struct Zone {
  const char* name;
  int y, m, d;  // the day the rows lie around: a daylight-saving change in Berlin
};
// Part of the test names, which must not change from run to run (the default printout shows the bytes
// of the name's pointer).
void PrintTo(const Zone& z, std::ostream* os) { *os << fmt::format("{} {:04}-{:02}-{:02}", z.name, z.y, z.m, z.d); }

class LocalTimeTest : public ::testing::TestWithParam<std::tuple<std::string, Zone>> {
 protected:
  void SetUp() override {
    // the zone first: connections take the local zone when they open
    zone_.emplace(std::get<1>(GetParam()).name);
    auto opened = NewDB(TestSettings(std::get<0>(GetParam())));
    ASSERT_TRUE(opened) << errors::Text(opened.error());
    client_ = opened->first;
    clean_ = opened->second;
    store_ = static_cast<ormdb*>(client_.get());
    project_ = UniqueProject("_lt");
  }
  void TearDown() override {
    if (store_) {
      EXPECT_EQ(store_->DropDB(project_), nullptr);
    }
    if (clean_) clean_();
    zone_.reset();
  }

  // Local clock fields relative to the day of the case (day -1, 0, 1).
  ctx::Time Local(int day, int h, int mi, int s) const {
    const Zone& z = std::get<1>(GetParam());
    return timex::FromLocal(z.y, z.m, z.d + day, h, mi, s);
  }
  std::string Text(int day, int h, int mi, int s) const {
    auto f = timex::ToLocal(Local(day, h, mi, s));
    return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", f.year, f.month, f.day, f.hour, f.minute, f.second);
  }
  std::string DayText(int day) const { return Text(day, 0, 0, 0).substr(0, 10); }

  // Seven rows around the day: the last half hour before it, its first second, the hour before and
  // after 02:00 (missing in Berlin on the day clocks go forward), the last second before 08:00 (00:00
  // UTC in Shanghai), its last second and the first second of the next day.
  void Seed() {
    const std::vector<std::tuple<int, int, int, int>> at = {
        {-1, 23, 30, 0}, {0, 0, 0, 0}, {0, 1, 30, 0}, {0, 3, 30, 0}, {0, 7, 59, 59}, {0, 23, 59, 59}, {1, 0, 0, 0}};
    std::vector<Task> rows;
    for (size_t i = 0; i < at.size(); ++i) {
      auto [d, h, mi, s] = at[i];
      rows.push_back(Task{fmt::format("r{}", i), "seed", timex::Time(Local(d, h, mi, s)), json::Value::object()});
    }
    auto n = client_->Save(bg_, project_, "task", rows);
    ASSERT_TRUE(n) << errors::Text(n.error());
  }

  static QueryOption Q(const std::string& text) {
    QueryOption q;
    EXPECT_EQ(json::Unmarshal(text, q), nullptr) << text;
    return q;
  }

  std::vector<std::string> Ids(const std::string& filter) {
    std::vector<Task> rows;
    auto n = client_->FindFilter(bg_, project_, "task", Q(R"({"filter":)" + filter + "}"), &rows);
    EXPECT_TRUE(n) << filter << ": " << errors::Text(n.error());
    std::vector<std::string> ids;
    for (const auto& r : rows) ids.push_back(r.ID);
    std::sort(ids.begin(), ids.end());
    return ids;
  }

  // Group label to count of a grouped find read as maps.
  std::map<std::string, int64_t> Groups(const std::string& option, const std::string& label = "k") {
    std::vector<json::Value> rows;
    auto n = client_->FindFilter(bg_, project_, "task", Q(option), &rows);
    EXPECT_TRUE(n) << option << ": " << errors::Text(n.error());
    std::map<std::string, int64_t> out;
    for (const auto& r : rows) {
      const auto& k = r[label];
      const auto& c = r["n"];
      out[k.is_string() ? k.get<std::string>() : k.dump()] =
          c.is_number() ? c.get<int64_t>() : std::stoll(c.get<std::string>());
    }
    return out;
  }

  std::optional<timex::testing::ScopedTZ> zone_;
  std::shared_ptr<Client> client_;
  CleanFunc clean_;
  ormdb* store_ = nullptr;
  std::string project_;
  ctx::Context bg_;
};

TEST_P(LocalTimeTest, TimeTextsInMapRecordsAreTheSameInstant) {
  Task t{"t1", "x", {}, json::Value::object()};
  ASSERT_TRUE(client_->Save(bg_, project_, "task", t));
  struct {
    std::string text;
    ctx::Time want;
  } cases[] = {
      {Text(0, 8, 30, 0), Local(0, 8, 30, 0)},
      {Text(0, 0, 0, 0), Local(0, 0, 0, 0)},
      {Text(-1, 23, 59, 59), Local(-1, 23, 59, 59)},
      {Text(0, 3, 30, 0), Local(0, 3, 30, 0)},
      // with a zone the text names its instant; MariaDB takes it only as a local reading
      {DayText(0) + "T08:30:00+08:00", *timex::ParseRFC3339(DayText(0) + "T08:30:00+08:00")},
      {DayText(0) + "T01:30:00Z", *timex::ParseRFC3339(DayText(0) + "T01:30:00Z")},
      {DayText(0) + "T00:59:59.250-03:00", *timex::ParseRFC3339(DayText(0) + "T00:59:59.250-03:00")},
  };
  for (const auto& c : cases) {
    json::Value set = {{"dueDate", c.text}};
    auto n = client_->UpdateByID(bg_, project_, "task", std::string("t1"), &set);
    ASSERT_TRUE(n) << c.text << ": " << errors::Text(n.error());
    Task got;
    ASSERT_EQ(client_->FindByID(bg_, project_, "task", std::string("t1"), &got), nullptr);
    EXPECT_EQ(got.DueDate.Point(), c.want)
        << c.text << " read back as " << timex::FormatRFC3339Nano(got.DueDate.Point());
    // rows read as maps carry the same instant as RFC 3339 text
    std::vector<json::Value> maps;
    ASSERT_TRUE(client_->FindFilter(bg_, project_, "task", Q(R"({"filter":{"id":"t1"}})"), &maps));
    ASSERT_EQ(maps.size(), 1u);
    EXPECT_EQ(*timex::ParseRFC3339(maps[0]["dueDate"].get<std::string>()), c.want) << c.text;
  }
  // a record of its own type and a map saved whole read back the same way
  Task typed{"t2", "y", timex::Time(Local(0, 1, 30, 0)), json::Value::object()};
  ASSERT_TRUE(client_->Save(bg_, project_, "task", typed));
  json::Value map = {{"id", "t3"}, {"name", "z"}, {"dueDate", DayText(0) + "T23:00:00Z"}};
  auto saved = client_->Save(bg_, project_, "task", &map);
  ASSERT_TRUE(saved) << errors::Text(saved.error());
  Task got2, got3;
  ASSERT_EQ(client_->FindByID(bg_, project_, "task", std::string("t2"), &got2), nullptr);
  ASSERT_EQ(client_->FindByID(bg_, project_, "task", std::string("t3"), &got3), nullptr);
  EXPECT_EQ(got2.DueDate.Point(), Local(0, 1, 30, 0));
  EXPECT_EQ(got3.DueDate.Point(), *timex::ParseRFC3339(DayText(0) + "T23:00:00Z"));
}

TEST_P(LocalTimeTest, LocalTextFiltersSelectUpdateAndDeleteTheLocalDay) {
  Seed();
  const std::string day =
      fmt::format(R"({{"dueDate":{{"$gte":"{}","$lt":"{}"}}}})", Text(0, 0, 0, 0), Text(1, 0, 0, 0));
  const std::vector<std::string> today = {"r1", "r2", "r3", "r4", "r5"};
  EXPECT_EQ(Ids(day), today);
  EXPECT_EQ(Ids(fmt::format(R"({{"dueDate":{{"$lt":"{}"}}}})", Text(0, 0, 0, 0))), std::vector<std::string>{"r0"});
  EXPECT_EQ(Ids(fmt::format(R"({{"dueDate":"{}"}})", Text(0, 7, 59, 59))), std::vector<std::string>{"r4"});

  json::Value set = {{"name", "today"}};
  auto u = client_->UpdateFilter(bg_, project_, "task", Q(R"({"filter":)" + day + "}"), &set);
  ASSERT_TRUE(u) << errors::Text(u.error());
  EXPECT_EQ(*u, 5);
  EXPECT_EQ(Ids(R"({"name":"today"})"), today);
  auto d = client_->DeleteFilter(bg_, project_, "task", Q(R"({"filter":)" + day + "}"));
  ASSERT_TRUE(d) << errors::Text(d.error());
  EXPECT_EQ(*d, 5);
  EXPECT_EQ(Ids("{}"), (std::vector<std::string>{"r0", "r6"}));
}

TEST_P(LocalTimeTest, DateBucketsCountLocalDaysAndHours) {
  Seed();
  EXPECT_EQ(Groups(R"({"groupBy":{"k":{"$dateToString":{"format":"%Y-%m-%d","date":"$dueDate"}}},
                      "groupFields":{"n":{"$sum":1}}})"),
            (std::map<std::string, int64_t>{{DayText(-1), 1}, {DayText(0), 5}, {DayText(1), 1}}));
  const std::string in_day =
      fmt::format(R"("filter":{{"dueDate":{{"$gte":"{}","$lt":"{}"}}}})", Text(0, 0, 0, 0), Text(1, 0, 0, 0));
  EXPECT_EQ(Groups(R"({)" + in_day + R"(,"groupBy":{"k":{"$hour":"$dueDate"}},"groupFields":{"n":{"$sum":1}}})"),
            (std::map<std::string, int64_t>{{"00", 1}, {"01", 1}, {"03", 1}, {"07", 1}, {"23", 1}}));
  EXPECT_EQ(Groups(R"({"groupBy":{"k":{"$dayOfMonth":"$dueDate"}},"groupFields":{"n":{"$sum":1}}})"),
            (std::map<std::string, int64_t>{
                {DayText(-1).substr(8), 1}, {DayText(0).substr(8), 5}, {DayText(1).substr(8), 1}}));
  // the worksheet variant buckets the local date too
  std::vector<json::Value> rows;
  auto n = client_->FindFilterTable(bg_, project_, "task",
                                    Q(R"({"groupBy":{"k":{"$dateToString":{"format":"%Y-%m-%d","date":"$dueDate"}}},
                                          "groupFields":{"n":{"$sum":1}},"sort":{"k":1}})"),
                                    &rows, {});
  ASSERT_TRUE(n) << errors::Text(n.error());
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[1]["k"], DayText(0));
}

TEST_P(LocalTimeTest, TwoBucketsUnderOneAliasBothGroup) {
  Seed();
  // day and hour under one alias: every row has its own (day, hour), while either alone merges some
  std::vector<json::Value> rows;
  auto n =
      client_->FindFilter(bg_, project_, "task", Q(R"({"groupBy":{"k":{"$dayOfMonth":"$dueDate","$hour":"$dueDate"}},
                                     "groupFields":{"n":{"$sum":1}}})"),
                          &rows);
  ASSERT_TRUE(n) << errors::Text(n.error());
  EXPECT_EQ(rows.size(), 7u);
  auto sorted =
      client_->FindFilter(bg_, project_, "task", Q(R"({"groupBy":{"k":{"$dayOfMonth":"$dueDate","$hour":"$dueDate"}},
                                          "groupFields":{"n":{"$sum":1}},"sort":{"k":-1},"withCount":true})"),
                          &rows);
  ASSERT_TRUE(sorted) << errors::Text(sorted.error());
  EXPECT_EQ(*sorted, 7);
  EXPECT_EQ(rows.size(), 7u);
}

// A relative time under an operator is compared with its range as a whole: "$lt" 前30天 is "older than
// the last 30 days", so a clean with it keeps the last 30 days. Rows lie at noon, counted from today.
TEST_P(LocalTimeTest, RelativeTimesUnderOperatorsTakeTheirRangeAsAWhole) {
  const auto today = timex::ToLocal(std::chrono::system_clock::now());
  std::vector<Task> rows;
  for (int back : {40, 20, 1, 0}) {
    rows.push_back(Task{fmt::format("d{}", back), "",
                        timex::Time(timex::FromLocal(today.year, today.month, today.day - back, 12, 0, 0)),
                        json::Value::object()});
  }
  ASSERT_TRUE(client_->Save(bg_, project_, "task", rows));
  ColumnDescriptions cols;
  cols["dueDate"].Format = "date";
  auto ids = [&](const std::string& op) {
    std::vector<Task> got;
    auto n = client_->FindFilterTable(bg_, project_, "task", Q(R"({"filter":{"dueDate":{")" + op + R"(":"前30天"}}})"),
                                      &got, cols);
    EXPECT_TRUE(n) << op << ": " << errors::Text(n.error());
    std::vector<std::string> out;
    for (const auto& t : got) out.push_back(t.ID);
    std::sort(out.begin(), out.end());
    return out;
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(ids("$lt"), V{"d40"});
  EXPECT_EQ(ids("$gte"), (V{"d0", "d1", "d20"}));
  EXPECT_EQ(ids("$lte"), (V{"d1", "d20", "d40"}));
  EXPECT_EQ(ids("$gt"), V{"d0"});
  // a clean of what is older than the last 30 days, its filter converted with the column descriptions
  QueryOption clean = Q(R"({"filter":{"dueDate":{"$lt":"前30天"}}})");
  service::formatx::FormatDynamicTimeRangeMap(clean.Filter, cols);
  auto d = client_->DeleteFilter(bg_, project_, "task", clean);
  ASSERT_TRUE(d) << errors::Text(d.error());
  EXPECT_EQ(*d, 1);
}

INSTANTIATE_TEST_SUITE_P(DialectsAndZones, LocalTimeTest,
                         ::testing::Combine(::testing::Values("postgres", "mysql"),
                                            ::testing::Values(Zone{"Asia/Shanghai", 2026, 12, 15},
                                                              Zone{"Europe/Berlin", 2026, 3, 29})),
                         [](const auto& info) {
                           std::string z = std::get<1>(info.param).name;
                           return std::get<0>(info.param) + "_" + z.substr(z.find('/') + 1);
                         });

}  // namespace
}  // namespace service::ormdb::testing
