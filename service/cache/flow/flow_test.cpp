/*
 * Checks the flow list cache against a fake platform: the query it sends, how long a list is
 * served from memory, and that empty lists are cached while errors are not. The count of platform
 * calls shows whether a read was answered from memory.
 */
#include "service/cache/flow/flow.h"

#include <gtest/gtest.h>

#include <chrono>

#include "api/api.pb.h"
#include "testkit/cache/cache.h"

namespace service::cache::flow {
namespace {

using namespace std::chrono_literals;

const char* kQuery = "/flow.FlowService/Query";

class FlowTest : public testkit::cache::CacheFixture {
 protected:
  // The base set-up runs first; the cache is then made on the fixture's clock, so each test starts
  // with no lists held and can age them by hand.
  void SetUp() override {
    CacheFixture::SetUp();
    cache_ = std::make_unique<Cache>(clock_);
  }
  std::unique_ptr<Cache> cache_;
};

TEST_F(FlowTest, QueriesEveryColumnOfTheTypeAndKeepsTheListFor60Seconds) {
  Answer(kQuery, R"([{"id":"f1","publishFlow":[]},{"id":"f2"}])");
  auto first = GetByType(*cache_, *dc_, project_, "指令事件", 5s);
  ASSERT_TRUE(first) << errors::Text(first.error());
  ASSERT_EQ((*first)->size(), 2u);
  EXPECT_TRUE((*first)->at(0).PublishFlow.has_value());  // [] is not absent
  EXPECT_FALSE((*first)->at(1).PublishFlow.has_value());

  ASSERT_EQ(PlatformCalls(), 1u);
  // Both sides are parsed, so key order and spacing do not matter, but the set of columns must
  // match exactly: a column added to the entity has to be added here too.
  auto req = fake_.Calls()[0].Request<::api::QueryRequest>();
  EXPECT_EQ(json::Value::parse(req.query()),
            json::Value::parse(R"({"filter":{"type":"指令事件"},"project":{"id":1,"name":1,"flow":1,"settings":1,
              "type":1,"disable":1,"isDelete":1,"invalid":1,"notSaveLog":1,"createTime":1,"modifyTime":1,
              "startTime":1,"endTime":1,"extra":1,"publishFlow":1,"status":1,"hasNoPublish":1,"i18nProp":1}})"));
  EXPECT_EQ(fake_.Calls()[0].Meta("x-request-project"), project_);

  auto again = GetByType(*cache_, *dc_, project_, "指令事件");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->get(), first->get());  // the cached list itself
  EXPECT_EQ(PlatformCalls(), 1u);
  clock_.Advance(61s);
  ASSERT_TRUE(GetByType(*cache_, *dc_, project_, "指令事件"));
  EXPECT_EQ(PlatformCalls(), 2u);
}

TEST_F(FlowTest, AnEmptyListIsKeptAFailureIsNot) {
  Answer(kQuery, "[]");
  auto none = GetByType(*cache_, *dc_, project_, "驱动事件");
  ASSERT_TRUE(none);
  EXPECT_TRUE((*none)->empty());
  Answer(kQuery, R"([{"id":"new"}])");
  ASSERT_TRUE(GetByType(*cache_, *dc_, project_, "驱动事件"));
  EXPECT_EQ(PlatformCalls(), 1u);  // the flow created meanwhile waits for the entry to lapse

  AnswerStatus(kQuery, 14, "down");
  auto bad = GetByType(*cache_, *dc_, project_, "other");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(errors::Text(bad.error()).starts_with("按类型查询流程错误,查询接口错误,调用流程grpc错误,"))
      << errors::Text(bad.error());
  // The same failing read is repeated to show that it reaches the platform again: one call for the
  // empty list and two for the failures make three.
  ASSERT_FALSE(GetByType(*cache_, *dc_, project_, "other"));
  EXPECT_EQ(PlatformCalls(), 3u);
}

}  // namespace
}  // namespace service::cache::flow
