/*
 * Runs InstructCycle against a database server: instruction records are seeded into the live or
 * the archive tables, a clean, archive, restore or deletion is called, and what is left on both
 * sides is compared. A clean or archive answers before its background work is done, so the tests
 * call WaitIdle before they count rows or read the closing log lines. Counts gives six numbers in
 * a fixed order: live records, relations and status logs, then the same three of the archive.
 * Largest and Noting sit between the store and the server to show how many rows one statement
 * reads. The plan tests store plans through the same object and check the rows, the names per task
 * type and the operation log.
 */
#include "internal/model/model/plan_store.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <mutex>
#include <regex>

#include "errors/codes.h"
#include "internal/model/model/model_testing.h"

namespace internal::model {
namespace {

using namespace testing;
using entity::kTaskArchive;
using entity::kTaskClean;
using Vec = std::vector<int64_t>;

// A fixture name of its own lets the instantiation at the end bind the server names to the tests
// of this suite alone.
class PlanStoreTest : public PlanDBTest {};

// The most rows one statement on the named tables answered.
struct Largest {
  // Set once at construction and not changed afterwards, which is why Note may read it before
  // taking the lock.
  std::vector<std::string> tables;  // as the statements name them
  // Guards rows and sql: the answer is computed on the caller's thread while rounds run on a
  // worker, and both report here.
  std::mutex mu;
  size_t rows = 0;
  // The statement that set the maximum, printed when the bound is exceeded so that the offending
  // query can be found.
  std::string sql;
  // Keeps the maximum only. A table counts as named when its name occurs anywhere in the statement
  // text, and a tie keeps the earlier statement. A statement that answers no rows changes nothing,
  // since n <= rows holds already at zero.
  void Note(std::string_view text, size_t n) {
    bool named = false;
    for (const auto& t : tables) named = named || text.find(t) != std::string_view::npos;
    std::lock_guard lk(mu);
    if (!named || n <= rows) return;
    rows = n;
    sql = text;
  }
  // Starts a new measurement. The old sql may stay, because the next statement with at least one
  // row on these tables replaces it.
  void Reset() {
    std::lock_guard lk(mu);
    rows = 0;
  }
};

// The server's handle, noting the rows of every statement, in transactions too.
class Noting final : public service::ormdb::DB {
 public:
  // Takes the dialect of the wrapped handle, so both agree on the server they talk to. The handle
  // and the record are held by reference and must outlive this object.
  Noting(service::ormdb::DB& inner, Largest& largest) : DB(inner.dialect(), {}), inner_(inner), largest_(largest) {}
  // Passes the statement on unchanged and notes only the size of a successful answer; a failed one
  // has no rows to count, and its error goes back to the caller as it is.
  errors::Result<service::ormdb::Rows> Run(const ctx::Context& c, std::string_view sql,
                                           std::vector<service::ormdb::Value> params) override {
    auto r = inner_.Run(c, sql, std::move(params));
    if (r) largest_.Note(sql, r->rows.size());
    return r;
  }
  errors::Error Transaction(const ctx::Context& c,
                            const std::function<errors::Error(service::ormdb::DB&)>& fn) override {
    // The callback gets a Noting around the transaction's own handle. Handing it tx directly would
    // hide the statements of a round, which run inside a transaction, and the bound checked in the
    // test would then hold without proving anything.
    return inner_.Transaction(c, [&](service::ormdb::DB& tx) {
      Noting in(tx, largest_);
      return fn(in);
    });
  }
  std::shared_ptr<service::ormdb::Pool> pool() const override { return inner_.pool(); }

 private:
  service::ormdb::DB& inner_;
  Largest& largest_;
};

// Records of commands under way among those that ended, more of them in a row than a round takes:
// the answer and the closing lines count what the run moves, the run moves every record it may, and
// no statement of it (nor of the answer) reads more than a round's records, whatever the last hour holds.
TEST_P(PlanStoreTest, UnderWayAmongEndedCountedAndPassedOverWithinARound) {
  // A round of four is smaller than the five records under way that stand in a row below, so a
  // round that merely looked at the next four records would find nothing to move and could stop
  // too early.
  constexpr int64_t kRound = 4;
  // The concrete store type is needed for the table names as the server sees them and for the raw
  // handle to wrap.
  auto* store = static_cast<service::ormdb::ormdb*>(db_.get());
  Largest largest{.tables = {store->GetTableName(project_, kDriverInstructTable),
                             store->GetTableName(project_, kDriverInstructRelationTable),
                             store->GetTableName(project_, kDriverInstructLogTable)}};
  auto noted = std::make_shared<service::ormdb::ormdb>(std::make_shared<Noting>(*store->DB(), largest), clock_);
  // Declared after largest and noted, so it is destroyed first and its destructor waits for
  // background work that still reports to them, also when an ASSERT leaves the test early. One
  // worker keeps the transfers one after another.
  InstructCycle cycle(NewRecordPlatform(platform_), noted, clock_, 1, kUnderWay, kRound);

  const ctx::Time now = clock_.Now();
  // The cases build on each other: the second starts with the rows that the first left, so their
  // order matters and counts are totals after both.
  struct Case {
    const char* task;
    std::vector<std::string> closing;
    Vec counts;
  } cases[] = {
      {kTaskArchive, {"指令状态归档成功, 数量: 10", "指令状态清除成功, 数量: 10"}, {7, 7, 0, 10, 10, 4}},
      // the seven left by the archive are still under way
      {kTaskClean, {"指令状态清除成功, 数量: 10"}, {14, 14, 0, 10, 10, 4}},
  };
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.task);
    const std::string p = c.task;
    // The shift of 100 ms per case puts the second case's records between those of the first: its
    // record k lies 0.1 s after the first case's record k. The seven left over are thus mixed in
    // with the new ones.
    const auto at = [&](ctx::Time t, int k) {
      return t + std::chrono::seconds(k) + std::chrono::milliseconds(100 * i);
    };
    std::vector<Seeded> records;
    // past the longest a command takes: taken without a final log
    for (int k = 0; k < 6; ++k)
      records.push_back({.id = p + "-old" + std::to_string(k), .time = at(now - 2h, k), .logs = 0});
    // of the last minutes: five under way in a row, then ended and under way in turn
    const char* young = "uuuuuddududd";
    for (int k = 0; young[k]; ++k) {
      records.push_back(
          {.id = p + "-" + young[k] + std::to_string(k), .time = at(now - 10min, k), .logs = young[k] == 'd' ? 1 : 0});
    }
    records.pop_back();  // eleven of them, seven under way
    Seed(records);
    logger::testing::LogCapture logs;
    largest.Reset();
    auto n = cycle.TransferArcLogs(bg_, project_, c.task, timex::Time(now), timex::Time(), {});
    ASSERT_TRUE(n) << errors::Text(n.error());
    // Six old ones and the four that ended (positions 5, 6, 8 and 10) make ten; the seven u
    // records are left out of the answer.
    EXPECT_EQ(*n, 10);
    cycle.WaitIdle();
    EXPECT_EQ(Counts(), c.counts);
    // The clean passes over the seven that the archive left as well as its own seven, hence 7 and
    // then 14.
    EXPECT_EQ(Lines(logs, "INFO", "其中"), std::vector<std::string>{fmt::format(
                                               "其中{}条指令记录的指令可能仍在执行, 留待下次清除或归档", 7 * (i + 1))});
    EXPECT_EQ(Lines(logs, "INFO", "指令状态"), c.closing);
    // Covers the count for the answer and the rounds alike, as both go through the noted store
    // since the Reset above.
    EXPECT_LE(largest.rows, static_cast<size_t>(kRound)) << largest.sql;
    ++i;
  }
}

// A project whose records have no status log yet, nor a relation: its tables are made for the answer.
TEST_P(PlanStoreTest, UnderWayCountedWhereTheStatusLogsHaveNoTableYet) {
  SaveAll(kDriverInstructTable,
          std::vector<entity::DriverInstruct>{
              {"busy", "u1", "t1", R"(["r1"])", R"({"name":"open"})", std::nullopt, timex::Time(clock_.Now() - 1min)},
              {"lost", "u1", "t1", R"(["r1"])", R"({"name":"open"})", std::nullopt, timex::Time(clock_.Now() - 2h)}});
  auto n = model_->TransferArcLogs(bg_, project_, kTaskArchive, timex::Time(clock_.Now()), timex::Time(), {});
  ASSERT_TRUE(n) << errors::Text(n.error());
  EXPECT_EQ(*n, 1);
  model_->WaitIdle();
  EXPECT_EQ(Counts(), (Vec{1, 0, 0, 1, 0, 0}));
}

TEST_P(PlanStoreTest, ArchiveMovesEveryKindAndRestoreBringsItBack) {
  // Logs are counted per relation: a1 has 2 relations with 3 logs each, so 6 logs. The record late
  // gets the defaults of one relation and one log and lies after the upper bound.
  Seed({{.id = "a1", .time = L(2024, 1, 1), .relations = 2, .logs = 3}, {.id = "late", .time = L(2024, 1, 9, 12)}});
  auto n = model_->TransferArcLogs(bg_, project_, kTaskArchive, L(2024, 1, 5), timex::Time(), {});
  ASSERT_TRUE(n) << errors::Text(n.error());
  EXPECT_EQ(*n, 1);
  model_->WaitIdle();
  EXPECT_EQ(Counts(), (Vec{1, 1, 1, 1, 2, 6}));

  auto arc = model_->QueryArcInstruct(bg_, project_, {.WithCount = true});
  ASSERT_TRUE(arc);
  EXPECT_EQ(arc->Count, 1);
  ASSERT_EQ(arc->Rows.size(), 1u);
  EXPECT_EQ(arc->Rows[0].ID, "a1");
  EXPECT_EQ(arc->Rows[0].TableData, std::optional<std::string>(R"(["r1"])"));
  EXPECT_EQ(model_->QueryArcLogById(bg_, project_, "a1")->ID, "a1");

  // The unknown id must not make the call fail or undo the restore of a1.
  ASSERT_EQ(model_->RestoreLogByIDs(bg_, project_, {"a1", "not-archived"}), nullptr);
  // Back to the seeded totals: 2 records, 2 + 1 relations and 6 + 1 logs, with nothing left in the
  // archive that would clash when a1 is archived again below.
  EXPECT_EQ(Counts(), (Vec{2, 3, 7, 0, 0, 0}));

  // deleting archived records takes their relations and status logs along
  ASSERT_TRUE(model_->TransferArcLogs(bg_, project_, kTaskArchive, L(2024, 1, 5), timex::Time(), {}));
  model_->WaitIdle();
  auto deleted = model_->DeleteArcLogs(bg_, project_, {"a1"});
  ASSERT_TRUE(deleted) << errors::Text(deleted.error());
  EXPECT_EQ(*deleted, 1);
  EXPECT_EQ(Counts(), (Vec{1, 1, 1, 0, 0, 0}));
}

TEST_P(PlanStoreTest, FailedRoundLeavesBothSidesAndTheNextRunRepeatsIt) {
  Seed(Many("f", 3, L(2024, 1, 1)));
  // an archived status log already holds the id of a live one: the round's last insert fails
  Seed({{.id = "blocker", .time = L(2023, 1, 1), .relations = 0}}, true);
  // The id is that of the third seeded record's log. Records and relations are copied before the
  // logs, so the clash comes when part of the round is already written and shows that this part is
  // undone.
  entity::DriverInstructLog clash{"f2-s0-l0", "驱动管理", "x", "成功", "", timex::Time(L(2023, 1, 1))};
  SaveAll(kDriverInstructLogArchiveTable, std::vector{clash});
  {
    logger::testing::LogCapture logs;
    // The answer is the number selected when the call is made, so it is 3 although the round then
    // fails in the background.
    ASSERT_EQ(model_->TransferArcLogs(bg_, project_, kTaskArchive, L(2024, 1, 5), L(2023, 6, 1), {}), 3);
    model_->WaitIdle();
    EXPECT_EQ(Lines(logs, "ERROR", "保存指令日志信息出错: ").size(), 1u);
  }
  // The live side is whole, and the archive holds only what was put there by hand: the blocker
  // without relations, and the clashing log.
  EXPECT_EQ(Counts(), (Vec{3, 3, 3, 1, 0, 1}));

  // With the clash gone the same call succeeds, and the archive ends with 3 + 1 records, while the
  // blocker adds no relation or log.
  ASSERT_TRUE(db_->DeleteFilter(bg_, project_, kDriverInstructLogArchiveTable, {.Filter = {{"id", "f2-s0-l0"}}}));
  ASSERT_EQ(model_->TransferArcLogs(bg_, project_, kTaskArchive, L(2024, 1, 5), L(2023, 6, 1), {}), 3);
  model_->WaitIdle();
  EXPECT_EQ(Counts(), (Vec{0, 0, 0, 4, 3, 3}));
}

// A page of 1,000 such records is more than MariaDB's 16 MiB packet limit: the archive and the
// restore still move them all.
TEST_P(PlanStoreTest, RecordsOfLongCommandsAreArchivedAndRestored) {
  // 1,000 commands of a little over 18,000 bytes are about 18 MB, above 16 MiB (16,777,216 bytes),
  // so a page cannot be written as one packet.
  const std::string command = R"({"name":"open","params":{"p":")" + std::string(18000, 'x') + R"("}})";
  std::vector<entity::DriverInstruct> ins;
  std::vector<entity::DriverInstructRelation> rels;
  std::vector<entity::DriverInstructLog> logs;
  std::vector<std::string> ids;
  // 1,100 records need two rounds, 1,000 and then 100. One second between them gives the
  // oldest-first order a definite result.
  for (int i = 0; i < 1100; ++i) {
    const std::string id = "big" + std::to_string(i), serial = id + "-s";
    const timex::Time at(L(2024, 1, 1) + std::chrono::seconds(i));
    ins.push_back({id, "u1", "t1", R"(["r1"])", command, std::nullopt, at});
    rels.push_back({id + "-r", id, serial});
    logs.push_back({id + "-l", "驱动管理", serial, "成功", "指令执行成功", at});
    ids.push_back(id);
  }
  SaveAll(kDriverInstructTable, ins, 50);
  SaveAll(kDriverInstructRelationTable, rels);
  SaveAll(kDriverInstructLogTable, logs);

  logger::testing::LogCapture captured;
  ASSERT_EQ(model_->TransferArcLogs(bg_, project_, kTaskArchive, L(2024, 1, 5), timex::Time(), {}), 1100);
  model_->WaitIdle();
  // The empty text matches every line of the level, so this asserts that no error was logged at
  // all.
  EXPECT_EQ(Lines(captured, "ERROR", ""), std::vector<std::string>{});
  EXPECT_EQ(Counts(), (Vec{0, 0, 0, 1100, 1100, 1100}));
  // The newest record, and so one of the second round; its command must come back uncut.
  auto one = model_->QueryArcLogById(bg_, project_, "big1099");
  ASSERT_TRUE(one) << errors::Text(one.error());
  EXPECT_EQ(one->Command, command);

  ASSERT_EQ(model_->RestoreLogByIDs(bg_, project_, ids), nullptr);
  EXPECT_EQ(Counts(), (Vec{1100, 1100, 1100, 0, 0, 0}));
}

TEST_P(PlanStoreTest, SelectionByBoundsAndCondition) {
  Seed({{.id = "a", .time = L(2024, 1, 2), .user = "u1", .table = "t1", .records = R"(["12","7"])"},
        {.id = "b",
         .time = L(2024, 1, 3),
         .user = "u2",
         .table = "t1",
         .records = R"(["123"])",
         .command = R"({"name":"close"})"},
        {.id = "c", .time = L(2024, 1, 4), .user = "u1", .table = "t2", .records = R"(["r_9"])"}});
  // Counts with the filter alone and moves nothing, so the cases can share one set of records.
  auto count = [&](timex::Time before, timex::Time after, const std::string& text) -> errors::Result<int64_t> {
    entity::Condition cond;
    if (auto e = json::Unmarshal(text, cond)) return errors::Fail(e);
    service::ormdb::QueryOption q;
    q.Filter = SelectionFilter(before, after, cond, true);
    return db_->FindCount(bg_, project_, kDriverInstructTable, q);
  };
  struct Case {
    const char* name;
    ctx::Time before, after;
    const char* cond;
    int64_t want;
  };
  Case cases[] = {
      {"everything up to the 3rd", L(2024, 1, 3), {}, "{}", 2},
      {"bounds later-first", L(2024, 1, 2, 12), L(2024, 1, 5), "{}", 2},
      {"users", L(2024, 2, 1), {}, R"({"users":[{"id":"u1"}]})", 2},
      {"tables", L(2024, 2, 1), {}, R"({"tables":[{"id":"t2"},{"id":"t9"}]})", 1},
      {"commands by name", L(2024, 2, 1), {}, R"({"commands":[{"name":"close"},{"name":"stop"}]})", 1},
      {"a whole record id: 12 is not 123", L(2024, 2, 1), {}, R"({"tableData":{"id":"12"}})", 1},
      {"an empty record id selects nothing more", L(2024, 2, 1), {}, R"({"tableData":{"id":""}})", 3},
      {"all of them",
       L(2024, 2, 1),
       {},
       R"({"users":[{"id":"u1"}],"tables":[{"id":"t1"}],"commands":[{"name":"open"}]})",
       1},
  };
  for (const auto& c : cases) {
    // A default ctx::Time marks an open bound in the table above and is turned into the empty
    // timex::Time; converted directly it would be passed as a point in time.
    auto n = count(c.before, c.after == ctx::Time{} ? timex::Time() : timex::Time(c.after), c.cond);
    ASSERT_TRUE(n) << c.name << ": " << errors::Text(n.error());
    EXPECT_EQ(*n, c.want) << c.name;
  }
  // The only bound is given as after, yet it works as the upper one: a and b go, and c of the 4th
  // stays.
  ASSERT_EQ(model_->TransferArcLogs(bg_, project_, kTaskClean, timex::Time(), L(2024, 1, 3), {}), 2);
  model_->WaitIdle();
  EXPECT_EQ(Counts(), (Vec{1, 1, 1, 0, 0, 0}));

  // Two open bounds would select the whole table, so the call is refused before anything starts.
  auto none = model_->TransferArcLogs(bg_, project_, kTaskClean, timex::Time(), timex::Time(), {});
  ASSERT_FALSE(none);
  EXPECT_EQ(CodeOf(none.error()), errors::code::kDriverInstructLogTimeRange);
  EXPECT_EQ(errors::Text(none.error()), "起始时间与结束时间不能同时为空");
}

TEST_P(PlanStoreTest, CleanWithArchivedRecordsOfTheSameRange) {
  Seed({{.id = "live", .time = L(2024, 1, 1)}});
  // The logs differ in number on purpose: the archive holds 3 records, 3 relations and 4 logs, and
  // 2, 2 and 2 remain only if old was the one deleted. Had new gone instead, 3 logs would be left.
  Seed({{.id = "old", .time = L(2024, 1, 1), .relations = 1, .logs = 2},
        {.id = "other", .time = L(2024, 1, 1), .table = "t2"},
        {.id = "new", .time = L(2024, 1, 9)}},
       true);
  entity::Condition cond;
  cond.Tables = {service::entitys::TableSchema{}};
  cond.Tables[0].ID = "t1";
  auto n = model_->DeleteArcLogByConfigs(bg_, project_, timex::Time(), L(2024, 1, 5), cond);
  ASSERT_TRUE(n) << errors::Text(n.error());
  EXPECT_EQ(*n, 1);
  EXPECT_EQ(Counts(), (Vec{1, 1, 1, 2, 2, 2}));
  // a project that never archived has nothing to delete
  auto fresh = model_->DeleteArcLogByConfigs(bg_, project_ + "x", L(2024, 1, 5), timex::Time(), {});
  ASSERT_TRUE(fresh) << errors::Text(fresh.error());
  EXPECT_EQ(*fresh, 0);
}

TEST_P(PlanStoreTest, PlanRows) {
  entity::CycleConfig plan;
  plan.Input.PlanName = "n1";
  // Asks for a disabled plan, to show further down that the insert overrides it.
  plan.Input.Disabled = true;
  plan.Input.Cycle = 2;
  plan.Input.CycleType = "day";
  plan.Input.Duration = 9;
  plan.Input.Condition.Commands = {{"", "open", ""}};
  plan.Input.TimeConfig.HMS = "10:00:00";
  plan.TaskType = kTaskClean;
  auto inserted = model_->InsertCycleConfig(bg_, project_, plan, kTaskClean, {"u7", "10.0.0.5"});
  ASSERT_TRUE(inserted) << errors::Text(inserted.error());
  const std::string id = inserted->Input.Id;
  // The plan came without an id, so one of 24 hexadecimal digits is made for it.
  EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{24}"))) << id;
  EXPECT_EQ(inserted->User.UserName, "u7");
  EXPECT_EQ(inserted->CreateTime.Point(), clock_.Now());

  auto stored = model_->QueryCycleConfigByName(bg_, project_, "n1", kTaskClean);
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ((*stored)->Input.Disabled, std::optional(false));  // a new plan is always enabled
  EXPECT_EQ((*stored)->User.UserName, "u7");
  EXPECT_EQ((*stored)->CreateTime.Point(), clock_.Now());
  // A name belongs to its task type: the clean plan n1 is not found among the archive plans, and
  // that is an empty answer, not an error.
  EXPECT_FALSE(*model_->QueryCycleConfigByName(bg_, project_, "n1", kTaskArchive));
  EXPECT_TRUE(model_->ConfigExists(bg_, project_, "n1", kTaskClean));

  auto listed = model_->QueryCycleConfig(bg_, project_, {.WithCount = true}, kTaskClean);
  ASSERT_TRUE(listed) << errors::Text(listed.error());
  ASSERT_EQ(listed->Rows.size(), 1u);
  EXPECT_EQ(listed->Count, 1);
  EXPECT_FALSE(listed->Rows[0].Duration);  // read only when asked for
  EXPECT_FALSE(listed->Rows[0].Commands);
  // The name is read although the projection does not ask for it, and an empty task type puts no
  // limit on the type.
  auto asked = model_->QueryCycleConfig(bg_, project_, {.Project = {{"duration", 1}, {"tableData", 1}}}, "");
  ASSERT_TRUE(asked) << errors::Text(asked.error());
  EXPECT_EQ(asked->Rows.at(0).Duration, std::optional<int64_t>(9));
  EXPECT_EQ(asked->Rows.at(0).PlanName, "n1");
  // Month 13 cannot be parsed; the query answers an error with its own code instead of an empty
  // list.
  auto badTime = model_->QueryCycleConfig(bg_, project_, {.Filter = {{"createTime", {{"$gte", "2024-13"}}}}}, "");
  ASSERT_FALSE(badTime);
  EXPECT_EQ(CodeOf(badTime.error()), errors::code::kPlanCreateTime);

  // An empty list deletes nothing and leaves no operation-log entry, as the two entries counted
  // below show.
  EXPECT_EQ(model_->DeleteCycleConfigByNames(bg_, project_, {}, kTaskClean, {}), 0);
  EXPECT_EQ(model_->DeleteCycleConfigByNames(bg_, project_, {"n1", "n2"}, kTaskClean, {"u8", ""}), 1);
  auto logs = OpLogs();
  ASSERT_EQ(logs.size(), 2u);
  EXPECT_EQ(logs[0].Type, "添加指令状态清除配置");
  EXPECT_TRUE(logs[0].Diff.starts_with("添加指令状态清除配置: {\"id\":\"" + id + "\"")) << logs[0].Diff;
  EXPECT_EQ(logs[0].User.Id, "u7");
  EXPECT_EQ(logs[0].RemoteAddr, "10.0.0.5");
  // The entry lists the names as asked for, n2 included, although only n1 existed and was counted.
  EXPECT_EQ(logs[1].Diff, "删除指令状态清除配置: [n1 n2]");
}

// Lists longer than a statement may bind (65,535 values) delete and restore what they name, in one call.
TEST_P(PlanStoreTest, ListsOfAnyLengthInOneCall) {
  std::vector<std::string> names, ids;
  for (int i = 0; i < 70000; ++i) {
    names.push_back("plan-" + std::to_string(i));
    ids.push_back("id-" + std::to_string(i));
  }
  // texts that an array of the server would read otherwise if they were not quoted
  const std::vector<std::string> odd = {"a\"b", "c\\d", "e,f", "{g}", "NULL", " h "};
  // Placed in the middle of the list, so that the odd names are handled among ordinary ones.
  names.insert(names.begin() + 30000, odd.begin(), odd.end());
  // One plan near the start and one at the very end, past the 65,535th name, show that no part of
  // the list is dropped; keep is not in the list and must survive.
  std::vector<std::string> made = {"plan-5", "plan-69999", "keep"};
  made.insert(made.end(), odd.begin(), odd.end());
  for (const auto& name : made) {
    entity::CycleConfig plan;
    plan.Input.PlanName = name;
    plan.Input.Cycle = 1;
    plan.Input.CycleType = "day";
    plan.Input.TimeConfig.HMS = "10:00:00";
    plan.TaskType = kTaskClean;
    ASSERT_TRUE(model_->InsertCycleConfig(bg_, project_, plan, kTaskClean, {"u1", ""}));
  }
  names.push_back("plan-5");  // a name twice
  auto n = model_->DeleteCycleConfigByNames(bg_, project_, names, kTaskClean, {"u1", ""});
  ASSERT_TRUE(n) << errors::Text(n.error());
  // plan-5 is named twice but counts once: plan-5, plan-69999 and the six odd names make 8.
  EXPECT_EQ(*n, 2 + static_cast<int64_t>(odd.size()));
  auto left = model_->QueryCycleConfig(bg_, project_, {}, kTaskClean);
  ASSERT_TRUE(left);
  ASSERT_EQ(left->Rows.size(), 1u);
  EXPECT_EQ(left->Rows[0].PlanName, "keep");

  Seed({{.id = "id-7", .time = L(2024, 1, 1), .relations = 2, .logs = 2},
        {.id = "id-69000", .time = L(2024, 1, 1)},
        {.id = "id-100", .time = L(2024, 1, 1)},
        {.id = "other", .time = L(2024, 1, 1)}},
       true);
  // 66,000 ids are again more than one statement binds. They end at id-65999, so id-69000 stays
  // archived for the deletion below.
  ASSERT_EQ(model_->RestoreLogByIDs(bg_, project_, {ids.begin(), ids.begin() + 66000}), nullptr);
  EXPECT_EQ(Counts(), (Vec{2, 3, 5, 2, 2, 2}));  // id-7 and id-100 are back
  auto deleted = model_->DeleteArcLogs(bg_, project_, ids);
  ASSERT_TRUE(deleted) << errors::Text(deleted.error());
  // The restored ids are in the list too but are no longer archived, so they add nothing to the
  // count and their live rows stay.
  EXPECT_EQ(*deleted, 1);  // id-69000
  EXPECT_EQ(Counts(), (Vec{2, 3, 5, 1, 1, 1}));
}

// Project ids longer than the servers' names (63 bytes) that differ only at the end are two projects.
TEST_P(PlanStoreTest, LongProjectIdsThatDifferAtTheEndKeepTheirPlansApart) {
  // Keeps the unsigned subtraction on the next line from wrapping around, and leaves room for at
  // least one filling character.
  ASSERT_LT(project_.size(), 69u);
  // The stem is 69 bytes, so the two ids first differ at byte 70, beyond the 63 that a server name
  // keeps.
  const std::string stem = project_ + std::string(69 - project_.size(), 'x');
  const std::string p1 = stem + "1", p2 = stem + "2";
  auto* store = static_cast<service::ormdb::ormdb*>(db_.get());
  // Drops both databases when the test ends, also when an ASSERT returns early. It uses EXPECT
  // because an ASSERT cannot stand in a destructor.
  struct Drop {
    service::ormdb::ormdb* store;
    std::vector<std::string> projects;
    ~Drop() {
      for (const auto& p : projects) EXPECT_EQ(store->DropDB(p), nullptr);
    }
  } drop{store, {p1, p2}};

  // An ASSERT in here leaves only the lambda, so the test goes on after a failed insert and the
  // checks below report what is missing.
  auto make = [&](const std::string& project, int64_t cycle) {
    entity::CycleConfig plan;
    plan.Input.PlanName = "shared";
    plan.Input.Cycle = cycle;
    plan.Input.CycleType = "day";
    plan.Input.TimeConfig.HMS = "10:00:00";
    plan.TaskType = kTaskClean;
    auto stored = model_->InsertCycleConfig(bg_, project, plan, kTaskClean, {"u1", ""});
    ASSERT_TRUE(stored) << project << ": " << errors::Text(stored.error());
  };
  make(p1, 1);
  // Read before p2 gets a plan of its own, so a plan found here could only be that of p1.
  auto other = model_->QueryCycleConfigByName(bg_, p2, "shared", kTaskClean);
  ASSERT_TRUE(other) << errors::Text(other.error());
  EXPECT_FALSE(*other) << "the plan of " << p1 << " was read in " << p2;
  make(p2, 2);
  // Both plans have the same name; the cycle, 1 or 2, tells whose plan was read.
  for (const auto& [project, cycle] : {std::pair{p1, 1}, std::pair{p2, 2}}) {
    auto listed = model_->QueryCycleConfig(bg_, project, {.WithCount = true}, kTaskClean);
    ASSERT_TRUE(listed) << errors::Text(listed.error());
    ASSERT_EQ(listed->Rows.size(), 1u) << project;
    EXPECT_EQ(listed->Rows[0].Cycle, cycle) << project;
  }
}

// Runs each test of the suite once per server name, so a change must hold for both SQL dialects
// and their limits.
INSTANTIATE_TEST_SUITE_P(Servers, PlanStoreTest, ::testing::Values("postgres", "mysql"));

}  // namespace
}  // namespace internal::model
