// Query operations against real rows on both servers.
#include <algorithm>
#include <set>

#include "service/ormdb/query.h"
#include "service/ormdb/ormdb_testing.h"

namespace service::ormdb::testing {
namespace {

// Shared helpers for the query tests, which run once per server. Nearly every expected number
// below follows from what Seed writes: each of the five names covers five rows, On is true for 13
// rows and false for 12, and Ratio is half the index. Changing the seed therefore means working
// out the expectations again.
class QueryOpsTest : public StoreTest {
 protected:
  // 25 rows i00..i24: Name n0..n4 in turn, Count = index, On for even indexes.
  void Seed(const std::string& table = "item") {
    std::vector<Item> rows;
    for (int i = 0; i < 25; ++i) {
      Item it;
      it.ID = fmt::format("i{:02}", i);
      it.Name = fmt::format("n{}", i % 5);
      it.Count = i;
      it.On = i % 2 == 0;
      // Halves have an exact binary form, so tests can compare them for equality; i03 holds
      // exactly 1.5.
      it.Ratio = i / 2.0;
      rows.push_back(it);
    }
    auto n = client_->Save(bg_, project_, table, rows);
    // A failed ASSERT leaves only Seed, not the test that called it, so a test goes on with
    // whatever rows are there.
    ASSERT_TRUE(n) << errors::Text(n.error());
  }

  // Turns the JSON form of an option into a QueryOption. It returns a value, so it can only use
  // EXPECT: malformed text marks the test failed, yet the option is still handed back.
  static QueryOption Q(std::string_view text) {
    QueryOption q;
    auto err = json::Unmarshal(text, q);
    EXPECT_EQ(err, nullptr) << text;
    return q;
  }

  // Splices a JSON object into an option and counts the matching rows; the doubled braces are fmt
  // escapes, so {"Count":1} becomes {"filter":{"Count":1}}. A failed count gives -1, which no
  // expected number equals.
  int64_t CountOf(std::string_view filter, const std::string& table = "item") {
    auto n = client_->Count(bg_, project_, table, Q(fmt::format(R"({{"filter":{}}})", filter)),
                            Record::OfSchema(&SchemaOf<Item>()));
    EXPECT_TRUE(n) << errors::Text(n.error());
    return n.value_or(-1);
  }

  // Keeps the order of the rows, so comparing its result checks the sort as well as the selection.
  static std::vector<std::string> Ids(const std::vector<Item>& rows) {
    std::vector<std::string> ids;
    for (const auto& r : rows) ids.push_back(r.ID);
    return ids;
  }
};

using V = std::vector<std::string>;

TEST_P(QueryOpsTest, MissingProjectOrTableFindsNothing) {
  // A find that reaches its rows empties a list destination first, so this entry survives only
  // when the destination is never cleared.
  const Item sentinel{.ID = "keep"};
  // The first pass runs without the project. The second saves into another table first, so that
  // only the table "item" is absent.
  for (bool make_project : {false, true}) {
    if (make_project) {
      // the project exists, the table does not
      Item other{.ID = "x"};
      ASSERT_TRUE(client_->Save(bg_, project_, "other", other));
    }
    std::vector<Item> list{sentinel};
    auto n = client_->FindFilter(bg_, project_, "item", Q(R"({"withCount":true,"filter":{"Name":"a"}})"), &list);
    ASSERT_TRUE(n) << errors::Text(n.error());
    EXPECT_EQ(*n, 0);
    EXPECT_EQ(Ids(list), V{"keep"}) << "the result was touched";

    std::vector<json::Value> maps{json::Value{{"k", 1}}};
    auto t = client_->FindFilterTable(bg_, project_, "item", Q(R"({"withoutBody":true})"), &maps, {});
    ASSERT_TRUE(t) << errors::Text(t.error());
    EXPECT_EQ(*t, 0);
    EXPECT_EQ(maps.size(), 1u);

    // CountOf turns an error into -1, so 0 here means the count itself succeeded on the absent
    // table.
    EXPECT_EQ(CountOf(R"({"Count":1})"), 0);
    Item patch{.Name = "z"};
    auto u = client_->UpdateFilter(bg_, project_, "item", Q(R"({"filter":{"Count":1}})"), patch);
    ASSERT_TRUE(u) << errors::Text(u.error());
    EXPECT_EQ(*u, 0);

    // the plain forms and the delete report the missing object
    auto d = client_->DeleteFilter(bg_, project_, "item", Q(R"({"filter":{"Count":1}})"));
    ASSERT_FALSE(d);
    // Either code will do, because the two passes lack different things: first the project, then
    // only the table.
    EXPECT_TRUE(CodeOf(d.error()) == errors::code::kStoreNoDB || CodeOf(d.error()) == errors::code::kStoreNoTable)
        << errors::Text(d.error());
    EXPECT_FALSE(client_->FindCount(bg_, project_, "item", Q("{}")));
    EXPECT_FALSE(TableExists("item")) << "a read created the table";
  }
}

TEST_P(QueryOpsTest, TotalsWithPaging) {
  Seed();
  // The total ignores paging: skipping 20 of 25 rows leaves 5 to read but still reports 25.
  // Without withCount the total stays 0 even though rows come back, while withoutBody counts even
  // when withCount is false.
  struct {
    const char* option;
    int64_t count;
    size_t rows;  // rows read; SIZE_MAX: result untouched
  } cases[] = {
      {R"({"withCount":true,"limit":10,"sort":{"Count":1}})", 25, 10},
      {R"({"withCount":true,"limit":10,"skip":20,"sort":{"Count":1}})", 25, 5},
      {R"({"withCount":true,"filter":{"Count":{"$gte":20}},"limit":2})", 5, 2},
      {R"({"withoutBody":true,"withCount":false,"limit":3})", 25, SIZE_MAX},
      {R"({"withoutBody":true,"withCount":true,"filter":{"On":true}})", 13, SIZE_MAX},
      {R"({"limit":10})", 0, 10},
      {R"({"filter":{"Name":"n1"}})", 0, 5},
  };
  for (const auto& c : cases) {
    // Each case starts with one entry in the list. A case that reads rows must replace it: limit
    // 10 has to give 10 entries, not 11.
    std::vector<Item> list{Item{.ID = "keep"}};
    auto n = client_->FindFilter(bg_, project_, "item", Q(c.option), &list);
    ASSERT_TRUE(n) << c.option << ": " << errors::Text(n.error());
    EXPECT_EQ(*n, c.count) << c.option;
    if (c.rows == SIZE_MAX)
      EXPECT_EQ(Ids(list), V{"keep"}) << c.option;
    else
      EXPECT_EQ(list.size(), c.rows) << c.option;
  }
  std::vector<Item> page;
  // Sorted downwards, the first 20 rows are i24 to i05, so the page starts at i04.
  ASSERT_TRUE(client_->FindFilter(bg_, project_, "item", Q(R"({"skip":20,"limit":2,"sort":{"Count":-1}})"), &page));
  EXPECT_EQ(Ids(page), (V{"i04", "i03"}));
  // A plain list as a filter value matches any of its items: five rows of n1 and five of n2.
  EXPECT_EQ(CountOf(R"({"Name":["n1","n2"]})"), 10);
}

TEST_P(QueryOpsTest, PagesBehindAnOffsetMatchTheirPlaceInTheWholeList) {
  Seed();
  // In the two-key case the n0 rows come first as i20, i15, i10, i05, i00; skipping four leaves
  // i00, and the page runs on into n1 with i21 and i16. In the $in case ten rows match and
  // skipping eight leaves two, fewer than the limit. Skipping past the last row gives an empty
  // page, not an error.
  struct {
    const char* option;
    V ids;
  } cases[] = {
      {R"({"sort":{"Count":-1},"skip":5,"limit":3})", {"i19", "i18", "i17"}},
      {R"({"sort":{"Count":1},"filter":{"On":true},"skip":2,"limit":2})", {"i04", "i06"}},
      {R"({"sorts":[{"Name":1},{"Count":-1}],"project":{"id":1,"Name":1},"skip":4,"limit":3})", {"i00", "i21", "i16"}},
      {R"({"sort":{"Count":1},"filter":{"Name":{"$in":["n1","n3"]}},"skip":8,"limit":5})", {"i21", "i23"}},
      {R"({"sort":{"Count":1},"skip":30,"limit":5})", {}},
  };
  for (const auto& c : cases) {
    std::vector<Item> page;
    auto n = client_->FindFilter(bg_, project_, "item", Q(c.option), &page);
    ASSERT_TRUE(n) << c.option << ": " << errors::Text(n.error());
    EXPECT_EQ(Ids(page), c.ids) << c.option;
  }
  // the projection holds on a page picked by its keys
  std::vector<Item> page;
  // The sort column is left out of the projection on purpose. The row is i07, so Name is n2 (7 %
  // 5), while Count keeps the default 0 of a new record instead of 7.
  ASSERT_TRUE(client_->FindFilter(bg_, project_, "item",
                                  Q(R"({"sort":{"Count":1},"project":{"Name":1},"skip":7,"limit":1})"), &page));
  ASSERT_EQ(page.size(), 1u);
  EXPECT_EQ(page[0].Name, "n2");
  EXPECT_EQ(page[0].Count, 0) << "a column outside the projection was read";
}

TEST_P(QueryOpsTest, SortAndProjectionKeysAgainstTheResultType) {
  Seed();
  // a record type drops keys it has no column for
  std::vector<Item> list;
  // With "nope" dropped from the sort, Count downwards is the only key left, which puts i24 and
  // i23 first.
  auto n = client_->FindFilter(bg_, project_, "item",
                               Q(R"({"sort":{"nope":1,"Count":-1},"project":{"nope":1,"id":1},"limit":2})"), &list);
  ASSERT_TRUE(n) << errors::Text(n.error());
  EXPECT_EQ(Ids(list), (V{"i24", "i23"}));
  EXPECT_EQ(list[0].Name, "") << "only the projected column was read";

  // maps keep the key, quoted: an unknown column fails the statement
  std::vector<json::Value> maps;
  auto m = client_->FindMany(bg_, project_, "item", Q(R"({"sort":{"nope":1}})"), &maps);
  ASSERT_FALSE(m);
  EXPECT_EQ(CodeOf(m.error()), errors::code::kStoreNoColumn) << errors::Text(m.error());

  // an empty projection key is ignored and the caller's option stays as it was
  QueryOption q = Q(R"({"project":{"":1,"Name":1,"Count":1},"filter":{"id":"i07"}})");
  const json::Value before = q.Project;
  ASSERT_TRUE(client_->FindMany(bg_, project_, "item", q, &maps));
  EXPECT_EQ(q.Project, before);
  ASSERT_EQ(maps.size(), 1u);
  // The whole map is compared, so the id used by the filter must not appear in the result, nor may
  // a column for the empty key.
  EXPECT_EQ(maps[0], (json::Value{{"Name", "n2"}, {"Count", 7}}));
}

TEST_P(QueryOpsTest, MapRowsCarryTypedValues) {
  Seed();
  std::vector<json::Value> maps;
  ASSERT_TRUE(client_->FindFilter(bg_, project_, "item", Q(R"({"filter":{"id":"i03"}})"), &maps));
  ASSERT_EQ(maps.size(), 1u);
  const auto& m = maps[0];
  // These comparisons rest on the column kinds the server declares: RowMap types a value by its
  // kind, and without one Count would arrive as the text "3".
  EXPECT_EQ(m["id"], "i03");
  EXPECT_EQ(m["Count"], 3);
  EXPECT_EQ(m["On"], false);
  EXPECT_EQ(m["Ratio"], 1.5);
  // Seed leaves CreateTime unset, so a string here also shows that saving filled it. The check
  // must come before the next line, which reads the value as a string.
  ASSERT_TRUE(m["CreateTime"].is_string());
  // The database writes a space between date and time, RFC 3339 a T. Finding the T shows that the
  // text was parsed and written anew, not passed through.
  EXPECT_NE(m["CreateTime"].get<std::string>().find('T'), std::string::npos) << m["CreateTime"];
}

TEST_P(QueryOpsTest, GroupByQuotesProjectionKeys) {
  Seed();
  std::vector<json::Value> maps;
  // Groups the rows by On under the key g and counts the ids of each group under n. With a
  // group-by, withCount gives the number of groups, 2, rather than the 25 rows.
  auto n = client_->FindFilter(bg_, project_, "item",
                               Q(R"({"groupBy":{"g":"$On"},"groupFields":{"n":{"$count":"$id"}},"sort":{"g":1},
                                     "withCount":true})"),
                               &maps);
  ASSERT_TRUE(n) << errors::Text(n.error());
  EXPECT_EQ(*n, 2) << "groups counted";
  ASSERT_EQ(maps.size(), 2u);
  // False sorts before true, so the first group holds the 12 odd indexes and the second the 13
  // even ones.
  EXPECT_EQ(maps[0]["n"], 12);
  EXPECT_EQ(maps[1]["n"], 13);

  // with a group-by nothing is checked against the record type: an unknown key fails the statement
  std::vector<Item> list;
  auto bad =
      client_->FindMany(bg_, project_, "item", Q(R"({"groupBy":{"Name":""},"project":{"Name":1,"nope":1}})"), &list);
  EXPECT_FALSE(bad) << "the unknown key was dropped";
  auto good = client_->FindMany(bg_, project_, "item", Q(R"({"groupBy":{"Name":""},"project":{"Name":1}})"), &list);
  ASSERT_TRUE(good) << errors::Text(good.error());
  // One row per name, although 25 rows were grouped.
  EXPECT_EQ(list.size(), 5u);
}

TEST_P(QueryOpsTest, DistinctColumns) {
  Seed();
  std::vector<json::Value> maps;
  // The total counts distinct values too: 5, not 25.
  auto n = client_->FindFilter(bg_, project_, "item", Q(R"({"distinct":{"Name":1},"withCount":true})"), &maps);
  ASSERT_TRUE(n) << errors::Text(n.error());
  EXPECT_EQ(*n, 5);
  // The query sets no order, so the names are gathered in a set. Five rows together with five
  // different names rule out duplicates.
  std::set<std::string> names;
  for (const auto& m : maps) {
    EXPECT_EQ(m.size(), 1u) << m;
    names.insert(m["Name"].get<std::string>());
  }
  EXPECT_EQ(maps.size(), 5u);
  EXPECT_EQ(names, (std::set<std::string>{"n0", "n1", "n2", "n3", "n4"}));

  // a projection replaces the distinct columns and stays distinct
  ASSERT_TRUE(client_->FindMany(bg_, project_, "item", Q(R"({"distinct":{"Name":1},"project":{"On":1}})"), &maps));
  // On has only two values, so two rows remain; distinct names would have given five.
  EXPECT_EQ(maps.size(), 2u);
}

TEST_P(QueryOpsTest, MissingColumnIsAddedAndTheFindRunsAgain) {
  Seed();
  std::vector<ItemV2> list;
  // The table was created from Item, which has no Note column. The destination's type ItemV2
  // supplies the definition for the repair, and no existing row can hold "x" in a column just
  // added.
  auto n = client_->FindFilter(bg_, project_, "item", Q(R"({"filter":{"Note":"x"},"withCount":true})"), &list);
  ASSERT_TRUE(n) << errors::Text(n.error());
  EXPECT_EQ(*n, 0);
  auto cols = client_->GetColumnTypes(project_, "item");
  ASSERT_TRUE(cols);
  EXPECT_TRUE(std::any_of(cols->begin(), cols->end(), [](const ColumnType& t) { return t.Name == "Note"; }));

  // the count repairs from its model too
  ASSERT_EQ(client_->DropColumn(project_, "item", "Note"), nullptr);
  ItemV2 model;
  auto c = client_->Count(bg_, project_, "item", Q(R"({"filter":{"Note":""}})"), model);
  ASSERT_TRUE(c) << errors::Text(c.error());
  // Zero and not 25: rows that were there before the column was added do not match the empty text.
  EXPECT_EQ(*c, 0);
}

TEST_P(QueryOpsTest, UpdateAndDeleteByFilterCountRows) {
  Seed();
  // The zero Count is set on purpose: a partial update treats it as empty and must not write it.
  Item patch{.Name = "changed", .Count = 0};
  auto u = client_->UpdateFilter(bg_, project_, "item", Q(R"({"filter":{"Name":"n1"}})"), patch);
  ASSERT_TRUE(u) << errors::Text(u.error());
  EXPECT_EQ(*u, 5);
  EXPECT_EQ(CountOf(R"({"Name":"changed"})"), 5);
  // a partial update keeps the columns the record leaves empty
  EXPECT_EQ(CountOf(R"({"Name":"changed","Count":{"$in":[1,6,11,16,21]}})"), 5);

  // a map writes every key it holds
  json::Value set = {{"Ratio", 99.5}};
  // Counts 0, 1 and 2 match. Row i01 is among them only because the update above left its Count
  // alone.
  auto m = client_->UpdateMany(bg_, project_, "item", Q(R"({"filter":{"Count":{"$lt":3}}})"), &set);
  ASSERT_TRUE(m) << errors::Text(m.error());
  EXPECT_EQ(*m, 3);
  // The largest seeded Ratio is 12, so 99.5 can only come from this update.
  EXPECT_EQ(CountOf(R"({"Ratio":99.5})"), 3);

  // Both conditions must hold: the even indexes from 10 to 24 are 8 rows, which leaves 17 of 25.
  auto d = client_->DeleteFilter(bg_, project_, "item", Q(R"({"filter":{"On":true,"Count":{"$gte":10}}})"));
  ASSERT_TRUE(d) << errors::Text(d.error());
  EXPECT_EQ(*d, 8);
  EXPECT_EQ(CountOf("{}"), 17);
}

TEST_P(QueryOpsTest, EmptyFilterIsRefused) {
  Seed();
  Item patch{.Name = "all"};
  // The filter is absent, empty and null in turn. A limit does not stand in for a condition, so
  // the last option is refused as well.
  for (const char* option : {"{}", R"({"filter":{}})", R"({"filter":null,"limit":5})"}) {
    auto d = client_->DeleteFilter(bg_, project_, "item", Q(option));
    ASSERT_FALSE(d) << option;
    EXPECT_EQ(CodeOf(d.error()), errors::code::kStoreStatement) << option;
    auto u = client_->UpdateMany(bg_, project_, "item", Q(option), patch);
    ASSERT_FALSE(u) << option;
    EXPECT_EQ(CodeOf(u.error()), errors::code::kStoreStatement) << option;
    auto uf = client_->UpdateFilter(bg_, project_, "item", Q(option), patch);
    ASSERT_FALSE(uf) << option;
    EXPECT_EQ(CodeOf(uf.error()), errors::code::kStoreStatement) << option;
  }
  // a filter that cannot be translated is refused too
  EXPECT_FALSE(client_->DeleteFilter(bg_, project_, "item", Q(R"({"filter":{"$or":[]}})")));
  // The refusals must come before any write: all rows are still there and none took the patch's
  // name.
  EXPECT_EQ(CountOf("{}"), 25);
  EXPECT_EQ(CountOf(R"({"Name":"all"})"), 0);
}

TEST_P(QueryOpsTest, ReplaceByFilterWritesOnlySelectedRows) {
  Seed();
  // selected: every column is written, empty ones included
  Item full{.ID = "i05", .Name = "full"};
  // The filter matches five rows, but the record's own key picks the one to write, so the result
  // is 1.
  auto r = client_->ReplaceFilter(bg_, project_, "item", Q(R"({"filter":{"Name":"n0"}})"), full);
  ASSERT_TRUE(r) << errors::Text(r.error());
  EXPECT_EQ(*r, 1);
  Item got;
  ASSERT_EQ(client_->Find(bg_, project_, "item", std::string("i05"), &got), nullptr);
  EXPECT_EQ(got.Name, "full");
  // Count was 5. A replace writes the empty value, where UpdateFilter would have kept the old one.
  EXPECT_EQ(got.Count, 0);

  // not selected by the filter: the row stays as it was
  Item other{.ID = "i06", .Name = "overwritten"};
  // i06 exists but carries n1. The call succeeds with 0 rows: the record is neither written over
  // the row nor inserted beside it.
  auto s = client_->ReplaceFilter(bg_, project_, "item", Q(R"({"filter":{"Name":"n0"}})"), other);
  ASSERT_TRUE(s) << errors::Text(s.error());
  EXPECT_EQ(*s, 0);
  ASSERT_EQ(client_->Find(bg_, project_, "item", std::string("i06"), &got), nullptr);
  EXPECT_EQ(got.Name, "n1");
  EXPECT_EQ(got.Count, 6);

  // a new key is inserted
  Item fresh{.ID = "new", .Name = "fresh", .Count = 99};
  // No row has this key, so the filter has nothing to hold back and the record goes in although
  // its Name is not n0.
  auto f = client_->ReplaceMany(bg_, project_, "item", Q(R"({"filter":{"Name":"n0"}})"), fresh);
  ASSERT_TRUE(f) << errors::Text(f.error());
  EXPECT_EQ(*f, 1);
  // Seeded counts end at 24, so 99 finds just the inserted row.
  EXPECT_EQ(CountOf(R"({"Count":99})"), 1);
  EXPECT_EQ(CountOf("{}"), 26);
}

TEST_P(QueryOpsTest, HostileNamesAndValues) {
  Seed();
  // Holds both the backtick and the double quote, the identifier quotes of MySQL and PostgreSQL,
  // so one text tries the quoting of either server. Properly quoted, it is merely the name of a
  // column that does not exist.
  const std::string hostile = "x` = 1 OR 1=1 OR \"a\" = \"a";
  auto d = client_->DeleteFilter(bg_, project_, "item", Q(json::Value{{"filter", {{hostile, 1}}}}.dump()));
  EXPECT_FALSE(d) << "the filter key became SQL text";
  // As a value the text is bound and compared literally: the delete succeeds and matches nothing.
  auto v = client_->DeleteFilter(bg_, project_, "item", Q(R"({"filter":{"Name":"x' OR '1'='1"}})"));
  ASSERT_TRUE(v) << errors::Text(v.error());
  EXPECT_EQ(*v, 0);
  json::Value set = {{hostile, 1}};
  // The keys of a written map become column names, so they need the same quoting as filter keys.
  EXPECT_FALSE(client_->UpdateMany(bg_, project_, "item", Q(R"({"filter":{"Count":1}})"), &set));
  std::vector<json::Value> maps;
  EXPECT_FALSE(client_->FindMany(bg_, project_, "item", Q(json::Value{{"distinct", {{hostile, 1}}}}.dump()), &maps));
  EXPECT_FALSE(client_->FindMany(bg_, project_, "item", Q(json::Value{{"project", {{hostile, 1}}}}.dump()), &maps));
  EXPECT_EQ(CountOf("{}"), 25);

  // a table name with quote characters is one identifier
  const std::string table = "it\"em`x";
  // Seeds a second table with the same 25 rows, so that a statement reaching the wrong table would
  // show in the counts of "item".
  Seed(table);
  EXPECT_EQ(CountOf(R"({"On":false})", table), 12);
  auto del = client_->DeleteFilter(bg_, project_, table, Q(R"({"filter":{"On":false}})"));
  ASSERT_TRUE(del) << errors::Text(del.error());
  EXPECT_EQ(*del, 12);
  EXPECT_EQ(CountOf("{}"), 25) << "another table was touched";
}

// Values the server refuses (a key another row holds, a text its column cannot read) are answered in
// the store's words with the store's code, naming the field where the server tells which value it was;
// the server's own text is for the statement log only. A filter's operand that does not read as its
// column's kind is refused before any server sees it, on both.
TEST_P(QueryOpsTest, RefusedValuesAreAnsweredInTheStoresWords) {
  Seed();
  const bool pg = GetParam() == "postgres";
  // The cases run later, in the loop, and a Record only points at the caller's value. This map and
  // the variables the lambdas capture by reference must therefore outlive that loop.
  const json::Value bad_count = {{"id", "m1"}, {"Count", "many"}};
  Item taken;
  taken.ID = "i00";
  std::vector<Item> rows;
  struct Case {
    const char* name;
    std::function<errors::Error()> run;
    bool refused;       // on this server
    std::string field;  // that the answer names
    std::string text;
  };
  const Case cases[] = {
      {"a taken id",
       [&] {
         auto r = client_->Create(bg_, project_, "item", taken);
         return r ? nullptr : r.error();
       },
       true, "", "记录已存在: 唯一键的值已被占用"},
      {"a text for a time in a filter",
       [&] {
         auto r = client_->FindMany(bg_, project_, "item", Q(R"({"filter":{"CreateTime":{"$in":["x"]}}})"), &rows);
         return r ? nullptr : r.error();
       },
       true, "CreateTime", "字段 CreateTime 的值无效"},
      {"a text for a number in a count",
       [&] {
         // The condition on Name is valid, so the answer has to name the operand that fails and
         // not simply the first one.
         auto r = client_->FindCount(bg_, project_, "item", Q(R"({"filter":{"Name":"n1","Count":{"$gt":"many"}}})"));
         return r ? nullptr : r.error();
       },
       true, "Count", "字段 Count 的值无效"},
      {"a text for a number in a write",
       [&] {
         auto r = client_->Save(bg_, project_, "item", Record(&bad_count));
         return r ? nullptr : r.error();
       },
       true, pg ? "Count" : "", pg ? "字段 Count 的值无效" : "所给的值无效"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    errors::Error e = c.run();
    if (!c.refused) {
      EXPECT_EQ(e, nullptr) << errors::Text(e);
      continue;
    }
    ASSERT_NE(e, nullptr);
    auto answer = errors::PrepareAnswer(e);
    EXPECT_EQ(answer.err.Code, errors::code::kStoreStatement);
    EXPECT_EQ(errors::AnswerStatus(answer.err), 400);
    EXPECT_EQ(answer.err.Field, c.field);
    EXPECT_EQ(answer.err.Message, c.text);
    // The detail must match too, so that the server's own wording does not get out beside the
    // message.
    EXPECT_EQ(answer.detail, c.text);
    // the classification still reads the server's code
    EXPECT_EQ(IsDuplicateKey(e), std::string(c.name) == "a taken id");
  }
}

TEST_P(QueryOpsTest, WorksheetQueryWithColumnDescriptions) {
  Seed();
  ColumnDescriptions cols{
      {"CreateTime", service::entitys::ExcelColNameTypeExt{.Name = "CreateTime", .Format = "datetime"}}};
  std::vector<json::Value> maps;
  // The rows were created just now, so the lower time bound excludes none and On alone decides: 13
  // match, while the limit cuts only the rows read to 4.
  auto n = client_->FindFilterTable(
      bg_, project_, "item",
      Q(R"({"filter":{"CreateTime":{"$gte":"2000-01-01 00:00:00"},"On":true},"withCount":true,"limit":4,
            "sort":{"Count":-1},"project":{"id":1,"Count":1}})"),
      &maps, cols);
  ASSERT_TRUE(n) << errors::Text(n.error());
  EXPECT_EQ(*n, 13);
  ASSERT_EQ(maps.size(), 4u);
  EXPECT_EQ(maps[0], (json::Value{{"id", "i24"}, {"Count", 24}}));
  // A date without a time is accepted as an operand as well. The four maps of the previous call
  // must stay, since withoutBody leaves the destination alone.
  auto none = client_->FindFilterTable(
      bg_, project_, "item", Q(R"({"filter":{"CreateTime":{"$lt":"2000-01-01"}},"withoutBody":true})"), &maps, cols);
  ASSERT_TRUE(none) << errors::Text(none.error());
  EXPECT_EQ(*none, 0);
  EXPECT_EQ(maps.size(), 4u) << "withoutBody read rows";
}

TEST_P(QueryOpsTest, RawConditionsBindTheirArguments) {
  Seed();
  // GetField writes the column name in the form the current server expects; the question marks
  // stand for the arguments in order.
  const std::string cond = client_->GetField("Count") + " >= ? AND " + client_->GetField("Name") + " <> ?";
  // Counts 20 to 24 match and no name equals the odd text, so all 5 remain. Had the text become
  // part of the condition, its OR would have matched all 25 rows.
  auto n = store_->CountWhere(bg_, project_, "item", cond, {int64_t{20}, std::string("n0' OR '1'='1")});
  ASSERT_TRUE(n) << errors::Text(n.error());
  EXPECT_EQ(*n, 5);
  std::vector<Item> list;
  ASSERT_EQ(store_->FindWhere(bg_, project_, "item", cond, {int64_t{20}, std::string("n0")}, &list), nullptr);
  // Now the name is a real one: i20 carries n0 and drops out, leaving four.
  EXPECT_EQ(list.size(), 4u);
  // the missing-table error comes back as the server reported it
  auto missing = store_->CountWhere(bg_, project_, "absent", "", {});
  ASSERT_FALSE(missing);
  // Unlike Count, which answers 0 for an absent table, this call fails, and its error carries none
  // of the store's codes.
  EXPECT_EQ(CodeOf(missing.error()), 0);

  // FindManyWithType: its outer repair adds the model's column
  std::vector<Item> rows;
  // The destination type Item has no Note, so the column's definition can only come from the
  // ItemV2 model passed beside it.
  auto w = store_->FindManyWithType(bg_, project_, "item", Q(R"({"filter":{"Note":"y"}})"),
                                    Record::OfSchema(&SchemaOf<ItemV2>()), &rows);
  ASSERT_TRUE(w) << errors::Text(w.error());
  EXPECT_TRUE(rows.empty());
}

// The parameter is also the suffix of the test name, and tests compare it through GetParam, so the
// two spellings must stay as they are.
INSTANTIATE_TEST_SUITE_P(Dialects, QueryOpsTest, ::testing::Values("postgres", "mysql"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace service::ormdb::testing
