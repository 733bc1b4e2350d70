/*
 * Runs the driver events against the record store under two database dialects, with a platform,
 * trigger and clock supplied by the base fixture. Reports go in through Handler, and the tests
 * then check the stored rows, the calls that reached the trigger and the captured log lines. Flows
 * wait until RunBackground is called, so a test can look at the state before and after they run.
 */
#include <future>

#include <gtest/gtest.h>

#include "errors/codes.h"
#include "internal/bll/bll_testing.h"
#include "logger/logger_testing.h"

namespace internal::bll::testing {
namespace {

namespace code = errors::code;
using service::timex::testing::ScopedTZ;

// Each test runs once per dialect named at the end, so expectations have to hold for both
// databases.
class Events : public RecordsTest {
 protected:
  service::entitys::DriverEvent Report(std::optional<int64_t> ms) {
    service::entitys::DriverEvent e;
    e.Table = "t1";
    e.ID = "d1";
    e.EventID = "alarm";
    e.UnixTime = ms;
    // 9007199254740993 is 2^53 + 1, which a double can't hold. It would come back as
    // 9007199254740992 if the data passed through floating point on its way to the store.
    e.Data = json::Value::parse(R"({"level":9007199254740993})");
    return e;
  }
  std::vector<entity::DriverEvent> Stored() {
    QueryOption q;
    // Reads through the model rather than DriverEvent::Query, so the rows appear as stored,
    // without the platform's join. A failed read marks the test as failed and yields an empty
    // list.
    auto page = events_->DriverEventModel->Query(bg, project_, q);
    EXPECT_TRUE(page) << errors::Text(page.error());
    return page ? page->Rows : std::vector<entity::DriverEvent>{};
  }
};

TEST_P(Events, AReportIsStoredAndHandedToTheTriggerOnce) {
  // POSIX zone strings count westward, so "XST-8" is eight hours ahead of UTC and 00:30 UTC reads
  // as 08:30 local.
  ScopedTZ tz("XST-8");
  platform_->AddTable("t1", "泵");
  // the caller's context ends before the background work runs: the trigger does not see it
  auto [caller, cancel] = ctx::WithTimeout(bg, std::chrono::hours(1));
  auto report = Report(1714523400987);  // 2024-05-01 08:30:00.987 local
  ASSERT_EQ(events_->Handler(caller, project_, report), nullptr);
  // Cancelled before the flow runs, so a flow still tied to the caller's context would show it in
  // the deadline and done checks below.
  cancel();
  EXPECT_EQ(triggers_->Events().size(), 0u);  // not yet: it runs in the background
  ASSERT_EQ(RunBackground(), 1u);

  auto calls = triggers_->Events();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].project, project_);
  EXPECT_EQ(calls[0].event, report);
  EXPECT_EQ(calls[0].module, "执行流程");
  EXPECT_EQ(calls[0].table, "t1");
  EXPECT_EQ(calls[0].tableData, "d1");
  EXPECT_FALSE(calls[0].deadline);
  EXPECT_FALSE(calls[0].done);

  auto rows = Stored();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].ID.size(), 24u);
  EXPECT_EQ(rows[0].Event, "alarm");
  EXPECT_EQ(rows[0].Table, "t1");
  EXPECT_EQ(rows[0].TableData, "d1");
  // The data is stored as JSON text, with the large integer digit for digit.
  EXPECT_EQ(rows[0].Data, R"({"level":9007199254740993})");
  EXPECT_EQ(rows[0].DataType, "object");
  ASSERT_TRUE(rows[0].Time);
  EXPECT_EQ(rows[0].Time->Point(), Local("2024-05-01 08:30:00"));  // to the whole second
}

TEST_P(Events, AReportWithoutTimeIsStoredNow) {
  platform_->AddTable("t1");
  // Absent, zero and negative are the three forms of a report without a time.
  for (std::optional<int64_t> ms : {std::optional<int64_t>(), std::optional<int64_t>(0), std::optional<int64_t>(-5)}) {
    ASSERT_EQ(events_->Handler(bg, project_, Report(ms)), nullptr);
  }
  auto rows = Stored();
  // The three reports are otherwise identical, yet all are stored: without a time no id is derived
  // from the content, so none counts as a repeat.
  ASSERT_EQ(rows.size(), 3u);
  for (const auto& r : rows) EXPECT_EQ(r.Time->Point(), clock_.Now());
}

TEST_P(Events, AReportSentAgainIsAnsweredAsStoredAndStoredOnce) {
  platform_->AddTable("t1");
  auto report = Report(1714523400987);
  ASSERT_EQ(events_->Handler(bg, project_, report), nullptr);
  // the driver lost the first answer and sends the same report again
  ASSERT_EQ(events_->Handler(bg, project_, report), nullptr);
  EXPECT_EQ(Stored().size(), 1u);
  EXPECT_EQ(RunBackground(), 1u);  // its flows run once
  // the same event at another time is another event
  ASSERT_EQ(events_->Handler(bg, project_, Report(1714523400988)), nullptr);
  EXPECT_EQ(Stored().size(), 2u);
  EXPECT_EQ(RunBackground(), 1u);
}

TEST_P(Events, AFlowThePoolCannotTakeIsLoggedWithItsEventAndCounted) {
  logger::testing::LogCapture logs;
  platform_->AddTable("t1");
  // one worker, held, and no room to wait: the next flow is dropped
  auto pool = std::make_shared<service::executor::Bounded>(
      service::executor::Bounded::Options{.name = "driver-event", .workers = 1, .queue = 0, .log_drops = false});
  // The submitted task blocks on this promise and so occupies the only worker until the gate
  // opens.
  std::promise<void> gate;
  ASSERT_TRUE(pool->TrySubmit(bg, [held = gate.get_future().share()] { held.wait(); }));
  // A second object over the same model and trigger, so only the pool differs from the fixture's.
  DriverEvent events(events_->DriverEventModel, triggers_, pool, clock_);

  // The logged time follows the local zone; fixing it to UTC gives the exact text with a trailing
  // Z expected below.
  ScopedTZ tz("UTC0");
  ASSERT_EQ(events.Handler(bg, project_, Report(1714523400987), "modbus/svc-1"), nullptr);
  EXPECT_EQ(Stored().size(), 1u);  // the event is kept
  EXPECT_EQ(events.DroppedFlows(), 1u);
  // The worker has to be released before the shutdown, because its task can't end while the gate
  // is closed.
  gate.set_value();
  pool->Shutdown();
  // With the pool shut down, an empty list shows that the flow was dropped and not merely late.
  EXPECT_TRUE(triggers_->Events().empty());

  int warned = 0;
  for (const auto& r : logs.Records()) {
    const std::string msg = r.value("msg", "");
    // The drop must be reported once, by Handler with the event's details, and not a second time
    // by the pool.
    EXPECT_EQ(msg.find("队列已满"), std::string::npos) << "the pool logs the drop too";
    if (msg.starts_with("驱动事件流程被丢弃: ")) {
      ++warned;
      EXPECT_EQ(r.value("level", ""), "WARN");
      EXPECT_EQ(msg, "驱动事件流程被丢弃: 项目=" + project_ +
                         ",驱动=modbus/svc-1,时间=2024-05-01T00:30:00Z,表=t1,设备=d1,事件=alarm,丢弃总数=1");
    }
  }
  EXPECT_EQ(warned, 1);
}

TEST_P(Events, AReportForATableThePlatformCannotGiveIsRefused) {
  logger::testing::LogCapture logs;
  // unknown table, and no table at all (the platform refuses an empty id)
  for (const char* table : {"nope", ""}) {
    auto r = Report(std::nullopt);
    r.Table = table;
    auto err = events_->Handler(bg, project_, r);
    EXPECT_EQ(CodeOf(err), code::kDriverEventTable) << table;
  }
  // Neither report may leave a flow waiting or a row behind, since the table lookup comes before
  // both steps.
  EXPECT_EQ(RunBackground(), 0u);
  EXPECT_TRUE(Stored().empty());
  bool logged = false;
  for (const auto& rec : logs.Records()) {
    logged |= rec.value("msg", "").starts_with("查询表 nope 事件信息错误, ");
  }
  EXPECT_TRUE(logged);
}

TEST_P(Events, AFailingTriggerIsLoggedAndLeavesTheReportStored) {
  logger::testing::LogCapture logs;
  platform_->AddTable("t1");
  triggers_->failure = errors::New("flow down");
  // The report is answered before the trigger runs, so its failure can't reach the driver and
  // shows up only in the log.
  ASSERT_EQ(events_->Handler(bg, project_, Report(std::nullopt)), nullptr);
  RunBackground();
  EXPECT_EQ(Stored().size(), 1u);
  bool logged = false;
  for (const auto& rec : logs.Records()) {
    logged |= rec.value("msg", "") == "执行驱动事件触发流程: 表=t1,设备=d1. 触发错误" &&
              rec.dump().find("flow down") != std::string::npos;
  }
  EXPECT_TRUE(logged);
}

TEST_P(Events, ReadsJoinTablesAndRecords) {
  logger::testing::LogCapture logs(5);
  platform_->AddTable("t1", "泵");
  platform_->AddTable("t2");
  // The extra field is there to show that the list leaves it out.
  platform_->AddRecord("t1", {{"id", "d1"}, {"name", "泵1"}, {"extra", 1}});
  // The cases are a record that exists, one that doesn't, and the same record id in a table where
  // it doesn't exist. The last would wrongly get the name 泵1 if rows were matched by record id
  // alone.
  for (auto [table, record] : {std::pair{"t1", "d1"}, {"t1", "gone"}, {"t2", "d1"}}) {
    auto r = Report(std::nullopt);
    r.Table = table;
    r.ID = record;
    ASSERT_EQ(events_->Handler(bg, project_, r), nullptr);
  }
  QueryOption q;
  q.Sort["tableData"] = 1;
  q.Sorts = {{{"table", 1}}};
  q.WithCount = true;
  auto page = events_->Query(bg, project_, q);
  ASSERT_TRUE(page) << errors::Text(page.error());
  EXPECT_EQ(page->Count, 3);
  std::map<std::string, std::string> got;  // table/record -> JSON of table and tableData
  for (const auto& e : page->Rows) {
    got[e.Table->ID + "/" + e.TableData->at("id").get<std::string>()] =
        json::Marshal(e.Table).value() + " " + json::Marshal(e.TableData).value();
  }
  EXPECT_EQ(got["t1/d1"], R"({"id":"t1"} {"id":"d1","name":"泵1"})");
  EXPECT_EQ(got["t1/gone"], R"({"id":"t1"} {"id":"gone"})");  // the record no longer exists
  EXPECT_EQ(got["t2/d1"], R"({"id":"t2"} {"id":"d1"})");
  bool logged = false;
  // The tables are printed in sorted order, but the ids within t1 follow the order of the rows, so
  // both orders are accepted.
  for (const auto& rec : logs.Records())
    logged |= rec.value("msg", "") == "数据数组: map[t1:[d1 gone] t2:[d1]]" ||
              rec.value("msg", "") == "数据数组: map[t1:[gone d1] t2:[d1]]";
  EXPECT_TRUE(logged);

  // one event: the table definition and the whole record
  auto one = events_->Get(bg, project_, page->Rows[0].ID);
  ASSERT_TRUE(one) << errors::Text(one.error());
  // Only t1 was given a title, so the expected text depends on which event came first.
  EXPECT_EQ(one->Table->Title, page->Rows[0].Table->ID == "t1" ? "泵" : "");

  for (auto [fail, want] :
       {std::pair{"GetTableSchema", code::kDriverEventSchema}, {"QueryTableDataByTableId", code::kDriverEventRecord}}) {
    // The assignment replaces the whole set, so a single platform call fails in each round and its
    // own error code can be told apart.
    platform_->failures = {{fail, errors::New("down")}};
    QueryOption again;
    EXPECT_EQ(CodeOf(events_->Query(bg, project_, again).error()), want) << fail;
  }
  platform_->failures = {{"GetTableData", errors::New("down")}};
  for (const auto& e : page->Rows) {
    // Picks the event whose table and record both exist, so the injected failure is the only
    // reason for Get to fail.
    if (e.TableData->at("id") == "d1" && e.Table->ID == "t1") {
      EXPECT_EQ(CodeOf(events_->Get(bg, project_, e.ID).error()), code::kDriverEventRecord);
    }
  }
}

TEST_P(Events, PlainOperations) {
  ScopedTZ tz("XST-8");
  entity::DriverEventSchema e;
  // The event names no table, so reading it back needs no platform call and the test adds no
  // table.
  ASSERT_EQ(json::Unmarshal(R"({"id":"e1","event":"x","data":5,"time":"2024-05-01 08:00:00"})", e), nullptr);
  ASSERT_EQ(events_->Create(bg, project_, e), nullptr);
  // The data goes from a number to a string and back to a number, so each write has to carry the
  // type along with the value.
  e.Data = "on";
  ASSERT_EQ(events_->Update(bg, project_, "e1", e), nullptr);
  auto got = events_->Get(bg, project_, "e1");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Data, "on");
  e.Data = 7;
  ASSERT_EQ(events_->Replace(bg, project_, "e1", e), nullptr);
  EXPECT_EQ(events_->Get(bg, project_, "e1")->Data, 7);
  ASSERT_EQ(events_->Delete(bg, project_, "e1"), nullptr);
  // Reading a deleted event gives an empty record rather than an error, so the empty id is the
  // sign that it is gone.
  EXPECT_EQ(events_->Get(bg, project_, "e1")->ID, "");
}

// The dialect also serves as the suffix of the test name, which shows the database a failure
// belongs to.
INSTANTIATE_TEST_SUITE_P(Dialects, Events, ::testing::Values("postgres", "mysql"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace internal::bll::testing
