/*
 * Tests the worksheet cache through its three layers: a private memory cache, Redis behind a spy,
 * and a faked platform. The tests plant values in Redis or set the platform's answer, read through
 * Get or GetShared, then check the result, the bytes left in Redis and the number of platform
 * calls. Expiry is driven by advancing the fixture's clock, so no test sleeps.
 */
#include "service/cache/table/table.h"

#include <gtest/gtest.h>

#include <chrono>

#include "testkit/cache/cache.h"
#include "service/entitys/table.h"

namespace service::cache::table {
namespace {

using namespace std::chrono_literals;
using service::entitys::TableSchema;
using testkit::cache::Bg;
using testkit::cache::FailCommand;

const char* kGet = "/core.TableSchemaService/Get";
constexpr const char* kDef = R"({"id":"t1","title":"泵","schema":{"properties":{"a":{"type":"string"}}}})";

class TableTest : public testkit::cache::CacheFixture {
 protected:
  void SetUp() override {
    CacheFixture::SetUp();
    // A new cache for each test instead of DefaultCache(), so no entry outlives its test and
    // expiry follows clock_.
    cache_ = std::make_unique<Cache>(clock_);
  }
  std::string Hash() const { return GetKey(project_, "table"); }
  std::unique_ptr<Cache> cache_;
};

TEST_F(TableTest, MissReadsThePlatformWritesRedisAndServesFromMemoryFor60Seconds) {
  Answer(kGet, kDef);
  std::shared_ptr<const TableSchema> first;
  ASSERT_EQ(GetShared(*cache_, Bg(), *spy_, *dc_, project_, "t1", first), nullptr);
  EXPECT_EQ(first->Title, "泵");
  ASSERT_EQ(PlatformCalls(), 1u);
  EXPECT_EQ(fake_.Calls()[0].Text(), R"(id: "t1")");
  EXPECT_EQ(Redis({"HGET", Hash(), "t1"}), kDef);
  EXPECT_EQ(cache_->Get(GetKey(project_, "t1")).has_value(), true);  // no "table" word in the key

  // Within 60 s memory answers even though Redis changed; the second reader shares the schema map.
  Redis({"HSET", Hash(), "t1", R"({"id":"t1","title":"changed"})"});
  spy_->Reset();
  std::shared_ptr<const TableSchema> second;
  // Same type as the stored value, so Reuse hands over the stored pointer itself.
  ASSERT_EQ(GetShared(*cache_, Bg(), *spy_, *dc_, project_, "t1", second), nullptr);
  EXPECT_EQ(second.get(), first.get());
  json::Value generic;
  ASSERT_EQ(Get(*cache_, Bg(), *spy_, *dc_, project_, "t1", generic), nullptr);  // decoded from the bytes
  EXPECT_EQ(generic["title"], "泵");
  EXPECT_EQ(spy_->Total(), 0);

  clock_.Advance(61s);
  TableSchema later;
  // The 60-second entry has expired at 61 s, so Redis is read and gives "changed"; a Redis hit
  // ends the read, which keeps the platform count at 1.
  ASSERT_EQ(Get(*cache_, Bg(), *spy_, *dc_, project_, "t1", later), nullptr);
  EXPECT_EQ(later.Title, "changed");
  EXPECT_EQ(PlatformCalls(), 1u);
}

// "null" and text that does not decode count as missing and are replaced; a table record's "null"
// is a record (see the table-data cache), a worksheet's is not.
TEST_F(TableTest, NullOrUndecodableRedisValuesAreFetchedAgainAndReplaced) {
  Answer(kGet, kDef);
  // Three ways to count as missing: "null" is refused before decoding, the second is not JSON, and
  // the third is valid JSON with an array where the schema object belongs.
  for (const char* stored : {"null", "not json", R"({"schema":[1]})"}) {
    SCOPED_TRACE(stored);
    // Each round makes one platform call, so the ids run t-0, t-1, t-2. A repeated id would be
    // answered from memory and never reach the planted value.
    const std::string id = std::string("t-") + std::to_string(PlatformCalls());
    Redis({"HSET", Hash(), id, stored});
    TableSchema t;
    ASSERT_EQ(Get(*cache_, Bg(), *spy_, *dc_, project_, id, t), nullptr);
    EXPECT_EQ(t.Title, "泵");
    EXPECT_EQ(Redis({"HGET", Hash(), id}), kDef);
  }
  EXPECT_EQ(PlatformCalls(), 3u);
}

TEST_F(TableTest, FailuresStoreNothing) {
  struct Case {
    std::string label;
    std::function<void()> arrange;
    std::string text;  // the start of the error text
    bool platformAsked;
  };
  const std::vector<Case> cases = {
      {"redis fails",
       [&] {
         // HGET on a plain string key answers WRONGTYPE, which is not a miss, so Fetch returns
         // before asking the platform.
         Redis({"SET", Hash(), "a string"});
       },
       "查询内存数据库错误,WRONGTYPE", false},
      {"platform fails", [&] { AnswerStatus(kGet, 14, "down"); }, "查询接口错误,调用表详情grpc错误,", true},
      {"platform answer does not decode", [&] { Answer(kGet, R"({"schema":"x"})"); }, "解序列化工作表详情错误,", true},
      {"write-back fails",
       [&] {
         Answer(kGet, kDef);
         spy_->SetHook(FailCommand("HMSET", "broken pipe"));
       },
       "更新内存数据库错误,更新缓存数据错误, broken pipe", true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.label);
    // Without this the string left by the first case would make the later ones fail with WRONGTYPE
    // too. The resets come before arrange(), which sets up the key and the hook anew.
    Redis({"DEL", Hash()});
    spy_->SetHook(nullptr);
    fake_.Clear();
    tc.arrange();
    TableSchema t;
    auto err = Get(*cache_, Bg(), *spy_, *dc_, project_, "t1", t);
    ASSERT_NE(err, nullptr);
    EXPECT_TRUE(errors::Text(err).starts_with(tc.text)) << errors::Text(err);
    EXPECT_EQ(PlatformCalls(), tc.platformAsked ? 1u : 0u);
    // ReadShared returns the error before it reaches mc.Set.
    EXPECT_EQ(cache_->ItemCount(), 0u);
    // A platform answer that does not decode never reaches Redis.
    if (tc.platformAsked) {
      // The Redis failure is left out because its key still holds a string, for which HGET would
      // not answer (nil).
      EXPECT_EQ(Redis({"HGET", Hash(), "t1"}), "(nil)");
    }
  }
}

}  // namespace
}  // namespace service::cache::table
