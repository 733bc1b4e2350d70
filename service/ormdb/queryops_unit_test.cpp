// Query operations over a scripted database: retry rules that the servers cannot be made to show.
#include <gtest/gtest.h>

#include "service/ormdb/ormdb.h"

namespace service::ormdb {
namespace {

struct Row {
  std::string ID;
  std::string Name;
};
ORM_FIELDS(Row, OF(ID, "id", kPrimaryKey), OF(Name))

// Answers every statement with the error it is given, and records the statements.
class ScriptedDB final : public DB {
 public:
  // The PostgreSQL dialect fixes the form of the recorded statements: double-quoted names and
  // numbered placeholders.
  explicit ScriptedDB(errors::Error answer) : DB(PostgresDialect(), LogSettings{1}), answer_(std::move(answer)) {}
  errors::Result<Rows> Run(const ctx::Context&, std::string_view sql, std::vector<Value>) override {
    statements.emplace_back(sql);
    // A null answer means success with an empty result, without columns or rows.
    if (answer_) return errors::Fail(answer_);
    return Rows{};
  }
  errors::Error Transaction(const ctx::Context&, const std::function<errors::Error(DB&)>& fn) override {
    // Hands over this same object, so statements sent inside a transaction are recorded in the
    // same list.
    return fn(*this);
  }
  std::vector<std::string> statements;

 private:
  errors::Error answer_;
};

TEST(QueryOpsRetry, StaleCachedPlanRunsTheFindFourTimesAtMost) {
  // The answer never changes, so no retry can succeed and the number of recorded statements shows
  // where the store gives up.
  auto db = std::make_shared<ScriptedDB>(std::make_shared<PgError>("0A000", "cached plan must not change result type"));
  ormdb store(db);
  std::vector<Row> rows;
  auto n = store.FindManyWithType(ctx::Context::Background(), "p", "t", QueryOption{},
                                  Record::OfSchema(&SchemaOf<Row>()), &rows);
  ASSERT_FALSE(n);
  // Two outer attempts of two statements each; the check below shows the inner pair by itself.
  EXPECT_EQ(db->statements.size(), 4u);
  // FindFilter alone retries once
  db->statements.clear();
  ASSERT_FALSE(store.FindFilter(ctx::Context::Background(), "p", "t", QueryOption{}, &rows));
  EXPECT_EQ(db->statements.size(), 2u);
}

TEST(QueryOpsRetry, MissingSchemaIsAnEmptyAnswerWithoutRetry) {
  auto db = std::make_shared<ScriptedDB>(std::make_shared<PgError>("3F000", "schema \"p\" does not exist"));
  ormdb store(db);
  std::vector<Row> rows{Row{"keep", ""}};
  auto n = store.FindFilter(ctx::Context::Background(), "p", "t", QueryOption{.WithCount = true}, &rows);
  ASSERT_TRUE(n) << errors::Text(n.error());
  EXPECT_EQ(*n, 0);
  EXPECT_EQ(rows.size(), 1u);
  // Even with a total requested, the first failure settles the answer and no second statement
  // follows.
  EXPECT_EQ(db->statements.size(), 1u);
}

TEST(QueryOpsStatements, NamesQuotedAndValuesBound) {
  auto db = std::make_shared<ScriptedDB>(nullptr);
  ormdb store(db);
  QueryOption q;
  q.Filter = json::Value{{"na\"me", "v' OR 1=1"}};
  // The scripted catalogue answer is empty, so the delete must also go through when no column
  // kinds are known.
  ASSERT_TRUE(store.DeleteFilter(ctx::Context::Background(), "p\"x", "t", q));
  // the catalogue first, for the kinds of the filter's columns
  ASSERT_EQ(db->statements.size(), 2u);
  EXPECT_TRUE(db->statements[0].starts_with("SELECT column_name, data_type")) << db->statements[0];
  // A quote inside a name is doubled, and the value appears only as $1.
  EXPECT_EQ(db->statements[1], R"(DELETE FROM "p""x"."t" WHERE "na""me" = $1)");
}

}  // namespace
}  // namespace service::ormdb
