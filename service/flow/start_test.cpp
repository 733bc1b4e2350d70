/*
 * Checks the arguments GetParams builds from flow records given as JSON, along with what it does
 * to the caller's data map. The second test covers the start stamp: unique under a clock that
 * stands still, and written in the local zone.
 */
#include "service/flow/start.h"

#include <gtest/gtest.h>

#include "service/flow/flow_testing.h"
#include "service/util/timex/timex.h"

namespace service::flow {
namespace {

using service::entitys::FlowSchema;

// EXPECT is used because ASSERT needs a function that returns void; a record that does not parse
// still fails the test.
FlowSchema Flow(const std::string& json) {
  FlowSchema f;
  EXPECT_EQ(json::Unmarshal(json, f), nullptr) << json;
  return f;
}

TEST(GetParams, BuildsConfigurationElementAndVariables) {
  ctx::FakeClock clock;
  // A user is already present, to show that it is replaced and not kept.
  JSONMap data{{"cmdName", "open"}, {"__user__", "someone else"}};
  auto p =
      GetParams("p1", "u1", Flow(R"({"id":"f1","settings":{"b":2,"a":1},"notSaveLog":true,"publishFlow":[{"k":"v"}]})"),
                "user", "command", data, clock);
  ASSERT_TRUE(p) << errors::Text(p.error());
  EXPECT_EQ(p->config, R"([{"k":"v"}])");
  EXPECT_EQ(p->element, R"({"id":"f1","type":"command","_config":{"a":1,"b":2}})");
  EXPECT_EQ(p->variables.at("#project"), "p1");
  EXPECT_EQ(p->variables.at("__notSaveJobLog__"), true);
  // Compared after the call, so the copy must hold the two added entries as well.
  EXPECT_EQ(p->variables.at("f1"), json::Value(data));
  EXPECT_EQ(data.at("__user__"), "u1");  // replaced in the caller's map
  EXPECT_EQ(data.at("__triggerType__"), "user");
  // The project, the start stamp, the log flag and the data under the flow's id.
  EXPECT_EQ(p->variables.size(), 4u);

  // A driver event's start: empty texts, no settings, no flag.
  JSONMap event;
  p = GetParams("p1", "", Flow(R"({"id":"f2","publishFlow":[]})"), "", "driverEvent", event, clock);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->config, "[]");
  EXPECT_EQ(p->element, R"({"id":"f2","type":"driverEvent","_config":null})");
  EXPECT_EQ(p->variables.at("__notSaveJobLog__"), false);
  EXPECT_EQ(event.at("__user__"), "");
  EXPECT_EQ(event.at("__triggerType__"), "");

  JSONMap untouched{{"x", 1}};
  auto none = GetParams("p1", "u1", Flow(R"({"id":"f3","publishFlow":null})"), "user", "command", untouched, clock);
  ASSERT_FALSE(none);
  EXPECT_EQ(errors::Text(none.error()), "流程配置为空");
  EXPECT_EQ(untouched.size(), 1u);
}

TEST(GetParams, StartTimesAreUniqueWithinTheirMillisecondAndLocal) {
  // The clock stays at one reading, so any difference between the stamps comes from the stamping
  // itself.
  ctx::FakeClock clock(ctx::Time(std::chrono::milliseconds(1700000000500)));
  JSONMap d1, d2;
  auto f = Flow(R"({"id":"f","publishFlow":[]})");
  auto a = GetParams("p", "", f, "", "command", d1, clock);
  auto b = GetParams("p", "", f, "", "command", d2, clock);
  ASSERT_TRUE(a && b);
  const std::string ta = a->variables.at("#startTimestamp"), tb = b->variables.at("#startTimestamp");
  EXPECT_NE(ta, tb);
  EXPECT_EQ(ta.substr(0, 23), tb.substr(0, 23));  // the same millisecond

  {
    testing::ZoneGuard zone("UTC");
    EXPECT_EQ(StartTimestampText(1700000000500000000), "2023-11-14T22:13:20.5Z");
    EXPECT_EQ(StartTimestampText(1700000000000000000), "2023-11-14T22:13:20Z");
  }
  {
    testing::ZoneGuard zone("Asia/Shanghai");
    // 22:13:20 UTC plus eight hours falls on the next day.
    EXPECT_EQ(StartTimestampText(1700000000500120042), "2023-11-15T06:13:20.500120042+08:00");
  }
}

}  // namespace
}  // namespace service::flow
