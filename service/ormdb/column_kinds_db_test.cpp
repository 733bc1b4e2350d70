// One filter, one answer: through the store's operations each filter selects the same rows on both
// servers, in a list, a count (also of the rows that reach no row elsewhere), an update and a delete,
// with its operands read as their columns' kinds.
#include <algorithm>
#include <optional>

#include "service/ormdb/ormdb_testing.h"
#include "service/util/timex/timex.h"
#include "service/util/timex/timex_testing.h"

namespace service::ormdb::testing {
namespace {

namespace timex = service::timex;

// A column of every kind: "createTime" is a built-in time name, "lastEdit" a time column the time
// names do not know, "small" a smallint.
struct KRow {
  std::string ID;
  std::string Name;
  int64_t Num = 0;
  int64_t Small = 0;
  bool Flag = false;
  double Ratio = 0;
  timex::Time CreateTime;
  timex::Time LastEdit;
  json::Value Device;
  std::string Mark;
};
ORM_FIELDS(KRow, OF(ID, "id", kPrimaryKey, "varchar(64)"), OF(Name, "name"), OF(Num, "num"),
           OF(Small, "small", 0u, "smallint"), OF(Flag, "flag"), OF(Ratio, "ratio"), OF(CreateTime, "createTime"),
           OF(LastEdit, "lastEdit"), OF(Device, "device"), OF(Mark, "mark"))

// What CountUnreached follows from a row: a link by the row's id, and the end the link names.
struct KLink {
  std::string ID;
  std::string RowID;
  std::string Key;
};
ORM_FIELDS(KLink, OF(ID, "id", kPrimaryKey, "varchar(64)"), OF(RowID, "rowid"), OF(Key, "key"))
struct KEnd {
  std::string ID;
  std::string Key;
  std::string Kind;
};
ORM_FIELDS(KEnd, OF(ID, "id", kPrimaryKey, "varchar(64)"), OF(Key, "key"), OF(Kind, "kind"))

using V = std::vector<std::string>;

class ColumnKindsTest : public StoreTest {
 protected:
  void SetUp() override {
    // Shanghai (+8): a zone dropped from a time text is eight hours off
    tz_.emplace("Asia/Shanghai");
    StoreTest::SetUp();
    if (HasFatalFailure()) return;
    // the times: 08:00, 09:00, 16:00 and 10:00:00.3 local on 15 May 2024 (00:00Z, 01:00Z, 08:00Z, 02:00:00.3Z)
    const auto at = [](int h, int ms = 0) {
      return timex::Time(timex::FromLocal(2024, 5, 15, h, 0, 0) + std::chrono::milliseconds(ms));
    };
    std::vector<KRow> rows = {
        {"r1", "5", 1, 1, true, 0.5, at(8), at(8), json::Value::parse(R"({"port":502,"note":"abc"})"), ""},
        {"r2", "5abc", 2, 2, false, 1.5, at(9), at(9), json::Value::parse(R"({"port":"502abc","note":"abc "})"), ""},
        {"r3", "5.0", 0, 0, false, 2, at(16), at(16),
         json::Value::parse(R"({"note":null,"*":"star","arr[0]":"lit","arr":["x"]})"), ""},
        {"r4", "C:\\drv", INT64_MAX, -1, true, -1, at(10, 300), at(10, 300), json::Value::parse(R"({"note":"null"})"),
         ""},
        {"r5", "dir\\", INT64_MIN, 3, false, 0, at(8), at(8), json::Value::parse(R"({"note":"ABC"})"), ""},
    };
    auto n = client_->Save(bg_, project_, "krow", rows);
    ASSERT_TRUE(n) << errors::Text(n.error());
    // r1 reaches an end of the kind counted, r2 one of another kind
    n = client_->Save(bg_, project_, "klink", std::vector<KLink>{{"l1", "r1", "k1"}, {"l2", "r2", "k2"}});
    ASSERT_TRUE(n) << errors::Text(n.error());
    n = client_->Save(bg_, project_, "kend", std::vector<KEnd>{{"e1", "k1", "final"}, {"e2", "k2", "other"}});
    ASSERT_TRUE(n) << errors::Text(n.error());
  }
  void TearDown() override {
    StoreTest::TearDown();
    tz_.reset();
  }

  static QueryOption Q(const std::string& filter) {
    QueryOption q;
    EXPECT_EQ(json::Unmarshal(R"({"filter":)" + filter + "}", q), nullptr) << filter;
    return q;
  }

  std::optional<timex::testing::ScopedTZ> tz_;
};

// A refusal: 400 with the store's code, naming the field.
void ExpectRefused(const errors::Error& e, const std::string& field, const std::string& what) {
  ASSERT_NE(e, nullptr) << what;
  auto answer = errors::PrepareAnswer(e);
  EXPECT_EQ(errors::AnswerStatus(answer.err), 400) << what;
  EXPECT_EQ(answer.err.Code, errors::code::kStoreStatement) << what;
  EXPECT_EQ(answer.err.Field, field) << what;
  EXPECT_EQ(answer.err.Message, "字段 " + field + " 的值无效") << what;
}

TEST_P(ColumnKindsTest, EveryFilterSelectsTheSameRowsInAListACountAnUpdateAndADelete) {
  struct Case {
    const char* filter;
    V ids;
    std::optional<std::string> refused;  // the field a refusal names
  } cases[] = {
      // a boolean column: the texts "true" and "false" are those booleans, 5 is no boolean
      {R"({"flag":"true"})", {"r1", "r4"}},
      {R"({"flag":{"$ne":"false"}})", {"r1", "r4"}},
      {R"({"flag":{"$in":["false"]}})", {"r2", "r3", "r5"}},
      {R"({"flag":1})", {"r1", "r4"}},
      {R"({"flag":5})", {}, "flag"},
      // a number column: numbers compare as numbers, a text that reads as one is that number
      {R"({"num":"abc"})", {}, "num"},
      {R"({"num":"2"})", {"r2"}},
      {R"({"num":{"$gt":1.5}})", {"r2", "r4"}},
      {R"({"num":{"$lte":"1.5"}})", {"r1", "r3", "r5"}},
      {R"({"num":{"$gte":-2.5}})", {"r1", "r2", "r3", "r4"}},
      {R"({"num":{"$in":[1,2.5]}})", {"r1"}},
      {R"({"num":{"$nin":[2.5]}})", {"r1", "r2", "r3", "r4", "r5"}},
      {R"({"num":1.5})", {}},
      {R"({"num":{"$ne":1.5}})", {"r1", "r2", "r3", "r4", "r5"}},
      {R"({"num":9223372036854775808})", {}},
      {R"({"num":{"$gte":9223372036854775807}})", {"r4"}},
      {R"({"num":{"$lt":9223372036854775808}})", {"r1", "r2", "r3", "r4", "r5"}},
      {R"({"num":{"$not":{"$gt":1.5}}})", {"r1", "r3", "r5"}},
      // below the 64 bits as above them: the number stays beyond every bigint
      {R"({"num":-9223372036854775809})", {}},
      {R"({"num":{"$lte":-9223372036854775809}})", {}},
      {R"({"num":{"$gt":-9223372036854775809}})", {"r1", "r2", "r3", "r4", "r5"}},
      {R"({"num":"-9223372036854775809"})", {}},
      {R"({"num":-9223372036854775808})", {"r5"}},
      {R"({"num":{"$lt":-9223372036854775807}})", {"r5"}},
      {R"({"small":{"$gt":1.5}})", {"r2", "r5"}},
      {R"({"small":{"$lt":100000}})", {"r1", "r2", "r3", "r4", "r5"}},
      {R"({"ratio":{"$gte":"1.5"}})", {"r2", "r3"}},
      {R"({"ratio":"x"})", {}, "ratio"},
      // a text column: a number is its printed text
      {R"({"name":5})", {"r1"}},
      {R"({"name":{"$in":[5,"5abc"]}})", {"r1", "r2"}},
      // a JSON path: the exact text found there, null is no text
      {R"({"device.port":502})", {"r1"}},
      {R"({"device.port":"502abc"})", {"r2"}},
      {R"({"device.note":"abc"})", {"r1"}},
      {R"({"device.note":"null"})", {"r4"}},
      {R"({"device.note":["abc ","ABC"]})", {"r2", "r5"}},
      // each key is a key, never path syntax
      {R"({"device.*":"star"})", {"r3"}},
      {R"({"device.arr[0]":"lit"})", {"r3"}},
      {R"({"device.arr[0]":"x"})", {}},
      // no PostgreSQL text holds a NUL: refused in an operand and in a key of a path
      {R"({"name":"a\u0000b"})", {}, "name"},
      {R"({"name":{"$in":["5","a\u0000b"]}})", {}, "name"},
      {R"({"name":{"$ne":"a\u0000b"}})", {}, "name"},
      {R"({"name":{"$lt":"a\u0000b"}})", {}, "name"},
      {R"({"name":{"$gte":"a\u0000b"}})", {}, "name"},
      {R"({"name":{"$regex":"a\u0000"}})", {}, "name"},
      {R"({"$or":[{"mark":"x"},{"name":{"$not":{"$in":["a\u0000"]}}}]})", {}, "name"},
      {R"({"device.k\u0000zz.d":"kd"})", {}, std::string("device.k\0zz.d", 13)},
      // a pattern: only ^ and $ are read, % and _ keep their meaning, a backslash is a backslash
      {R"({"name":{"$regex":"C:\\d"}})", {"r4"}},
      {R"({"name":{"$regex":"dir\\$"}})", {"r5"}},
      {R"({"name":{"$regex":"^5_"}})", {"r2", "r3"}},
      {R"({"name":{"$not":{"$regex":"\\"}}})", {"r1", "r2", "r3"}},
      // a time text is read in its zone, under any time column and at any depth
      {R"({"lastEdit":{"$gte":"2024-05-15T01:00:00Z"}})", {"r2", "r3", "r4"}},
      {R"({"lastEdit":{"$lt":"2024-05-15T09:00:00+08:00"}})", {"r1", "r5"}},
      {R"({"$or":[{"$or":[{"createTime":{"$gte":"2024-05-15T01:00:00Z"}}]}]})", {"r2", "r3", "r4"}},
      {R"({"$and":[{"$and":[{"lastEdit":{"$in":["2024-05-15T00:00:00Z"]}}]}]})", {"r1", "r5"}},
      {R"({"lastEdit":"abc"})", {}, "lastEdit"},
      // a point in time compares as one, to the fraction of a second
      {R"({"createTime":{"$lte":"2024-05-15 10:00:00"}})", {"r1", "r2", "r5"}},
      {R"({"createTime":{"$gt":"2024-05-15 10:00:00"}})", {"r3", "r4"}},
      // without seconds, with blanks around: the instant it names, under any time column
      {R"({"lastEdit":"2024-05-15 09:00"})", {"r2"}},
      {R"({"createTime":"2024-05-15 09:00"})", {"r2"}},
      {R"({"createTime":{"$lt":"2024-05-15T09:00"}})", {"r1", "r5"}},
      {R"({"createTime":{"$gte":"2024-05-15T01:00Z"}})", {"r2", "r3", "r4"}},
      {R"({"lastEdit":{"$gte":"2024-05-15T01:00Z"}})", {"r2", "r3", "r4"}},
      {R"({"createTime":" 2024-05-15 09:00:00"})", {"r2"}},
      {R"({"lastEdit":{"$in":["2024-05-15 09:00:00 "]}})", {"r2"}},
      {R"({"createTime":"today"})", {}, "createTime"},
      {R"({"lastEdit":"now"})", {}, "lastEdit"},
      {R"({"createTime":{"$gt":"0x10"}})", {}, "createTime"},
      // an instant keeps its fraction however it is written and wherever it stands
      {R"({"createTime":"2024-05-15T02:00:00.3Z"})", {"r4"}},
      {R"({"createTime":"2024-05-15 10:00:00.3"})", {"r4"}},
      {R"({"createTime":{"$in":["2024-05-15T02:00:00.3Z"]}})", {"r4"}},
      {R"({"createTime":{"$nin":["2024-05-15T02:00:00.3Z"]}})", {"r1", "r2", "r3", "r5"}},
      {R"({"createTime":{"$ne":"2024-05-15T02:00:00.3Z"}})", {"r1", "r2", "r3", "r5"}},
      {R"({"$or":[{"createTime":"2024-05-15T02:00:00.3Z"},{"name":"5"}]})", {"r1", "r4"}},
      {R"({"createTime":{"$not":{"$lt":"2024-05-15T02:00:00.5Z"}}})", {"r3"}},
      {R"({"lastEdit":{"$not":{"$lt":"2024-05-15T02:00:00.5Z"}}})", {"r3"}},
      // years beyond those of a time point
      {R"({"lastEdit":{"$lt":"9999-12-31 23:59:59"}})", {"r1", "r2", "r3", "r4", "r5"}},
      {R"({"createTime":{"$gt":"1000-01-01"}})", {"r1", "r2", "r3", "r4", "r5"}},
      {R"({"createTime":{"$gte":"9999-12-31T00:00:00Z"}})", {}},
      // a text that names no instant
      {R"({"lastEdit":"2024-02-30 00:00:00"})", {}, "lastEdit"},
      {R"({"createTime":"2023-02-29 00:00:00"})", {}, "createTime"},
      {R"({"createTime":{"$gte":"2024-13-01 00:00:00"}})", {}, "createTime"},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.filter);
    std::vector<KRow> rows;
    auto listed = client_->FindFilter(bg_, project_, "krow", Q(c.filter), &rows);
    auto counted = client_->Count(bg_, project_, "krow", Q(c.filter), Record::OfSchema(&SchemaOf<KRow>()));
    const Reach reach{.key = "id", .via = "klink", .viaKey = "rowid", .viaLink = "key", .to = "kend",
                      .toKey = "key", .where = {{"kind", std::string("final")}}};
    // rounds of two along the time: r1 and r5 share one
    auto unreached =
        client_->CountUnreached(bg_, project_, "krow", Q(c.filter), reach, Walk{.order = {"createTime"}, .round = 2});
    const std::string mark = "m" + std::to_string(i);
    json::Value set = {{"mark", mark}};
    auto updated = client_->UpdateFilter(bg_, project_, "krow", Q(c.filter), &set);
    // the delete is rolled back, so that the next case finds every row
    std::optional<errors::Result<int64_t>> deleted;
    auto undo = errors::Plain("undo");
    auto tx = client_->Transaction(bg_, [&](SimpleClient& s) -> errors::Error {
      deleted = s.DeleteFilter(bg_, project_, "krow", Q(c.filter));
      return undo;
    });
    EXPECT_EQ(tx, undo) << errors::Text(tx);
    ASSERT_TRUE(deleted.has_value());
    if (c.refused) {
      ExpectRefused(listed ? nullptr : listed.error(), *c.refused, "list");
      ExpectRefused(counted ? nullptr : counted.error(), *c.refused, "count");
      ExpectRefused(unreached ? nullptr : unreached.error(), *c.refused, "count of the unreached");
      ExpectRefused(updated ? nullptr : updated.error(), *c.refused, "update");
      ExpectRefused(*deleted ? nullptr : deleted->error(), *c.refused, "delete");
      continue;
    }
    // every answer of a case is checked, so that a run shows every case that differs
    V ids;
    if (listed) {
      for (const auto& r : rows) ids.push_back(r.ID);
      std::sort(ids.begin(), ids.end());
      EXPECT_EQ(ids, c.ids) << "list";
    } else {
      ADD_FAILURE() << "list: " << errors::Text(listed.error());
    }
    if (counted) {
      EXPECT_EQ(*counted, static_cast<int64_t>(c.ids.size())) << "count";
    } else {
      ADD_FAILURE() << "count: " << errors::Text(counted.error());
    }
    if (unreached) {
      const bool r1 = std::find(c.ids.begin(), c.ids.end(), "r1") != c.ids.end();
      EXPECT_EQ(*unreached, static_cast<int64_t>(c.ids.size()) - (r1 ? 1 : 0)) << "count of the unreached";
    } else {
      ADD_FAILURE() << "count of the unreached: " << errors::Text(unreached.error());
    }
    if (updated) {
      EXPECT_EQ(*updated, static_cast<int64_t>(c.ids.size())) << "update";
      std::vector<KRow> marked;
      ASSERT_TRUE(client_->FindFilter(bg_, project_, "krow", Q(R"({"mark":")" + mark + R"("})"), &marked));
      V marked_ids;
      for (const auto& r : marked) marked_ids.push_back(r.ID);
      std::sort(marked_ids.begin(), marked_ids.end());
      EXPECT_EQ(marked_ids, c.ids) << "updated rows";
    } else {
      ADD_FAILURE() << "update: " << errors::Text(updated.error());
    }
    if (!*deleted) {
      ADD_FAILURE() << "delete: " << errors::Text(deleted->error());
      continue;
    }
    EXPECT_EQ(**deleted, static_cast<int64_t>(c.ids.size())) << "delete";
  }
}

// A column that a repair adds is read as its kind once it is there; a name that is no column of the
// table stays the server's error.
TEST_P(ColumnKindsTest, AColumnAddedByARepairIsReadAsItsKind) {
  ASSERT_TRUE(client_->Save(bg_, project_, "item", Item{"i1", "n", 3, true, 0.5, {}, json::Value::object()}));
  // the table of Item lacks ItemV2's "Note" until this find adds it
  std::vector<ItemV2> rows;
  auto n = client_->FindFilter(bg_, project_, "item", Q(R"({"Note":5,"Count":"3"})"), &rows);
  ASSERT_TRUE(n) << errors::Text(n.error());
  EXPECT_TRUE(rows.empty());
  json::Value note = {{"Note", "5x"}};
  ASSERT_TRUE(client_->UpdateByID(bg_, project_, "item", std::string("i1"), &note));
  n = client_->FindFilter(bg_, project_, "item", Q(R"({"Note":5})"), &rows);
  ASSERT_TRUE(n) << errors::Text(n.error());
  EXPECT_TRUE(rows.empty()) << "5 is the text 5, not a number that 5x reads as";
  n = client_->FindFilter(bg_, project_, "item", Q(R"({"Note":"5x","Count":"3","On":"true"})"), &rows);
  ASSERT_TRUE(n) << errors::Text(n.error());
  EXPECT_EQ(rows.size(), 1u);
  std::vector<KRow> krows;
  EXPECT_FALSE(client_->FindFilter(bg_, project_, "krow", Q(R"({"nope":1})"), &krows));
}

// Another client's change of a table (an operator's ALTER, an instance of another version adding its
// columns): a name the kept kinds lack is read at once, kept kinds again within kColumnsKept.
TEST_P(ColumnKindsTest, KindsFollowAnotherClientsChangeOfTheTable) {
  const bool my = GetParam() == "mysql";
  const std::string t = store_->GetTableName(project_, "krow");
  auto run = [&](const std::string& sql) {
    auto r = store_->DB()->Run(bg_, sql, {});
    ASSERT_TRUE(r) << sql << ": " << errors::Text(r.error());
  };
  auto ids = [&](const std::string& filter) {
    std::vector<KRow> rows;
    auto n = client_->FindFilter(bg_, project_, "krow", Q(filter), &rows);
    V out;
    if (!n) {
      out.push_back("error: " + errors::Text(n.error()));
      return out;
    }
    for (const auto& r : rows) out.push_back(r.ID);
    std::sort(out.begin(), out.end());
    return out;
  };
  // the kinds are read and kept
  EXPECT_EQ(ids(R"({"name":"5"})"), V{"r1"});
  run("ALTER TABLE " + t + (my ? " ADD COLUMN flag2 tinyint(1) NOT NULL DEFAULT 0, ADD COLUMN cnt bigint"
                               : " ADD COLUMN flag2 boolean NOT NULL DEFAULT false, ADD COLUMN cnt bigint"));
  run("UPDATE " + t + " SET flag2 = true, cnt = 2 WHERE id = 'r2'");
  EXPECT_EQ(ids(R"({"flag2":"true"})"), V{"r2"});
  EXPECT_EQ(ids(R"({"cnt":"2.0"})"), V{"r2"});
  // a column of another kind now: read as it is once the kept kinds are old enough
  run("ALTER TABLE " + t + (my ? " MODIFY cnt text" : " ALTER COLUMN cnt TYPE text USING cnt::text"));
  run("UPDATE " + t + " SET cnt = 'x7' WHERE id = 'r3'");
  clock_.Advance(kColumnsKept);
  EXPECT_EQ(ids(R"({"cnt":"x7"})"), V{"r3"});
  EXPECT_EQ(ids(R"({"cnt":"2.0"})"), V{});
  EXPECT_EQ(ids(R"({"cnt":2})"), V{"r2"});
}

INSTANTIATE_TEST_SUITE_P(Dialects, ColumnKindsTest, ::testing::Values("postgres", "mysql"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace service::ormdb::testing
