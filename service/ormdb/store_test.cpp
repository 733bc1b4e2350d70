/*
 * Runs the store against real postgres and mysql servers, once per dialect for each test. Most
 * tests act through client_, the record interface, and then look through store_ at the databases,
 * columns and error classes beneath it. The behaviour they pin down is a chain: a statement fails,
 * resError gives the failure a response code, CheckErr names its class, and Heal then repairs the
 * schema and runs the statement again, or answers without a repair. Save creates a missing
 * project, table or column on the way, which is why many tests begin with one. Names of further
 * projects go into extra_projects_ before their first use.
 */
#include "logger/logger_testing.h"
#include "service/ormdb/ormdb_testing.h"

namespace service::ormdb::testing {
namespace {

namespace code = errors::code;

// The quote in Extra would break a statement that spliced the value in, and 0.25 is exact in
// binary, so it compares equal after a round trip. CreateTime is left empty because the store
// fills it on insert.
Item MakeItem(std::string id, std::string name, int64_t count) {
  Item i;
  i.ID = std::move(id);
  i.Name = std::move(name);
  i.Count = count;
  i.On = true;
  i.Ratio = 0.25;
  i.Extra = json::Value{{"a", 1}, {"b", "x'y"}};
  return i;
}

// ---- connection and transactions ------------------------------------------------------------------

TEST_P(StoreTest, TableNameQuotesBothParts) {
  const bool my = GetParam() == "mysql";
  EXPECT_EQ(store_->GetTableName("default", "driver_event"),
            my ? "`default`.`driver_event`" : "\"default\".\"driver_event\"");
  // A dialect doubles its own quote character and leaves the other's alone: a`b"c turns into
  // a``b"c for mysql and a`b""c for postgres. The dot in t.x stays inside the quotes, so it does
  // not split the name into a schema and a table.
  EXPECT_EQ(store_->GetTableName("a`b\"c", "t.x"), my ? "`a``b\"c`.`t.x`" : "\"a`b\"\"c\".\"t.x\"");
}

// The name a long project id was given is, as an id of its own, another project.
TEST_P(StoreTest, AnIdThatIsTheNameALongIdWasGivenIsAnotherProject) {
  // The suffix alone has 71 characters, more than the 63 bytes postgres and the 64 characters
  // mysql allow for a name, so DatabaseName has to give a shorter one.
  const std::string long_id = project_ + "-" + std::string(70, 'p');
  const std::string given = store_->DB()->dialect().DatabaseName(long_id);
  ASSERT_NE(given, long_id);
  extra_projects_ = {long_id, given};
  ASSERT_TRUE(client_->Save(bg_, long_id, "item", MakeItem("i1", "of the long project", 1)));
  std::vector<Item> seen;
  // If the given name were used unchanged as a database name, this read would land in the long
  // project's database and return i1. It must therefore be mapped to yet another name.
  auto n = client_->FindFilter(bg_, given, "item", {}, &seen);
  ASSERT_TRUE(n) << errors::Text(n.error());
  EXPECT_TRUE(seen.empty()) << "project " << given << " reads the rows of " << long_id;
  ASSERT_TRUE(client_->Save(bg_, given, "item", MakeItem("i2", "its own", 2)));
  // seen is used again without clearing: a find into a list replaces what the list held.
  ASSERT_TRUE(client_->FindFilter(bg_, long_id, "item", {}, &seen));
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].ID, "i1");
}

// An earlier version kept the tables of a project whose id has the hashed form under the id itself.
// The new version's store reads another name for it, so its first use warns once that the old tables
// are no longer read; they stay as they were. Each such id costs one look into the catalogue, which a
// transaction does not repeat; other ids cost none.
TEST_P(StoreTest, AHashedFormIdWhoseTablesAreUnderItsOwnNameWarnsOnceAtFirstUse) {
  const bool my = GetParam() == "mysql";
  const Dialect& d = store_->DB()->dialect();
  // Pads project_ to 30 characters and adds an underscore and 32 hex digits, 63 characters in all.
  // project_ may have at most 30 characters, since the subtraction is unsigned and would wrap
  // around. Different fill characters give different ids of the same form.
  auto hashed = [&](char fill) {
    return project_ + std::string(30 - project_.size(), fill) + "_0123456789abcdef0123456789abcdef";
  };
  const std::string upgraded = hashed('u'), other = hashed('o');
  ASSERT_TRUE(HashedForm(upgraded));
  extra_projects_ = {upgraded, other};
  // The database made below bears the id itself, not the name DatabaseName derives from it, so it
  // is listed apart from the projects.
  extra_names_ = {upgraded};
  const std::string old_table = d.Quote(upgraded) + "." + d.Quote("item");
  // Raw SQL is needed here because the store's own calls would put the table under the derived
  // name. The statements build on one another: database or schema, then table, then row.
  for (const std::string& sql : {std::string(my ? "CREATE DATABASE " : "CREATE SCHEMA ") + d.Quote(upgraded),
                                 "CREATE TABLE " + old_table + " (id varchar(64) PRIMARY KEY, name varchar(100))",
                                 "INSERT INTO " + old_table + " VALUES ('old', 'of the earlier version')"}) {
    auto r = store_->DB()->Run(bg_, sql, {});
    ASSERT_TRUE(r) << sql << ": " << errors::Text(r.error());
  }

  // The capture starts before the second store is opened, so that the records of its first uses
  // are in it.
  logger::testing::LogCapture logs;
  auto settings = TestSettings(GetParam());
  settings.LogLevel = 4;  // every statement is logged
  auto opened = NewDB(settings, clock_);
  ASSERT_TRUE(opened) << errors::Text(opened.error());
  auto [client, clean] = *opened;
  for (int round = 0; round < 2; ++round) {
    for (const std::string& id : {upgraded, other, project_}) {
      std::vector<Item> seen;
      ASSERT_TRUE(client->FindFilter(bg_, id, "item", {}, &seen));
      // Round 0 must find nothing and round 1 the single row saved in round 0, so the expected
      // size equals the round number. Had the old table been read, upgraded would already show a
      // row in round 0.
      EXPECT_EQ(seen.size(), static_cast<size_t>(round)) << id;
      // The id changes with the round (i0, i1), as a second save of the same id would fail on the
      // key.
      ASSERT_TRUE(client->Save(bg_, id, "item", MakeItem(fmt::format("i{}", round), "new", 1)));
    }
  }
  // By now the store has looked up this id, so the transaction must add no lookup to the count
  // checked below. The row "old" exists only in the old table, hence the empty result.
  Item found;
  ASSERT_EQ(
      client->Transaction(bg_, [&](SimpleClient& tx) { return tx.Find(bg_, upgraded, "item", std::string("old"), &found); }),
      nullptr);
  EXPECT_EQ(found.ID, "");
  clean();

  std::vector<std::string> warnings;
  int lookups = 0;
  for (const auto& r : logs.Records()) {
    const std::string msg = r.value("msg", "");
    if (r.value("level", "") == "WARN" && msg.find("不再读取") != std::string::npos) warnings.push_back(msg);
    // Adds 1 for each record whose message names the catalogue table. This works because log level
    // 4 puts the statement texts into the log.
    lookups += msg.find(my ? "information_schema.schemata" : "pg_namespace") != std::string::npos;
  }
  // other has the hashed form too, but no tables under its own name, so upgraded alone is warned
  // about.
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find(fmt::format("项目={0},旧名称={0},现用名称={1}", upgraded, d.DatabaseName(upgraded))),
            std::string::npos)
      << warnings[0];
  // One lookup for upgraded and one for other. project_ lacks the hashed form and costs none, and
  // neither round 1 nor the transaction looks again.
  EXPECT_EQ(lookups, 2);
  auto kept = store_->DB()->Run(bg_, "SELECT name FROM " + old_table, {});
  ASSERT_TRUE(kept) << errors::Text(kept.error());
  ASSERT_EQ(kept->rows.size(), 1u);
  EXPECT_EQ(kept->rows[0][0], "of the earlier version");
}

TEST_P(StoreTest, TransactionRollsBackOnErrorAndCommitsOtherwise) {
  // Create does not make a missing table, so the project and its table must exist before the
  // transactions start.
  ASSERT_TRUE(client_->Save(bg_, project_, "item", MakeItem("seed", "s", 1)));
  auto failing = errors::Plain("callback failed");
  auto err = client_->Transaction(bg_, [&](SimpleClient& tx) -> errors::Error {
    auto n = tx.Create(bg_, project_, "item", MakeItem("r1", "in tx", 1));
    EXPECT_TRUE(n) << errors::Text(n.error());
    return failing;
  });
  // The callback's error comes back as the very same object, not wrapped, so callers can compare
  // it directly.
  EXPECT_EQ(err, failing);
  Item got;
  ASSERT_EQ(client_->FindByID(bg_, project_, "item", std::string("r1"), &got), nullptr);
  // A missing row is no error and leaves the record untouched, so the empty ID is what proves the
  // rollback.
  EXPECT_EQ(got.ID, "");

  ASSERT_EQ(client_->Transaction(bg_, [&](SimpleClient& tx) -> errors::Error {
    auto n = tx.Create(bg_, project_, "item", MakeItem("r2", "in tx", 2));
    return n ? nullptr : n.error();
  }),
            nullptr);
  ASSERT_EQ(client_->FindByID(bg_, project_, "item", std::string("r2"), &got), nullptr);
  EXPECT_EQ(got.Count, 2);

  // a callback that throws rolls back too
  EXPECT_THROW(client_->Transaction(bg_, [&](SimpleClient& tx) -> errors::Error {
    (void)tx.Create(bg_, project_, "item", MakeItem("r3", "in tx", 3));
    // The exception must reach the caller as it was thrown, after the transaction has been undone.
    throw std::runtime_error("boom");
  }),
               std::runtime_error);
  // A fresh record is needed: got still holds r2, and a find without a match would leave that in
  // place.
  Item none;
  ASSERT_EQ(client_->FindByID(bg_, project_, "item", std::string("r3"), &none), nullptr);
  EXPECT_EQ(none.ID, "");
}

// ---- classification -------------------------------------------------------------------------------

TEST_P(StoreTest, ServerErrorsBecomeStoreCodes) {
  const bool pg = GetParam() == "postgres";
  struct Case {
    errors::Error err;
    int64_t code;
    // Null means that CheckErr knows no class for the error and hands back the same object.
    errors::Error cls;
    // a value the server refused is answered in the store's words; every other error has its own text
    std::string words;
  };
  std::vector<Case> cases;
  if (pg) {
    // The SQLSTATE decides, not the text. A class and a code are separate answers: 0A000 has the
    // class ErrCachePlan but the general statement code. The last row gives a mysql error to a
    // postgres store: resError still finds its code, while CheckErr classifies only errors of the
    // store's own dialect.
    cases = {{std::make_shared<PgError>("42P01", "relation does not exist"), code::kStoreNoTable, ErrTableNotExist},
             {std::make_shared<PgError>("42703", "column does not exist"), code::kStoreNoColumn, ErrUnknownColumn},
             {std::make_shared<PgError>("3F000", "schema does not exist"), code::kStoreNoDB, ErrDBNotExist},
             {std::make_shared<PgError>("0A000", "cached plan must not change result type"), code::kStoreStatement,
              ErrCachePlan},
             {std::make_shared<PgError>("23505", "duplicate key"), code::kStoreStatement, nullptr,
              "记录已存在: 唯一键的值已被占用"},
             {std::make_shared<MySQLError>(1146, "42S02", "x"), code::kStoreNoTable, nullptr}};
  } else {
    // The mirror of the list above: mysql errors are told apart by number, for example 1146 for a
    // missing table, and the postgres error at the end gets a code but no class.
    cases = {
        {std::make_shared<MySQLError>(1146, "42S02", "Table doesn't exist"), code::kStoreNoTable, ErrTableNotExist},
        {std::make_shared<MySQLError>(1054, "42S22", "Unknown column"), code::kStoreNoColumn, ErrUnknownColumn},
        {std::make_shared<MySQLError>(1049, "42000", "Unknown database"), code::kStoreNoDB, ErrDBNotExist},
        {std::make_shared<MySQLError>(1062, "23000", "Duplicate entry"), code::kStoreStatement, nullptr,
         "记录已存在: 唯一键的值已被占用"},
        {std::make_shared<PgError>("42P01", "x"), code::kStoreNoTable, nullptr}};
  }
  // Wording alone does not earn the missing-table code; an error without a server code falls under
  // the general one.
  cases.push_back({errors::Plain("no such table: x"), code::kStoreStatement, nullptr});
  for (const auto& c : cases) {
    SCOPED_TRACE(errors::Text(c.err));
    auto r = store_->resError(c.err);
    ASSERT_NE(errors::UnWrapResponse(r), nullptr);
    EXPECT_EQ(errors::UnWrapResponse(r)->StatusCode, 400);
    EXPECT_EQ(errors::UnWrapResponse(r)->Code, c.code);
    EXPECT_EQ(errors::UnWrapResponse(r)->Message, c.words);
    // Without words of its own the response has an empty Message, and Text falls back to the
    // database's text. A duplicate key shows the store's words in both.
    EXPECT_EQ(errors::Text(r), c.words.empty() ? errors::Text(c.err) : c.words);
    if (c.cls) {
      // the raw error, its classified form and the classified form wrapped again all classify alike
      EXPECT_EQ(store_->CheckErr(project_, c.err), c.cls);
      EXPECT_EQ(store_->CheckErr(project_, r), c.cls);
      EXPECT_EQ(store_->CheckErr(project_, errors::WrapText(r, "outer")), c.cls);
    } else {
      EXPECT_EQ(store_->CheckErr(project_, c.err), c.err);
    }
  }
  // Null stands for success and passes through both functions, so they can be called on a result
  // without a check first.
  EXPECT_EQ(store_->CheckErr(project_, nullptr), nullptr);
  EXPECT_EQ(store_->resError(nullptr), nullptr);
}

TEST_P(StoreTest, RealStatementsClassifyAndTheRuleRepairsOrAnswers) {
  ASSERT_TRUE(client_->Save(bg_, project_, "item", MakeItem("x", "x", 1)));
  // a missing column: the class code; a map model cannot repair it, so the retry fails alike
  auto n = client_->Update(bg_, project_, "item", std::string("x"), json::Value{{"Missing", 1}});
  ASSERT_FALSE(n);
  EXPECT_EQ(CodeOf(n.error()), code::kStoreNoColumn);
  EXPECT_EQ(store_->CheckErr(project_, n.error()), ErrUnknownColumn);
  n = client_->UpdateByID(bg_, project_, "item", std::string("x"), json::Value{{"Missing", 1}});
  ASSERT_FALSE(n);
  EXPECT_EQ(CodeOf(n.error()), code::kStoreNoColumn);

  // the lenient form: a missing table finds nothing, no error, the result untouched
  Item out = MakeItem("untouched", "", 0);
  // Counts how often Heal calls the statement, which tells a plain answer from a repair followed
  // by a second run.
  int runs = 0;
  // The leading false picks the lenient form: the missing table becomes a successful 0. One run
  // shows that no table was created and nothing was tried again.
  auto r = store_->Heal(false, bg_, project_, "absent", Record::OfSchema(&SchemaOf<Item>()),
                        [&]() -> errors::Result<int64_t> {
                          ++runs;
                          if (auto e = store_->Find(bg_, project_, "absent", std::string("x"), &out))
                            return errors::Fail(e);
                          return 1;
                        });
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 0);
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(out.ID, "untouched");

  // any other failure is returned as it is, after one run
  runs = 0;
  // Built outside the lambda so that the check below can compare identity: Heal must return this
  // object, not a copy or a wrapper.
  auto other = store_->resError(errors::Plain("boom"));
  r = store_->Heal(true, bg_, project_, "item", Record::OfSchema(&SchemaOf<Item>()), [&]() -> errors::Result<int64_t> {
    ++runs;
    return errors::Fail(other);
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), other);
  EXPECT_EQ(runs, 1);

  // a text naming something that "does not exist" migrates the model and runs once more
  runs = 0;
  // The model is ItemV2 while the table was made from Item, so the migration has a column to add
  // and leaves a visible trace.
  r = store_->Heal(true, bg_, project_, "item", Record::OfSchema(&SchemaOf<ItemV2>()),
                   [&]() -> errors::Result<int64_t> {
                     // Fails on the first run only. The message is about a function, not a table
                     // or column, yet its wording is enough to start the repair.
                     if (++runs == 1)
                       return errors::Fail(store_->resError(errors::Plain("function nope() does not exist")));
                     return 7;
                   });
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 7);
  EXPECT_EQ(runs, 2);
  // The seven columns of Item plus Note: the migration really ran between the two runs.
  EXPECT_EQ(store_->GetColumnTypes(project_, "item")->size(), 8u);
}

// ---- databases, schemas, tables ------------------------------------------------------------------

TEST_P(StoreTest, CreateAndDropDBTouchOnlyTheExactName) {
  // The name holds the quote characters of both dialects. If mysql's backtick were not doubled,
  // the quoted name would end right before the x and be exactly plain, so a drop of odd would hit
  // the wrong database.
  std::string odd = project_ + "_q`x\"y";
  std::string plain = project_ + "_q";
  extra_projects_ = {odd, plain};
  ASSERT_EQ(store_->CreateDB(plain), nullptr);
  ASSERT_EQ(store_->CreateDB(odd), nullptr);
  EXPECT_TRUE(ProjectExists(odd));
  ASSERT_EQ(store_->CreateDB(odd), nullptr);  // exists already: no error
  ASSERT_EQ(store_->DropDB(odd), nullptr);
  EXPECT_FALSE(ProjectExists(odd));
  EXPECT_TRUE(ProjectExists(plain));
  ASSERT_EQ(store_->DropDB(odd), nullptr);  // gone already: no error
}

TEST_P(StoreTest, DropDBRemovesTheTablesWithIt) {
  ASSERT_TRUE(client_->Save(bg_, project_, "item", MakeItem("1", "a", 1)));
  // The table is still there when the project is dropped. Postgres refuses to drop a schema that
  // holds tables unless told to cascade, so this covers more than dropping an empty one.
  ASSERT_EQ(store_->DropDB(project_), nullptr);
  EXPECT_FALSE(ProjectExists(project_));
  EXPECT_FALSE(TableExists("item"));
}

TEST_P(StoreTest, CreateTableLeavesAnExistingTableAndUpdateTableAddsColumns) {
  ASSERT_EQ(store_->CreateDB(project_), nullptr);
  ASSERT_EQ(store_->CreateTable(bg_, project_, "item", Item{}), nullptr);
  // ItemV2 has one column more than Item, but CreateTable must not alter a table that exists: the
  // count below stays at 7 and no error is given.
  ASSERT_EQ(store_->CreateTable(bg_, project_, "item", ItemV2{}), nullptr);
  auto cols = store_->GetColumnTypes(project_, "item");
  ASSERT_TRUE(cols);
  ASSERT_EQ(cols->size(), 7u);
  EXPECT_EQ((*cols)[0].Name, "id");
  // Postgres folds unquoted names to lower case, so "Name" survives only if the column was quoted
  // on creation.
  EXPECT_EQ((*cols)[1].Name, "Name");  // names kept as declared

  // a map model has no record type: nothing to do
  ASSERT_EQ(store_->UpdateTable(bg_, project_, "item", json::Value{{"Note", "x"}}), nullptr);
  EXPECT_EQ(store_->GetColumnTypes(project_, "item")->size(), 7u);
  // an empty list of rows still carries the row type
  std::vector<ItemV2> none;
  ASSERT_EQ(store_->UpdateTable(bg_, project_, "item", &none), nullptr);
  cols = store_->GetColumnTypes(project_, "item");
  ASSERT_EQ(cols->size(), 8u);
  // The added column goes to the end, and the existing ones keep their places.
  EXPECT_EQ(cols->back().Name, "Note");
  ASSERT_EQ(store_->DropColumn(project_, "item", "Note"), nullptr);
  EXPECT_EQ(store_->GetColumnTypes(project_, "item")->size(), 7u);
  ASSERT_EQ(store_->DropTable(project_, "item"), nullptr);
  // The second drop finds no table and still succeeds, so DropTable can be repeated.
  ASSERT_EQ(store_->DropTable(project_, "item"), nullptr);
  EXPECT_FALSE(TableExists("item"));
}

TEST_P(StoreTest, CreateTableCreatesAMissingProject) {
  // There is no CreateDB before this call: CreateTable has to create the project as well when it
  // is missing.
  ASSERT_EQ(store_->CreateTable(bg_, project_, "item", Item{}), nullptr);
  EXPECT_TRUE(ProjectExists(project_));
  EXPECT_TRUE(TableExists("item"));
}

// ---- record operations ---------------------------------------------------------------------------

TEST_P(StoreTest, SaveCreatesProjectAndTableThenFindReadsTheRow) {
  Item in = MakeItem("a1", "名称 'quoted'", 7);
  // Neither project nor table exists yet. Save repairs both and runs the insert again; the 1 it
  // returns is the row count of the run that succeeded.
  auto n = client_->Save(bg_, project_, "item", in);
  ASSERT_TRUE(n) << errors::Text(n.error());
  EXPECT_EQ(*n, 1);
  EXPECT_TRUE(ProjectExists(project_));

  Item got;
  ASSERT_EQ(client_->FindByID(bg_, project_, "item", std::string("a1"), &got), nullptr);
  EXPECT_EQ(got.ID, "a1");
  EXPECT_EQ(got.Name, in.Name);
  EXPECT_EQ(got.Count, 7);
  EXPECT_TRUE(got.On);
  EXPECT_DOUBLE_EQ(got.Ratio, 0.25);
  EXPECT_EQ(got.Extra, in.Extra);
  EXPECT_EQ(got.CreateTime.Point(), clock_.Now());  // filled on insert, from the store's clock
}

TEST_P(StoreTest, SaveOfAListCreatesTheTableAndInsertsAllRows) {
  std::vector<Item> rows{MakeItem("l1", "a", 1), MakeItem("l2", "b", 2), MakeItem("l3", "c", 3)};
  auto n = client_->Save(bg_, project_, "item_archive", rows);
  ASSERT_TRUE(n) << errors::Text(n.error());
  EXPECT_EQ(*n, 3);
  // The stale entry shows that a find into a list replaces the content and does not append to it.
  std::vector<Item> got{MakeItem("stale", "", 0)};
  ASSERT_EQ(client_->FindByID(bg_, project_, "item_archive", std::string("l2"), &got), nullptr);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Name, "b");
}

TEST_P(StoreTest, SaveIntoAMissingTableOfAnExistingProject) {
  // Here the project exists and the table alone is missing, so the repair starts from another
  // state than in the tests above.
  ASSERT_EQ(store_->CreateDB(project_), nullptr);
  auto n = client_->Save(bg_, project_, "item", MakeItem("x", "x", 1));
  ASSERT_TRUE(n) << errors::Text(n.error());
  EXPECT_EQ(*n, 1);
}

TEST_P(StoreTest, SaveOfADuplicateIdIsNotRepaired) {
  ASSERT_TRUE(client_->Save(bg_, project_, "item", MakeItem("d", "x", 1)));
  // Migrating the model cannot cure a taken key, so the error is handed back with the general
  // statement code.
  auto n = client_->Save(bg_, project_, "item", MakeItem("d", "y", 2));
  ASSERT_FALSE(n);
  EXPECT_EQ(CodeOf(n.error()), code::kStoreStatement);
}

TEST_P(StoreTest, SaveAddsAMissingColumn) {
  ASSERT_TRUE(client_->Save(bg_, project_, "item", MakeItem("c1", "x", 1)));
  // Note is unknown to the table made from Item. Save has to add the column before the insert can
  // succeed, and the find below reads the value back through it.
  ItemV2 v2;
  v2.ID = "c2";
  v2.Note = "new";
  auto n = client_->Save(bg_, project_, "item", v2);
  ASSERT_TRUE(n) << errors::Text(n.error());
  ItemV2 got;
  ASSERT_EQ(client_->FindByID(bg_, project_, "item", std::string("c2"), &got), nullptr);
  EXPECT_EQ(got.Note, "new");
}

TEST_P(StoreTest, FindOfAMissingIdLeavesTheResult) {
  ASSERT_TRUE(client_->Save(bg_, project_, "item", MakeItem("f", "x", 1)));
  Item got = MakeItem("keep", "kept", 9);
  ASSERT_EQ(client_->FindByID(bg_, project_, "item", std::string("nope"), &got), nullptr);
  // The two kinds of target differ when there is no match: a single record keeps its old content,
  // while a list is emptied. A caller who reuses a record must therefore not take a filled one as
  // a hit.
  EXPECT_EQ(got.ID, "keep");
  std::vector<Item> list{MakeItem("old", "", 0)};
  ASSERT_EQ(client_->Find(bg_, project_, "item", std::string("nope"), &list), nullptr);
  EXPECT_TRUE(list.empty());
}

TEST_P(StoreTest, ByIdAndModelOperationsInAMissingProjectOrTableAnswerNotFound) {
  // The order matters: the first round needs the project to be absent, and the second creates it.
  // A call in the first round that created something would be caught by the checks at the end of
  // the round.
  for (bool project_exists : {false, true}) {
    SCOPED_TRACE(project_exists ? "missing table" : "missing project");
    if (project_exists) {
      ASSERT_EQ(store_->CreateDB(project_), nullptr);
    }
    Item rec = MakeItem("m", "x", 1);
    Item out;
    // Collected in call order, so the index in the trace names the call: 0 FindByID, 1 UpdateByID,
    // 2 ReplaceByID, 3 UpdateModel, 4 ReplaceModel.
    std::vector<errors::Error> errs;
    errs.push_back(client_->FindByID(bg_, project_, "item", std::string("m"), &out));
    auto u = client_->UpdateByID(bg_, project_, "item", std::string("m"), rec);
    errs.push_back(u ? nullptr : u.error());
    auto r = client_->ReplaceByID(bg_, project_, "item", std::string("m"), rec);
    errs.push_back(r ? nullptr : r.error());
    auto um = client_->UpdateModel(bg_, project_, "item", rec);
    errs.push_back(um ? nullptr : um.error());
    auto rm = client_->ReplaceModel(bg_, project_, "item", rec);
    errs.push_back(rm ? nullptr : rm.error());
    for (size_t i = 0; i < errs.size(); ++i) {
      SCOPED_TRACE(i);
      ASSERT_NE(errs[i], nullptr);
      auto* re = errors::UnWrapResponse(errs[i]);
      ASSERT_NE(re, nullptr);
      EXPECT_EQ(re->StatusCode, 400);
      // These calls answer with the general not-found code; whether the project or the table was
      // missing is not told apart, unlike in the plain forms below.
      EXPECT_EQ(re->Code, code::kNotFound);
      EXPECT_EQ(re->Message, "资源不存在");
      EXPECT_NE(errors::Text(errs[i]), "资源不存在");  // the text stays the database's
    }
    // ReplaceByID and ReplaceModel insert a missing row, but they do not create a missing project
    // or table as Save does.
    EXPECT_EQ(ProjectExists(project_), project_exists);  // nothing created
    EXPECT_FALSE(TableExists("item"));

    // the plain forms answer the class code of what is missing
    auto d = client_->DeleteByID(bg_, project_, "item", std::string("m"));
    ASSERT_NE(d, nullptr);
    // Both codes are accepted because postgres reports a missing relation even when the whole
    // schema is absent.
    EXPECT_TRUE(CodeOf(d) == code::kStoreNoTable || CodeOf(d) == code::kStoreNoDB) << CodeOf(d);
    auto c = client_->Create(bg_, project_, "item", rec);
    ASSERT_FALSE(c);
    EXPECT_TRUE(CodeOf(c.error()) == code::kStoreNoTable || CodeOf(c.error()) == code::kStoreNoDB);
  }
}

TEST_P(StoreTest, UpdateByIdAddsAColumnTheRecordGainedAndRunsAgain) {
  ASSERT_TRUE(client_->Save(bg_, project_, "item", MakeItem("u", "x", 5)));
  // The patch has no ID: the row is chosen by the id argument. Count stays 0 and counts as empty,
  // so the stored 5 must survive.
  ItemV2 patch;
  patch.Name = "renamed";
  patch.Note = "note";
  // The first run fails on the unknown column Note, the column is added, and the second run writes
  // the row; the count is that of the second run.
  auto n = client_->UpdateByID(bg_, project_, "item", std::string("u"), patch);
  ASSERT_TRUE(n) << errors::Text(n.error());
  EXPECT_EQ(*n, 1);
  ItemV2 got;
  ASSERT_EQ(client_->FindByID(bg_, project_, "item", std::string("u"), &got), nullptr);
  EXPECT_EQ(got.Name, "renamed");
  EXPECT_EQ(got.Note, "note");
  EXPECT_EQ(got.Count, 5);  // empty members are not written
}

TEST_P(StoreTest, PartialUpdates) {
  ASSERT_TRUE(client_->Save(bg_, project_, "item", MakeItem("p", "x", 5)));
  // a map writes every key it has
  auto n = client_->Update(bg_, project_, "item", std::string("p"), json::Value{{"Count", 0}, {"Name", "m"}});
  ASSERT_TRUE(n) << errors::Text(n.error());
  EXPECT_EQ(*n, 1);
  Item got;
  ASSERT_EQ(client_->Find(bg_, project_, "item", std::string("p"), &got), nullptr);
  EXPECT_EQ(got.Count, 0);
  EXPECT_EQ(got.Name, "m");

  // by the record's own key
  Item patch;
  // UpdateModel takes its condition from the record's key, so ID selects the row and is needed
  // here.
  patch.ID = "p";
  patch.Count = 42;
  n = client_->UpdateModel(bg_, project_, "item", patch);
  ASSERT_TRUE(n) << errors::Text(n.error());
  EXPECT_EQ(*n, 1);
  ASSERT_EQ(client_->Find(bg_, project_, "item", std::string("p"), &got), nullptr);
  EXPECT_EQ(got.Count, 42);
  EXPECT_EQ(got.Name, "m");

  // no condition at all is refused
  Item nokey;
  nokey.Count = 1;
  // Neither the record without ID nor the map carries a key. Without a condition an update would
  // write all rows of the table, so the store must refuse it.
  for (auto r : {client_->UpdateOne(bg_, project_, "item", nokey),
                 client_->UpdateOne(bg_, project_, "item", json::Value{{"Count", 1}})}) {
    ASSERT_FALSE(r);
    EXPECT_EQ(CodeOf(r.error()), code::kStoreStatement);
  }
  ASSERT_EQ(client_->Find(bg_, project_, "item", std::string("p"), &got), nullptr);
  EXPECT_EQ(got.Count, 42);
}

TEST_P(StoreTest, ReplaceWritesEveryColumnAndInsertsWhenNoRow) {
  ASSERT_TRUE(client_->Save(bg_, project_, "item", MakeItem("r", "x", 5)));
  Item full;
  full.ID = "r";
  full.Name = "only name";
  // A replace differs from an update in that empty members are written too: Count goes from 5 to 0
  // because full does not set it. The creation time is the exception.
  auto n = client_->ReplaceByID(bg_, project_, "item", std::string("r"), full);
  ASSERT_TRUE(n) << errors::Text(n.error());
  Item got;
  ASSERT_EQ(client_->Find(bg_, project_, "item", std::string("r"), &got), nullptr);
  EXPECT_EQ(got.Name, "only name");
  EXPECT_EQ(got.Count, 0);                // written although empty
  EXPECT_FALSE(got.CreateTime.IsZero());  // the stored creation time stays

  // no row with that id: inserted
  n = client_->ReplaceByID(bg_, project_, "item", std::string("new"), MakeItem("new", "n", 1));
  ASSERT_TRUE(n) << errors::Text(n.error());
  ASSERT_EQ(client_->Find(bg_, project_, "item", std::string("new"), &got), nullptr);
  EXPECT_EQ(got.Name, "n");

  // ReplaceModel (key from the record) inserts a row that does not exist yet
  n = client_->ReplaceModel(bg_, project_, "item", MakeItem("m2", "m", 2));
  ASSERT_TRUE(n) << errors::Text(n.error());
  ASSERT_EQ(client_->Find(bg_, project_, "item", std::string("m2"), &got), nullptr);
  EXPECT_EQ(got.Count, 2);
}

TEST_P(StoreTest, ReplaceByIdNeverWritesAnotherRow) {
  ASSERT_TRUE(client_->Save(bg_, project_, "item", MakeItem("victim", "keep me", 1)));
  ASSERT_TRUE(client_->Save(bg_, project_, "item", MakeItem("target", "t", 1)));
  // The id argument says "target" while the record says "victim". The argument wins: the row
  // "target" takes the new name and keeps its id, and the row "victim" is not touched.
  auto n = client_->ReplaceByID(bg_, project_, "item", std::string("target"), MakeItem("victim", "overwrite", 9));
  ASSERT_TRUE(n) << errors::Text(n.error());
  Item got;
  ASSERT_EQ(client_->Find(bg_, project_, "item", std::string("victim"), &got), nullptr);
  EXPECT_EQ(got.Name, "keep me");
  ASSERT_EQ(client_->Find(bg_, project_, "item", std::string("target"), &got), nullptr);
  EXPECT_EQ(got.Name, "overwrite");
}

TEST_P(StoreTest, DeleteById) {
  ASSERT_TRUE(client_->Save(bg_, project_, "item", MakeItem("x", "x", 1)));
  // Deleting an id that has no row is a success, so a delete can be repeated. The table itself
  // must exist, though; a missing one is an error.
  EXPECT_EQ(client_->DeleteByID(bg_, project_, "item", std::string("nope")), nullptr);
  EXPECT_EQ(client_->DeleteByID(bg_, project_, "item", std::string("x")), nullptr);
  Item got;
  ASSERT_EQ(client_->Find(bg_, project_, "item", std::string("x"), &got), nullptr);
  EXPECT_EQ(got.ID, "");
}

TEST_P(StoreTest, OutsideTextStaysData) {
  // a hostile table name is one identifier; hostile values are bound
  std::string table = "t\"; DROP TABLE x; --`";
  // The table name holds both dialects' quote characters, a semicolon and a comment mark, and Save
  // has to create the table under that name. The backslash in the value matters for mysql, where
  // it is an escape character inside string literals by default.
  auto n = client_->Save(bg_, project_, table, MakeItem("1' OR '1'='1", "a\\'b\"c`", 1));
  ASSERT_TRUE(n) << errors::Text(n.error());
  Item got;
  ASSERT_EQ(client_->FindByID(bg_, project_, table, std::string("1' OR '1'='1"), &got), nullptr);
  EXPECT_EQ(got.Name, "a\\'b\"c`");
  ASSERT_EQ(client_->FindByID(bg_, project_, table, std::string("1"), &got), nullptr);
  EXPECT_EQ(got.Name, "a\\'b\"c`");  // unchanged: no row "1"
}

TEST_P(StoreTest, CancelledContextEndsTheStatement) {
  ASSERT_TRUE(client_->Save(bg_, project_, "item", MakeItem("x", "x", 1)));
  // The context is derived from bg_ and ended before the call; bg_ itself stays usable, as
  // cancelling a child does not reach its parent.
  auto [c, cancel] = ctx::WithCancel(bg_);
  cancel();
  Item got;
  auto e = client_->Find(c, project_, "item", std::string("x"), &got);
  ASSERT_NE(e, nullptr);
  // Tested with Is and not by equality, so the store may wrap the error as long as ctx::Canceled
  // can still be found in it.
  EXPECT_TRUE(errors::Is(e, ctx::Canceled));
}

// The two values do double duty: tests pass them to TestSettings as the database type, and the
// lambda makes them the suffix of the test names, which may hold only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Dialects, StoreTest, ::testing::Values("postgres", "mysql"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace service::ormdb::testing
