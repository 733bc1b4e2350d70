/*
 * Tests the driver-event trigger from both ends. The data tests feed settings and times straight
 * into GetDriverEventData and EventTimeText with a fake clock. The submission test puts events
 * into a small bounded pool whose trigger blocks on a gate, so that the pool fills up, then opens
 * the gate and reads the outcome from the recorded calls and the captured logs.
 */
#include "service/flow/driver_event.h"

#include <gtest/gtest.h>

#include "service/flow/errors.h"
#include "service/flow/flow_testing.h"
#include "service/flow/triggers.h"

#include <future>

namespace service::flow {
namespace {

using service::entitys::DriverEvent;
using service::entitys::FlowSchema;

// The settings are spliced in as raw JSON, so cases can hold wrongly typed ids. A parse failure is
// reported with the text but does not stop the test.
FlowSchema Flow(const std::string& settings) {
  FlowSchema f;
  EXPECT_EQ(json::Unmarshal(R"({"id":"f1","settings":)" + settings + "}", f), nullptr) << settings;
  return f;
}

TEST(DriverEventData, MatchesTableAndEvent) {
  ctx::FakeClock clock;
  DriverEvent ev{"t1", "d1", "e1", int64_t{0}, json::Value{{"v", 1}}};
  struct Case {
    std::string settings;
    std::string want;  // "" a match, "no" ErrDriverEventNotFlow, else the error's text
  } cases[] = {
      {R"({"table":{"id":"t1"},"event":{"id":"e1"}})", ""},
      {R"({"table":{"id":"t1"},"event":{"id":"e1"},"tableData":{"id":"other"}})", ""},
      {R"({"table":{"id":"t2"},"event":{"id":"e1"}})", "no"},
      {R"({"table":{"id":1},"event":{"id":"e1"}})", "no"},
      {R"({"event":{"id":"e1"}})", "no"},
      {R"({"table":{"id":"t1"}})", "no"},
      {R"({"table":{"id":"t1"},"event":"e1"})", "no"},
      {R"({"table":{"id":"t1"},"event":{"id":"e2"}})", "no"},
      {R"({"table":{"id":"t1"},"event":{}})", "节点配置中事件id格式错误"},
      {R"({"table":{"id":"t1"},"event":{"id":5}})", "节点配置中事件id格式错误"},
  };
  // Only an event entry that is an object with a missing or non-string id gives the text error; a
  // bad table id, or an event given as a plain string, counts as not listening.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.settings);
    auto r = GetDriverEventData(Flow(c.settings), ev, clock);
    if (c.want.empty()) {
      ASSERT_TRUE(r) << errors::Text(r.error());
      EXPECT_EQ(r->at("#$table"), json::Value::parse(R"({"id":"t1","_tableName":"table"})"));
      EXPECT_EQ(r->at("#$tableData"), json::Value::parse(R"({"id":"d1","_tableName":"t1"})"));
      EXPECT_EQ(r->at("e1"), ev.Data);
    } else if (c.want == "no") {
      ASSERT_FALSE(r);
      EXPECT_TRUE(errors::Is(r.error(), ErrDriverEventNotFlow));
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(errors::Text(r.error()), c.want);
    }
  }

  // The event's entry comes last and may take the place of another; absent data is an empty value.
  DriverEvent named{"t1", "d1", "time", std::nullopt, json::Value()};
  auto r = GetDriverEventData(Flow(R"({"table":{"id":"t1"},"event":{"id":"time"}})"), named, clock);
  ASSERT_TRUE(r);
  // The clock's text was stored under "time" first; null here shows that the event's data replaced
  // it.
  EXPECT_TRUE(r->at("time").is_null());
}

TEST(DriverEventData, TimesUpTo10To12AreSecondsAboveItMilliseconds) {
  // The expected texts are in UTC+8, so the zone is fixed: one second before the epoch reads
  // 07:59:59.
  testing::ZoneGuard zone("Asia/Shanghai");
  ctx::FakeClock clock(ctx::Time(std::chrono::seconds(1700000000)));
  struct Case {
    std::optional<int64_t> t;
    std::string want;
  } cases[] = {
      {std::nullopt, "2023-11-15 06:13:20"},
      {1700000000, "2023-11-15 06:13:20"},
      {1000000000000, "33658-09-27 09:46:40"},
      {1000000000001, "2001-09-09 09:46:40"},
      {1700000000999, "2023-11-15 06:13:20"},
      {-1, "1970-01-01 07:59:59"},
      {INT64_MIN, ""},  // far outside any calendar: written, not a crash
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.t ? std::to_string(*c.t) : "absent");
    const std::string got = EventTimeText(c.t, clock);
    // An empty want leaves the exact text open; only the check for non-empty text then applies.
    if (!c.want.empty()) {
      EXPECT_EQ(got, c.want);
    }
    EXPECT_FALSE(got.empty());
  }
}

// Records what it is asked and holds the worker until the test lets it go.
class HeldTriggers final : public Triggers {
 public:
  errors::Error TriggerExecCmdFlowLicense(const ctx::Context&, const std::string&, const TriggerType&,
                                          const std::string&, const json::Value&) override {
    return nullptr;
  }
  errors::Error TriggerExecDriverEvent(const ctx::Context& c, const std::string& projectId,
                                       const DriverEvent& event) override {
    {
      // Released before the wait below, so the mutex is not held while the gate is closed.
      std::lock_guard lk(mu);
      seen.push_back(projectId + "/" + event.EventID + "/" + logger::FromModuleContext(c) + "/" +
                     logger::FromTableDataContext(c));
    }
    gate.wait();
    return errors::Plain("flows unreadable");
  }
  std::promise<void> open;
  // Must stay declared after open: members are initialised in declaration order and this one takes
  // its future from open. Once open is set, later waits return at once.
  std::shared_future<void> gate{open.get_future().share()};
  std::mutex mu;
  std::vector<std::string> seen;
};

TEST(SubmitDriverEvent, RunsInTheBackgroundAndDropsWhatThePoolCannotHold) {
  testing::LogCapture logs;
  service::executor::Bounded pool({"driver-event", 1, 1});
  auto t = std::make_shared<HeldTriggers>();
  EXPECT_TRUE(SubmitDriverEvent(pool, t, "p1", DriverEvent{"t1", "d1", "e1"}));
  EXPECT_TRUE(SubmitDriverEvent(pool, t, "p1", DriverEvent{"t1", "d1", "e2"}));
  // While the gate is closed the pool takes e1 and e2; e3 is refused and counted as dropped.
  EXPECT_FALSE(SubmitDriverEvent(pool, t, "p1", DriverEvent{"t1", "d1", "e3"}));
  EXPECT_EQ(pool.Dropped(), 1u);
  t->open.set_value();
  ASSERT_TRUE(pool.WaitIdle(std::chrono::seconds(10)));
  // Read without the mutex, which relies on the pool being idle: no worker is still appending.
  EXPECT_EQ(t->seen, (std::vector<std::string>{"p1/e1/执行流程/d1", "p1/e2/执行流程/d1"}));

  int failed = 0, dropped = 0;
  for (const auto& r : logs.Records()) {
    const std::string msg = r.value("msg", "");
    if (msg == "执行驱动事件触发流程: 表=t1,设备=d1. 触发错误") {
      ++failed;
      EXPECT_EQ(r["detail"], "flows unreadable");
      EXPECT_EQ(r["projectId"], "p1");
    }
    if (msg.find("任务池=driver-event队列已满") != std::string::npos) ++dropped;
  }
  // e1 and e2 both ran and returned the error; e3 never ran and left only the full-queue record.
  EXPECT_EQ(failed, 2);
  EXPECT_EQ(dropped, 1);
}

}  // namespace
}  // namespace service::flow
