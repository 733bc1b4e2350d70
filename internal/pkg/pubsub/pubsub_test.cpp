/*
 * Checks the registry's delivery rules with real queues and one extra thread: who receives a
 * setting, and what a full queue blocks.
 */
#include "internal/pkg/pubsub/pubsub.h"

#include <thread>

#include <gtest/gtest.h>

namespace internal::pkg::pubsub {
namespace {

TEST(PubSub, PublishReachesOnlyTheLatestSubscriberOfItsKey) {
  PubSub ps;
  ps.Publish("p", "t", {true, "* * * * * *", ""});  // nobody listens: dropped at once
  EXPECT_FALSE(ps.CheckSubscribe("p", "t").second);

  auto first = std::make_shared<Queue>(1), second = std::make_shared<Queue>(1);
  // Nothing was published yet, so if the second Subscribe did not replace the first, a setting
  // would show up in `first`.
  ps.Subscribe("p", "t", first);
  ps.Subscribe("p", "t", second);
  ps.Publish("p", "t", {true, "0 * * * * *", ""});
  EXPECT_EQ(first->Size(), 0u);
  EXPECT_EQ(second->Pop().CronExpression, "0 * * * * *");

  // "a/b" + "c" and "a" + "b/c" are one key
  auto shared = std::make_shared<Queue>(2);
  ps.Subscribe("a/b", "c", shared);
  ps.Publish("a", "b/c", {false, "x", ""});
  // Size is checked instead of calling Pop, which would hang the test if the setting had gone
  // elsewhere.
  EXPECT_EQ(shared->Size(), 1u);
  auto [q, ok] = ps.CheckSubscribe("a", "b/c");
  EXPECT_TRUE(ok);
  EXPECT_EQ(q, shared);
}

TEST(PubSub, AFullQueueHoldsThePublisherButNotTheRegistry) {
  PubSub ps;
  auto q = std::make_shared<Queue>(1);
  ps.Subscribe("p", "t", q);
  ps.Publish("p", "t", {true, "1", ""});
  std::thread publisher([&] { ps.Publish("p", "t", {true, "2", ""}); });  // waits for room
  ps.Subscribe("p", "other", std::make_shared<Queue>(1));                 // not blocked meanwhile
  EXPECT_TRUE(ps.CheckSubscribe("p", "other").second);
  EXPECT_EQ(q->Pop().CronExpression, "1");
  // Pop blocks until the publisher has pushed, so the result is the same whether or not its thread
  // had already met the full queue.
  EXPECT_EQ(q->Pop().CronExpression, "2");
  publisher.join();
}

}  // namespace
}  // namespace internal::pkg::pubsub
