// Select list, grouping, order and paging of a query object, per dialect, without a server.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "service/ormdb/query.h"

namespace service::ormdb {
namespace {

// Turns JSON query options into SQL text and compares it character by character with what each
// dialect should produce. Build is the shared path: it decodes an option, runs the projection,
// filter and page steps on one Statement, and returns the text together with the error and the
// option as the steps left it. The parameterised suites feed rows of Case through PageTable, while
// tests that need bound values, counts or the scopes themselves drive a Statement directly.
// Passing Dev's schema makes the rows records with known columns and a primary key; without a
// schema they are maps.
struct Dev {
  std::string ID;
  std::string Name;
  int64_t Count = 0;
};
ORM_FIELDS(Dev, OF(ID, "id", kPrimaryKey), OF(Name, "name"), OF(Count, "count"))

const Dialect& DialectOf(std::string_view name) {
  if (name == "mysql") return MySQLDialect();
  if (name == "sqlite") return SqliteDialect();
  // Every other name lands here, so a misspelt dialect is not reported: it shows only where
  // PostgreSQL's text differs from the expected one.
  return PostgresDialect();
}

// Check err before sql: the text is also written after a failed step, and only a decoding failure
// leaves it empty. q is the option after the steps have changed it, so tests can look at what was
// removed from or added to it.
struct Built {
  std::string sql;
  errors::Error err;
  QueryOption q;
};

// The order in which a find applies the steps: key matching (without grouping), filter step, page step.
Built Build(std::string_view dialect, std::string_view option, bool table = false, const Schema* result = nullptr) {
  Built b;
  if (auto err = json::Unmarshal(option, b.q)) {
    b.err = err;
    return b;
  }
  QueryOption& q = b.q;
  WorkingProjection(q);
  // Under grouping the sort keys may be aliases such as "day", which are no columns of the record
  // type, so matching them against it would drop the order. An option with groupFields alone still
  // goes through the matching.
  if (q.GroupBy.is_null() || q.GroupBy.empty()) {
    filterProject(result, q.Project);
    // The list made above still holds the keys that filterProject has just removed, so it is built
    // again from the reduced projection.
    WorkingProjection(q);
    filterSort(result, q.Sort);
    for (auto& m : q.Sorts) filterSort(result, m);
  }
  // The statement gets the record type as well, because the page step needs its primary key to
  // pick a page by keys.
  Statement st(DialectOf(dialect), result);
  b.err = table ? queryOptionFilterTable(st, q, {}) : queryOptionFilter(st, q);
  // The page step runs only on a statement whose filter step succeeded, and it works on the same
  // q, so it sees what that step left there. The scope keeps a pointer to q, which is valid here
  // because it is run at once.
  if (!b.err) b.err = QueryPageScope(&q)(st);
  b.sql = st.Select("t").sql;
  return b;
}

// The pointers refer to string literals, which live for the whole run, so googletest can copy the
// cases freely. The table flag selects the table variant of the filter step, run with no column
// descriptions.
struct Case {
  const char* dialect;
  const char* option;
  bool table;
  const char* sql;
};
// Dialect and option name the case (the default printout is the pointers' bytes, new on every run).
// No brackets in test names: CTest's label lists leave such names out.
void PrintTo(const Case& c, std::ostream* os) {
  // googletest finds PrintTo by argument-dependent lookup, so it must stay in the namespace of
  // Case.
  std::string s = fmt::format("{} {}{}", c.dialect, c.option, c.table ? " table" : "");
  // Only the printout changes: "sorts":[{"b":-1}] is shown as "sorts":({"b":-1}), while Build
  // still gets the option as written.
  std::replace(s.begin(), s.end(), '[', '(');
  std::replace(s.begin(), s.end(), ']', ')');
  *os << s;
}

// One test body serves three instantiations. Their indexes each start at 0, so the prefixes
// Paging, Order and Grouping are what keep the test names apart.
class PageTable : public ::testing::TestWithParam<Case> {};

TEST_P(PageTable, Sql) {
  const Case& c = GetParam();
  auto b = Build(c.dialect, c.option, c.table);
  ASSERT_EQ(b.err, nullptr) << c.option << ": " << errors::Text(b.err);
  EXPECT_EQ(b.sql, c.sql) << c.dialect << " " << c.option << (c.table ? " (table)" : "");
}

// A skip counts only together with a limit, and a skip of 0 writes no OFFSET. A limit of 0 is kept
// as LIMIT 0, while -1 means no limit. A negative skip drops the limit too: skip -1 with limit 10
// reads the whole table.
INSTANTIATE_TEST_SUITE_P(Paging, PageTable,
                         ::testing::Values(Case{"postgres", R"({"limit":10})", false, "SELECT * FROM t LIMIT 10"},
                                           Case{"postgres", R"({"skip":20,"limit":10})", false,
                                                "SELECT * FROM t LIMIT 10 OFFSET 20"},
                                           Case{"mysql", R"({"skip":0,"limit":5})", false, "SELECT * FROM t LIMIT 5"},
                                           Case{"mysql", R"({"skip":20})", false, "SELECT * FROM t"},
                                           Case{"mysql", R"({"skip":-1,"limit":10})", false, "SELECT * FROM t"},
                                           Case{"mysql", R"({"limit":0})", false, "SELECT * FROM t LIMIT 0"},
                                           Case{"mysql", R"({"limit":-1})", false, "SELECT * FROM t"}),
                         [](const auto& info) { return std::to_string(info.index); });

// 1 sorts ascending, -1 descending, and 0 drops the key. The keys of "sort" come before those of
// "sorts", whose entries keep their list order. A backtick inside a name is doubled, so the
// hostile key stays one quoted identifier.
INSTANTIATE_TEST_SUITE_P(Order, PageTable,
                         ::testing::Values(Case{"postgres", R"({"sort":{"time":-1}})", false,
                                                R"(SELECT * FROM t ORDER BY "time" desc)"},
                                           Case{"postgres", R"({"sort":{"time":0}})", false, "SELECT * FROM t"},
                                           Case{"mysql", R"({"sort":{"a":1},"sorts":[{"b":-1},{"c":1,"d":2}]})", false,
                                                "SELECT * FROM t ORDER BY `a` asc,`b` desc,`c` asc"},
                                           Case{"mysql", R"({"sort":{"a`; DROP TABLE t; --":1}})", false,
                                                "SELECT * FROM t ORDER BY `a``; DROP TABLE t; --` asc"}),
                         [](const auto& info) { return std::to_string(info.index); });

// A date bucket is written out in both the select list and GROUP BY, and without a caller's sort
// the first bucket's alias orders the rows ascending. The table variant adds no such order and
// casts to DATE on PostgreSQL. A bucket with an unknown format or an operand that is no text is
// dropped without an error, leaving a plain SELECT. Aggregates precede the grouped columns, and a
// plain column such as "$deviceId" brings no order of its own.
INSTANTIATE_TEST_SUITE_P(
    Grouping, PageTable,
    ::testing::Values(
        Case{
            "postgres", R"({"groupBy":{"day":{"$dateToString":{"format":"%Y-%m-%d","date":"$time"}}}})", false,
            R"(SELECT to_char("time",'YYYY-MM-DD') AS "day" FROM t GROUP BY to_char("time",'YYYY-MM-DD') ORDER BY "day" asc)"},
        Case{
            "postgres",
            R"({"sort":{"day":-1},"groupBy":{"day":{"$dateToString":{"FORMAT":"%Y-%m-%d","Date":"$time"}}}})", false,
            R"(SELECT to_char("time",'YYYY-MM-DD') AS "day" FROM t GROUP BY to_char("time",'YYYY-MM-DD') ORDER BY "day" desc)"},
        Case{
            "postgres", R"({"groupBy":{"day":{"$dateToString":{"format":"%Y-%m-%d","date":"$time"}}}})", true,
            R"(SELECT to_char("time"::DATE,'YYYY-MM-DD') AS "day" FROM t GROUP BY to_char("time"::DATE,'YYYY-MM-DD'))"},
        Case{"mysql", R"({"groupBy":{"h":{"$hour":"$time"}}})", false,
             "SELECT DATE_FORMAT(`time`,'%H') AS `h` FROM t GROUP BY DATE_FORMAT(`time`,'%H') ORDER BY `h` asc"},
        Case{"mysql", R"({"groupBy":{"h":{"$hour":"$time"}}})", true, "SELECT * FROM t"},
        Case{"sqlite", R"({"groupBy":{"m":{"$minute":"time"}}})", false,
             R"(SELECT strftime('%M',"time") AS "m" FROM t GROUP BY strftime('%M',"time") ORDER BY "m" asc)"},
        Case{"postgres", R"({"groupBy":{"w":{"$dateToString":{"format":"%Y-%V","date":"$time"}}}})", false,
             R"(SELECT to_char("time",'YYYY-WW') AS "w" FROM t GROUP BY to_char("time",'YYYY-WW') ORDER BY "w" asc)"},
        Case{"mysql", R"({"groupBy":{"w":{"$dateToString":{"format":"%Y-%V","date":"$time"}}}})", false,
             "SELECT DATE_FORMAT(`time`,'%Y-%U') AS `w` FROM t GROUP BY DATE_FORMAT(`time`,'%Y-%U') ORDER BY `w` asc"},
        Case{"postgres", R"({"groupBy":{"w":{"$dateToString":{"format":"%Y-%V","date":"$time"}}}})", true,
             R"(SELECT to_char("time"::DATE,'YYYY-MM-DD') AS "w" FROM t GROUP BY to_char("time"::DATE,'YYYY-MM-DD'))"},
        Case{"mysql", R"({"groupBy":{"w":{"$dateToString":{"format":"%Y-%V","date":"$time"}}}})", true,
             "SELECT DATE_FORMAT(`time`,'%Y-%u') AS `w` FROM t GROUP BY DATE_FORMAT(`time`,'%Y-%u')"},
        // formats come from the table only, never from the query
        Case{"mysql", R"({"groupBy":{"w":{"$dateToString":{"format":"%Y') OR 1=1 --","date":"$time"}}}})", false,
             "SELECT * FROM t"},
        Case{"mysql", R"({"groupBy":{"w":{"$dateToString":{"format":"%Y","date":5}}}})", false, "SELECT * FROM t"},
        Case{"mysql", R"({"groupBy":{"w":{"$dateToString":{"format":"%Y"}}}})", true, "SELECT * FROM t"},
        Case{"mysql", R"({"groupBy":{"w":{"$week":5,"$other":"$time"}}})", false, "SELECT * FROM t"},
        Case{
            "mysql",
            R"({"project":{"name":1},"groupBy":{"d":"$deviceId"},"groupFields":{"n":{"$count":"$id"},"v":{"$avg":"$value"}}})",
            false, "SELECT count(`id`) AS `n`,avg(`value`) AS `v`,`deviceId` AS `d` FROM t GROUP BY `deviceId`"},
        Case{"postgres", R"({"groupFields":{"a":{"$first":"$t"},"b":{"$last":"t"},"n":{"$sum":1}}})", false,
             R"(SELECT min("t") AS "a",max("t") AS "b",sum(1) AS "n" FROM t)"},
        Case{"postgres", R"({"groupFields":{"a":{"$median":"$t","$max":null},"b":5}})", false, "SELECT * FROM t"},
        Case{"postgres", R"({"groupFields":{"total":{"expr":{"$sum":"price*qty","$avg":"(a + 2.5) / $b"}}}})", false,
             R"(SELECT avg(("a"+2.5)/"b") AS "total",sum("price"*"qty") AS "total" FROM t)"},
        Case{"mysql", R"({"groupBy":{"g":""},"groupFields":{"n":{"$count":"$id"}}})", false,
             "SELECT count(`id`) AS `n`,`g` FROM t GROUP BY `g`"},
        // two buckets: both group the rows, the first one orders them
        Case{
            "postgres", R"({"groupBy":{"a":{"$year":"$time"},"b":{"$month":"$time"}}})", false,
            R"(SELECT to_char("time",'YYYY') AS "a",to_char("time",'MM') AS "b" FROM t GROUP BY to_char("time",'YYYY'),to_char("time",'MM') ORDER BY "a" asc)"}),
    [](const auto& info) { return std::to_string(info.index); });

TEST(Aggregates, ExpressionsOtherThanArithmeticAreRefused) {
  // The list covers a second statement, a function call, a missing operand, unbalanced
  // parentheses, two names without an operator, a text literal, an exponent, and expressions with
  // no name in them. Two minus signs are refused because they open a comment in standard SQL.
  for (const char* e : {"price; DROP TABLE t", "sleep(1)", "a +", "(a", "a)", "a b", "'x'", "1e5", "a--b", "", "$"}) {
    // Gives {"groupFields":{"x":{"e":{"$sum":"a +"}}}} for the third text. The extra level under
    // "x" makes the operand an arithmetic expression, as "expr" does in the grouping cases.
    json::Value opt = {{"groupFields", {{"x", {{"e", {{"$sum", e}}}}}}}};
    auto b = Build("mysql", opt.dump());
    ASSERT_NE(b.err, nullptr) << e << " gave " << b.sql;
    auto* r = errors::As<errors::ResponseError>(b.err);
    // Stops here if the error is of another type, since the next line reads through the pointer.
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->StatusCode, 400);
  }
}

TEST(Projection, RecordTypesKeepOnlyTheirColumns) {
  auto b =
      Build("mysql", R"({"project":{"id":1,"name":1,"foo":1},"sort":{"name":1,"bogus":-1}})", false, &SchemaOf<Dev>());
  ASSERT_EQ(b.err, nullptr);
  // "foo" is no column of Dev and is gone from the option itself, not merely from the SQL.
  EXPECT_EQ(b.q.Project, json::Value::parse(R"({"id":1,"name":1})"));
  EXPECT_EQ(b.q.Sort.size(), 1u);
  EXPECT_EQ(b.sql, "SELECT `id`,`name` FROM t ORDER BY `name` asc");
}

// With skip 200 and limit 10 the inner query walks the ordered rows but reads only ids, and the
// outer one fetches full rows for the ten that remain. The filter is needed only inside, but ORDER
// BY is repeated outside because a join does not keep the order of its input. Without a projection
// the outer list is page_rows.*, which keeps the helper key out of the result.
TEST(Projection, RecordPagesBehindAnOffsetArePickedByTheirKeysFirst) {
  struct {
    const char* dialect;
    const char* option;
    const char* sql;
  } cases[] = {
      {"postgres",
       R"({"project":{"id":1,"name":1},"filter":{"count":{"$gt":2}},"sort":{"count":-1},"skip":200,"limit":10})",
       R"(SELECT "id","name" FROM t AS page_rows JOIN (SELECT "id" AS "__page_key" FROM t WHERE "count" > $1 )"
       R"(ORDER BY "count" desc LIMIT 10 OFFSET 200) AS page_keys ON page_rows."id" = page_keys."__page_key" )"
       R"(ORDER BY "count" desc)"},
      {"mysql", R"({"sort":{"name":1},"skip":20,"limit":5})",
       "SELECT page_rows.* FROM t AS page_rows JOIN (SELECT `id` AS `__page_key` FROM t ORDER BY `name` asc LIMIT 5 "
       "OFFSET 20) AS page_keys ON page_rows.`id` = page_keys.`__page_key` ORDER BY `name` asc"},
      // the first page, a page without order, and pages of groups or distinct rows are read as they stand
      {"mysql", R"({"sort":{"name":1},"limit":5})", "SELECT * FROM t ORDER BY `name` asc LIMIT 5"},
      {"mysql", R"({"skip":20,"limit":5})", "SELECT * FROM t LIMIT 5 OFFSET 20"},
      {"mysql", R"({"groupBy":{"n":"$name"},"groupFields":{"c":{"$count":"$id"}},"sort":{"n":1},"skip":2,"limit":2})",
       "SELECT count(`id`) AS `c`,`name` AS `n` FROM t GROUP BY `name` ORDER BY `n` asc LIMIT 2 OFFSET 2"},
      {"postgres", R"({"groupFields":{"c":{"$count":"$id"}},"sort":{"name":1},"skip":2,"limit":2})",
       R"(SELECT count("id") AS "c" FROM t ORDER BY "name" asc LIMIT 2 OFFSET 2)"},
  };
  for (const auto& c : cases) {
    // The sort keys of the ungrouped cases must be columns of Dev: another name would be removed,
    // and a page without order is not split.
    auto b = Build(c.dialect, c.option, false, &SchemaOf<Dev>());
    ASSERT_EQ(b.err, nullptr) << c.option << ": " << errors::Text(b.err);
    EXPECT_EQ(b.sql, c.sql) << c.dialect << " " << c.option;
  }
  // rows read as maps have no known key
  EXPECT_EQ(Build("mysql", R"({"sort":{"name":1},"skip":20,"limit":5})").sql,
            "SELECT * FROM t ORDER BY `name` asc LIMIT 5 OFFSET 20");
}

TEST(Projection, MapRowsQuoteEveryKeyWhenWritten) {
  // The custom delimiter is needed because "count(*)" contains the characters that would end a
  // plain raw string.
  auto b = Build("postgres", R"x({"project":{"name":1,"a\"b":1,"":1,"count(*)":1},"sort":{"x y":1}})x");
  ASSERT_EQ(b.err, nullptr);
  // The columns follow the key order of the JSON map, not the order written, and the empty key is
  // left out. count(*) is quoted as a column name, so it is not run as a function.
  EXPECT_EQ(b.sql, R"x(SELECT "a""b","count(*)","name" FROM t ORDER BY "x y" asc)x");
}

TEST(Projection, AggregatesReplaceTheCallersProjectionAndScopesShareTheOption) {
  // The steps are run by hand here because the same statement is used again for Count further
  // down.
  QueryOption q;
  ASSERT_EQ(json::Unmarshal(R"({"project":{"name":1},"filter":{"on":true},"groupBy":{"d":{"$year":"time"}},
                                "groupFields":{"n":{"$count":"id"}},"limit":3})",
                            q),
            nullptr);
  WorkingProjection(q);
  Statement st(MySQLDialect());
  // The filter scope goes first, as the page scope then writes select list and order from the same
  // option. Both point to q, so it must outlive them.
  ASSERT_EQ(QueryOptionScope(&q)(st), nullptr);
  ASSERT_EQ(QueryPageScope(&q)(st), nullptr);
  auto b = st.Select("t");
  EXPECT_EQ(b.sql,
            "SELECT count(`id`) AS `n`,DATE_FORMAT(`time`,'%Y') AS `d` FROM t WHERE `on` = ? "
            "GROUP BY DATE_FORMAT(`time`,'%Y') ORDER BY `d` asc LIMIT 3");
  // Only the filter's true is bound; the limit is written into the text as a number.
  EXPECT_EQ(b.params.size(), 1u);
  // The default order for the bucket is stored in the caller's option, so q is not unchanged after
  // a run.
  EXPECT_EQ(q.Sort, (std::map<std::string, int64_t>{{"d", 1}}));
  // a grouped count counts the groups
  EXPECT_EQ(st.Count("t").sql,
            "SELECT count(*) FROM (SELECT 1 FROM t WHERE `on` = ? GROUP BY DATE_FORMAT(`time`,'%Y')) AS count_rows");

  // Scopes made from a null option succeed and leave the statement as it was.
  Statement none(MySQLDialect());
  EXPECT_EQ(QueryOptionScope(nullptr)(none), nullptr);
  EXPECT_EQ(QueryPageScope(nullptr)(none), nullptr);
  EXPECT_EQ(none.Select("t").sql, "SELECT * FROM t");
}

TEST(Projection, PlaceholdersFollowTheWholeStatement) {
  QueryOption q;
  ASSERT_EQ(json::Unmarshal(R"({"filter":{"a":1,"b":{"$in":[2,3]},"$or":[{"c":4},{"d":5}]},"limit":2,"skip":1})", q),
            nullptr);
  Statement st(PostgresDialect());
  ASSERT_EQ(queryOptionFilter(st, q), nullptr);
  ASSERT_EQ(queryOptionPage(st, q), nullptr);
  auto b = st.Select(PostgresDialect().Table("p1", "items"));
  // Conditions follow the key order of the filter map, where "$or" sorts before the letters. Its
  // values 4 and 5 therefore take $1 and $2 although they were written last, and "a" gets $3.
  EXPECT_EQ(
      b.sql,
      R"(SELECT * FROM "p1"."items" WHERE (("c" = $1) OR ("d" = $2)) AND "a" = $3 AND "b" IN ($4,$5) LIMIT 2 OFFSET 1)");
  EXPECT_EQ(b.params.size(), 5u);
  // Count leaves out the paging and numbers its placeholders from $1 again, since numbers are
  // given only when a statement is finished.
  EXPECT_EQ(st.Count("t").sql,
            R"(SELECT count(*) FROM t WHERE (("c" = $1) OR ("d" = $2)) AND "a" = $3 AND "b" IN ($4,$5))");
}

TEST(GroupDateToStringRead, MatchesKeysWithoutCaseAndRefusesNonTexts) {
  // Keys match in any mix of cases, and the unknown key "other" is ignored although its value is
  // no text.
  auto g = ReadGroupDateToString(json::Value::parse(R"({"FoRmAt":"%Y","DATE":"$t","other":1})"));
  ASSERT_TRUE(g);
  EXPECT_EQ(g->Format, "%Y");
  // The leading "$" is kept: reading the operand does not turn it into a column name.
  EXPECT_EQ(g->Date, "$t");
  // A number as format fails the whole read, and so does an operand that is not a map.
  EXPECT_FALSE(ReadGroupDateToString(json::Value::parse(R"({"format":1})")));
  EXPECT_FALSE(ReadGroupDateToString(json::Value::parse(R"("x")")));
}

}  // namespace
}  // namespace service::ormdb
