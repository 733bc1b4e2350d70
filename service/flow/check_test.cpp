#include "service/flow/check.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "service/flow/errors.h"
#include "service/flow/flow_testing.h"
#include "service/util/timex/timex.h"
#include "testkit/dataclient/fake.h"

namespace service::flow {
namespace {

using service::entitys::FlowSchema;
using namespace std::chrono_literals;

FlowSchema Flow(const std::string& json) {
  FlowSchema f;
  EXPECT_EQ(json::Unmarshal(json, f), nullptr) << json;
  return f;
}

std::string Local(ctx::Time t) {
  auto f = service::timex::ToLocal(t);
  return fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}", f.year, f.month, f.day, f.hour, f.minute, f.second);
}

class CheckFlowTest : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    zone_ = std::make_unique<testing::ZoneGuard>(GetParam());
    now_ = service::timex::FromLocal(2024, 3, 5, 8, 0, 0) + 300ms;  // a fraction that the test drops
    clock_ = std::make_unique<ctx::FakeClock>(now_);
  }
  errors::Error Check(const std::string& json) {
    return CheckFlow(ctx::Context::Background(), dc_, "p1", Flow(json), *clock_);
  }
  std::unique_ptr<testing::ZoneGuard> zone_;
  ctx::Time now_;
  std::unique_ptr<ctx::FakeClock> clock_;
  testkit::dataclient::FakeDataClient dc_;
};

// The refusals in their order; each case fails only the test it names and those after it.
TEST_P(CheckFlowTest, RefusesInTheFixedOrder) {
  const std::string ok = R"("id":"f","settings":{"a":1},"publishFlow":[{"n":1}])";
  const std::string past = Local(now_ - 1s), future = Local(now_ + 1s), current = Local(now_);
  struct Case {
    std::string flow;
    std::string want;  // "" admits the flow
  } cases[] = {
      {R"({})", "流程id为空"},
      {R"({"id":"f","publishFlow":[{"n":1}]})", "流程 f 配置不存在"},
      {R"({"id":"f","settings":{},"publishFlow":[{"n":1}]})", "流程 f 配置不存在"},
      {"{" + ok + R"(,"status":"draft","hasNoPublish":true})", "流程 f 未发版"},
      {"{" + ok + R"(,"status":"Published","hasNoPublish":true})", "流程 f 未发版"},
      {"{" + ok + R"(,"status":"published","hasNoPublish":true})", ""},
      {"{" + ok + R"(,"status":"draft","hasNoPublish":false})", ""},
      {"{" + ok + R"(,"invalid":true,"disable":true})", "流程 f 已经失效"},
      {R"({"id":"f","settings":{"a":1},"disable":true,"publishFlow":[]})", "流程 f 已经被禁用"},
      {R"({"id":"f","settings":{"a":1},"isDelete":true,"publishFlow":[]})", "流程 f 未发布"},
      {R"({"id":"f","settings":{"a":1},"isDelete":true})", "流程 f 未发布"},
      {"{" + ok + R"(,"isDelete":true})", "流程 f 已经被回收"},
      {"{" + ok + R"(,"startTime":")" + future + R"("})", "流程 f 的定时任务开始时间未到,不执行"},
      {"{" + ok + R"(,"startTime":")" + current + R"(","endTime":")" + future + R"("})", ""},
      {"{" + ok + R"(,"startTime":")" + past.substr(0, 10) + R"("})", ""},
      {"{" + ok + R"(,"startTime":"2024-03-06"})", "流程 f 的定时任务开始时间未到,不执行"},
      {"{" + ok + R"(,"startTime":"abc","endTime":"def"})", "流程 f 开始时间范围字段值格式错误: "},
      {"{" + ok + R"(,"endTime":"2024/03/05"})", "流程 f 时间范围字段值格式错误: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.flow);
    auto err = Check(c.flow);
    if (c.want.empty()) {
      EXPECT_EQ(err, nullptr) << errors::Text(err);
    } else {
      ASSERT_NE(err, nullptr);
      EXPECT_TRUE(errors::Text(err).starts_with(c.want)) << errors::Text(err);
      if (c.want.ends_with(": ")) {
        EXPECT_NE(err->Unwrap(), nullptr);  // the parse error stays behind it
      }
    }
  }
  EXPECT_EQ(dc_.Count("Update"), 0u);
}

TEST_P(CheckFlowTest, AnEndTimeReachedMarksTheFlowInvalid) {
  const std::string ok = R"("id":"f","settings":{"a":1},"publishFlow":[{"n":1}])";
  // In the current second the end counts as reached.
  auto err = Check("{" + ok + R"(,"endTime":")" + Local(now_) + R"("})");
  EXPECT_EQ(errors::Text(err), "流程 f 的结束时间已到,不执行");
  ASSERT_EQ(dc_.Count("Update"), 1u);
  auto call = dc_.Calls()[0];
  EXPECT_EQ(call.name, "flow");
  EXPECT_EQ(call.project, "p1");
  EXPECT_EQ(call.id, "f");
  EXPECT_EQ(call.arg, R"({"invalid":true})");

  // A disabled flow is refused as such before its end time is looked at.
  EXPECT_EQ(
      errors::Text(Check(R"({"id":"f","settings":{"a":1},"disable":true,"publishFlow":[{}],"endTime":"2000-01-01"})")),
      "流程 f 已经被禁用");
  EXPECT_EQ(dc_.Count("Update"), 1u);

  // Texts with a zone are read in that zone: an hour ahead of now in UTC has not been reached anywhere.
  const auto utc = service::timex::FormatRFC3339(now_ + 1h, service::timex::Zone::UTC());
  EXPECT_EQ(Check("{" + ok + R"(,"endTime":")" + utc + R"("})"), nullptr) << utc;

  dc_.Fail("Update", "flow", "f", "调用流程修改grpc错误,down");
  err = Check("{" + ok + R"(,"endTime":"2024-03-05"})");
  EXPECT_EQ(errors::Text(err), "失效流程 f 更新失败: 调用流程修改grpc错误,down");
  EXPECT_NE(err->Unwrap(), nullptr);
}

// Far dates are ordinary calendar dates: a "never expires" end and a start long past admit the flow.
TEST_P(CheckFlowTest, FarDatesAreRead) {
  const std::string ok = R"("id":"f","settings":{"a":1},"publishFlow":[{"n":1}])";
  struct Case {
    const char* start;
    const char* end;
    const char* want;  // "" admits the flow
  } cases[] = {
      {"", "9999-12-31 23:59:59", ""},
      {"", "2300-01-01", ""},
      {"", "9999-12-31T23:59:59Z", ""},
      {"1000-01-01", "", ""},
      {"0001-01-01 00:00:00", "9999-12-31 23:59:59", ""},
      {"9999-12-31 23:59:59", "", "流程 f 的定时任务开始时间未到,不执行"},
      {"2300-01-01", "", "流程 f 的定时任务开始时间未到,不执行"},
  };
  for (const auto& c : cases) {
    std::string flow = "{" + ok;
    if (*c.start) flow += std::string(R"(,"startTime":")") + c.start + "\"";
    if (*c.end) flow += std::string(R"(,"endTime":")") + c.end + "\"";
    flow += "}";
    SCOPED_TRACE(flow);
    EXPECT_EQ(errors::Text(Check(flow)), c.want);
  }
  // an end long gone is reached like any other
  EXPECT_EQ(errors::Text(Check("{" + ok + R"(,"endTime":"1000-01-01 00:00:00"})")), "流程 f 的结束时间已到,不执行");
  EXPECT_EQ(dc_.Count("Update"), 1u);
}

INSTANTIATE_TEST_SUITE_P(Zones, CheckFlowTest, ::testing::Values("UTC", "Asia/Shanghai"),
                         [](const auto& info) { return std::string(info.param) == "UTC" ? "UTC" : "Shanghai"; });

}  // namespace
}  // namespace service::flow
