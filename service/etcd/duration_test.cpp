/*
 * Pins down how the etcd client reads and writes a duration setting, where a prefix range ends,
 * and how connecting fails.
 */
#include <gtest/gtest.h>

#include "service/etcd/etcd.h"

namespace service::etcd {
namespace {

using namespace std::chrono_literals;

TEST(DurationCodecTest, ReadsNanosecondsOrText) {
  Config c;
  ASSERT_EQ(json::Unmarshal(R"({"AutoSyncInterval":"1m"})", c), nullptr);
  EXPECT_EQ(c.AutoSyncInterval.value, 60s);
  ASSERT_EQ(json::Unmarshal(R"({"AutoSyncInterval":5000000000})", c), nullptr);
  EXPECT_EQ(c.AutoSyncInterval.value, 5s);
  ASSERT_EQ(json::Unmarshal(R"({"AutoSyncInterval":"2000"})", c), nullptr);
  EXPECT_EQ(c.AutoSyncInterval.value, 2000ns);
  // A failed read must leave the earlier 2000ns in place, because the encoding check below uses
  // it.
  EXPECT_NE(json::Unmarshal(R"({"AutoSyncInterval":"soon"})", c), nullptr);
  EXPECT_EQ(*json::Marshal(c.AutoSyncInterval), "2000");
}

TEST(PrefixEndTest, NextKeyAfterPrefix) {
  EXPECT_EQ(PrefixEnd("/a/"), "/a0");
  // 0xff has no successor byte, so it is dropped and the byte before it goes up by one.
  EXPECT_EQ(PrefixEnd(std::string("a\xff", 2)), "b");
  EXPECT_EQ(PrefixEnd(""), std::string(1, '\0'));
}

TEST(NewConnTest, NoEndpointFailsAtOnce) {
  // DialTimeout is 0 here, meaning no time limit, so the empty list must be refused before any
  // waiting.
  auto c = NewConn(Config{});
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(errors::Text(c.error()), "创建etcd客户端错误: etcdclient: no available endpoints");
}

TEST(NewConnTest, UnreachableFailsAfterDialTimeout) {
  Config cfg;
  cfg.Endpoints = {"127.0.0.1:1"};  // nothing listens on port 1
  cfg.DialTimeout = 1;
  auto c = NewConn(cfg);
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(errors::Text(c.error()), "创建etcd客户端错误: 127.0.0.1:1: context deadline exceeded");
}

}  // namespace
}  // namespace service::etcd
