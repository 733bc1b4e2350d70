#include <gtest/gtest.h>

#include "service/etcd/etcd.h"

namespace service::etcd {
namespace {

using namespace std::chrono_literals;

TEST(ParseDurationTest, Table) {
  struct Case {
    const char* text;
    std::chrono::nanoseconds want;
  } cases[] = {{"0", 0ns}, {"30s", 30s}, {"1m30s", 90s}, {"300ms", 300ms}, {"1.5h", 90min},
               {"-2s", -2s}, {"10us", 10us}, {"7ns", 7ns}, {"2h45m", 165min}};
  for (const auto& c : cases) {
    auto got = ParseDuration(c.text);
    ASSERT_TRUE(got.has_value()) << c.text;
    EXPECT_EQ(*got, c.want) << c.text;
  }
  for (const char* bad : {"", "s", "10", "1x", "1..5s", "--1s"}) EXPECT_FALSE(ParseDuration(bad).has_value()) << bad;
}

TEST(DurationCodecTest, ReadsNanosecondsOrText) {
  Config c;
  ASSERT_EQ(json::Unmarshal(R"({"AutoSyncInterval":"1m"})", c), nullptr);
  EXPECT_EQ(c.AutoSyncInterval.value, 60s);
  ASSERT_EQ(json::Unmarshal(R"({"AutoSyncInterval":5000000000})", c), nullptr);
  EXPECT_EQ(c.AutoSyncInterval.value, 5s);
  ASSERT_EQ(json::Unmarshal(R"({"AutoSyncInterval":"2000"})", c), nullptr);
  EXPECT_EQ(c.AutoSyncInterval.value, 2000ns);
  EXPECT_NE(json::Unmarshal(R"({"AutoSyncInterval":"soon"})", c), nullptr);
  EXPECT_EQ(*json::Marshal(c.AutoSyncInterval), "2000");
}

TEST(PrefixEndTest, NextKeyAfterPrefix) {
  EXPECT_EQ(PrefixEnd("/a/"), "/a0");
  EXPECT_EQ(PrefixEnd(std::string("a\xff", 2)), "b");
  EXPECT_EQ(PrefixEnd(""), std::string(1, '\0'));
}

TEST(NewConnTest, NoEndpointFailsAtOnce) {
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
  EXPECT_EQ(errors::Text(c.error()), "创建etcd客户端错误: context deadline exceeded");
}

}  // namespace
}  // namespace service::etcd
