// The query object's translation into SQL text and bound values, per dialect, without a server.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string>

#include "service/ormdb/query.h"
#include "service/util/formatx/dynamic_time.h"
#include "service/util/timex/timex.h"
#include "service/util/timex/timex_testing.h"

namespace service::ormdb {
namespace {

// Shanghai has no daylight saving time, so its offset (+8) is fixed.
class ShanghaiZone : public ::testing::Test {
 protected:
  service::timex::testing::ScopedTZ tz_{"Asia/Shanghai"};
};

std::string ParamText(const std::vector<Value>& params) {
  std::string out = "[";
  for (size_t i = 0; i < params.size(); ++i) {
    if (i) out += ", ";
    std::visit(
        [&](const auto& v) {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, std::monostate>)
            out += "NULL";
          else if constexpr (std::is_same_v<T, bool>)
            out += v ? "true" : "false";
          else if constexpr (std::is_same_v<T, std::string>)
            out += "'" + v + "'";
          else
            out += fmt::format("{}", v);
        },
        params[i]);
  }
  return out + "]";
}

const Dialect& DialectOf(std::string_view name) { return name == "mysql" ? MySQLDialect() : PostgresDialect(); }

struct Translated {
  std::string where;
  std::string params;
  errors::Error err;
};

Translated Where(const Dialect& d, json::Value filter, const ctx::Clock& clock = ctx::SystemClock()) {
  Statement st(d, nullptr, clock);
  QueryOption q;
  q.Filter = std::move(filter);
  Translated t;
  t.err = queryFilter(st, q);
  auto b = Finish(d, st.WhereClause());
  t.where = b.sql;
  t.params = ParamText(b.params);
  return t;
}

json::Value J(std::string_view text) { return json::Value::parse(text); }

struct Case {
  const char* filter;
  const char* mysql;
  const char* postgres;
  const char* params;
};
// The filter names the case (the default printout is the pointers' bytes, new on every run). No
// brackets in test names: CTest's label lists leave such names out.
void PrintTo(const Case& c, std::ostream* os) {
  std::string s = c.filter;
  std::replace(s.begin(), s.end(), '[', '(');
  std::replace(s.begin(), s.end(), ']', ')');
  *os << s;
}

class FilterTable : public ::testing::TestWithParam<Case> {};

TEST_P(FilterTable, TextAndValuesPerDialect) {
  const Case& c = GetParam();
  for (auto [name, want] : {std::pair{"mysql", c.mysql}, std::pair{"postgres", c.postgres}}) {
    auto t = Where(DialectOf(name), J(c.filter));
    ASSERT_EQ(t.err, nullptr) << name << " " << c.filter << ": " << errors::Text(t.err);
    EXPECT_EQ(t.where, want) << name << " " << c.filter;
    EXPECT_EQ(t.params, c.params) << name << " " << c.filter;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Conditions, FilterTable,
    ::testing::Values(
        Case{R"({"name":"abc"})", " WHERE `name` = ?", R"( WHERE "name" = $1)", "['abc']"},
        Case{R"({"name":null})", " WHERE `name` IS NULL", R"( WHERE "name" IS NULL)", "[]"},
        Case{R"({"name":{"$eq":null}})", " WHERE `name` = ?", R"( WHERE "name" = $1)", "[NULL]"},
        Case{R"({"name":{"$ne":null}})", " WHERE `name` IS NOT NULL", R"( WHERE "name" IS NOT NULL)", "[]"},
        Case{R"({"n":{"$ne":3}})", " WHERE `n` != ?", R"( WHERE "n" != $1)", "[3]"},
        Case{R"({"id":{"$in":["a","b","a"]}})", " WHERE `id` IN (?,?)", R"( WHERE "id" IN ($1,$2))", "['a', 'b']"},
        Case{R"({"id":{"$in":[]}})", " WHERE `id` IN (NULL)", R"( WHERE "id" IN (NULL))", "[]"},
        Case{R"({"id":{"$nin":[]}})", " WHERE `id` NOT IN (NULL)", R"( WHERE "id" NOT IN (NULL))", "[]"},
        Case{R"({"id":{"$nin":[1,1.0,"1"]}})", " WHERE `id` NOT IN (?,?)", R"( WHERE "id" NOT IN ($1,$2))", "[1, '1']"},
        Case{R"({"id":["a","b","a"]})", " WHERE `id` IN (?,?)", R"( WHERE "id" IN ($1,$2))", "['a', 'b']"},
        Case{R"({"age":{"$gte":18,"$lt":30}})", " WHERE `age` >= ? AND `age` < ?",
             R"( WHERE "age" >= $1 AND "age" < $2)", "[18, 30]"},
        Case{R"({"age":{"$gt":1.5,"$lte":9}})", " WHERE `age` > ? AND `age` <= ?",
             R"( WHERE "age" > $1 AND "age" <= $2)", "[1.5, 9]"},
        Case{R"({"x":{"$exists":true}})", " WHERE `x` IS NOT NULL", R"( WHERE "x" IS NOT NULL)", "[]"},
        Case{R"({"x":{"$exists":false}})", " WHERE `x` IS NULL", R"( WHERE "x" IS NULL)", "[]"},
        // "$or" sorts before "a": the conditions are joined by AND either way
        Case{R"({"a":1,"$or":[{"b":2},{"c":{"$gt":3}}]})", " WHERE ((`b` = ?) OR (`c` > ?)) AND `a` = ?",
             R"( WHERE (("b" = $1) OR ("c" > $2)) AND "a" = $3)", "[2, 3, 1]"},
        Case{R"({"$or":{"b":2,"c":[3,4]}})", " WHERE (`b` = ? AND `c` IN (?,?))",
             R"( WHERE ("b" = $1 AND "c" IN ($2,$3)))", "[2, 3, 4]"},
        Case{R"({"$and":[{"a":1},{"$or":[{"b":2},{"b":3}]}]})", " WHERE ((`a` = ?) AND (((`b` = ?) OR (`b` = ?))))",
             R"( WHERE (("a" = $1) AND ((("b" = $2) OR ("b" = $3)))))", "[1, 2, 3]"},
        Case{R"({"code":{"$not":{"$in":["x","y"]}}})", " WHERE `code` NOT IN (?,?)", R"( WHERE "code" NOT IN ($1,$2))",
             "['x', 'y']"},
        Case{R"({"code":{"$not":"x"}})", " WHERE `code` <> ?", R"( WHERE "code" <> $1)", "['x']"},
        Case{R"({"code":{"$not":null}})", " WHERE `code` IS NOT NULL", R"( WHERE "code" IS NOT NULL)", "[]"},
        Case{R"({"code":{"$not":{"$regex":5}}})", " WHERE `code` NOT LIKE ?", R"( WHERE "code" NOT LIKE $1)",
             "['%5%']"},
        Case{R"({"n":{"$not":{"$gte":1,"$lt":5}}})", " WHERE (`n` < ? OR `n` >= ?)",
             R"( WHERE ("n" < $1 OR "n" >= $2))", "[1, 5]"},
        Case{R"({"settings.mode":{"$gt":1}})", " WHERE `settings.mode` > ?", R"( WHERE "settings.mode" > $1)", "[1]"},
        Case{R"({"x":{"y":5}})", " WHERE `x` = ?", R"( WHERE "x" = $1)", "[5]"},
        Case{R"({"x":{"y":{"$lt":2}}})", " WHERE `x` < ?", R"( WHERE "x" < $1)", "[2]"},
        // the regex is no regular expression: only a leading ^ and a trailing $ are read
        Case{R"({"s":{"$regex":"^ab"}})", " WHERE `s` LIKE ?", R"( WHERE "s" LIKE $1)", "['ab%']"},
        Case{R"({"s":{"$regex":"ab$"}})", " WHERE `s` LIKE ?", R"( WHERE "s" LIKE $1)", "['%ab']"},
        Case{R"({"s":{"$regex":"a_b%"}})", " WHERE `s` LIKE ?", R"( WHERE "s" LIKE $1)", "['%a_b%%']"},
        Case{R"({"s":{"$regex":"^ab$"}})", " WHERE `s` LIKE ?", R"( WHERE "s" LIKE $1)", "['ab$%']"},
        Case{R"({"s":{"$regex":"^"}})", " WHERE `s` LIKE ?", R"( WHERE "s" LIKE $1)", "['^%']"},
        Case{R"({"s":{"$regex":12}})", " WHERE `s` LIKE ?", R"( WHERE "s" LIKE $1)", "['%12%']"},
        Case{R"({"s":{"$regex":""}})", "", "", "[]"}, Case{R"({"s":{}})", "", "", "[]"},
        // an operand of "$regex" that is no text matches its printed form
        Case{R"({"s":{"$regex":null}})", " WHERE `s` LIKE ?", R"( WHERE "s" LIKE $1)", "['%<nil>%']"},
        Case{R"({"s":{"$regex":[1,"a",true]}})", " WHERE `s` LIKE ?", R"( WHERE "s" LIKE $1)", "['%[1 a true]%']"},
        Case{R"({"s":{"$not":{"$regex":{"k":1}}}})", " WHERE `s` NOT LIKE ?", R"( WHERE "s" NOT LIKE $1)",
             "['%map[k:1]%']"},
        // integers above 2^63 - 1 are no negative numbers
        Case{R"({"n":18446744073709551615})", " WHERE `n` = ?", R"( WHERE "n" = $1)", "[1.8446744073709552e+19]"},
        Case{R"({"s":{"$regex":18446744073709551615}})", " WHERE `s` LIKE ?", R"( WHERE "s" LIKE $1)",
             "['%18446744073709551615%']"},
        // an unknown operator inside an operator map is read as the field's value
        Case{R"({"a":{"$foo":1}})", " WHERE `a` = ?", R"( WHERE "a" = $1)", "[1]"},
        Case{R"({"a":{"$foo":{"$gt":2}}})", " WHERE `a` > ?", R"( WHERE "a" > $1)", "[2]"},
        // elements of "$or" and "$and" that are no maps add nothing
        Case{R"({"$and":[{"a":1},"b",null]})", " WHERE ((`a` = ?))", R"( WHERE (("a" = $1)))", "[1]"},
        Case{R"({"$or":[7,{"a":1},{"b":2}]})", " WHERE ((`a` = ?) OR (`b` = ?))",
             R"( WHERE (("a" = $1) OR ("b" = $2)))", "[1, 2]"}),
    [](const auto& info) { return std::to_string(info.index); });

// The JSON-path values differ: MySQL binds the path, PostgreSQL one text per key and the value as text.
TEST(Filter, DottedFieldsCompareInsideTheJsonColumn) {
  auto my = Where(MySQLDialect(), J(R"({"settings.mode":"auto","a.b.c":true,"n.k":5})"));
  ASSERT_EQ(my.err, nullptr);
  EXPECT_EQ(my.where,
            " WHERE JSON_UNQUOTE(JSON_EXTRACT(`a`,?)) = ? AND JSON_UNQUOTE(JSON_EXTRACT(`n`,?)) = ? AND "
            "JSON_UNQUOTE(JSON_EXTRACT(`settings`,?)) = ?");
  EXPECT_EQ(my.params, "['$.b.c', 'true', '$.k', 5, '$.mode', 'auto']");
  auto pg = Where(PostgresDialect(), J(R"({"settings.mode":"auto","a.b.c":true,"n.k":5})"));
  ASSERT_EQ(pg.err, nullptr);
  EXPECT_EQ(pg.where,
            R"( WHERE json_extract_path_text("a"::json,$1,$2) = $3 AND json_extract_path_text("n"::json,$4) = $5)"
            R"( AND json_extract_path_text("settings"::json,$6) = $7)");
  EXPECT_EQ(pg.params, "['b', 'c', 'true', 'k', '5', 'mode', 'auto']");

  auto list = Where(PostgresDialect(), J(R"({"settings.mode":["a","b"]})"));
  EXPECT_EQ(
      list.where,
      R"( WHERE (json_extract_path_text("settings"::json,$1) = $2 OR json_extract_path_text("settings"::json,$3) = $4))");
  EXPECT_EQ(list.params, "['mode', 'a', 'mode', 'b']");
  // an empty list matches no row instead of every row
  EXPECT_EQ(Where(MySQLDialect(), J(R"({"settings.mode":[]})")).where, " WHERE 1 = 0");
  // null is bound like any operand, so it matches no row (rows without the key included)
  auto none = Where(MySQLDialect(), J(R"({"settings.mode":null})"));
  EXPECT_EQ(none.where, " WHERE JSON_UNQUOTE(JSON_EXTRACT(`settings`,?)) = ?");
  EXPECT_EQ(none.params, "['$.mode', NULL]");
  auto pg_none = Where(PostgresDialect(), J(R"({"settings.mode":{"$eq":null}})"));
  EXPECT_EQ(pg_none.where, R"( WHERE json_extract_path_text("settings"::json,$1) = $2)");
  EXPECT_EQ(pg_none.params, "['mode', NULL]");
}

// A literal text the service builds is found as it stands: its "%" and "_" (and the escape character)
// are escaped, on both servers alike; a caller's "$regex" keeps its wildcards.
TEST(Filter, LiteralTextsMatchAsTheyStand) {
  struct LiteralCase {
    std::string text;
    const char* pattern;
  } cases[] = {
      {R"("12")", R"('%"12"%')"}, {R"("%")", R"('%"!%"%')"}, {R"("_")", R"('%"!_"%')"},
      {R"("\")", R"('%"\"%')"},   {"a!b", "'%a!!b%'"},       {"100%_!", "'%100!%!_!!%'"},
  };
  for (const auto& c : cases) {
    for (const Dialect* d : {&MySQLDialect(), &PostgresDialect()}) {
      json::Value f = {{"tableData", {{"$regex", LiteralText(c.text)}}}};
      auto t = Where(*d, f);
      ASSERT_EQ(t.err, nullptr) << c.text;
      EXPECT_EQ(t.where, std::string(" WHERE ") + d->Quote("tableData") + " LIKE " + d->Placeholder(1) + " ESCAPE '!'")
          << c.text;
      EXPECT_EQ(t.params, std::string("[") + c.pattern + "]") << c.text;
      json::Value n = {{"tableData", {{"$not", {{"$regex", LiteralText(c.text)}}}}}};
      EXPECT_EQ(Where(*d, n).where,
                std::string(" WHERE ") + d->Quote("tableData") + " NOT LIKE " + d->Placeholder(1) + " ESCAPE '!'");
    }
  }
  EXPECT_EQ(Where(MySQLDialect(), {{"s", {{"$regex", LiteralText("")}}}}).where, "");
  EXPECT_EQ(LiteralTextOf(LiteralText("a%b")), std::optional<std::string>("a%b"));
  EXPECT_FALSE(LiteralTextOf(json::Value("a%b")));
  EXPECT_FALSE(LiteralTextOf(service::formatx::TimeValue(ctx::Time())));
}

// A list longer than kListLimit is one array value on PostgreSQL, every element quoted; MySQL binds
// each value.
TEST(Filter, LongListsAreOneArrayOnPostgres) {
  json::Value list = json::Value::array();
  for (size_t i = 0; i < kListLimit; ++i) list.push_back(fmt::format("v{}", i));
  list.push_back("a\"b\\c,{d}");
  list.push_back(nullptr);
  list.push_back(7);
  auto pg = Where(PostgresDialect(), {{"id", {{"$in", list}}}, {"n", {{"$nin", list}}}});
  ASSERT_EQ(pg.err, nullptr);
  EXPECT_EQ(pg.where, R"( WHERE "id" = ANY($1) AND "n" <> ALL($2))");
  std::string want = "{";
  for (size_t i = 0; i < kListLimit; ++i) want += "\"v" + std::to_string(i) + "\",";
  want += R"("a\"b\\c,{d}",NULL,"7"})";
  EXPECT_EQ(pg.params, "['" + want + "', '" + want + "']");
  auto plain = Where(PostgresDialect(), {{"id", list}});
  EXPECT_EQ(plain.where, R"( WHERE "id" = ANY($1))");
  auto my = Where(MySQLDialect(), {{"id", {{"$in", list}}}});
  EXPECT_TRUE(my.where.starts_with(" WHERE `id` IN (?,?,")) << my.where.substr(0, 40);
  EXPECT_EQ(std::count(my.where.begin(), my.where.end(), '?'), static_cast<long>(list.size()));
  // at the limit, still one value each
  json::Value limit = json::Value::array();
  for (size_t i = 0; i < kListLimit; ++i) limit.push_back(static_cast<int64_t>(i));
  EXPECT_TRUE(Where(PostgresDialect(), {{"id", {{"$in", limit}}}}).where.starts_with(R"( WHERE "id" IN ($1,$2,)"));
}

TEST(Filter, NamesAreAlwaysQuotedAsOneIdentifier) {
  auto my = Where(MySQLDialect(), J(R"({"na`me":1,"`id`":2,"a b) OR 1=1 --":3})"));
  ASSERT_EQ(my.err, nullptr);
  EXPECT_EQ(my.where, " WHERE ```id``` = ? AND `a b) OR 1=1 --` = ? AND `na``me` = ?");
  auto pg = Where(PostgresDialect(), J(R"({"na\"me":1})"));
  EXPECT_EQ(pg.where, R"( WHERE "na""me" = $1)");
  EXPECT_EQ(GetField(PostgresDialect(), "a\"b"), "\"a\"\"b\"");
  EXPECT_EQ(GetField(MySQLDialect(), "deviceId"), "`deviceId`");
  // a NUL cannot end the identifier early or pose as a placeholder
  auto nul = Where(PostgresDialect(), json::Value{{std::string("a\0b", 3), 1}});
  EXPECT_EQ(nul.where,
            " WHERE \"a\xEF\xBF\xBD"
            "b\" = $1");
}

TEST(Filter, UntranslatableFiltersAreErrors) {
  for (const char* f : {
           R"({"id":{"$in":"a"}})",
           R"({"id":{"$nin":null}})",
           R"({"x":{"$exists":"yes"}})",
           R"({"$or":[]})",
           R"({"$and":[]})",
           R"({"$or":{}})",
           R"({"$or":5})",
           R"({"$or":[1]})",
           R"({"$and":["a",null]})",
           R"({"$gt":3})",
           R"({"$or":[{"$where":"1"}]})",
           R"({"code":{"$not":{"$eq":1}}})",
           R"({"a":{"$gt":{"x":1}}})",
           R"({"a":{"$eq":[1,[2]]}})",
           R"({"a":{"$in":[{"x":1}]}})",
           R"({"s.k":{"$eq":{"x":1}}})",
           R"(["a"])",
       }) {
    for (const Dialect* d : {&MySQLDialect(), &PostgresDialect()}) {
      auto t = Where(*d, J(f));
      ASSERT_NE(t.err, nullptr) << d->Name() << " " << f << " gave " << t.where;
      auto* r = errors::As<errors::ResponseError>(t.err);
      ASSERT_NE(r, nullptr) << f;
      EXPECT_EQ(r->StatusCode, 400) << f;
    }
  }
}

class FilterTimes : public ShanghaiZone {
 protected:
  // Wednesday 15 May 2024, 10:20:30 in Shanghai
  ctx::FakeClock clock_{service::timex::FromLocal(2024, 5, 15, 10, 20, 30)};
};

// The sessions run in the local zone: PostgreSQL takes the local reading with its offset, MySQL's
// datetime columns the local reading alone.
TEST_F(FilterTimes, PointsInTimeBindAsLocalReadings) {
  json::Value f = json::Value::object();
  f["time"] = json::Value{{"$gte", service::formatx::TimeValue(service::timex::FromLocal(2024, 5, 1, 8, 30, 0))}};
  auto my = Where(MySQLDialect(), f);
  EXPECT_EQ(my.where, " WHERE DATE_FORMAT(`time`,'%Y-%m-%d %H:%i:%s') >= ?");
  EXPECT_EQ(my.params, "['2024-05-01 08:30:00']");
  auto pg = Where(PostgresDialect(), f);
  EXPECT_EQ(pg.where, R"( WHERE "time" >= $1)");
  EXPECT_EQ(pg.params, "['2024-05-01 08:30:00.000000+08:00']");

  // as a plain value and inside "$not" the bare column is compared
  json::Value plain = json::Value::object();
  plain["time"] = service::formatx::TimeValue(service::timex::FromLocal(2024, 5, 1, 8, 30, 0));
  EXPECT_EQ(Where(MySQLDialect(), plain).where, " WHERE `time` = ?");
  EXPECT_EQ(Where(MySQLDialect(), plain).params, "['2024-05-01 08:30:00.000000']");
  json::Value neg = json::Value::object();
  neg["a"] = 1;
  neg["time"] = json::Value{{"$not",
                             {{"$gte", service::formatx::TimeValue(service::timex::FromLocal(2024, 5, 1, 0, 0, 0))},
                              {"$lt", service::formatx::TimeValue(service::timex::FromLocal(2024, 5, 2, 0, 0, 0))}}}};
  auto n = Where(MySQLDialect(), neg);
  EXPECT_EQ(n.where, " WHERE `a` = ? AND (`time` < ? OR `time` >= ?)");
  EXPECT_EQ(n.params, "[1, '2024-05-01 00:00:00.000000', '2024-05-02 00:00:00.000000']");
}

TEST_F(FilterTimes, RelativeAndLocalTimeTextsBecomeLocalBounds) {
  struct {
    const char* filter;
    const char* postgres;
    const char* params;
  } cases[] = {
      // today in Shanghai: [15 May 00:00, 16 May 00:00) local
      {R"({"time":"今天"})", R"( WHERE "time" >= $1 AND "time" < $2)",
       "['2024-05-15 00:00:00.000000+08:00', '2024-05-16 00:00:00.000000+08:00']"},
      // a relative time under a comparison is compared with its range as a whole: "$gte" and "$lt"
      // take its start, "$gt" and "$lte" its end
      {R"({"createTime":{"$gte":"前3天"}})", R"( WHERE "createTime" >= $1)", "['2024-05-12 00:00:00.000000+08:00']"},
      {R"({"createTime":{"$lt":"前30天"}})", R"( WHERE "createTime" < $1)", "['2024-04-15 00:00:00.000000+08:00']"},
      {R"({"createTime":{"$gt":"今天"}})", R"( WHERE "createTime" > $1)", "['2024-05-16 00:00:00.000000+08:00']"},
      {R"({"createTime":{"$lte":"前3天"}})", R"( WHERE "createTime" <= $1)", "['2024-05-15 00:00:00.000000+08:00']"},
      // absolute local texts are local clock readings too
      {R"({"createTime":"2024-05-01 08:30:00"})", R"( WHERE "createTime" = $1)",
       "['2024-05-01 08:30:00.000000+08:00']"},
      {R"({"createTime":{"$gte":"2024-05-01","$lt":"nowinstant d"}})",
       R"( WHERE "createTime" >= $1 AND "createTime" < $2)",
       "['2024-05-01 00:00:00.000000+08:00', '2024-05-15 00:00:00.000000+08:00']"},
      {R"({"$or":[{"updateTime":"2024-05-01 08:30:00"},{"name":"2024-05-01 08:30:00"}]})",
       R"( WHERE (("updateTime" = $1) OR ("name" = $2)))",
       "['2024-05-01 08:30:00.000000+08:00', '2024-05-01 08:30:00']"},
      // under a time field, texts that the relative-time pass leaves (inside "$not", "$in") convert too;
      // inverted, "$lt" 前1天 still takes the start of yesterday
      {R"({"createTime":{"$not":{"$gte":"2024-05-15","$lt":"前1天"}}})",
       R"( WHERE ("createTime" < $1 OR "createTime" >= $2))",
       "['2024-05-15 00:00:00.000000+08:00', '2024-05-14 00:00:00.000000+08:00']"},
      {R"({"createTime":{"$in":["2024-05-01 08:30:00","x"]}})", R"( WHERE "createTime" IN ($1,$2))",
       "['2024-05-01 08:30:00.000000+08:00', 'x']"},
      // a pattern stays a text (the relative-time pass has read it as a time already)
      {R"({"createTime":{"$regex":"2024"}})", R"( WHERE "createTime" LIKE $1)", "['%2024-01-01 00:00:00%']"},
      // not a time field: the text stays a text
      {R"({"name":"今天"})", R"( WHERE "name" = $1)", "['今天']"},
  };
  for (const auto& c : cases) {
    auto t = Where(PostgresDialect(), J(c.filter), clock_);
    ASSERT_EQ(t.err, nullptr) << c.filter << ": " << errors::Text(t.err);
    EXPECT_EQ(t.where, c.postgres) << c.filter;
    EXPECT_EQ(t.params, c.params) << c.filter;
  }
}

TEST_F(FilterTimes, TableVariantKnowsDescribedTimeColumns) {
  ColumnDescriptions cols;
  cols["due"].Format = "date";
  Statement st(PostgresDialect(), nullptr, clock_);
  QueryOption q;
  q.Filter = J(R"({"due":"今天","other":"今天"})");
  ASSERT_EQ(queryFilterTable(st, q, cols), nullptr);
  auto b = Finish(PostgresDialect(), st.WhereClause());
  EXPECT_EQ(b.sql, R"( WHERE "due" >= $1 AND "due" < $2 AND "other" = $3)");
  EXPECT_EQ(ParamText(b.params), "['2024-05-15 00:00:00.000000+08:00', '2024-05-16 00:00:00.000000+08:00', '今天']");
  // the caller's filter holds the converted values afterwards
  EXPECT_TRUE(service::formatx::ValueTime(q.Filter["due"]["$gte"]).has_value());
}

TEST(Filter, JsonFilterEscapesItsLiterals) {
  EXPECT_EQ(JsonFilter(MySQLDialect(), "plain"), "plain");
  EXPECT_EQ(JsonFilter(PostgresDialect(), "settings.mode.x"), R"(json_extract_path_text("settings"::json,'mode','x'))");
  EXPECT_EQ(JsonFilter(MySQLDialect(), "settings.mode"), R"(JSON_EXTRACT(`settings`,'$."mode"'))");
  EXPECT_EQ(JsonFilter(PostgresDialect(), "s.it's"), R"(json_extract_path_text("s"::json,'it''s'))");
  // a backslash would escape MySQL's closing quote
  EXPECT_EQ(JsonFilter(MySQLDialect(), "s.a\\"), R"(JSON_EXTRACT(`s`,'$."a\\\\"'))");
}

struct Row3 {
  std::string ID;
  std::string Name;
  int64_t N = 0;
};
ORM_FIELDS(Row3, OF(ID, "id", kPrimaryKey), OF(Name, "name"), OF(N, "n"))

TEST(Filter, GetColumnsListsDeclaredColumnsInOrder) {
  EXPECT_EQ(GetColumns<Row3>(), (std::vector<std::string>{"id", "name", "n"}));
}

TEST(QueryOptionJson, OmitsAbsentAndEmptyButWritesZero) {
  QueryOption q;
  EXPECT_EQ(*json::Marshal(q), "{}");
  q.Limit = 0;
  q.WithCount = false;
  q.Filter = json::Value::object();
  q.Sort["time"] = -1;
  q.project.push_back({"x", {}});
  EXPECT_EQ(*json::Marshal(q), R"({"limit":0,"sort":{"time":-1},"withCount":false})");
  QueryOption back;
  ASSERT_EQ(
      json::Unmarshal(R"({"limit":10,"skip":5,"filter":{"a":{"$gt":1}},"sorts":[{"b":-1}],"withTags":true})", back),
      nullptr);
  EXPECT_EQ(back.Limit, 10);
  EXPECT_EQ(back.Skip, 5);
  EXPECT_EQ(back.Filter, J(R"({"a":{"$gt":1}})"));
  EXPECT_EQ(back.Sorts.size(), 1u);
  EXPECT_EQ(back.WithTags, true);
}

}  // namespace
}  // namespace service::ormdb
