// The query object's translation into SQL text and bound values, per dialect, without a server.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <tuple>

#include "errors/codes.h"
#include "service/ormdb/query.h"
#include "service/util/formatx/dynamic_time.h"
#include "service/util/timex/timex.h"
#include "service/util/timex/timex_testing.h"

namespace service::ormdb {
namespace {

// Shanghai has no daylight saving time, so its offset (+8) is fixed.
class ShanghaiZone : public ::testing::Test {
 protected:
  // As a member, the zone is set before the body of each test runs and before the members of a
  // derived fixture are built, so a derived fixture may already compute local times in its own
  // initialisers.
  service::timex::testing::ScopedTZ tz_{"Asia/Shanghai"};
};

// Prints bound values so that their kind shows: a text gets single quotes, a number or boolean
// none, and an SQL null reads NULL. The number 5 gives [5] and the text "5" gives ['5'], which is
// how the tests notice an operand bound with the wrong type. Quotes inside a text are not escaped,
// so the result is for comparing only.
std::string ParamText(const std::vector<Value>& params) {
  std::string out = "[";
  for (size_t i = 0; i < params.size(); ++i) {
    if (i) out += ", ";
    std::visit(
        [&](const auto& v) {
          using T = std::decay_t<decltype(v)>;
          // The null alternative holds no value that could be formatted, so it needs a branch of
          // its own; numbers fall through to the last branch, where fmt prints a double in its
          // shortest form, 1.5 as 1.5.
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

// Every name other than "mysql" gives PostgreSQL, so a misspelt name does not fail here.
const Dialect& DialectOf(std::string_view name) { return name == "mysql" ? MySQLDialect() : PostgresDialect(); }

// The outcome of one translation. The text and the values are filled in even when err is set, so a
// test has to look at err before it relies on the other two.
struct Translated {
  std::string where;
  std::string params;
  errors::Error err;
};

// Runs one filter through a fresh Statement, so no condition or placeholder number carries over
// from an earlier call. Without columns the operands keep the type they have in the JSON; with
// them they are read as their column's kind. Tests with relative times pass a fixed clock, as the
// default one follows the real time.
Translated Where(const Dialect& d, json::Value filter, const ctx::Clock& clock = ctx::SystemClock(),
                 std::shared_ptr<const TableColumns> columns = nullptr) {
  Statement st(d, nullptr, clock);
  st.SetColumns(std::move(columns));
  QueryOption q;
  // The filter was taken by value, so whatever the translation writes into q.Filter stays inside
  // this call. Callers can therefore pass the same filter again for the other dialect.
  q.Filter = std::move(filter);
  Translated t;
  t.err = queryFilter(st, q);
  // Finish turns the collected clause into the dialect's text and the list of values. Text and
  // values must agree in order: the first value belongs to the first "?" or to $1, the next to the
  // second "?" or $2.
  auto b = Finish(d, st.WhereClause());
  t.where = b.sql;
  t.params = ParamText(b.params);
  return t;
}

// The keys of a parsed object are walked in sorted order, not as written. That is why
// {"settings.mode":..,"a.b.c":..,"n.k":..} is expected as a, n, settings, and why the expected
// values follow the same order.
json::Value J(std::string_view text) { return json::Value::parse(text); }

// There is one text per dialect but a single list of values, so a case fits here only if both
// dialects bind the same values in the same order. JSON paths and times are bound differently and
// have tests of their own.
struct Case {
  const char* filter;
  const char* mysql;
  const char* postgres;
  const char* params;
};
// The filter names the case (the default printout is the pointers' bytes, new on every run). No
// brackets in test names: CTest's label lists leave such names out.
void PrintTo(const Case& c, std::ostream* os) {
  // Only the printed copy loses its brackets; the test still parses the filter as it was written.
  std::string s = c.filter;
  std::replace(s.begin(), s.end(), '[', '(');
  std::replace(s.begin(), s.end(), ']', ')');
  *os << s;
}

class FilterTable : public ::testing::TestWithParam<Case> {};

// Both dialects run within one test, MySQL first. An error in the translation ends the test at
// once, so a MySQL error hides the PostgreSQL result, whereas a difference in the text still lets
// the values be compared.
TEST_P(FilterTable, TextAndValuesPerDialect) {
  const Case& c = GetParam();
  for (auto [name, want] : {std::pair{"mysql", c.mysql}, std::pair{"postgres", c.postgres}}) {
    auto t = Where(DialectOf(name), J(c.filter));
    ASSERT_EQ(t.err, nullptr) << name << " " << c.filter << ": " << errors::Text(t.err);
    EXPECT_EQ(t.where, want) << name << " " << c.filter;
    EXPECT_EQ(t.params, c.params) << name << " " << c.filter;
  }
}

// Cases are named by position, so one inserted in the middle renames those after it. In a list 1
// and 1.0 are duplicates but the text "1" is another value: [1,1.0,"1"] binds [1, '1']. An empty
// list becomes IN (NULL) or NOT IN (NULL), and neither is ever true in SQL. In a pattern the
// leading ^ wins over the trailing $, so "^ab$" gives 'ab$%', and a lone "^" stays an ordinary
// character. A map under "$or" is one group joined by AND.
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
        Case{R"({"code":{"$not":{"$regex":5}}})", " WHERE `code` NOT LIKE ? ESCAPE '!'",
             R"( WHERE "code" NOT LIKE $1 ESCAPE '!')", "['%5%']"},
        Case{R"({"n":{"$not":{"$gte":1,"$lt":5}}})", " WHERE (`n` < ? OR `n` >= ?)",
             R"( WHERE ("n" < $1 OR "n" >= $2))", "[1, 5]"},
        Case{R"({"settings.mode":{"$gt":1}})", " WHERE `settings.mode` > ?", R"( WHERE "settings.mode" > $1)", "[1]"},
        Case{R"({"x":{"y":5}})", " WHERE `x` = ?", R"( WHERE "x" = $1)", "[5]"},
        Case{R"({"x":{"y":{"$lt":2}}})", " WHERE `x` < ?", R"( WHERE "x" < $1)", "[2]"},
        // the regex is no regular expression: only a leading ^ and a trailing $ are read
        Case{R"({"s":{"$regex":"^ab"}})", " WHERE `s` LIKE ? ESCAPE '!'", R"( WHERE "s" LIKE $1 ESCAPE '!')",
             "['ab%']"},
        Case{R"({"s":{"$regex":"ab$"}})", " WHERE `s` LIKE ? ESCAPE '!'", R"( WHERE "s" LIKE $1 ESCAPE '!')",
             "['%ab']"},
        Case{R"({"s":{"$regex":"a_b%"}})", " WHERE `s` LIKE ? ESCAPE '!'", R"( WHERE "s" LIKE $1 ESCAPE '!')",
             "['%a_b%%']"},
        Case{R"({"s":{"$regex":"^ab$"}})", " WHERE `s` LIKE ? ESCAPE '!'", R"( WHERE "s" LIKE $1 ESCAPE '!')",
             "['ab$%']"},
        Case{R"({"s":{"$regex":"^"}})", " WHERE `s` LIKE ? ESCAPE '!'", R"( WHERE "s" LIKE $1 ESCAPE '!')", "['^%']"},
        Case{R"({"s":{"$regex":12}})", " WHERE `s` LIKE ? ESCAPE '!'", R"( WHERE "s" LIKE $1 ESCAPE '!')", "['%12%']"},
        // a backslash stands for itself, and so does the escape character
        Case{R"({"s":{"$regex":"C:\\d!"}})", " WHERE `s` LIKE ? ESCAPE '!'", R"( WHERE "s" LIKE $1 ESCAPE '!')",
             R"(['%C:\d!!%'])"},
        Case{R"({"s":{"$regex":"dir\\$"}})", " WHERE `s` LIKE ? ESCAPE '!'", R"( WHERE "s" LIKE $1 ESCAPE '!')",
             R"(['%dir\'])"},
        Case{R"({"s":{"$regex":""}})", "", "", "[]"}, Case{R"({"s":{}})", "", "", "[]"},
        // an operand of "$regex" that is no text matches its printed form
        Case{R"({"s":{"$regex":null}})", " WHERE `s` LIKE ? ESCAPE '!'", R"( WHERE "s" LIKE $1 ESCAPE '!')",
             "['%<nil>%']"},
        Case{R"({"s":{"$regex":[1,"a",true]}})", " WHERE `s` LIKE ? ESCAPE '!'", R"( WHERE "s" LIKE $1 ESCAPE '!')",
             "['%[1 a true]%']"},
        Case{R"({"s":{"$not":{"$regex":{"k":1}}}})", " WHERE `s` NOT LIKE ? ESCAPE '!'",
             R"( WHERE "s" NOT LIKE $1 ESCAPE '!')", "['%map[k:1]%']"},
        // integers above 2^63 - 1 are no negative numbers
        Case{R"({"n":18446744073709551615})", " WHERE `n` = ?", R"( WHERE "n" = $1)", "[1.8446744073709552e+19]"},
        Case{R"({"s":{"$regex":18446744073709551615}})", " WHERE `s` LIKE ? ESCAPE '!'",
             R"( WHERE "s" LIKE $1 ESCAPE '!')", "['%18446744073709551615%']"},
        // an unknown operator inside an operator map is read as the field's value
        Case{R"({"a":{"$foo":1}})", " WHERE `a` = ?", R"( WHERE "a" = $1)", "[1]"},
        Case{R"({"a":{"$foo":{"$gt":2}}})", " WHERE `a` > ?", R"( WHERE "a" > $1)", "[2]"},
        // elements of "$or" and "$and" that are no maps add nothing
        Case{R"({"$and":[{"a":1},"b",null]})", " WHERE ((`a` = ?))", R"( WHERE (("a" = $1)))", "[1]"},
        Case{R"({"$or":[7,{"a":1},{"b":2}]})", " WHERE ((`a` = ?) OR (`b` = ?))",
             R"( WHERE (("a" = $1) OR ("b" = $2)))", "[1, 2]"}),
    [](const auto& info) { return std::to_string(info.index); });

// The text found at a JSON path against the operand's printed text. MySQL binds the path (each key
// quoted), PostgreSQL one text per key.
std::string MyPathText(const std::string& column) {
  // This expression stands twice in the finished condition, so its path is bound twice, ahead of
  // the operand: one MySQL path condition takes three values.
  const std::string at = "JSON_EXTRACT(`" + column + "`,?)";
  // A JSON null has to become an SQL NULL first, because JSON_UNQUOTE would turn it into the text
  // 'null', which an operand "null" would then match. The cast to BINARY makes the comparison go
  // byte by byte, so upper and lower case differ whatever the collation.
  return "CAST(CASE JSON_TYPE(" + at + ") WHEN 'NULL' THEN NULL ELSE JSON_UNQUOTE(" + at + ") END AS BINARY) = ?";
}

// The part before the first dot is the column, the rest are keys inside it: "a.b.c" is column a
// with the path $."b"."c". Both servers extract a text, so the operand is bound as text too, true
// as 'true' and 5 as '5'.
TEST(Filter, DottedFieldsCompareInsideTheJsonColumn) {
  auto my = Where(MySQLDialect(), J(R"({"settings.mode":"auto","a.b.c":true,"n.k":5})"));
  ASSERT_EQ(my.err, nullptr);
  EXPECT_EQ(my.where, " WHERE " + MyPathText("a") + " AND " + MyPathText("n") + " AND " + MyPathText("settings"));
  EXPECT_EQ(my.params, R"(['$."b"."c"', '$."b"."c"', 'true', '$."k"', '$."k"', '5', '$."mode"', '$."mode"', 'auto'])");
  auto pg = Where(PostgresDialect(), J(R"({"settings.mode":"auto","a.b.c":true,"n.k":5})"));
  ASSERT_EQ(pg.err, nullptr);
  // PostgreSQL takes one parameter per key and mentions the path once, so "a.b.c" uses $1 and $2
  // for b and c and $3 for the operand, and the next condition goes on at $4.
  EXPECT_EQ(pg.where,
            R"( WHERE json_extract_path_text("a"::json,$1,$2) = $3 AND json_extract_path_text("n"::json,$4) = $5)"
            R"( AND json_extract_path_text("settings"::json,$6) = $7)");
  EXPECT_EQ(pg.params, "['b', 'c', 'true', 'k', '5', 'mode', 'auto']");
  // a key is a key: path syntax in it is quoted (a quote or backslash escaped), on PostgreSQL it is a
  // parameter of its own
  auto keys = Where(MySQLDialect(), J(R"({"d.*":1,"e.arr[0]":2,"f.**":3,"g.a\"b\\c":4})"));
  // Unquoted, "*" and "**" would be wildcards in a MySQL path and "[0]" an array index, so the
  // condition would look at other places than the key of that name.
  EXPECT_EQ(keys.params, R"(['$."*"', '$."*"', '1', '$."arr[0]"', '$."arr[0]"', '2', '$."**"', '$."**"', '3', )"
                         R"('$."a\"b\\c"', '$."a\"b\\c"', '4'])");
  EXPECT_EQ(Where(PostgresDialect(), J(R"({"d.*":1})")).params, "['*', '1']");

  auto list = Where(PostgresDialect(), J(R"({"settings.mode":["a","b"]})"));
  // Each element becomes a comparison of its own and brings its path along again, hence 'mode'
  // twice among the values. The outer brackets hold the OR together when further conditions are
  // joined to it by AND.
  EXPECT_EQ(
      list.where,
      R"( WHERE (json_extract_path_text("settings"::json,$1) = $2 OR json_extract_path_text("settings"::json,$3) = $4))");
  EXPECT_EQ(list.params, "['mode', 'a', 'mode', 'b']");
  // an empty list matches no row instead of every row
  EXPECT_EQ(Where(MySQLDialect(), J(R"({"settings.mode":[]})")).where, " WHERE 1 = 0");
  // null is bound like any operand, so it matches no row (rows without the key included)
  auto none = Where(MySQLDialect(), J(R"({"settings.mode":null})"));
  EXPECT_EQ(none.where, " WHERE " + MyPathText("settings"));
  EXPECT_EQ(none.params, R"(['$."mode"', '$."mode"', NULL])");
  auto pg_none = Where(PostgresDialect(), J(R"({"settings.mode":{"$eq":null}})"));
  // An explicit "$eq" takes the same way as the plain null. A comparison with NULL is not true in
  // SQL, so the condition selects nothing; an IS NULL here would also select rows that lack the
  // key.
  EXPECT_EQ(pg_none.where, R"( WHERE json_extract_path_text("settings"::json,$1) = $2)");
  EXPECT_EQ(pg_none.params, "['mode', NULL]");
}

// A literal text the service builds is found as it stands: its "%" and "_" (and the escape character)
// are escaped, on both servers alike; a caller's "$regex" keeps its wildcards.
TEST(Filter, LiteralTextsMatchAsTheyStand) {
  // The pattern is written as ParamText prints it, with its single quotes. In 100%_! three
  // characters need the escape, which gives 100!%!_!!, while the backslash in the third case
  // passes unchanged because "!" is the escape character.
  struct LiteralCase {
    std::string text;
    const char* pattern;
  } cases[] = {
      {R"("12")", R"('%"12"%')"}, {R"("%")", R"('%"!%"%')"}, {R"("_")", R"('%"!_"%')"},
      {R"("\")", R"('%"\"%')"},   {"a!b", "'%a!!b%'"},       {"100%_!", "'%100!%!_!!%'"},
  };
  for (const auto& c : cases) {
    for (const Dialect* d : {&MySQLDialect(), &PostgresDialect()}) {
      // LiteralText marks the text, which is how the translation tells it from a caller's pattern.
      // Given as a plain JSON text, "%" would keep its meaning as a wildcard, as in the a_b% case
      // of the table above.
      json::Value f = {{"tableData", {{"$regex", LiteralText(c.text)}}}};
      auto t = Where(*d, f);
      ASSERT_EQ(t.err, nullptr) << c.text;
      EXPECT_EQ(t.where, std::string(" WHERE ") + d->Quote("tableData") + " LIKE " + d->Placeholder(1) + " ESCAPE '!'")
          << c.text;
      EXPECT_EQ(t.params, std::string("[") + c.pattern + "]") << c.text;
      // The negated form goes through "$not" and must escape in the same way; only LIKE turns into
      // NOT LIKE.
      json::Value n = {{"tableData", {{"$not", {{"$regex", LiteralText(c.text)}}}}}};
      EXPECT_EQ(Where(*d, n).where,
                std::string(" WHERE ") + d->Quote("tableData") + " NOT LIKE " + d->Placeholder(1) + " ESCAPE '!'");
    }
  }
  // An empty literal adds no condition at all, like an empty "$regex", so this filter alone
  // selects every row.
  EXPECT_EQ(Where(MySQLDialect(), {{"s", {{"$regex", LiteralText("")}}}}).where, "");
  // Only a value made by LiteralText gives its text back, and unescaped. A plain text and a marked
  // time both give nothing, so the kinds of marked values cannot be taken for one another.
  EXPECT_EQ(LiteralTextOf(LiteralText("a%b")), std::optional<std::string>("a%b"));
  EXPECT_FALSE(LiteralTextOf(json::Value("a%b")));
  EXPECT_FALSE(LiteralTextOf(service::formatx::TimeValue(ctx::Time())));
}

// A list longer than kListLimit is one array value on PostgreSQL, every element quoted; MySQL binds
// each value.
TEST(Filter, LongListsAreOneArrayOnPostgres) {
  // The list has kListLimit ordinary texts and three more elements, which puts it over the limit:
  // one text full of characters that mean something in an array literal, a null and a number.
  json::Value list = json::Value::array();
  for (size_t i = 0; i < kListLimit; ++i) list.push_back(fmt::format("v{}", i));
  list.push_back("a\"b\\c,{d}");
  list.push_back(nullptr);
  list.push_back(7);
  // "$in" turns into = ANY and "$nin" into <> ALL, each with one parameter, so the number of
  // parameters no longer grows with the list. Each condition binds its own copy of the array, as
  // $1 and $2.
  auto pg = Where(PostgresDialect(), {{"id", {{"$in", list}}}, {"n", {{"$nin", list}}}});
  ASSERT_EQ(pg.err, nullptr);
  EXPECT_EQ(pg.where, R"( WHERE "id" = ANY($1) AND "n" <> ALL($2))");
  // Builds the expected array literal. Inside double quotes a comma or brace is plain data, while
  // a quote or backslash takes a backslash before it. The null stands unquoted, since "NULL" in
  // quotes would be a text of four letters, and the number 7 is written as "7".
  std::string want = "{";
  for (size_t i = 0; i < kListLimit; ++i) want += "\"v" + std::to_string(i) + "\",";
  want += R"("a\"b\\c,{d}",NULL,"7"})";
  EXPECT_EQ(pg.params, "['" + want + "', '" + want + "']");
  auto plain = Where(PostgresDialect(), {{"id", list}});
  EXPECT_EQ(plain.where, R"( WHERE "id" = ANY($1))");
  auto my = Where(MySQLDialect(), {{"id", {{"$in", list}}}});
  EXPECT_TRUE(my.where.starts_with(" WHERE `id` IN (?,?,")) << my.where.substr(0, 40);
  // The elements are distinct, so removing duplicates takes none away and there is one "?" for
  // each, the null included.
  EXPECT_EQ(std::count(my.where.begin(), my.where.end(), '?'), static_cast<long>(list.size()));
  // at the limit, still one value each
  json::Value limit = json::Value::array();
  // Exactly kListLimit elements: the array form starts at one more than the limit, not at the
  // limit itself.
  for (size_t i = 0; i < kListLimit; ++i) limit.push_back(static_cast<int64_t>(i));
  EXPECT_TRUE(Where(PostgresDialect(), {{"id", {{"$in", limit}}}}).where.starts_with(R"( WHERE "id" IN ($1,$2,)"));
}

// Quote characters in a name belong to the name and are doubled, so `id` with its backticks means
// another column than id and comes out as ```id```. The backtick sorts before the letter a, which
// puts this condition first.
TEST(Filter, NamesAreAlwaysQuotedAsOneIdentifier) {
  auto my = Where(MySQLDialect(), J(R"({"na`me":1,"`id`":2,"a b) OR 1=1 --":3})"));
  ASSERT_EQ(my.err, nullptr);
  EXPECT_EQ(my.where, " WHERE ```id``` = ? AND `a b) OR 1=1 --` = ? AND `na``me` = ?");
  auto pg = Where(PostgresDialect(), J(R"({"na\"me":1})"));
  EXPECT_EQ(pg.where, R"( WHERE "na""me" = $1)");
  // GetField quotes a single name and leaves its spelling alone: only the dialect's own quote
  // character is doubled, and deviceId keeps its capital letter.
  EXPECT_EQ(GetField(PostgresDialect(), "a\"b"), "\"a\"\"b\"");
  EXPECT_EQ(GetField(MySQLDialect(), "deviceId"), "`deviceId`");
  // a NUL cannot end the identifier early or pose as a placeholder: no column has one in its name
  auto nul = Where(PostgresDialect(), json::Value{{std::string("a\0b", 3), 1}});
  // The length 3 is given because a plain literal would end at the NUL. The filter answers with an
  // error whose Field holds the name in full, NUL included.
  ASSERT_NE(nul.err, nullptr);
  EXPECT_EQ(errors::As<errors::ResponseError>(nul.err)->Field, std::string("a\0b", 3));
  // GetField answers with a text alone, so here the NUL is replaced by U+FFFD, the three bytes EF
  // BF BD. The literal is split before the b because "\xBD" directly followed by b would be read
  // as one longer hexadecimal escape.
  EXPECT_EQ(GetField(PostgresDialect(), std::string("a\0b", 3)), "\"a\xEF\xBF\xBD" "b\"");
}

// Covers list operators without a list, "$exists" without a boolean, "$or" and "$and" with no map
// that adds a condition, operators where a field name belongs, an operator "$not" cannot invert,
// and maps or lists as single operands. A mixed list such as [7,{"a":1}] does translate, so it is
// [1] alone that fails. Refusing matters because a condition dropped in silence would select more
// rows than the caller asked for.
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
      // As gives null for an error of another type, so the pointer is checked before the status is
      // read. The status 400 puts the fault on the request, not on the server.
      auto* r = errors::As<errors::ResponseError>(t.err);
      ASSERT_NE(r, nullptr) << f;
      EXPECT_EQ(r->StatusCode, 400) << f;
    }
  }
}

// The columns of a table with one of each kind, as the catalogue of each server names their types.
std::shared_ptr<const TableColumns> KindColumns(const Dialect& d) {
  // name, data type, column type
  using Types = std::vector<std::tuple<const char*, const char*, const char*>>;
  // The third text counts on MySQL: tinyint(1) is a boolean there, and n and u share the data type
  // bigint, so only the column type shows that u is unsigned. PostgreSQL has no unsigned integers,
  // so its list has no u.
  const Types types = d.Name() == "mysql"
                          ? Types{{"flag", "tinyint", "tinyint(1)"},      {"n", "bigint", "bigint(20)"},
                                  {"small", "smallint", "smallint(6)"},   {"ratio", "double", "double"},
                                  {"name", "longtext", "longtext"},       {"at", "datetime", "datetime(6)"},
                                  {"u", "bigint", "bigint(20) unsigned"}, {"doc", "json", "json"}}
                          : Types{{"flag", "boolean", ""},   {"n", "bigint", ""},
                                  {"small", "smallint", ""}, {"ratio", "double precision", ""},
                                  {"name", "text", ""},      {"at", "timestamp with time zone", ""},
                                  {"doc", "jsonb", ""}};
  std::map<std::string, ColumnInfo> cols;
  std::vector<std::string> names;
  for (const auto& [name, type, full] : types) {
    names.push_back(name);
    // A type for which ColumnInfoOf gives nothing gets no entry in cols, but its name is still
    // handed on in names.
    if (auto info = ColumnInfoOf(d, type, full)) cols[name] = *info;
  }
  // The last argument says whether names match regardless of case. With it, FLAG finds the column
  // flag on MySQL and no column on PostgreSQL.
  return std::make_shared<const TableColumns>(std::move(cols), names, d.FoldsColumnNames());
}

// Like Where, but with the columns of KindColumns, so operands are converted or refused by kind.
// It uses the real clock, so tests that call it must not expect bounds that depend on today's
// date.
Translated WhereKnown(const Dialect& d, json::Value filter) {
  return Where(d, std::move(filter), ctx::SystemClock(), KindColumns(d));
}

// The PostgreSQL form of a MySQL condition text: double quotes and numbered placeholders.
std::string AsPostgres(std::string_view my) {
  // Replaces every backtick and question mark, so it suits only texts that have these as quotes
  // and placeholders. The condition `n` > ? AND `n` <= ? becomes "n" > $1 AND "n" <= $2.
  std::string out;
  int n = 0;
  for (char c : my) {
    if (c == '`')
      out += '"';
    else if (c == '?')
      out.append("$").append(std::to_string(++n));
    else
      out += c;
  }
  return out;
}

class KindsTable : public ShanghaiZone {};

// For an integer column a bound with a fraction is rounded down and the operator adjusted, so the
// same rows match: n > 1.5 becomes n > 1, n < 9.5 becomes n <= 9, and n >= -1.5 becomes n > -2.
// Inside "$not" the adjusted form is inverted: n >= 1.5 is n > 1, inverted n <= 1. The texts
// "1e-400" and "-1e400" show that decimals are not squeezed through a double, which would make the
// first a zero and the bound n >= 0.
TEST_F(KindsTable, OperandsAreReadAsTheirColumnsKinds) {
  // An operand outside the column's range decides the condition by itself. A smallint ends at
  // 32767, so "$gt" 100000 gives 1 = 0, and "$lte" 100000 gives IS NOT NULL rather than no
  // condition, because a null row would fail the comparison as well. In a list the impossible
  // elements drop out: [1,2.5,"3"] leaves 1 and 3, and [2.5] leaves 1 = 0, while a list that came
  // empty keeps IN (NULL).
  struct {
    const char* filter;
    const char* where;  // MySQL's; PostgreSQL's is the same with its quotes and placeholders
    const char* params;
  } cases[] = {
      {R"({"flag":"true"})", " WHERE `flag` = ?", "[true]"},
      {R"({"flag":{"$in":["False",0,"yes"]}})", " WHERE `flag` IN (?,?,?)", "[false, false, true]"},
      {R"({"n":"5"})", " WHERE `n` = ?", "[5]"},
      {R"({"n":" -7 "})", " WHERE `n` = ?", "[-7]"},
      {R"({"n":{"$gt":1.5,"$lt":"9.5"}})", " WHERE `n` > ? AND `n` <= ?", "[1, 9]"},
      {R"({"n":{"$gte":-1.5,"$lte":-1.5}})", " WHERE `n` > ? AND `n` <= ?", "[-2, -2]"},
      {R"({"n":{"$gt":"-0.5"}})", " WHERE `n` > ?", "[-1]"},
      {R"({"n":"2.0"})", " WHERE `n` = ?", "[2]"},
      {R"({"n":"1e2"})", " WHERE `n` = ?", "[100]"},
      {R"({"n":{"$gte":"1e-400","$lt":"-1e400"}})", " WHERE `n` > ? AND 1 = 0", "[0]"},
      {R"({"n":"+3"})", " WHERE `n` = ?", "[3]"},
      {R"({"n":1.5})", " WHERE 1 = 0", "[]"},
      {R"({"n":{"$ne":1.5}})", " WHERE `n` IS NOT NULL", "[]"},
      {R"({"n":{"$not":1.5}})", " WHERE `n` IS NOT NULL", "[]"},
      {R"({"n":9223372036854775808})", " WHERE 1 = 0", "[]"},
      {R"({"n":"99999999999999999999.5"})", " WHERE 1 = 0", "[]"},
      {R"({"n":{"$lt":9223372036854775808,"$gt":-1e30}})", " WHERE `n` IS NOT NULL AND `n` IS NOT NULL", "[]"},
      {R"({"n":{"$gte":"9223372036854775807"}})", " WHERE `n` >= ?", "[9223372036854775807]"},
      {R"({"n":{"$in":[1,2.5,"3"]}})", " WHERE `n` IN (?,?)", "[1, 3]"},
      {R"({"n":{"$in":[2.5]}})", " WHERE 1 = 0", "[]"},
      {R"({"n":{"$nin":[2.5]}})", " WHERE `n` IS NOT NULL", "[]"},
      {R"({"n":{"$in":[]}})", " WHERE `n` IN (NULL)", "[]"},
      {R"({"n":null})", " WHERE `n` IS NULL", "[]"},
      {R"({"n":{"$eq":null}})", " WHERE `n` = ?", "[NULL]"},
      {R"({"n":{"$not":{"$gte":1.5,"$lt":3}}})", " WHERE (`n` <= ? OR `n` >= ?)", "[1, 3]"},
      {R"({"small":{"$gt":100000}})", " WHERE 1 = 0", "[]"},
      {R"({"small":{"$lte":100000}})", " WHERE `small` IS NOT NULL", "[]"},
      {R"({"small":32767})", " WHERE `small` = ?", "[32767]"},
      {R"({"ratio":"1.5"})", " WHERE `ratio` = ?", "[1.5]"},
      {R"({"ratio":{"$lt":2}})", " WHERE `ratio` < ?", "[2]"},
      {R"({"name":5})", " WHERE `name` = ?", "['5']"},
      {R"({"name":{"$in":[1.5,true,"x"]}})", " WHERE `name` IN (?,?,?)", "['1.5', 'true', 'x']"},
      {R"({"name":{"$regex":5}})", " WHERE `name` LIKE ? ESCAPE '!'", "['%5%']"},
      // a name that is no column, a JSON column and an unsigned one take the operand as it came
      {R"({"other":"5"})", " WHERE `other` = ?", "['5']"},
      {R"({"FLAG":"x"})", "", ""},
  };
  for (const auto& c : cases) {
    for (const Dialect* d : {&MySQLDialect(), &PostgresDialect()}) {
      auto t = WhereKnown(*d, J(c.filter));
      // Compared as string_view, since two char pointers would compare their addresses. The
      // servers disagree on this case, so the table holds empty texts for it and the common checks
      // below are skipped.
      if (std::string_view(c.filter) == R"({"FLAG":"x"})") {
        // MySQL's names fold case: the boolean column refuses the text; on PostgreSQL the name is another
        if (d->Name() == "mysql") {
          EXPECT_NE(t.err, nullptr);
        } else {
          EXPECT_EQ(t.err, nullptr);
        }
        continue;
      }
      ASSERT_EQ(t.err, nullptr) << d->Name() << " " << c.filter << ": " << errors::Text(t.err);
      EXPECT_EQ(t.where, d->Name() == "mysql" ? std::string(c.where) : AsPostgres(c.where))
          << d->Name() << " " << c.filter;
      EXPECT_EQ(t.params, c.params) << d->Name() << " " << c.filter;
    }
  }
  // Runs on MySQL alone, whose table has the unsigned column. The 1.5 stays 1.5 here, where the
  // signed column n would have turned the condition into 1 = 0.
  auto u = WhereKnown(MySQLDialect(), J(R"({"u":1.5,"doc":5})"));
  EXPECT_EQ(u.where, " WHERE `doc` = ? AND `u` = ?");
  EXPECT_EQ(u.params, "[5, 1.5]");
}

// A text with an offset is converted to the session's zone: 10:00:00.250-02:00 is 12:00 UTC and so
// 20:00:00.250 in Shanghai. A text without one already is a local reading, and a bare date means
// its midnight. MySQL gets the reading alone, PostgreSQL the reading with +08:00. The nested "$or"
// shows that the conversion reaches conditions at any depth shown here, and "$in" that it takes
// each element.
TEST_F(KindsTable, TimeTextsAreReadInTheirZone) {
  struct {
    const char* filter;
    const char* mysql;
    const char* postgres;
  } cases[] = {
      {R"({"at":{"$gte":"2024-05-15T00:00:00Z"}})", "['2024-05-15 08:00:00.000000']",
       "['2024-05-15 08:00:00.000000+08:00']"},
      {R"({"at":"2024-05-15T10:00:00.250-02:00"})", "['2024-05-15 20:00:00.250000']",
       "['2024-05-15 20:00:00.250000+08:00']"},
      {R"({"at":{"$in":["2024-05-15 10:00:00","2024-05-15"]}})",
       "['2024-05-15 10:00:00.000000', '2024-05-15 00:00:00.000000']",
       "['2024-05-15 10:00:00.000000+08:00', '2024-05-15 00:00:00.000000+08:00']"},
      {R"({"$or":[{"$or":[{"at":{"$lt":"2024-05-15T00:00:00+00:00"}}]}]})", "['2024-05-15 08:00:00.000000']",
       "['2024-05-15 08:00:00.000000+08:00']"},
  };
  for (const auto& c : cases) {
    auto my = WhereKnown(MySQLDialect(), J(c.filter));
    ASSERT_EQ(my.err, nullptr) << c.filter << ": " << errors::Text(my.err);
    // the column as it stands, never its text to the second
    EXPECT_EQ(my.where.find("DATE_FORMAT"), std::string::npos) << my.where;
    EXPECT_EQ(my.params, c.mysql) << c.filter;
    auto pg = WhereKnown(PostgresDialect(), J(c.filter));
    ASSERT_EQ(pg.err, nullptr) << c.filter << ": " << errors::Text(pg.err);
    EXPECT_EQ(pg.params, c.postgres) << c.filter;
  }
  // a relative time stays a text where the walk does not convert it, and a time column refuses it
  EXPECT_EQ(WhereKnown(PostgresDialect(), J(R"({"createTime":"今天"})")).where,
            R"( WHERE "createTime" >= $1 AND "createTime" < $2)");
  // The column at has a time type, but its name is not one of the built-in time fields. The
  // createTime above is the reverse: KindColumns does not list it, yet its name alone gets the
  // relative time converted.
  EXPECT_NE(WhereKnown(MySQLDialect(), J(R"({"at":"今天"})")).err, nullptr);
}

// The operand is refused before a statement reaches a server, so both dialects give the same
// answer. An empty text is no number, true is no integer, and 5 is no boolean although 0 passes as
// false in the table above.
TEST_F(KindsTable, OperandsOfAnotherKindAreRefusedNamingTheField) {
  for (const char* f : {
           R"({"flag":5})",
           R"({"flag":"maybe"})",
           R"({"n":"abc"})",
           R"({"n":""})",
           R"({"n":true})",
           R"({"n":"1.2.3"})",
           R"({"n":{"$in":[1,"x"]}})",
           R"({"ratio":"NaN"})",
           R"({"at":"abc"})",
           R"({"at":5})",
           R"({"$and":[{"$or":[{"at":{"$not":{"$gte":"x"}}}]}]})",
       }) {
    for (const Dialect* d : {&MySQLDialect(), &PostgresDialect()}) {
      auto t = WhereKnown(*d, J(f));
      ASSERT_NE(t.err, nullptr) << d->Name() << " " << f << " gave " << t.where;
      // Checks the answer prepared from the error and not the error itself, as status, code, field
      // and message are what a caller goes by.
      auto answer = errors::PrepareAnswer(t.err);
      EXPECT_EQ(errors::AnswerStatus(answer.err), 400) << f;
      EXPECT_EQ(answer.err.Code, errors::code::kStoreStatement) << f;
      // The expected field is the filter's first key, except in the nested case, where the answer
      // must name the column at and not the "$and" around it. The parsed value is a temporary that
      // lives to the end of this statement, long enough to copy the key; an iterator kept for
      // longer would dangle.
      const std::string field = J(f).begin().key() == "$and" ? "at" : J(f).begin().key();
      EXPECT_EQ(answer.err.Field, field) << f;
      EXPECT_EQ(answer.err.Message, "字段 " + field + " 的值无效") << f;
    }
  }
}

// The base class is built first, so its zone is already in force when clock_ turns 10:20:30 into a
// point in time. With the member order reversed or the base changed, the fixed time would depend
// on the machine's zone.
class FilterTimes : public ShanghaiZone {
 protected:
  // Wednesday 15 May 2024, 10:20:30 in Shanghai
  ctx::FakeClock clock_{service::timex::FromLocal(2024, 5, 15, 10, 20, 30)};
};

// The sessions run in the local zone: PostgreSQL takes the local reading with its offset, MySQL's
// datetime columns the local reading alone.
TEST_F(FilterTimes, PointsInTimeBindAsLocalReadings) {
  // TimeValue puts a point in time into the JSON as a marked value, so no text has to be parsed
  // and the translation can choose the form each dialect needs.
  json::Value f = json::Value::object();
  f["time"] = json::Value{{"$gte", service::formatx::TimeValue(service::timex::FromLocal(2024, 5, 1, 8, 30, 0))}};
  auto my = Where(MySQLDialect(), f);
  // Directly under a comparison, MySQL compares texts cut to the second. The format has a fixed
  // width and runs from year to second, so the order of the texts is the order of the times, and a
  // row at 08:30:00.5 counts as 08:30:00.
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
  // Inverting a range swaps each comparison and turns AND into OR: not (t >= A and t < B) is t < A
  // or t >= B. The brackets are needed beside the condition on a, because AND binds tighter than
  // OR and the second half would otherwise apply without it.
  neg["time"] = json::Value{{"$not",
                             {{"$gte", service::formatx::TimeValue(service::timex::FromLocal(2024, 5, 1, 0, 0, 0))},
                              {"$lt", service::formatx::TimeValue(service::timex::FromLocal(2024, 5, 2, 0, 0, 0))}}}};
  auto n = Where(MySQLDialect(), neg);
  EXPECT_EQ(n.where, " WHERE `a` = ? AND (`time` < ? OR `time` >= ?)");
  EXPECT_EQ(n.params, "[1, '2024-05-01 00:00:00.000000', '2024-05-02 00:00:00.000000']");
}

// With the clock at 15 May, 前3天 is the range from 12 May 00:00 to 15 May 00:00, so "$gte" takes
// the 12th and "$lte" the 15th; the end is midnight, so today is not part of it. A bare relative
// time needs both ends and becomes two conditions. An element of "$in" that is no time, like "x",
// is bound as the text it is.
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
      {R"({"createTime":{"$regex":"2024"}})", R"( WHERE "createTime" LIKE $1 ESCAPE '!')", "['%2024-01-01 00:00:00%']"},
      // not a time field: the text stays a text
      {R"({"name":"今天"})", R"( WHERE "name" = $1)", "['今天']"},
  };
  for (const auto& c : cases) {
    // The fixed clock has to be passed on here; with the default one the expected dates would hold
    // on a single day only.
    auto t = Where(PostgresDialect(), J(c.filter), clock_);
    ASSERT_EQ(t.err, nullptr) << c.filter << ": " << errors::Text(t.err);
    EXPECT_EQ(t.where, c.postgres) << c.filter;
    EXPECT_EQ(t.params, c.params) << c.filter;
  }
}

TEST_F(FilterTimes, TableVariantKnowsDescribedTimeColumns) {
  ColumnDescriptions cols;
  // The description alone makes due a time field, as its name is not a built-in one. The column
  // other has no description, so the same text 今天 stays a text there.
  cols["due"].Format = "date";
  Statement st(PostgresDialect(), nullptr, clock_);
  QueryOption q;
  q.Filter = J(R"({"due":"今天","other":"今天"})");
  // Fills st and changes q as well: the text under "due" is replaced by a map with "$gte" and
  // "$lt", which the last check reads back.
  ASSERT_EQ(queryFilterTable(st, q, cols), nullptr);
  auto b = Finish(PostgresDialect(), st.WhereClause());
  EXPECT_EQ(b.sql, R"( WHERE "due" >= $1 AND "due" < $2 AND "other" = $3)");
  EXPECT_EQ(ParamText(b.params), "['2024-05-15 00:00:00.000000+08:00', '2024-05-16 00:00:00.000000+08:00', '今天']");
  // the caller's filter holds the converted values afterwards
  EXPECT_TRUE(service::formatx::ValueTime(q.Filter["due"]["$gte"]).has_value());
}

// JsonFilter writes the keys into the SQL text instead of binding them, so escaping is all that
// keeps a key inside its literal. A name without a dot comes back unchanged and without quotes.
TEST(Filter, JsonFilterEscapesItsLiterals) {
  EXPECT_EQ(JsonFilter(MySQLDialect(), "plain"), "plain");
  EXPECT_EQ(JsonFilter(PostgresDialect(), "settings.mode.x"), R"(json_extract_path_text("settings"::json,'mode','x'))");
  EXPECT_EQ(JsonFilter(MySQLDialect(), "settings.mode"), R"(JSON_EXTRACT(`settings`,'$."mode"'))");
  // A single quote in a key is doubled, as SQL literals require, so the literal goes on until its
  // own closing quote.
  EXPECT_EQ(JsonFilter(PostgresDialect(), "s.it's"), R"(json_extract_path_text("s"::json,'it''s'))");
  // a backslash would escape MySQL's closing quote
  EXPECT_EQ(JsonFilter(MySQLDialect(), "s.a\\"), R"(JSON_EXTRACT(`s`,'$."a\\\\"'))");
}

// A small row type for the column list below; its member names differ from the column names, so a
// list taken from the members would be noticed.
struct Row3 {
  std::string ID;
  std::string Name;
  int64_t N = 0;
};
// The order in this list is the order GetColumns returns, and the names are the column names given
// as text, so ID appears as id.
ORM_FIELDS(Row3, OF(ID, "id", kPrimaryKey), OF(Name, "name"), OF(N, "n"))

TEST(Filter, GetColumnsListsDeclaredColumnsInOrder) {
  EXPECT_EQ(GetColumns<Row3>(), (std::vector<std::string>{"id", "name", "n"}));
}

// A limit of 0 must be written, because it asks for no rows while an absent limit sets no bound.
// In the same way false differs from an absent flag. An empty filter means the same as none and is
// left out.
TEST(QueryOptionJson, OmitsAbsentAndEmptyButWritesZero) {
  QueryOption q;
  EXPECT_EQ(*json::Marshal(q), "{}");
  q.Limit = 0;
  q.WithCount = false;
  q.Filter = json::Value::object();
  q.Sort["time"] = -1;
  // Filled in to show that project is not written: the expected text below has no such key.
  q.project.push_back({"x", {}});
  EXPECT_EQ(*json::Marshal(q), R"({"limit":0,"sort":{"time":-1},"withCount":false})");
  QueryOption back;
  ASSERT_EQ(
      json::Unmarshal(R"({"limit":10,"skip":5,"filter":{"a":{"$gt":1}},"sorts":[{"b":-1}],"withTags":true})", back),
      nullptr);
  // Compared with the optional itself, so a limit that was not read fails the check instead of
  // being dereferenced.
  EXPECT_EQ(back.Limit, 10);
  EXPECT_EQ(back.Skip, 5);
  EXPECT_EQ(back.Filter, J(R"({"a":{"$gt":1}})"));
  EXPECT_EQ(back.Sorts.size(), 1u);
  EXPECT_EQ(back.WithTags, true);
}

}  // namespace
}  // namespace service::ormdb
