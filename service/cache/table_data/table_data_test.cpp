/*
 * Tests the table-record cache: which layer answers a read, which readers may share a stored
 * value, and what a failure leaves behind. Records are planted in Redis or answered by a faked
 * platform, then read as a map, a generic JSON value or a struct. The spy's command counts and the
 * platform's call count show how far a read went, since the result alone does not tell. Time moves
 * only when a test advances the fixture's clock.
 */
#include "service/cache/table_data/table_data.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>

#include "testkit/cache/cache.h"

namespace service::cache::table_data {
namespace {

using namespace std::chrono_literals;
using testkit::cache::Bg;
using testkit::cache::FailCommand;
using Map = std::map<std::string, json::Value>;

// A named type, so its reuse name differs from the empty one shared by Map and json::Value, and a
// value stored by either is never handed to it. The integer Count also makes some valid JSON
// undecodable for this reader.
struct Device {
  std::string ID;
  int64_t Count = 0;
};
JSON_FIELDS(Device, JF(ID, "id"), JF(Count, "count"))

const char* kGet = "/core.TableDataService/Get";

class TableDataTest : public testkit::cache::CacheFixture {
 protected:
  void SetUp() override {
    CacheFixture::SetUp();
    // The cache runs on the fixture's clock and is made anew for each test, so entries expire on
    // Advance and do not leak between tests.
    cache_ = std::make_unique<Cache>(clock_);
  }
  // One hash holds the records of worksheet t1, with the record id as the field.
  std::string Hash() const { return GetKey(project_, "t1"); }
  std::unique_ptr<Cache> cache_;
};

TEST_F(TableDataTest, MissReadsThePlatformWritesRedisThenServesFromMemoryFor60Seconds) {
  Answer(kGet, R"({"id":"d1","name":"泵"})");
  std::shared_ptr<const Map> first;
  auto bs = GetShared(*cache_, Bg(), *spy_, *dc_, project_, "t1", std::string("d1"), first);
  ASSERT_TRUE(bs) << errors::Text(bs.error());
  EXPECT_EQ(*bs, R"({"id":"d1","name":"泵"})");
  EXPECT_EQ(first->at("name"), "泵");
  ASSERT_EQ(PlatformCalls(), 1u);
  EXPECT_EQ(fake_.Calls()[0].Text(), R"(table: "t1" id: "d1")");
  EXPECT_EQ(fake_.Calls()[0].Meta("x-request-project"), project_);
  EXPECT_EQ(Redis({"HGET", Hash(), "d1"}), *bs);

  // Drops the counts of the first read, which used HGET and HMSET, so the totals below cover the
  // later reads only.
  spy_->Reset();
  std::shared_ptr<const Map> second;
  ASSERT_TRUE(GetShared(*cache_, Bg(), *spy_, *dc_, project_, "t1", "d1", second));
  EXPECT_EQ(second.get(), first.get());  // the very value of the first reader
  EXPECT_EQ(spy_->Total(), 0);
  EXPECT_EQ(PlatformCalls(), 1u);

  // A hit does not extend the entry: 61 s after the store Redis is read again, the platform is not.
  clock_.Advance(61s);
  Map copy;
  ASSERT_TRUE(Get(*cache_, Bg(), *spy_, *dc_, project_, "t1", "d1", copy));
  EXPECT_EQ(copy, *first);
  EXPECT_EQ(spy_->Count("HGET"), 1);
  // A Redis hit returns from Fetch before the write-back, so nothing is written.
  EXPECT_EQ(spy_->Count("HMSET"), 0);
  EXPECT_EQ(PlatformCalls(), 1u);
}

TEST_F(TableDataTest, AMemoryEntryIsHandedOverOnlyToReadersThatCanHoldIt) {
  Redis({"HSET", Hash(), "d1", R"({"id":"d1","count":3})"});
  std::shared_ptr<const Map> asMap;
  ASSERT_TRUE(GetShared(*cache_, Bg(), *spy_, *dc_, project_, "t1", "d1", asMap));
  std::shared_ptr<const json::Value> generic;
  // Map and json::Value share the empty reuse name but are different types, so Reuse builds a
  // generic value from the stored map through toValue.
  ASSERT_TRUE(GetShared(*cache_, Bg(), *spy_, *dc_, project_, "t1", "d1", generic));
  EXPECT_EQ((*generic)["count"], 3);
  Device dev;
  ASSERT_TRUE(Get(*cache_, Bg(), *spy_, *dc_, project_, "t1", "d1", dev));  // decoded from the bytes
  EXPECT_EQ(dev.Count, 3);
  // Three readers of three types cost one Redis read: the map reader stored the entry and the
  // other two were served from it.
  EXPECT_EQ(spy_->Count("HGET"), 1);

  // Stored as a generic value: a map reader gets a decode of the bytes, a generic reader the value.
  Redis({"HSET", Hash(), "d2", R"({"id":"d2"})"});
  std::shared_ptr<const json::Value> g1, g2;
  ASSERT_TRUE(GetShared(*cache_, Bg(), *spy_, *dc_, project_, "t1", "d2", g1));
  std::shared_ptr<const Map> m;
  // The reverse does not convert: Reuse turns a stored value into json::Value only, so the map is
  // decoded from the JSON. That decode is not put back in the cache, which is why g2 below still
  // gets the pointer of g1.
  ASSERT_TRUE(GetShared(*cache_, Bg(), *spy_, *dc_, project_, "t1", "d2", m));
  EXPECT_EQ(m->at("id"), "d2");
  ASSERT_TRUE(GetShared(*cache_, Bg(), *spy_, *dc_, project_, "t1", "d2", g2));
  EXPECT_EQ(g1.get(), g2.get());
  EXPECT_EQ(spy_->Count("HGET"), 2);

  // Stored bytes that do not fit the reader's type.
  Redis({"HSET", Hash(), "d3", R"({"count":"many"})"});
  // A map of generic values accepts the text "many", so this read succeeds and stores the entry.
  ASSERT_TRUE(GetShared(*cache_, Bg(), *spy_, *dc_, project_, "t1", "d3", m));
  // The integer Count cannot take "many". On a memory hit a failed decode is returned as the
  // error, with no second try in Redis or the platform, unlike undecodable bytes found in Redis.
  auto bad = Get(*cache_, Bg(), *spy_, *dc_, project_, "t1", "d3", dev);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(errors::Text(bad.error()).starts_with("解序列化工作表详情错误,")) << errors::Text(bad.error());
  EXPECT_EQ(PlatformCalls(), 0u);
}

TEST_F(TableDataTest, IdsOfAnyTypeBecomeTextAndNullIsARecord) {
  Redis({"HSET", Hash(), "42", R"({"id":"42"})"});
  Map a, b;
  // The integer 42 and the string "42" both become the text "42" before the key is built, so the
  // second read hits the entry of the first.
  ASSERT_TRUE(Get(*cache_, Bg(), *spy_, *dc_, project_, "t1", int64_t{42}, a));
  ASSERT_TRUE(Get(*cache_, Bg(), *spy_, *dc_, project_, "t1", std::string("42"), b));
  EXPECT_EQ(a, b);
  EXPECT_EQ(spy_->Count("HGET"), 1);  // the same key

  Redis({"HSET", Hash(), "n", "null"});
  // Starts non-empty so that the check below proves the null record replaced the old content
  // instead of leaving it alone.
  Map n{{"x", 1}};
  ASSERT_TRUE(Get(*cache_, Bg(), *spy_, *dc_, project_, "t1", "n", n));
  EXPECT_TRUE(n.empty());
  EXPECT_EQ(cache_->Get(GetKey(project_, "t1", "n")).has_value(), true);

  // A map id has no text form: the platform is asked with an empty id, which it refuses.
  auto r = Get(*cache_, Bg(), *spy_, *dc_, project_, "t1", json::Value{{"a", 1}}, n);
  ASSERT_FALSE(r);
  EXPECT_EQ(errors::Text(r.error()), "查询接口错误,调用表记录详情grpc错误,id为空");
}

TEST_F(TableDataTest, RedisFailuresOtherThanAMissStopTheRead) {
  // The platform could answer, so a read that wrongly went on after the Redis error would succeed
  // and be noticed.
  Answer(kGet, R"({"id":"d1"})");
  Redis({"SET", Hash(), "a string, not a hash"});
  Map m;
  auto wrong = Get(*cache_, Bg(), *spy_, *dc_, project_, "t1", "d1", m);
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(errors::Text(wrong.error()).starts_with("查询内存数据库错误,WRONGTYPE")) << errors::Text(wrong.error());

  redisdb::Options o;
  o.dial_timeout = 500ms;
  redisdb::RedisClient closed("127.0.0.1:" + std::to_string(testkit::redis::kClosedPort), o);
  // Reads worksheet t2, whose key is not the one holding the string, through a client for a closed
  // port, so this error comes from the connection. The 500 ms dial timeout bounds the wait.
  auto down = Get(*cache_, Bg(), closed, *dc_, project_, "t2", "d1", m);
  ASSERT_FALSE(down);
  EXPECT_TRUE(errors::Text(down.error()).starts_with("查询内存数据库错误,")) << errors::Text(down.error());
  EXPECT_EQ(PlatformCalls(), 0u);
  EXPECT_EQ(cache_->ItemCount(), 0u);
}

TEST_F(TableDataTest, FailuresAfterAMissStoreNothingInMemory) {
  struct Case {
    std::string label;
    std::function<void()> arrange;
    std::string text;  // the whole text, or its start when `prefix`
    // Set where the text goes on with the wording of the gRPC or JSON error, which is not pinned
    // here.
    bool prefix;
    bool inRedis;  // the platform's bytes were written
  };
  // The cases follow the steps of Fetch after a Redis miss: the platform call, the decode, then
  // the write-back.
  const std::vector<Case> cases = {
      {"platform fails", [&] { AnswerStatus(kGet, 14, "down"); }, "查询接口错误,调用表记录详情grpc错误,", true, false},
      {"platform bytes not JSON", [&] { Answer(kGet, "{oops"); }, "解序列化工作表记录错误,", true, false},
      {"write-back fails",
       [&] {
         Answer(kGet, R"({"id":"d1"})");
         spy_->SetHook(FailCommand("HMSET", "broken pipe"));
       },
       "更新内存数据库错误,更新缓存数据错误, broken pipe", false, false},
      {"write-back not OK",
       [&] {
         Answer(kGet, R"({"id":"d1"})");
         // A reply returned by the hook answers the command in the server's place, while nullopt
         // lets it through. QUEUED is a status reply but not OK, so HMSet reports no error yet set
         // still fails.
         spy_->SetHook([](const redisdb::Args& a) -> std::optional<errors::Result<redisdb::Reply>> {
           if (a[0] == "HMSET") return redisdb::Reply{redisdb::Reply::Type::kStatus, "QUEUED"};
           return std::nullopt;
         });
       },
       "更新内存数据库错误,保存数据未成功", false, false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.label);
    // Removes the previous case's hook. The id d1 can be reused because no case leaves it in Redis
    // or in memory, so each read starts from a miss.
    spy_->SetHook(nullptr);
    tc.arrange();
    Map m;
    auto r = Get(*cache_, Bg(), *spy_, *dc_, project_, "t1", "d1", m);
    ASSERT_FALSE(r);
    if (tc.prefix) {
      EXPECT_TRUE(errors::Text(r.error()).starts_with(tc.text)) << errors::Text(r.error());
    } else {
      EXPECT_EQ(errors::Text(r.error()), tc.text);
    }
    EXPECT_EQ(Redis({"HGET", Hash(), "d1"}), "(nil)");
    EXPECT_EQ(cache_->ItemCount(), 0u);
  }
}

TEST_F(TableDataTest, RedisBytesThatDoNotDecodeAreReplacedFromThePlatform) {
  Answer(kGet, R"({"id":"d1","count":5})");
  Redis({"HSET", Hash(), "d1", "not json"});
  Device d;
  // The first decode fails on the Redis bytes, so Fetch goes on as if the record were missing; the
  // platform's JSON then fills d with count 5 and overwrites the field.
  auto r = Get(*cache_, Bg(), *spy_, *dc_, project_, "t1", "d1", d);
  ASSERT_TRUE(r) << errors::Text(r.error());
  EXPECT_EQ(d.Count, 5);
  EXPECT_EQ(Redis({"HGET", Hash(), "d1"}), R"({"id":"d1","count":5})");
}

TEST_F(TableDataTest, SetNeedsTheServersOk) {
  // An int does not convert to a string, so this picks the template overload, which turns 7 into
  // the field "7". The literal "7" further down converts and goes straight to the plain overload.
  EXPECT_EQ(set(Bg(), *spy_, project_, "t1", 7, "{}"), nullptr);
  EXPECT_EQ(Redis({"HGET", Hash(), "7"}), "{}");
  spy_->SetHook(FailCommand("HMSET", "timeout"));
  // Called directly, set gives its own text; the outer prefix seen in the read tests is added by
  // Fetch.
  EXPECT_EQ(errors::Text(set(Bg(), *spy_, project_, "t1", "7", "{}")), "更新缓存数据错误, timeout");
}

}  // namespace
}  // namespace service::cache::table_data
