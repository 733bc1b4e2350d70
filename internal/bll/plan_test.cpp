/*
 * Checks the plan logic through its public calls on two database servers, with a clock moved by
 * hand and canned answers from the core services. A test seeds records or creates plans, then sets
 * the clock or starts a one-time run, and compares what is left in the tables, which jobs the
 * scheduler holds and which operation-log entries were written. Moving the clock is what makes a
 * plan run, because the scheduler and the plan logic are built on the same one. Cleans and
 * archives go on in the background, so rows are counted after waiting for the model to be idle.
 */
#include "internal/bll/plan.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <utility>

#include "errors/codes.h"
#include "internal/model/model/model_testing.h"

namespace internal::bll {
namespace {

using namespace model::testing;
using entity::kTaskArchive;
using entity::kTaskClean;
using Vec = std::vector<int64_t>;

// The call that answers the list of projects when Start runs. The restart test sets it twice,
// first to two projects and then to an error.
constexpr const char* kQueryProject = "/spm.ProjectService/Query";

// Adds a running scheduler and the plan logic to the database fixture, both rebuilt for each test,
// so that no job outlives the test that made it.
class PlanLogicTest : public PlanDBTest {
 protected:
  void SetUp() override {
    PlanDBTest::SetUp();
    scheduler_ = std::make_shared<service::cron::interval::Scheduler>(clock_);
    scheduler_->StartAsync();
    // The logic gets the scheduler's own clock, so that setting clock_ both makes a job due and
    // fixes the time from which the age of records is measured.
    plans_ = NewInstructCycle(model_, scheduler_, clock_);
  }
  void TearDown() override {
    // The logic goes first: its destructor takes its jobs out of the scheduler, which must still
    // exist then, and no job may start once the base class takes the database down.
    plans_.reset();
    scheduler_->Stop();
    PlanDBTest::TearDown();
  }

  // Reads a plan as a request body would carry it, so a key left out of the text stays at its
  // default. A text that does not parse fails the test but still returns a plan, since a fatal
  // check cannot be used in a function that returns a value.
  static entity::CycleConfig Plan(const std::string& text) {
    entity::CycleConfig p;
    EXPECT_EQ(json::Unmarshal(text, p), nullptr);
    return p;
  }
  errors::Result<entity::CycleConfig> Create(const std::string& taskType, const std::string& text) {
    // The fixed user "u1" is what later checks look for, both in the stored plan and in the log
    // entry of a scheduled run.
    return plans_->CreateConfig(bg_, project_, taskType, Plan(text), {"u1", "10.0.0.5"});
  }
  // Moves the clock to t and waits until the operation-log entry of a run there is written and the
  // clean or archive it started is done.
  void FireAt(ctx::Time t, size_t logsBefore) {
    clock_.Set(t);
    // The run happens on another thread, hence the polling. A fatal failure here leaves this
    // helper but not the test that called it, so that test's own checks still run.
    ASSERT_TRUE(Eventually([&] { return OpLogs().size() > logsBefore; })) << "no run at " << timex::FormatRFC3339(t);
    model_->WaitIdle();
  }

  std::shared_ptr<service::cron::interval::Scheduler> scheduler_;
  std::shared_ptr<InstructCycle> plans_;
};

// At the run on 10 January the December records are forty days old and the January ones two, so a
// duration of 7 takes the first group and leaves the second. The 2500 old records need three
// rounds: 1000, 1000 and 500.
TEST_P(PlanLogicTest, CleanPlanFiresAndRemovesOldRecordsInRoundsOfAThousand) {
  Seed(Many("old", 2500, L(2023, 12, 1)));
  Seed(Many("new", 10, L(2024, 1, 8)));
  ASSERT_TRUE(Create(kTaskClean, R"({"name":"weekly keep","cycle":1,"cycle_type":"day","duration":7,
                                    "time_config":{"hms":"10:00:00"}})"));
  // Counted after the plan is created, since creating it writes an entry of its own, which would
  // otherwise pass for the entry of the run.
  auto before = OpLogs().size();
  logger::testing::LogCapture logs(5);
  FireAt(L(2024, 1, 10, 10, 0, 0), before);

  // The six counts are live records, relations and status logs, then the same three of the
  // archive. A clean deletes without archiving, so the last three stay at zero.
  EXPECT_EQ(Counts(), (Vec{10, 10, 10, 0, 0, 0}));
  EXPECT_EQ(Lines(logs, "INFO", "每次清除或归档"),
            std::vector<std::string>{"每次清除或归档1000条记录，一共2500条记录，需执行3次"});
  EXPECT_EQ(Lines(logs, "DEBUG", "第"),
            (std::vector<std::string>{"第1/3次清除或归档完成: 1000条记录", "第2/3次清除或归档完成: 1000条记录",
                                      "第3/3次清除或归档完成: 500条记录"}));
  auto entry = OpLogs().back();
  EXPECT_EQ(entry.Type, "定时清除指令状态");
  EXPECT_EQ(entry.Diff, "定时清除指令状态计划weekly keep执行,清除指令状态2500条");
  // No request is behind a scheduled run, so its entry carries the user who created the plan.
  EXPECT_EQ(entry.User.Id, "u1");
}

// A record whose command may still be under way (younger than the longest a command's final status log
// can take, and without it) stays with its relations and logs; a one-time archive or clean takes the
// others, and takes it too once it is older than that.
TEST_P(PlanLogicTest, OnetimeRunsLeaveTheRecordsOfCommandsUnderWay) {
  const ctx::Time now = clock_.Now();
  // Four records around the two conditions. "busy" and "reported" are a minute old without a final
  // log and must stay; "done" is as young but has its final log; "lost" has none but is two hours
  // old, so none is awaited any more.
  Seed({{.id = "busy", .time = now - 1min, .logs = 0},
        {.id = "reported", .time = now - 1min, .logs = 0},
        {.id = "done", .time = now - 1min},
        {.id = "lost", .time = now - 2h, .logs = 0}});
  // a driver's own report is no final log
  SaveAll(model::kDriverInstructLogTable,
          std::vector<entity::DriverInstructLog>{
              {"reported-l", "驱动", "reported-s0", "执行中", "", timex::Time(now - 30s)}});
  // Answers the ids of the live records, sorted by id so that they can be compared with a fixed
  // list.
  auto live = [&] {
    std::vector<entity::DriverInstruct> rows;
    EXPECT_TRUE(db_->FindFilter(bg_, project_, model::kDriverInstructTable, {.Sort = {{"id", 1}}}, &rows));
    std::vector<std::string> ids;
    for (const auto& r : rows) ids.push_back(r.ID);
    return ids;
  };
  // Only a start is given, so the range is open towards the present and takes in the records that
  // are a minute old. Whatever stays behind stays because its command is under way, not because of
  // the range.
  const entity::OnetimeConfig all{.ActionType = "between", .Time = {.Gte = "2024-01-01 00:00:00"}};
  // each answers what it moves: "done" and "lost", then nothing
  const std::pair<const char*, int64_t> runs[] = {{kTaskArchive, 2}, {kTaskClean, 0}};
  for (const auto& [task, moved] : runs) {
    SCOPED_TRACE(task);
    auto n = plans_->ExecOnetime(bg_, project_, task, all);
    ASSERT_TRUE(n) << errors::Text(n.error());
    EXPECT_EQ(n->Processed, moved);
    // ExecOnetime answers its counts before the work is done, so the tables may be compared only
    // after this wait.
    model_->WaitIdle();
    EXPECT_EQ(live(), (std::vector<std::string>{"busy", "reported"}));
    EXPECT_EQ(Counts(), (Vec{2, 2, 1, 2, 2, 1}));  // "done" and "lost" archived by the first run
  }
  // past the longest a command takes its final log comes no more
  clock_.Advance(2h);
  auto n = plans_->ExecOnetime(bg_, project_, kTaskClean, all);
  ASSERT_TRUE(n) << errors::Text(n.error());
  EXPECT_EQ(n->Processed, 2);
  model_->WaitIdle();
  // After two more hours both remaining records are past the limit and are cleaned with their
  // relations and with the driver's report, the one live log. The archived rows stay, as the
  // request did not ask for a clean of the archive.
  EXPECT_EQ(Counts(), (Vec{0, 0, 0, 2, 2, 1}));
}

TEST_P(PlanLogicTest, ArchiveOnceListedWithCountRestoredAndDeleted) {
  Answer("/core.UserService/Query", R"([{"id":"u1","name":"User One"}])");
  Answer("/core.TableSchemaService/Get", R"({"id":"t1","title":"Pumps"})");
  // The records are answered as r2, r1, the reverse of the order that a1 holds, so the check on
  // the joined list shows whose order is kept.
  Answer("/core.TableDataService/Query", R"([{"id":"r2","name":"Pump 2"},{"id":"r1","name":"Pump 1"}])", 2);
  // a1 has two relations with two logs each, four logs in all. "keep" lies after the end of the
  // range, 5 January, and must stay live.
  Seed({{.id = "a1", .time = L(2024, 1, 2), .relations = 2, .logs = 2, .records = R"(["r1","r9","r2"])"},
        {.id = "a2", .time = L(2024, 1, 3)},
        {.id = "keep", .time = L(2024, 1, 9)}});

  entity::OnetimeConfig req;
  req.ActionType = entity::kActionRetained;  // an archive always works between the two times
  req.Time.Gte = "2024-01-01 00:00:00";
  req.Time.Lte = "2024-01-05 00:00:00";
  auto n = plans_->ExecOnetime(bg_, project_, kTaskArchive, req);
  ASSERT_TRUE(n) << errors::Text(n.error());
  EXPECT_EQ(n->Processed, 2);
  model_->WaitIdle();
  // Archived are a1 with 2 relations and 4 logs and a2 with 1 and 1, which makes 2 records, 3
  // relations and 5 logs. The record "keep" remains with one of each.
  EXPECT_EQ(Counts(), (Vec{1, 1, 1, 2, 3, 5}));
  EXPECT_EQ(OpLogs().back().Diff, "执行一次性归档指令状态,归档2条");

  // Query takes its option by non-const reference, so it has to be a named variable. Sorting by
  // time puts a1, of 2 January, before a2, of 3 January.
  service::ormdb::QueryOption q;
  q.WithCount = true;
  q.Sort = {{"time", 1}};
  q.Filter = {{"time", {{"$gte", "2024-01-01 00:00:00"}}}};
  auto list = plans_->Query(bg_, project_, q);
  ASSERT_TRUE(list) << errors::Text(list.error());
  EXPECT_EQ(list->Count, 2);
  ASSERT_EQ(list->Rows.size(), 2u);
  const auto& a1 = list->Rows[0];
  EXPECT_EQ(a1.ID, "a1");
  EXPECT_EQ(a1.User->Name, "User One");
  EXPECT_EQ(a1.Table->Title, "Pumps");
  ASSERT_TRUE(a1.TableData);
  ASSERT_EQ(a1.TableData->size(), 2u);  // in the record's own order, the unknown r9 left out
  EXPECT_EQ(a1.TableData->at(0).at("name"), "Pump 1");
  EXPECT_EQ(a1.TableData->at(1).at("name"), "Pump 2");
  // Two logs for each of the two relations, grouped by relation: positions 0 and 1 belong to
  // a1-s0, positions 2 and 3 to a1-s1.
  ASSERT_EQ(a1.Logs.size(), 4u);
  EXPECT_EQ(a1.Logs[0].SerialNo, "a1-s0");
  EXPECT_EQ(a1.Logs[2].SerialNo, "a1-s1");
  EXPECT_EQ(list->Rows[1].Logs.size(), 1u);

  // A date without a time of day is not a full reading, and the query is refused instead of being
  // taken as midnight.
  service::ormdb::QueryOption noClock{.Filter = {{"time", {{"$gte", "2024-01-01"}}}}};
  auto bad = plans_->Query(bg_, project_, noClock);
  ASSERT_FALSE(bad);
  EXPECT_EQ(CodeOf(bad.error()), errors::code::kDriverInstructTime);

  ASSERT_EQ(plans_->RestoreById(bg_, project_, {"a1"}), nullptr);
  // The restore brings back a1 with its 2 relations and 4 logs. With "keep" that makes 2, 3 and 5
  // live rows, and a2 is left alone in the archive.
  EXPECT_EQ(Counts(), (Vec{2, 3, 5, 1, 1, 1}));
  EXPECT_EQ(plans_->Get(bg_, project_, "a2")->ID, "a2");
  // The answer counts records, not the relation and the log that are deleted along with a2.
  EXPECT_EQ(plans_->Delete(bg_, project_, {"a2"}), 1);
  EXPECT_EQ(Counts(), (Vec{2, 3, 5, 0, 0, 0}));
}

// The task type is part of a plan's identity: a second clean plan "X" is refused while an archive
// plan "X" is accepted, and each of the two has its own job.
TEST_P(PlanLogicTest, NamesAreUniquePerTaskTypeAndEachPlanHasItsOwnJob) {
  const char* body = R"({"name":"X","cycle":1,"cycle_type":"week","time_config":{"weekday":"FRI","hms":"06:00:00"}})";
  ASSERT_TRUE(Create(kTaskClean, body));
  auto again = Create(kTaskClean, body);
  ASSERT_FALSE(again);
  EXPECT_EQ(CodeOf(again.error()), errors::code::kPlanNameExists);
  EXPECT_EQ(errors::Text(again.error()), "配置名称 [X] 已经存在");
  ASSERT_TRUE(Create(kTaskArchive, body));

  auto clean = plans_->FindJob(project_, kTaskClean, "X");
  auto archive = plans_->FindJob(project_, kTaskArchive, "X");
  ASSERT_TRUE(clean && archive);
  EXPECT_NE(clean->Job, archive->Job);
  EXPECT_EQ(clean->Config.TaskType, kTaskClean);
  EXPECT_EQ(scheduler_->Jobs().size(), 2u);
  // 12 January 2024 is a Friday, so the weekly plan for FRI at 06:00 is due next on that day.
  EXPECT_EQ(timex::FormatRFC3339(clean->Job->NextRun()), timex::FormatRFC3339(L(2024, 1, 12, 6)));

  EXPECT_EQ(plans_->DeleteConfigs(bg_, project_, kTaskClean, {"X"}, {"u1", ""}), 1);
  EXPECT_FALSE(plans_->FindJob(project_, kTaskClean, "X"));
  EXPECT_TRUE(plans_->FindJob(project_, kTaskArchive, "X"));
  // Comparing the whole job list shows that the delete took the clean plan's job and left the
  // archive plan's job of the same name in place.
  EXPECT_EQ(scheduler_->Jobs(), std::vector{archive->Job});
  // The star opens the result and leaves the optional, which is empty when there is no such plan.
  // The check is therefore about presence, not about whether the query succeeded.
  EXPECT_TRUE(*plans_->GetByName(bg_, project_, "X", kTaskArchive));
}

TEST_P(PlanLogicTest, RefusedPlansLeaveNothing) {
  struct Case {
    const char* body;
    int64_t code;
    const char* text;
  };
  // The cases fail at two stages. The two bad times and the cycle type "hour" pass validation and
  // fail when the job is made; the missing cycle and the duration of 365 are refused by
  // validation, before anything is stored.
  Case cases[] = {
      {R"({"name":"bad time","cycle":1,"cycle_type":"day","time_config":{"hms":"25:00:00"}})",
       errors::code::kPlanSchedule, "设置定时任务失败: 时间格式错误: 25:00:00"},
      {R"({"name":"short yearly","cycle":1,"cycle_type":"year","time_config":{"month":"MAR","hms":"10:00"}})",
       errors::code::kPlanSchedule, "设置定时任务失败: 时间格式错误: 10:00"},
      {R"({"name":"hourly","cycle":1,"cycle_type":"hour","time_config":{"hms":"10:00:00"}})",
       errors::code::kPlanCycleType, "不支持的周期类型: hour"},
      {R"({"name":"no cycle","cycle_type":"day","time_config":{"hms":"10:00:00"}})", errors::code::kPlanInvalid,
       "定时任务配置不合规:cycle must be greater than 0"},
      {R"({"name":"a year","cycle":1,"cycle_type":"day","duration":365,"time_config":{"hms":"10:00:00"}})",
       errors::code::kPlanInvalid, "定时任务配置不合规:duration must not be greater than 127"},
  };
  for (const auto& c : cases) {
    auto r = Create(kTaskClean, c.body);
    ASSERT_FALSE(r) << c.body;
    EXPECT_EQ(CodeOf(r.error()), c.code) << c.body;
    EXPECT_EQ(errors::Text(r.error()), c.text);
  }
  auto listed = plans_->QueryConfigs(bg_, project_, {}, "");
  ASSERT_TRUE(listed) << errors::Text(listed.error());
  EXPECT_TRUE(listed->Rows.empty());
  // A refused plan must leave no job either, or it would go on running without a stored plan that
  // could be found and deleted.
  EXPECT_TRUE(scheduler_->Jobs().empty());
  // the plans that were stored and could not be scheduled were deleted again, with an entry each
  auto types = OpLogTypes();
  // Three of the five cases reach the store, the two bad times and "hour", so there are three
  // entries for adding and three for deleting. The two refused by validation write neither.
  EXPECT_EQ(std::count(types.begin(), types.end(), "添加指令状态清除配置"), 3);
  EXPECT_EQ(std::count(types.begin(), types.end(), "删除指令状态清除配置"), 3);
}

TEST_P(PlanLogicTest, UpdatesReplaceTheJob) {
  ASSERT_TRUE(
      Create(kTaskClean, R"({"name":"m","cycle":1,"cycle_type":"month","time_config":{"day":31,"hms":"01:00:00"}})"));
  auto job = plans_->FindJob(project_, kTaskClean, "m");
  ASSERT_TRUE(job);
  // Day 31 is lowered to 28, the last day that every month has, so the plan has a day to run on in
  // February too.
  EXPECT_EQ(job->Config.Input.TimeConfig.Day, 28);

  // A partial change: it gives a new name, cycle and time but neither cycle type nor day, so it
  // shows what the merge does with fields the request leaves out.
  auto change = Plan(R"({"name":"m2","cycle":2,"time_config":{"hms":"02:00:00"}})");
  auto r = plans_->UpdateConfig(bg_, project_, "m", kTaskClean, change, {"u2", ""});
  ASSERT_TRUE(r) << errors::Text(r.error());
  EXPECT_FALSE(plans_->FindJob(project_, kTaskClean, "m"));
  auto renamed = plans_->FindJob(project_, kTaskClean, "m2");
  ASSERT_TRUE(renamed);
  // The new job takes the place of the old one. Were the job under the old name kept, the plan
  // would run on both schedules.
  EXPECT_EQ(scheduler_->Jobs(), std::vector{renamed->Job});
  EXPECT_EQ(renamed->Config.Input.TimeConfig.Day, 1);  // the request, validated before the merge, had no day
  EXPECT_EQ(renamed->Config.Input.Cycle, 2);
  auto stored = plans_->GetByName(bg_, project_, "m2", kTaskClean);
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ((*stored)->Input.TimeConfig.HMS, "02:00:00");
  // The update was made by u2, yet the plan still belongs to u1: changing a plan does not change
  // its owner.
  EXPECT_EQ((*stored)->User.UserName, "u1");

  auto missing = Plan(R"({"name":"z","cycle":1})");
  auto none = plans_->UpdateConfig(bg_, project_, "nope", kTaskClean, missing, {});
  ASSERT_FALSE(none);
  // A valid change to a name that is not stored is told apart from a change without a name, which
  // is refused as invalid although the plan "m2" exists.
  EXPECT_EQ(CodeOf(none.error()), errors::code::kPlanNotFound);
  auto unnamed = Plan(R"({"cycle":1})");
  EXPECT_EQ(CodeOf(plans_->UpdateConfig(bg_, project_, "m2", kTaskClean, unnamed, {}).error()),
            errors::code::kPlanInvalid);
}

// An update cannot take the name of another plan of its task type, and the database holds the rule too.
TEST_P(PlanLogicTest, AnUpdateCannotTakeAnotherPlansName) {
  const char* daily = R"({"cycle":1,"cycle_type":"day","time_config":{"hms":"10:00:00"}})";
  for (const char* name : {"a", "b"}) {
    auto p = Plan(daily);
    p.Input.PlanName = name;
    ASSERT_TRUE(plans_->CreateConfig(bg_, project_, kTaskClean, p, {"u1", ""})) << name;
  }
  auto arc = Plan(daily);
  arc.Input.PlanName = "c";
  ASSERT_TRUE(plans_->CreateConfig(bg_, project_, kTaskArchive, arc, {"u1", ""}));
  // The job handles are kept to compare identity later. An equal handle shows that the refused
  // update did not replace a job by another with the same schedule.
  const auto jobA = plans_->FindJob(project_, kTaskClean, "a")->Job;
  const auto jobB = plans_->FindJob(project_, kTaskClean, "b")->Job;

  // Cycle and time both differ from the stored 1 and 10:00:00, so even a partly applied update
  // would show in the rows.
  auto change = Plan(R"({"name":"b","cycle":3,"time_config":{"hms":"11:00:00"}})");
  auto r = plans_->UpdateConfig(bg_, project_, "a", kTaskClean, change, {"u2", ""});
  ASSERT_FALSE(r);
  EXPECT_EQ(CodeOf(r.error()), errors::code::kPlanNameExists);
  EXPECT_EQ(errors::Text(r.error()), "配置名称 [b] 已经存在");
  // Both plans are checked, since a rename let through could damage either the plan being renamed
  // or the one whose name was wanted.
  for (const char* name : {"a", "b"}) {
    auto stored = plans_->GetByName(bg_, project_, name, kTaskClean);
    ASSERT_TRUE(stored && *stored) << name;
    EXPECT_EQ((*stored)->Input.Cycle, 1) << name;
    EXPECT_EQ((*stored)->Input.TimeConfig.HMS, "10:00:00") << name;
  }
  EXPECT_EQ(plans_->FindJob(project_, kTaskClean, "a")->Job, jobA);
  EXPECT_EQ(plans_->FindJob(project_, kTaskClean, "b")->Job, jobB);
  EXPECT_EQ(scheduler_->Jobs().size(), 3u);

  // the name of a plan of the other task type is free, and so is the plan's own
  auto toArchiveName = Plan(R"({"name":"c","cycle":2})");
  ASSERT_TRUE(plans_->UpdateConfig(bg_, project_, "a", kTaskClean, toArchiveName, {"u2", ""}));
  auto same = Plan(R"({"name":"c","cycle":4})");
  ASSERT_TRUE(plans_->UpdateConfig(bg_, project_, "c", kTaskClean, same, {"u2", ""}));
  // Two plans are now named "c". The clean one has cycle 4 and the archive one still has 1, so the
  // updates were matched by task type as well as by name.
  EXPECT_EQ((*plans_->GetByName(bg_, project_, "c", kTaskClean))->Input.Cycle, 4);
  EXPECT_EQ((*plans_->GetByName(bg_, project_, "c", kTaskArchive))->Input.Cycle, 1);

  // a second row of a name and task type is refused by the database itself
  auto row = (*plans_->GetByName(bg_, project_, "b", kTaskClean))->ToEntity();
  ASSERT_TRUE(row);
  // With an id of its own the row can clash only on name and task type. Saving it directly passes
  // by the check in the plan logic, which leaves the refusal to the database.
  row->ID = "another-id";
  EXPECT_FALSE(db_->Save(bg_, project_, model::kDriverInstructCronTable, *row));
  row->TaskType = kTaskArchive;
  // The same row as an archive plan is accepted, because no archive plan is named "b".
  EXPECT_TRUE(db_->Save(bg_, project_, model::kDriverInstructCronTable, *row));
}

// A plan name selects that plan only, on both servers: names that differ by case or trailing blanks are
// other plans, each with its job, and a delete takes the plan it names and that plan's job.
TEST_P(PlanLogicTest, NamesThatDifferByCaseOrTrailingBlanksAreOtherPlans) {
  const char* daily = R"({"cycle":1,"cycle_type":"day","time_config":{"hms":"10:00:00"}})";
  const std::vector<std::string> names = {"Nightly", "nightly", "Nightly ", "NIGHTLY"};
  for (size_t i = 0; i < names.size(); ++i) {
    auto p = Plan(daily);
    p.Input.PlanName = names[i];
    // The cycle, 1 to 4, marks each plan, so that reading one back shows whether the right row was
    // found and not merely one with a similar name.
    p.Input.Cycle = static_cast<int64_t>(i) + 1;
    auto made = plans_->CreateConfig(bg_, project_, kTaskClean, p, {"u1", ""});
    ASSERT_TRUE(made) << "[" << names[i] << "]: " << errors::Text(made.error());
  }
  for (size_t i = 0; i < names.size(); ++i) {
    auto got = plans_->GetByName(bg_, project_, names[i], kTaskClean);
    ASSERT_TRUE(got && *got) << "[" << names[i] << "]";
    EXPECT_EQ((*got)->Input.PlanName, names[i]);
    EXPECT_EQ((*got)->Input.Cycle, static_cast<int64_t>(i) + 1);
  }
  // This spelling, capitals with a trailing blank, was not created. A comparison that ignores
  // trailing blanks would find "NIGHTLY" here.
  EXPECT_FALSE(*plans_->GetByName(bg_, project_, "NIGHTLY ", kTaskClean));
  EXPECT_EQ(scheduler_->Jobs().size(), 4u);

  // Deleting a name that is not stored is no error: the answer is 0, and the four jobs stay.
  EXPECT_EQ(plans_->DeleteConfigs(bg_, project_, kTaskClean, {"NIGHTLY "}, {"u1", ""}), 0);
  EXPECT_EQ(scheduler_->Jobs().size(), 4u);
  EXPECT_EQ(plans_->DeleteConfigs(bg_, project_, kTaskClean, {"Nightly"}, {"u1", ""}), 1);
  EXPECT_FALSE(plans_->FindJob(project_, kTaskClean, "Nightly"));
  EXPECT_EQ(scheduler_->Jobs().size(), 3u);
  auto left = plans_->QueryConfigs(bg_, project_, {}, kTaskClean);
  ASSERT_TRUE(left) << errors::Text(left.error());
  std::vector<std::string> kept;
  for (const auto& p : left->Rows) {
    kept.push_back(p.Input.PlanName);
    // Each plan still stored must still have its job, which a count of jobs alone would not show.
    EXPECT_TRUE(plans_->FindJob(project_, kTaskClean, p.Input.PlanName)) << "[" << p.Input.PlanName << "]";
  }
  std::sort(kept.begin(), kept.end());
  // The sort goes by bytes, with capitals before small letters: "NIGHTLY" comes before "Nightly "
  // because "I" is less than "i", and "nightly" comes last.
  EXPECT_EQ(kept, (std::vector<std::string>{"NIGHTLY", "Nightly ", "nightly"}));
}

// Plan names are compared whole on both servers: a new plan or a rename may have a name of at most 191
// characters (what MySQL's index holds of a text), and names that differ only past 190 characters are
// two plans. A longer name is refused up front, and a refused rename leaves the plan as it was.
TEST_P(PlanLogicTest, PlanNamesAreComparedWholeUpToTheirLimit) {
  const char* daily = R"({"cycle":1,"cycle_type":"day","time_config":{"hms":"10:00:00"}})";
  std::string wide;
  // Each of these characters takes three bytes in UTF-8, so the name has 191 characters in 573
  // bytes. That it is accepted shows that the limit counts characters.
  for (int i = 0; i < 191; ++i) wide += "名";
  struct Case {
    std::string name;
    bool stored;
  };
  // The refused names have 197, 198 and 192 characters. The two of 190 letters and a last one are
  // exactly 191 long and differ in that last character alone, so a comparison cut at 190 would
  // take them for one plan.
  const Case cases[] = {
      {std::string(191, 'L') + "-first", false},
      {std::string(191, 'L') + "-second", false},
      {std::string(190, 'L') + "a", true},
      {std::string(190, 'L') + "b", true},
      {wide, true},
      {wide + "名", false},
  };
  for (const auto& c : cases) {
    auto p = Plan(daily);
    p.Input.PlanName = c.name;
    auto r = plans_->CreateConfig(bg_, project_, kTaskClean, p, {"u1", ""});
    EXPECT_EQ(static_cast<bool>(r), c.stored) << c.name.size() << " bytes";
    if (c.stored) {
      EXPECT_TRUE(plans_->FindJob(project_, kTaskClean, c.name)) << c.name.size() << " bytes";
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(CodeOf(r.error()), errors::code::kPlanInvalid);
    EXPECT_EQ(errors::Text(r.error()), "定时任务配置不合规:计划名称不能超过191个字符");
  }
  // One job for each accepted name: the two that end in "a" and "b", and the wide one.
  EXPECT_EQ(scheduler_->Jobs().size(), 3u);

  const std::string name = std::string(190, 'L') + "a";
  const auto job = plans_->FindJob(project_, kTaskClean, name)->Job;
  auto rename = Plan(R"({"cycle":2,"time_config":{"hms":"11:00:00"}})");
  // One character over the limit. The change also carries a new cycle and time, so the checks
  // below would notice if any of it had been stored.
  rename.Input.PlanName = std::string(192, 'L');
  auto r = plans_->UpdateConfig(bg_, project_, name, kTaskClean, rename, {"u2", ""});
  ASSERT_FALSE(r);
  EXPECT_EQ(CodeOf(r.error()), errors::code::kPlanInvalid);
  auto stored = plans_->GetByName(bg_, project_, name, kTaskClean);
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ((*stored)->Input.Cycle, 1);
  EXPECT_EQ(plans_->FindJob(project_, kTaskClean, name)->Job, job);
  EXPECT_EQ(scheduler_->Jobs().size(), 3u);
}

// Where a table's name column still compares without regard to case (MySQL, a column the store cannot
// convert: here one with a default), a delete by another spelling takes the stored plan, and its job
// goes with it.
TEST_P(PlanLogicTest, ADeleteRemovesTheJobOfThePlanItDeleted) {
  // The skip ends the test here for PostgreSQL; the statement below is written in MySQL's syntax.
  if (GetParam() != "mysql") GTEST_SKIP() << "PostgreSQL compares every name exactly";
  ASSERT_TRUE(
      Create(kTaskClean, R"({"name":"Nightly","cycle":1,"cycle_type":"day","time_config":{"hms":"10:00:00"}})"));
  auto* store = static_cast<service::ormdb::ormdb*>(db_.get());
  // Gives the name column a collation that ignores case, after the plan is stored, so that
  // "NIGHTLY" and "Nightly" are equal to the database but remain different keys among the jobs.
  auto loose = store->DB()->Run(bg_,
                                "ALTER TABLE " + store->GetTableName(project_, model::kDriverInstructCronTable) +
                                    " MODIFY `name` text CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci NOT NULL "
                                    "DEFAULT ''",
                                {});
  ASSERT_TRUE(loose) << errors::Text(loose.error());
  // The database matches the stored "Nightly" and counts one deletion. The job has to be removed
  // under the name of the deleted plan: removed under the requested spelling, it would not be
  // found and would keep running.
  EXPECT_EQ(plans_->DeleteConfigs(bg_, project_, kTaskClean, {"NIGHTLY"}, {"u1", ""}), 1);
  EXPECT_FALSE(plans_->FindJob(project_, kTaskClean, "Nightly"));
  EXPECT_TRUE(scheduler_->Jobs().empty());
}

// A new plan with the id of a stored one (of either task type) is refused in the service's words, naming
// the id; the stored plan and its job stay, and the refused one gets none.
TEST_P(PlanLogicTest, ANewPlanWithATakenIdIsRefusedNamingTheId) {
  auto first = Create(kTaskClean, R"({"name":"first","cycle":1,"cycle_type":"day","time_config":{"hms":"10:00:00"}})");
  ASSERT_TRUE(first) << errors::Text(first.error());
  auto second = Plan(R"({"name":"second","cycle":2,"cycle_type":"day","time_config":{"hms":"11:00:00"}})");
  // The id is the only clash: name, task type, cycle and time all differ from the first plan, so
  // the refusal must come from the id and must hold across task types.
  second.Input.Id = first->Input.Id;
  auto r = plans_->CreateConfig(bg_, project_, kTaskArchive, second, {"u1", ""});
  ASSERT_FALSE(r);
  // Turns the error into what a client would receive, so the test covers the code, the field and
  // the wording, not just the fact of a failure.
  auto answer = errors::PrepareAnswer(r.error());
  EXPECT_EQ(answer.err.Code, errors::code::kStoreStatement);
  EXPECT_EQ(answer.err.Field, "id");
  EXPECT_EQ(answer.err.Message, "配置 id [" + first->Input.Id + "] 已经存在");
  EXPECT_EQ(answer.detail, answer.err.Message);

  auto stored = plans_->GetByName(bg_, project_, "first", kTaskClean);
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ((*stored)->Input.Cycle, 1);
  EXPECT_FALSE(*plans_->GetByName(bg_, project_, "second", kTaskArchive));
  // The first plan's job is the whole list, so the refused plan was not scheduled, neither beside
  // the stored one nor in its place.
  EXPECT_EQ(scheduler_->Jobs(), std::vector{plans_->FindJob(project_, kTaskClean, "first")->Job});
}

// An update the scheduler refuses leaves the stored plan and its job as they were.
TEST_P(PlanLogicTest, ARefusedUpdateChangesNothing) {
  ASSERT_TRUE(Create(kTaskClean, R"({"name":"m","cycle":1,"cycle_type":"day","time_config":{"hms":"10:00:00"}})"));
  const auto job = plans_->FindJob(project_, kTaskClean, "m")->Job;
  // Taken after the plan is created, so that the comparison at the end covers the refused updates
  // alone.
  const size_t entries = OpLogs().size();
  // One change renames the plan and has an impossible hour; the other keeps the name and has an
  // unknown cycle type. The first could leave a row under a new name, the second could overwrite
  // the existing one.
  struct Case {
    const char* body;
    int64_t code;
  } cases[] = {
      {R"({"name":"m2","cycle":2,"time_config":{"hms":"25:00:00"}})", errors::code::kPlanSchedule},
      {R"({"name":"m","cycle":2,"cycle_type":"hour","time_config":{"hms":"10:00:00"}})", errors::code::kPlanCycleType},
  };
  for (const auto& c : cases) {
    auto change = Plan(c.body);
    auto r = plans_->UpdateConfig(bg_, project_, "m", kTaskClean, change, {"u2", ""});
    ASSERT_FALSE(r) << c.body;
    EXPECT_EQ(CodeOf(r.error()), c.code) << c.body;
    auto stored = plans_->GetByName(bg_, project_, "m", kTaskClean);
    ASSERT_TRUE(stored && *stored) << c.body;
    EXPECT_EQ((*stored)->Input.Cycle, 1) << c.body;
    EXPECT_EQ((*stored)->Input.CycleType, "day") << c.body;
    EXPECT_EQ((*stored)->Input.TimeConfig.HMS, "10:00:00") << c.body;
    EXPECT_FALSE(*plans_->GetByName(bg_, project_, "m2", kTaskClean)) << c.body;
    auto still = plans_->FindJob(project_, kTaskClean, "m");
    ASSERT_TRUE(still) << c.body;
    // The same handle as before means that the old job was never taken out, so no run could be
    // missed while the update was being refused.
    EXPECT_EQ(still->Job, job) << c.body;
    EXPECT_EQ(still->Config.Input.Cycle, 1) << c.body;
    EXPECT_EQ(scheduler_->Jobs(), std::vector{job}) << c.body;
  }
  EXPECT_EQ(OpLogs().size(), entries);  // nothing changed, so nothing was logged
}

TEST_P(PlanLogicTest, StoredPlansAreScheduledAgainAfterARestart) {
  ASSERT_TRUE(Create(kTaskClean, R"({"name":"d","cycle":1,"cycle_type":"day","time_config":{"hms":"10:00:00"}})"));
  // Both plans are named "d", so the restart also has to keep the two task types apart when it
  // schedules them again.
  ASSERT_TRUE(
      Create(kTaskArchive,
             R"({"name":"d","cycle":2,"cycle_type":"year","time_config":{"month":"MAR","day":15,"hms":"10:30:00"}})"));
  plans_.reset();  // the service stops: the jobs go with it
  EXPECT_TRUE(scheduler_->Jobs().empty());

  // Two projects are answered, of which the second has no plans created in it. Start must get past
  // it without an error and without adding a job.
  Answer(kQueryProject, fmt::format(R"([{{"id":"{}"}},{{"id":"{}x"}}])", project_, project_));
  // A new object on the same database and scheduler stands for the restarted service: it knows no
  // jobs until Start reads the stored plans.
  plans_ = NewInstructCycle(model_, scheduler_, clock_);
  ASSERT_EQ(plans_->Start(), nullptr);
  auto clean = plans_->FindJob(project_, kTaskClean, "d");
  auto archive = plans_->FindJob(project_, kTaskArchive, "d");
  ASSERT_TRUE(clean && archive);
  EXPECT_EQ(scheduler_->Jobs().size(), 2u);
  // The date comes entirely from the stored plan: the next 15 March at 10:30.
  EXPECT_EQ(timex::FormatRFC3339(archive->Job->NextRun()), timex::FormatRFC3339(L(2024, 3, 15, 10, 30)));

  fake_.Set(kQueryProject, testkit::core::Answer{{}, 14, "unavailable"});
  auto failed = NewInstructCycle(model_, scheduler_, clock_);
  // Without the list of projects there is nothing to go through, and Start reports that instead of
  // coming up with no plans scheduled.
  EXPECT_NE(failed->Start(), nullptr);
}

// The job is due every year, and its body decides whether the year counts. With a cycle of 2 from
// 2024 on, 2024 and 2026 act, while 2025 is one year off and is passed over.
TEST_P(PlanLogicTest, YearlyPlanActsEveryCycleYears) {
  ASSERT_TRUE(
      Create(kTaskArchive,
             R"({"name":"y","cycle":2,"cycle_type":"year","time_config":{"month":"MAR","day":15,"hms":"10:30:00"}})"));
  auto job = plans_->FindJob(project_, kTaskArchive, "y")->Job;
  logger::testing::LogCapture capture(5);
  size_t logs = OpLogs().size();
  FireAt(L(2024, 3, 15, 10, 30), logs);
  EXPECT_EQ(OpLogs().back().Type, "定时归档指令状态");
  logs = OpLogs().size();
  clock_.Set(L(2025, 3, 15, 10, 30));  // runs, but 2025 is not one of its years
  // A year that is passed over writes no operation-log entry, so FireAt would wait in vain; the
  // debug line is the sign that the run took place. Waiting for it also keeps the clock from
  // moving on to 2026 before the run of 2025 is over.
  ASSERT_TRUE(Eventually([&] { return !Lines(capture, "DEBUG", "年度计划y今年不执行").empty(); }));
  FireAt(L(2026, 3, 15, 10, 30), logs);
  // The count was taken before 2025, so exactly one more entry shows both that 2026 acted and that
  // 2025 wrote nothing.
  EXPECT_EQ(OpLogs().size(), logs + 1);
  // The scheduler counts the run of 2025 too, although it changed no records.
  EXPECT_EQ(job->RunCount(), 3);
}

TEST_P(PlanLogicTest, OneTimeRuns) {
  Seed(Many("old", 3, L(2023, 12, 1)));
  Seed(Many("new", 2, L(2024, 1, 8)));
  // The last argument puts these two into the archive tables, one on each side of the seven-day
  // limit used below.
  Seed({{.id = "arc-old", .time = L(2023, 12, 1)}, {.id = "arc-new", .time = L(2024, 1, 9)}}, true);

  struct Refusal {
    entity::OnetimeConfig req;
    int64_t code;
  };
  // In order: a range without any time, a time that cannot be read, an unknown action, and a
  // duration of zero, which would keep nothing. Each is refused before any work starts; a record
  // deleted here would be missing from the counts below.
  Refusal refusals[] = {
      {{.ActionType = "between"}, errors::code::kPlanOnetime},
      {{.ActionType = "between", .Time = {.Gt = "2024-01-01 00:00:00", .Gte = "yesterday"}},
       errors::code::kPlanInvalid},
      {{.ActionType = "sometime"}, errors::code::kPlanOnetime},
      {{.ActionType = "retained", .Duration = 0}, errors::code::kDriverInstructLogTimeRange},
  };
  for (const auto& r : refusals) {
    auto n = plans_->ExecOnetime(bg_, project_, kTaskClean, r.req);
    ASSERT_FALSE(n);
    EXPECT_EQ(CodeOf(n.error()), r.code) << errors::Text(n.error());
  }

  // keep the last 7 days, archived records of the same range included
  auto n =
      plans_->ExecOnetime(bg_, project_, kTaskClean,
                          {.ActionType = "retained", .Duration = 7, .User = {"u3", "10.0.0.9"}, .CleanArchive = true});
  ASSERT_TRUE(n) << errors::Text(n.error());
  EXPECT_EQ(n->Processed, 3);
  EXPECT_EQ(n->ArchivedDeleted, 1);
  model_->WaitIdle();
  // The two live records of 8 January and the archived "arc-new" of 9 January are within the last
  // seven days and stay, each with its relation and log.
  EXPECT_EQ(Counts(), (Vec{2, 2, 2, 1, 1, 1}));
  auto entry = OpLogs().back();
  EXPECT_EQ(entry.Diff, "执行一次性清除指令状态,清除3条,清除同范围归档指令记录1条");
  // A one-time run is logged under the user given in the request, not under the owner of a plan.
  EXPECT_EQ(entry.User.Id, "u3");

  // a lone start means from that time on
  n = plans_->ExecOnetime(bg_, project_, kTaskClean, {.ActionType = "between", .Time = {.Gte = "2024-01-08 00:00:00"}});
  ASSERT_TRUE(n) << errors::Text(n.error());
  // The two records of 8 January are the only live ones left, and both fall in the open range.
  EXPECT_EQ(n->Processed, 2);
}

// A table record's id is matched as a whole id, its "%", "_" and "\\" included: a clean, an archive and a
// periodic plan take the one record that holds it and leave the others of the same table alone.
TEST_P(PlanLogicTest, ATableRecordIdWithPatternCharactersMatchesOnlyItself) {
  // The records are JSON texts, so the id of a single backslash is written as two. "%" used as a
  // pattern would match all seven holders, and "_" any single character. "both" has one id made of
  // the three characters, which must not count as holding any of them.
  const std::vector<std::pair<std::string, std::string>> holders = {
      {"pct", R"(["%"])"},    {"und", R"(["_"])"},      {"bsl", R"(["\\"])"},    {"x", R"(["x"])"},
      {"xy", R"(["x","y"])"}, {"quote", R"(["a\"b"])"}, {"both", R"(["%_\\"])"},
  };
  const std::map<std::string, std::string> holderOf = {{"%", "pct"}, {"_", "und"}, {"\\", "bsl"}};
  // Seeds the holders into table `table` (live, and archived when asked) and answers their ids.
  auto seed = [&](const std::string& table, bool archived) {
    std::vector<Seeded> rows;
    for (const auto& [name, records] : holders) {
      // The table name leads each id, so the same seven holders can be seeded again for another
      // table without a clash.
      rows.push_back({.id = table + "-" + name, .time = L(2024, 1, 2), .table = table, .records = records});
    }
    Seed(rows);
    if (archived) Seed(rows, true);
  };
  auto left = [&](const char* tableName, const std::string& table) {
    std::vector<entity::DriverInstruct> rows;
    service::ormdb::QueryOption q;
    q.Filter = {{"table", table}};
    q.Sort = {{"id", 1}};
    auto n = db_->FindFilter(bg_, project_, tableName, q, &rows);
    EXPECT_TRUE(n) << errors::Text(n.error());
    std::vector<std::string> ids;
    // Cuts off the table name and the dash, so "tc0-pct" becomes "pct" and can be compared with
    // the holders' names.
    for (const auto& r : rows) ids.push_back(r.ID.substr(table.size() + 1));
    return ids;
  };
  // The names that must survive a run for the id: the six holders left when its own is taken out,
  // sorted as the rows are.
  auto others = [&](const std::string& id) {
    std::vector<std::string> out;
    for (const auto& [name, records] : holders) {
      if (name != holderOf.at(id)) out.push_back(name);
    }
    std::sort(out.begin(), out.end());
    return out;
  };
  // Builds the condition for one record of one table. The table keeps each run to its own seeded
  // rows, so that one round cannot disturb the counts of another.
  auto condition = [](const std::string& id, const std::string& table) {
    entity::Condition cond;
    cond.TableRecord = entity::TableRecordSchema{.ID = id};
    cond.Tables.emplace_back().ID = table;
    return cond;
  };
  const entity::OperationTime all{.Lte = "2024-01-05 00:00:00", .Gte = "2024-01-01 00:00:00"};

  int round = 0;
  for (const std::string id : {"%", "_", "\\"}) {
    SCOPED_TRACE("id " + id);
    // a one-time clean, archived records of the range included
    const std::string cleaned = "tc" + std::to_string(round);
    seed(cleaned, true);
    auto n = plans_->ExecOnetime(
        bg_, project_, kTaskClean,
        {.ActionType = "between", .Condition = condition(id, cleaned), .Time = all, .CleanArchive = true});
    ASSERT_TRUE(n) << errors::Text(n.error());
    EXPECT_EQ(n->Processed, 1);
    EXPECT_EQ(n->ArchivedDeleted, 1);
    // a one-time archive
    const std::string archived = "ta" + std::to_string(round);
    seed(archived, false);
    n = plans_->ExecOnetime(bg_, project_, kTaskArchive,
                            {.ActionType = "between", .Condition = condition(id, archived), .Time = all});
    ASSERT_TRUE(n) << errors::Text(n.error());
    EXPECT_EQ(n->Processed, 1);
    model_->WaitIdle();
    EXPECT_EQ(left(model::kDriverInstructTable, cleaned), others(id));
    // The clean also covered the archive, so the same six holders must remain there as among the
    // live records.
    EXPECT_EQ(left(model::kDriverInstructArchiveTable, cleaned), others(id));
    EXPECT_EQ(left(model::kDriverInstructTable, archived), others(id));
    // This table was seeded live only, so what its archive holds is exactly what the run moved:
    // the one matching record.
    EXPECT_EQ(left(model::kDriverInstructArchiveTable, archived), std::vector<std::string>{holderOf.at(id)});
    ++round;
  }

  // periodic plans: one clean plan per id, all run at 10:00
  round = 0;
  for (const std::string id : {"%", "_", "\\"}) {
    const std::string table = "tp" + std::to_string(round);
    seed(table, false);
    entity::CycleConfig plan = Plan(R"({"cycle":1,"cycle_type":"day","time_config":{"hms":"10:00:00"}})");
    plan.Input.PlanName = "p" + std::to_string(round);
    plan.Input.Condition = condition(id, table);
    ASSERT_TRUE(plans_->CreateConfig(bg_, project_, kTaskClean, plan, {"u1", ""}));
    ++round;
  }
  const size_t before = OpLogs().size();
  clock_.Set(L(2024, 1, 10, 10, 0, 0));
  // The three jobs come due at the same moment and may finish in any order, so the test waits for
  // three entries and does not look for a particular one.
  ASSERT_TRUE(Eventually([&] { return OpLogs().size() >= before + 3; }));
  model_->WaitIdle();
  round = 0;
  for (const std::string id : {"%", "_", "\\"}) {
    SCOPED_TRACE("plan of id " + id);
    EXPECT_EQ(left(model::kDriverInstructTable, "tp" + std::to_string(round)), others(id));
    ++round;
  }
  // Each plan must report a single record. A plan whose "%" worked as a pattern would report all
  // seven of its table.
  for (size_t i = before; i < OpLogs().size(); ++i) EXPECT_TRUE(OpLogs()[i].Diff.ends_with("清除指令状态1条"));
}

// Runs each test once per server. The text is what GetParam returns, so "mysql" here must match
// the comparison in the test that skips PostgreSQL.
INSTANTIATE_TEST_SUITE_P(Servers, PlanLogicTest, ::testing::Values("postgres", "mysql"));

}  // namespace
}  // namespace internal::bll
