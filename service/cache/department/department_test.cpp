/*
 * Takes department and system variable records through memory, Redis and the platform, checking
 * which layer answers and what each failure leaves behind. The platform's answers are set per
 * test, the Redis client counts commands and can be made to fail them, and the fixture's clock
 * decides when memory entries lapse.
 */
#include "service/cache/department/department.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "testkit/cache/cache.h"
#include "service/cache/system_variable/system_variable.h"

namespace service::cache {
namespace {

using namespace std::chrono_literals;
using testkit::cache::Bg;
using testkit::cache::FailCommand;

class DeptAndVariableTest : public testkit::cache::CacheFixture {};

TEST_F(DeptAndVariableTest, PlatformBytesAreWrittenAsTheyCameUnderTheKindsWord) {
  department::Cache depts(clock_);
  system_variable::Cache vars(clock_);
  // The double space, the foreign id and the unknown field would not all survive decoding and
  // encoding again, so finding this exact text in Redis proves that the raw bytes were stored.
  const std::string dept = R"({"name":"研发",  "id":"other","extra":1})";
  const std::string var = R"({"id":"v1","value":{"a":[1,2]}})";
  Answer("/core.DeptService/Get", dept);
  Answer("/core.SystemVariableService/Get", var);

  auto d = department::Get(depts, Bg(), *spy_, *dc_, project_, "d1");
  ASSERT_TRUE(d) << errors::Text(d.error());
  EXPECT_EQ((*d)->Name, "研发");
  auto v = system_variable::Get(vars, Bg(), *spy_, *dc_, project_, "v1");
  ASSERT_TRUE(v) << errors::Text(v.error());
  EXPECT_EQ((*v)->Value, (json::Value{{"a", {1, 2}}}));
  EXPECT_EQ(Redis({"HGET", GetKey(project_, "dept"), "d1"}), dept);  // the caller's id, the platform's bytes
  EXPECT_EQ(Redis({"HGET", GetKey(project_, "system_variable"), "v1"}), var);
  EXPECT_EQ(Redis({"HGET", GetKey(project_, "systemVariable"), "v1"}), "(nil)");
  ASSERT_EQ(PlatformCalls(), 2u);

  // Served from memory for 60 seconds, then from Redis without a new write.
  spy_->Reset();
  EXPECT_TRUE(department::Get(depts, Bg(), *spy_, *dc_, project_, "d1"));
  EXPECT_EQ(spy_->Total(), 0);
  // An entry counts as expired once its moment equals the present, so exactly 60 s is enough to
  // send the next read past memory.
  clock_.Advance(60s);
  EXPECT_TRUE(department::Get(depts, Bg(), *spy_, *dc_, project_, "d1"));
  EXPECT_EQ(spy_->Count("HGET"), 1);
  EXPECT_EQ(spy_->Count("HMSET"), 0);
  EXPECT_EQ(PlatformCalls(), 2u);
}

TEST_F(DeptAndVariableTest, FailuresOfEachLayer) {
  department::Cache depts(clock_);
  system_variable::Cache vars(clock_);
  AnswerStatus("/core.SystemVariableService/Get", 14, "down");
  auto v = system_variable::Get(vars, Bg(), *spy_, *dc_, project_, "v1");
  ASSERT_FALSE(v);
  EXPECT_TRUE(errors::Text(v.error()).starts_with("查询接口错误,调用系统变量详情grpc错误,")) << errors::Text(v.error());
  // A failed platform call returns before the write-back, so Redis gets no field for the id.
  EXPECT_EQ(Redis({"HGET", GetKey(project_, "system_variable"), "v1"}), "(nil)");

  Answer("/core.DeptService/Get", R"({"id":"d1"})");
  // The platform answers here, yet the read still fails: ReadThrough returns the write-back's
  // error and does not cache the record. The next read therefore gets as far as HGET, where the
  // second hook is waiting.
  spy_->SetHook(FailCommand("HMSET", "full"));
  auto d = department::Get(depts, Bg(), *spy_, *dc_, project_, "d1");
  ASSERT_FALSE(d);
  EXPECT_EQ(errors::Text(d.error()), "更新内存数据库错误,更新缓存数据错误, full");
  spy_->SetHook(FailCommand("HGET", "refused"));
  d = department::Get(depts, Bg(), *spy_, *dc_, project_, "d1");
  ASSERT_FALSE(d);
  EXPECT_EQ(errors::Text(d.error()), "查询内存数据库错误,refused");
  EXPECT_EQ(depts.ItemCount() + vars.ItemCount(), 0u);

  // Bytes that do not decode are replaced by the platform's.
  spy_->SetHook(nullptr);
  // A number does not decode into the name, so ReadThrough starts again with a fresh record, asks
  // the platform and overwrites the field.
  Redis({"HSET", GetKey(project_, "dept"), "d1", R"({"name":5})"});
  d = department::Get(depts, Bg(), *spy_, *dc_, project_, "d1");
  ASSERT_TRUE(d) << errors::Text(d.error());
  EXPECT_EQ(Redis({"HGET", GetKey(project_, "dept"), "d1"}), R"({"id":"d1"})");
}

}  // namespace
}  // namespace service::cache
