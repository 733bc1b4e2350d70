/*
 * Checks the Redis clients, the key slots, the shard ring and the rate limiter against running
 * servers instead of mocks. The fixtures build a client with NewRedisDB, the ring tests call
 * NewRing, and the returned cleanup function closes what was built. Many checks go around the
 * client: tk::Command reads a key straight from one server, so a key's place or expiry is proved
 * without relying on the routing under test. Tests on the environment's server use random key
 * names, while the cluster tests use fixed prefixes on a cluster started for their suite.
 * Asynchronous tests collect replies under a mutex and wait on a condition variable.
 */
#include "service/redisdb/redisdb.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <thread>

#include "testkit/redis/redis.h"

namespace service::redisdb {
namespace {

using namespace std::chrono_literals;
namespace tk = testkit::redis;

// A background context carries no deadline, so commands sent with it are bounded by the client's
// own time-outs alone.
ctx::Context Bg() { return ctx::Context::Background(); }

// The random part keeps runs that share one server from meeting each other's keys. The generator
// is static and has no lock, so call this from the test's own thread and hand the key to the
// workers, as the tests below do.
std::string Unique(std::string_view prefix) {
  static std::mt19937_64 rng(std::random_device{}());
  return fmt::format("test:{}:{:x}", prefix, rng());
}

std::string EnvAddrOrFail() {
  auto a = tk::EnvAddr();
  // ADD_FAILURE and not ASSERT, because ASSERT returns without a value and this function must
  // return one. The test is already marked failed when the fallback address is used.
  if (!a) ADD_FAILURE() << errors::Text(a.error());
  return a.value_or("127.0.0.1:16379");
}

class SingleNode : public ::testing::Test {
 protected:
  void SetUp() override {
    addr_ = EnvAddrOrFail();
    // An empty Type selects the single-node client. The pool of 4 is smaller than the 8 threads of
    // ConcurrentUseSharesThePool, so that test has to share connections.
    auto r = NewRedisDB(Redis{"", {addr_}, "", 4});
    ASSERT_TRUE(r) << errors::Text(r.error());
    std::tie(cli_, cleanup_) = std::move(*r);
  }
  void TearDown() override {
    // TearDown also runs after SetUp has failed. The function is then still empty, and calling an
    // empty std::function throws.
    if (cleanup_) cleanup_();
  }
  std::string addr_;
  std::shared_ptr<Client> cli_;
  CleanupFunc cleanup_;
};

TEST_F(SingleNode, StringsHashesAndCounts) {
  auto k = Unique("str");
  // The line break inside the value is also the protocol's own separator, so the value survives
  // only if it is sent with its length.
  ASSERT_EQ(cli_->Set(Bg(), k, "v\r\n with spaces", 0ns).value(), "OK");
  EXPECT_EQ(cli_->Get(Bg(), k).value(), "v\r\n with spaces");
  // The reply counts the keys that exist: two are named, one is there, so 1. Del counts in the
  // same way.
  EXPECT_EQ(cli_->Exists(Bg(), {k, k + ":missing"}).value(), 1);
  EXPECT_EQ(cli_->Del(Bg(), {k, k + ":missing"}).value(), 1);

  auto h = Unique("hash");
  EXPECT_EQ(cli_->HSet(Bg(), h, std::map<std::string, std::string>{{"a", "1"}, {"b", "2"}}).value(), 2);
  // HSET counts only fields it creates. Field b is overwritten and c is new, so the reply is 1,
  // although the two calls wrote four pairs.
  EXPECT_EQ(cli_->HSet(Bg(), h, std::vector<std::string>{"b", "3", "c", "4"}).value(), 1);
  EXPECT_TRUE(cli_->HMSet(Bg(), h, std::vector<std::string>{"d", "5"}).value());
  EXPECT_EQ(cli_->HGet(Bg(), h, "b").value(), "3");
  EXPECT_TRUE(cli_->HSetNX(Bg(), h, "e", "6").value());
  EXPECT_FALSE(cli_->HSetNX(Bg(), h, "e", "7").value());
  auto all = cli_->HGetAll(Bg(), h).value();
  EXPECT_EQ(all, (std::map<std::string, std::string>{{"a", "1"}, {"b", "3"}, {"c", "4"}, {"d", "5"}, {"e", "6"}}));
  // HMGet gives one entry for each field asked, in the order asked. The missing zz keeps its place
  // as an empty optional, so positions still match.
  auto some = cli_->HMGet(Bg(), h, {"a", "zz", "e"}).value();
  ASSERT_EQ(some.size(), 3u);
  EXPECT_EQ(some[0], "1");
  EXPECT_FALSE(some[1].has_value());
  EXPECT_EQ(some[2], "6");
  EXPECT_EQ(cli_->HDel(Bg(), h, {"a", "zz"}).value(), 1);
  // A missing hash reads as an empty map and not as Nil, unlike Get and HGet on something missing.
  EXPECT_EQ(cli_->HGetAll(Bg(), h + ":missing").value().size(), 0u);
  (void)cli_->Del(Bg(), {h});
}

TEST_F(SingleNode, ExpiriesGoAsSecondsOrMilliseconds) {
  auto k = Unique("exp");
  ASSERT_TRUE(cli_->Set(Bg(), k, "x", 30s));
  auto ttl = std::stoll(tk::Command(addr_, {"PTTL", k}).value());
  // A range, because time passes between SET and PTTL. The lower bound catches a wrong unit: 30
  // sent as milliseconds would leave at most 30.
  EXPECT_GT(ttl, 29000);
  EXPECT_LE(ttl, 30000);
  ASSERT_TRUE(cli_->Set(Bg(), k, "x", 1500ms));
  ttl = std::stoll(tk::Command(addr_, {"PTTL", k}).value());
  // 1500ms is not a whole number of seconds, so it must go as PX. Cut down to 1 second it could
  // not exceed 1000, and rounded up to 2 seconds it would read about 2000.
  EXPECT_GT(ttl, 1000);
  EXPECT_LE(ttl, 1500);
  ASSERT_TRUE(cli_->Set(Bg(), k, "x", 0ns));
  // PTTL answers -1 for a key without expiry. The plain SET must therefore also have removed the
  // 1500ms set just before.
  EXPECT_EQ(tk::Command(addr_, {"PTTL", k}).value(), "-1");

  // SetNX: without expiry a plain SETNX, with one SET ... NX.
  auto n = Unique("nx");
  EXPECT_TRUE(cli_->SetNX(Bg(), n, "a", 0ns).value());
  EXPECT_FALSE(cli_->SetNX(Bg(), n, "b", 0ns).value());
  EXPECT_EQ(tk::Command(addr_, {"PTTL", n}).value(), "-1");
  auto n2 = Unique("nx");
  EXPECT_TRUE(cli_->SetNX(Bg(), n2, "a", 30s).value());
  EXPECT_FALSE(cli_->SetNX(Bg(), n2, "b", 30s).value());
  EXPECT_EQ(cli_->Get(Bg(), n2).value(), "a");
  // TTL rounds to the nearest second, so a key set with 30 seconds still reads 30 during its first
  // half second.
  EXPECT_EQ(tk::Command(addr_, {"TTL", n2}).value(), "30");
  (void)cli_->Del(Bg(), {k, n, n2});
}

TEST_F(SingleNode, NilIsNotAFailure) {
  auto k = Unique("nil");
  auto g = cli_->Get(Bg(), k);
  ASSERT_FALSE(g);
  EXPECT_TRUE(IsNil(g.error()));
  auto hg = cli_->HGet(Bg(), k, "f");
  ASSERT_FALSE(hg);
  EXPECT_TRUE(IsNil(hg.error()));

  // A wrong type is a failure, not a miss.
  ASSERT_TRUE(cli_->HSet(Bg(), k, std::map<std::string, std::string>{{"f", "v"}}));
  g = cli_->Get(Bg(), k);
  ASSERT_FALSE(g);
  EXPECT_FALSE(IsNil(g.error()));
  EXPECT_TRUE(errors::Text(g.error()).starts_with("WRONGTYPE")) << errors::Text(g.error());
  // The server's refusal stays in the error as a ServerError, which lets a caller tell it from a
  // connection failure.
  EXPECT_NE(errors::As<ServerError>(g.error()), nullptr);
  (void)cli_->Del(Bg(), {k});

  // A closed port is a failure too, at start and per command.
  auto bad = NewRedisDB(Redis{"", {"127.0.0.1:" + std::to_string(tk::kClosedPort)}, "", 0});
  ASSERT_FALSE(bad);
  EXPECT_TRUE(errors::Text(bad.error()).starts_with("Redis客户端Ping错误: ")) << errors::Text(bad.error());
  // Built directly, without the PING of NewRedisDB. A constructor returns no error, so the closed
  // port shows up at the first command.
  RedisClient direct("127.0.0.1:" + std::to_string(tk::kClosedPort), Options{});
  auto dg = direct.Get(Bg(), k);
  ASSERT_FALSE(dg);
  EXPECT_FALSE(IsNil(dg.error()));
}

TEST_F(SingleNode, KeysAndValuesAreNeverCommandText) {
  // Text that would be a second command if it were pasted into a command line stays one value.
  auto k = Unique("inject") + " \r\nSET injected 1\r\n";
  // This value is itself a complete protocol message: an array of one string of 8 bytes, FLUSHALL.
  // Written to the socket without a length of its own it would run as a command.
  std::string v = "*1\r\n$8\r\nFLUSHALL\r\n";
  ASSERT_TRUE(cli_->Set(Bg(), k, v, 0ns));
  EXPECT_EQ(cli_->Get(Bg(), k).value(), v);
  // Had the key been split at its line break, its second line would have created this key.
  EXPECT_EQ(cli_->Exists(Bg(), {"injected"}).value(), 0);
  (void)cli_->Del(Bg(), {k});
}

TEST_F(SingleNode, PipelineAndTransaction) {
  auto k = Unique("pipe");
  auto p = cli_->Pipeline();
  p.Set(k, "1", 0ns);
  p.Do({"INCR", k});
  p.Do({"HGET", k, "f"});  // wrong type: this command's reply only
  p.Get(k + ":missing");
  auto rs = p.Exec(Bg());
  ASSERT_TRUE(rs) << errors::Text(rs.error());
  ASSERT_EQ(rs->size(), 4u);
  // Replies are in queue order, at the index each queuing call returned: SET stored 1 at index 0,
  // so INCR at index 1 gives 2.
  EXPECT_EQ((*rs)[1].integer, 2);
  EXPECT_TRUE((*rs)[2].IsError());
  EXPECT_TRUE((*rs)[3].IsNil());
  EXPECT_EQ(p.Len(), 0u);

  auto tx = cli_->TxPipeline();
  tx.Do({"INCR", k});
  tx.Do({"INCR", k});
  auto tr = tx.Exec(Bg());
  ASSERT_TRUE(tr) << errors::Text(tr.error());
  // Only the replies of the two queued commands come back; those to MULTI and to the queuing
  // itself are taken out. The key held 2 after the pipeline, so they are 3 and 4.
  ASSERT_EQ(tr->size(), 2u);
  EXPECT_EQ((*tr)[1].integer, 4);

  // A command the server refuses while queuing aborts the whole transaction.
  tx.Do({"INCR", k});
  // SET without a value has the wrong number of arguments, which the server notices while queuing.
  // EXEC then runs nothing, so the INCR before it leaves the key at 4.
  tx.Do({"SET", k});
  auto bad = tx.Exec(Bg());
  ASSERT_FALSE(bad);
  EXPECT_EQ(cli_->Get(Bg(), k).value(), "4");
  (void)cli_->Del(Bg(), {k});
}

TEST_F(SingleNode, UnlockDeletesOnlyTheHoldersKey) {
  auto k = Unique("lock");
  // Make the server forget the script so that the full text is sent once.
  ASSERT_TRUE(tk::Command(addr_, {"SCRIPT", "FLUSH"}));
  ASSERT_TRUE(cli_->SetNX(Bg(), k, "holder-1", 30s).value());
  // A null error means that the check ran, not that the key was deleted. A caller whose lock has
  // passed to someone else gets the same answer as the holder.
  EXPECT_EQ(cli_->Unlock(Bg(), k, "someone-else"), nullptr);
  EXPECT_EQ(cli_->Get(Bg(), k).value(), "holder-1");
  EXPECT_EQ(cli_->Unlock(Bg(), k, "holder-1"), nullptr);
  EXPECT_TRUE(IsNil(cli_->Get(Bg(), k).error()));
  EXPECT_EQ(cli_->Unlock(Bg(), k, "holder-1"), nullptr);  // nothing to delete, no error
}

TEST_F(SingleNode, ContextEndsTheWait) {
  auto [c, cancel] = ctx::WithCancel(Bg());
  cancel();
  auto r = cli_->Get(c, "x");
  ASSERT_FALSE(r);
  EXPECT_TRUE(errors::Is(r.error(), ctx::Canceled));

  // A command that blocks on the server ends with the context's deadline.
  auto [d, stop] = ctx::WithTimeout(Bg(), 100ms);
  // Nothing pushes to this list, so the server would hold the command for 5 seconds. The context's
  // 100ms must end the wait first.
  auto b = cli_->Do(d, {"BLPOP", Unique("never"), "5"});
  ASSERT_FALSE(b);
  EXPECT_TRUE(errors::Is(b.error(), ctx::DeadlineExceeded)) << errors::Text(b.error());
  stop();
  // The pool replaced the broken connection.
  EXPECT_TRUE(cli_->Do(Bg(), {"PING"}));
}

TEST_F(SingleNode, ConcurrentUseSharesThePool) {
  auto k = Unique("conc");
  std::vector<std::thread> ts;
  for (int i = 0; i < 8; ++i) {
    ts.emplace_back([&] {
      // INCR is atomic, so 8 threads with 50 calls each must end at exactly 400; a lost or
      // repeated command changes the sum. A failing ASSERT here ends only its own thread's
      // function.
      for (int j = 0; j < 50; ++j) ASSERT_TRUE(cli_->Do(Bg(), {"INCR", k}));
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(cli_->Get(Bg(), k).value(), "400");
  (void)cli_->Del(Bg(), {k});
}

TEST(RedisSettings, TypeSelectsTheClient) {
  auto addr = EnvAddrOrFail();
  for (const char* t : {"", "single", "other"}) {
    // Any Type other than the cluster one gives the single-node client, even with two addresses.
    // The reachable address stands first.
    auto r = NewRedisDB(Redis{t, {addr, "127.0.0.1:1"}, "", 0});
    ASSERT_TRUE(r) << t << ": " << errors::Text(r.error());
    EXPECT_NE(dynamic_cast<RedisClient*>(std::get<0>(*r).get()), nullptr) << t;
    std::get<1> (*r)();
  }
  auto empty = NewRedisDB(Redis{"", {}, "", 0});
  EXPECT_FALSE(empty);
}

TEST(Slots, HashTagsAndKnownValues) {
  // Values every cluster agrees on.
  EXPECT_EQ(Slot("foo"), 12182);
  // 0x31C3 is the published check value of this CRC16 for the text "123456789". It is 12739, below
  // 16384, so the modulo leaves it unchanged.
  EXPECT_EQ(Slot("123456789"), 0x31C3 % 16384);
  EXPECT_EQ(Slot("{user1000}.following"), Slot("{user1000}.followers"));
  EXPECT_EQ(Slot("{user1000}.following"), Slot("user1000"));
  EXPECT_EQ(Slot("foo{}{bar}"), Slot("foo{}{bar}"));
  EXPECT_NE(Slot("foo{}{bar}"), Slot("bar"));  // an empty tag means the whole key
  // The tag runs from the first opening brace to the first closing brace after it, so here it is
  // "{bar" with the inner brace included.
  EXPECT_EQ(Slot("foo{{bar}}zap"), Slot("{bar"));
}

// One cluster serves the whole suite, while each test gets a new client. Tests may move slots and
// leave them moved, so ask KeyOn for a node's key instead of assuming a fixed slot layout.
class ClusterTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto c = tk::Cluster::Start();
    ASSERT_TRUE(c) << errors::Text(c.error());
    // The suite takes ownership as a raw pointer and deletes it in TearDownTestSuite. If the start
    // failed the pointer stays null, and the check in SetUp stops each test.
    cluster_ = c->release();
  }
  static void TearDownTestSuite() {
    delete cluster_;
    cluster_ = nullptr;
  }
  void SetUp() override {
    ASSERT_NE(cluster_, nullptr);
    // The mixed case is deliberate: the Type must be matched without regard to letter case.
    auto r = NewRedisDB(Redis{"Cluster", cluster_->Addrs(), "", 0});
    ASSERT_TRUE(r) << errors::Text(r.error());
    std::tie(cli_, cleanup_) = std::move(*r);
    ASSERT_NE(dynamic_cast<RedisClusterClient*>(cli_.get()), nullptr);
  }
  void TearDown() override {
    if (cleanup_) cleanup_();
  }
  // A key whose slot node `node` serves.
  static std::string KeyOn(int node, std::string_view prefix) {
    // Tries prefix:0, prefix:1 and so on until the slot's owner is the wanted node, so it ends
    // only if that node owns slots. A slot without an owner counts as -1 and is passed over. While
    // ownership stays the same, the same arguments give the same key.
    for (int i = 0;; ++i) {
      auto k = fmt::format("{}:{}", prefix, i);
      if (cluster_->OwnerOf(Slot(k)).value_or(-1) == node) return k;
    }
  }
  static inline tk::Cluster* cluster_ = nullptr;
  std::shared_ptr<Client> cli_;
  CleanupFunc cleanup_;
};

TEST_F(ClusterTest, KeysOnEverySlotOwner) {
  std::vector<std::string> keys;
  for (int n = 0; n < 3; ++n) keys.push_back(KeyOn(n, "spread"));
  for (const auto& k : keys) ASSERT_TRUE(cli_->Set(Bg(), k, "v-" + k, 0ns)) << k;
  for (int n = 0; n < 3; ++n) {
    // Each key lives on its own master only.
    EXPECT_EQ(tk::Command(cluster_->Addr(n), {"GET", keys[n]}).value_or(""), "v-" + keys[n]);
    EXPECT_EQ(cli_->Get(Bg(), keys[n]).value(), "v-" + keys[n]);
  }
  EXPECT_TRUE(IsNil(cli_->Get(Bg(), KeyOn(1, "missing")).error()));

  // A pipeline spreads over the masters and comes back in queue order.
  auto p = cli_->Pipeline();
  for (const auto& k : keys) p.Get(k);
  p.Get(KeyOn(2, "absent"));
  auto rs = p.Exec(Bg());
  ASSERT_TRUE(rs) << errors::Text(rs.error());
  ASSERT_EQ(rs->size(), 4u);
  for (int n = 0; n < 3; ++n) EXPECT_EQ((*rs)[n].str, "v-" + keys[n]);
  EXPECT_TRUE((*rs)[3].IsNil());

  // A multi-key command over two slots is the server's refusal, returned as it is.
  auto d = cli_->Del(Bg(), {keys[0], keys[1]});
  ASSERT_FALSE(d);
  EXPECT_TRUE(errors::Text(d.error()).starts_with("CROSSSLOT")) << errors::Text(d.error());
  // One DEL per key, because a single DEL over keys in different slots is refused, as just shown.
  for (const auto& k : keys) (void)cli_->Del(Bg(), {k});
}

TEST_F(ClusterTest, TransactionsStayInOneSlot) {
  auto tx = cli_->TxPipeline();
  // The shared tag {plan} puts both keys in one slot, which a cluster transaction requires.
  tx.Do({"SET", "{plan}:a", "1"});
  tx.Do({"INCR", "{plan}:a"});
  tx.Do({"HSET", "{plan}:h", "f", "v"});
  auto r = tx.Exec(Bg());
  ASSERT_TRUE(r) << errors::Text(r.error());
  ASSERT_EQ(r->size(), 3u);
  EXPECT_EQ((*r)[1].integer, 2);
  EXPECT_EQ(cli_->HGet(Bg(), "{plan}:h", "f").value(), "v");

  tx.Do({"SET", KeyOn(0, "tx"), "1"});
  // Keys with different owners are necessarily in different slots, so the transaction must fail as
  // a whole.
  tx.Do({"SET", KeyOn(1, "tx"), "1"});
  auto cross = tx.Exec(Bg());
  ASSERT_FALSE(cross);
  EXPECT_EQ(cli_->Exists(Bg(), {KeyOn(0, "tx")}).value(), 0);  // nothing was sent
  (void)cli_->Del(Bg(), {"{plan}:a", "{plan}:h"});
}

TEST_F(ClusterTest, FollowsMovedAfterReshardingAndAsk) {
  auto k = KeyOn(0, "moving");
  int slot = Slot(k);
  ASSERT_TRUE(cli_->Set(Bg(), k, "before", 0ns));
  ASSERT_EQ(cli_->Get(Bg(), k).value(), "before");  // the client now routes the slot to node 0

  // The slot moves behind the client's back, so its table is now out of date.
  ASSERT_EQ(cluster_->MoveSlot(slot, 2), nullptr);
  // The client still believes node 0: the MOVED reply sends it to node 2, and it stays there.
  EXPECT_EQ(cli_->Get(Bg(), k).value(), "before");
  ASSERT_TRUE(cli_->Set(Bg(), k, "after", 0ns));
  EXPECT_EQ(tk::Command(cluster_->Addr(2), {"GET", k}).value_or(""), "after");

  // A transaction on the moved slot runs at its new owner.
  auto tx = cli_->TxPipeline();
  tx.Do({"APPEND", k, "!"});
  auto tr = tx.Exec(Bg());
  ASSERT_TRUE(tr) << errors::Text(tr.error());
  EXPECT_EQ(cli_->Get(Bg(), k).value(), "after!");

  // During a migration a key not on the old owner is found at the importing node (ASK).
  auto fresh = KeyOn(1, "asking");
  int fs = Slot(fresh);
  // Node 1 still owns the slot while node 0 imports it. The new key is absent from node 1, which
  // therefore answers ASK, and the SET has to be repeated at node 0.
  ASSERT_EQ(cluster_->BeginMigration(fs, 0), nullptr);
  ASSERT_TRUE(cli_->Set(Bg(), fresh, "imported", 0ns));
  EXPECT_EQ(cli_->Get(Bg(), fresh).value(), "imported");
  auto at_old = tk::Command(cluster_->Addr(1), {"GET", fresh});  // the old owner points onwards
  ASSERT_FALSE(at_old);
  EXPECT_TRUE(errors::Text(at_old.error()).starts_with("ASK ")) << errors::Text(at_old.error());
  // Ends the migration. Node 0 now owns the slot for good, and the client must find the key there
  // without the ASK step.
  ASSERT_EQ(cluster_->MoveSlot(fs, 0), nullptr);
  EXPECT_EQ(cli_->Get(Bg(), fresh).value(), "imported");
  (void)cli_->Del(Bg(), {k});
  (void)cli_->Del(Bg(), {fresh});
}

TEST_F(ClusterTest, UnlockOnTheOwningNode) {
  auto k = KeyOn(2, "lock");
  ASSERT_TRUE(cli_->SetNX(Bg(), k, "me", 10s).value());
  EXPECT_EQ(cli_->Unlock(Bg(), k, "other"), nullptr);
  EXPECT_EQ(cli_->Exists(Bg(), {k}).value(), 1);
  EXPECT_EQ(cli_->Unlock(Bg(), k, "me"), nullptr);
  EXPECT_EQ(cli_->Exists(Bg(), {k}).value(), 0);
}

// Gives the ring two servers, the environment's and one started for the test. Shards are named by
// position, so a shard's name converted to a number is its index in addrs_; the tests rely on this
// order.
class RingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = tk::Server::Start(tk::kSinglePort);
    ASSERT_TRUE(s) << errors::Text(s.error());
    second_ = std::move(*s);
    addrs_ = {EnvAddrOrFail(), second_->Addr()};
  }
  std::unique_ptr<tk::Server> second_;
  std::vector<std::string> addrs_;
};

TEST_F(RingTest, ShardsAndSpread) {
  // With limiting off the result is still a success: a null ring, and a cleanup function that can
  // be called.
  auto off = NewRing(RateLimiter{false, 5, 0}, Redis{"", addrs_, "", 0});
  ASSERT_TRUE(off);
  EXPECT_EQ(std::get<0>(*off), nullptr);
  std::get<1> (*off)();

  // The ring ignores the cluster Type and makes one shard per address. The third address need not
  // answer, since building a ring sends nothing.
  auto three = NewRing(RateLimiter{true, 5, 0}, Redis{"cluster", {addrs_[0], addrs_[1], "127.0.0.1:1"}, "", 0});
  ASSERT_TRUE(three);
  EXPECT_EQ(std::get<0>(*three)->ShardNames(), (std::vector<std::string>{"0", "1", "2"}));

  auto r = NewRing(RateLimiter{true, 5, 3}, Redis{"", addrs_, "", 0});
  ASSERT_TRUE(r);
  auto ring = std::get<0>(*r);
  std::map<std::string, int> per_shard;
  for (int i = 0; i < 200; ++i) per_shard[ring->ShardFor(fmt::format("project-{}:rate", i))]++;
  EXPECT_EQ(per_shard.size(), 2u);
  // An even split of 200 keys would be 100 each; 50 leaves room for chance but catches a lopsided
  // hash.
  EXPECT_GT(per_shard["0"], 50);
  EXPECT_GT(per_shard["1"], 50);
  EXPECT_EQ(ring->ShardFor("{tag}a"), ring->ShardFor("{tag}b"));

  // Each key lands on its shard, in the ring's database.
  auto k = Unique("ring");
  ASSERT_TRUE(ring->Do(Bg(), {"SET", k, "v"}));
  std::string home = addrs_[std::stoi(ring->ShardFor(k))];
  std::string other = addrs_[1 - std::stoi(ring->ShardFor(k))];
  // The key is in database 3 and tk::Command sends a single command, so a script selects the
  // database and reads the key in one go.
  EXPECT_EQ(
      tk::Command(home, {"EVAL", "redis.call('SELECT', 3) return redis.call('GET', KEYS[1])", "1", k}).value_or(""),
      "v");
  EXPECT_EQ(
      tk::Command(other, {"EVAL", "redis.call('SELECT', 3) return redis.call('EXISTS', KEYS[1])", "1", k}).value_or(""),
      "0");
  (void)ring->Do(Bg(), {"DEL", k});
  std::get<1> (*r)();
}

TEST_F(RingTest, LimiterAllowsCountPerSecond) {
  auto r = NewRing(RateLimiter{true, 5, 0}, Redis{"", addrs_, "", 0});
  ASSERT_TRUE(r);
  Limiter lim(std::get<0>(*r));
  auto project = Unique("proj");
  auto key = ProjectRateKey(project);
  EXPECT_EQ(key, project + ":rate");
  // Five requests per second with a burst of 5 makes each request cost 200ms. Sent quickly, the
  // five calls leave 4, 3, 2, 1 and 0.
  for (int i = 0; i < 5; ++i) {
    auto res = lim.Allow(Bg(), key, PerSecond(5));
    ASSERT_TRUE(res) << errors::Text(res.error());
    EXPECT_EQ(res->Allowed, 1) << i;
    EXPECT_EQ(res->Remaining, 4 - i);
    EXPECT_EQ(res->RetryAfter, -1ns);
  }
  auto sixth = lim.Allow(Bg(), key, PerSecond(5));
  ASSERT_TRUE(sixth);
  EXPECT_EQ(sixth->Allowed, 0);
  EXPECT_EQ(sixth->Remaining, 0);
  EXPECT_EQ(sixth->limit.Rate, 5);
  EXPECT_GT(sixth->RetryAfter, 0ns);
  // The next request is allowed once one 200ms share has passed, so the wait is at most that. A
  // full burst needs all five shares, 1000ms less the time already spent, hence more than 800ms
  // below.
  EXPECT_LE(sixth->RetryAfter, 200ms);
  EXPECT_GT(sixth->ResetAfter, 800ms);

  // Another project has its own budget.
  auto other = lim.Allow(Bg(), ProjectRateKey(project + "-other"), PerSecond(5));
  ASSERT_TRUE(other);
  EXPECT_EQ(other->Allowed, 1);

  // The state sits under "rate:<project>:rate" on the key's shard, with an expiry.
  std::string home = addrs_[std::stoi(std::get<0>(*r)->ShardFor("rate:" + key))];
  // The fallback -2 is also what PTTL gives for a missing key, so a failed read cannot pass the
  // check for a positive value.
  auto pttl = std::stoll(tk::Command(home, {"PTTL", "rate:" + key}).value_or("-2"));
  EXPECT_GT(pttl, 0);
  EXPECT_LE(pttl, 1000);

  // A ring that cannot reach its shard fails; it never lets the request through.
  auto dead = NewRing(RateLimiter{true, 5, 0}, Redis{"", {"127.0.0.1:" + std::to_string(tk::kClosedPort)}, "", 0});
  ASSERT_TRUE(dead);
  Limiter dl(std::get<0>(*dead));
  EXPECT_FALSE(dl.Allow(Bg(), key, PerSecond(5)));
  std::get<1> (*r)();
}

// The batched path: calls from many tasks at once each get their own reply, the budget is counted
// exactly, the script goes in full to a server that lost it, and error replies are failures.
TEST_F(RingTest, AsyncCallsGetTheirOwnReplies) {
  auto r = NewRing(RateLimiter{true, 5, 3}, Redis{"", addrs_, "", 0});
  ASSERT_TRUE(r);
  auto ring = std::get<0>(*r);
  for (const auto& a : addrs_) ASSERT_TRUE(tk::Command(a, {"SCRIPT", "FLUSH"}));

  // This mutex guards the results that the callbacks write. They run on the shards' threads, and
  // the two keys may be on different shards, so two callbacks can come at once.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<errors::Result<LimitResult>> limits;
  std::multiset<int64_t> counts;
  int failures = 0;
  auto wait_for = [&](auto done) {
    std::unique_lock lk(mu);
    // The limit turns a reply that never comes into a failed test instead of a hang. It is longer
    // than the client's default time-outs of 10 seconds, so a timed-out call can still report
    // first.
    return cv.wait_for(lk, 20s, done);
  };

  Limiter lim(ring);
  auto key = ProjectRateKey(Unique("async"));
  auto counter = Unique("counter");
  // Ten requests per hour give back one every 360 seconds.
  const Limit ten{10, 10, std::chrono::hours(1)};  // no refill while the test runs
  std::vector<std::thread> tasks;
  for (int t = 0; t < 8; ++t) {
    tasks.emplace_back([&] {
      for (int i = 0; i < 5; ++i) {
        // The callbacks refer to locals of the test, so each asynchronous call added here needs a
        // wait for its callback before the test ends.
        lim.AllowAsync(Bg(), key, ten, [&](errors::Result<LimitResult> res) {
          std::lock_guard lk(mu);
          limits.push_back(std::move(res));
          cv.notify_all();
        });
        ring->DoAsync(Bg(), {"INCR", counter}, [&](errors::Result<Reply> rep) {
          std::lock_guard lk(mu);
          if (rep && rep->type == Reply::Type::kInteger) {
            counts.insert(rep->integer);
          } else {
            ++failures;
          }
          cv.notify_all();
        });
      }
    });
  }
  // Joining shows only that the calls are queued; their replies may still be on the way, so the
  // wait below is needed too.
  for (auto& t : tasks) t.join();
  // Eight tasks with five rounds make 40 calls of each kind. Failures count towards the total, so
  // a failed INCR ends the wait and is reported by the next check.
  ASSERT_TRUE(wait_for([&] { return limits.size() == 40 && counts.size() + failures == 40; }));
  EXPECT_EQ(failures, 0);
  std::multiset<int64_t> expected;
  for (int i = 1; i <= 40; ++i) expected.insert(i);
  // Each number from 1 to 40 must appear exactly once; a reply delivered twice or to the wrong
  // callback would break the set.
  EXPECT_EQ(counts, expected);
  std::multiset<int64_t> remaining;
  for (const auto& l : limits) {
    ASSERT_TRUE(l) << errors::Text(l.error());
    // Refused calls also report 0 remaining, so only granted ones are collected. Ten grants from a
    // burst of 10 must leave 9 down to 0, each once.
    if (l->Allowed == 1) remaining.insert(l->Remaining);
  }
  EXPECT_EQ(remaining, (std::multiset<int64_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));

  // an error reply is the failure
  errors::Result<Reply> wrong = Reply{};
  // The result above starts as a success, so only the callback can turn it into a failure; this
  // flag tells that it ran.
  bool got = false;
  ring->DoAsync(Bg(), {"HGET", counter, "f"}, [&](errors::Result<Reply> rep) {
    std::lock_guard lk(mu);
    wrong = std::move(rep);
    got = true;
    cv.notify_all();
  });
  ASSERT_TRUE(wait_for([&] { return got; }));
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(errors::Text(wrong.error()).starts_with("WRONGTYPE")) << errors::Text(wrong.error());
  (void)ring->Do(Bg(), {"DEL", counter});

  // a shard that cannot be reached fails the call
  auto dead = NewRing(RateLimiter{true, 5, 0}, Redis{"", {"127.0.0.1:" + std::to_string(tk::kClosedPort)}, "", 0});
  ASSERT_TRUE(dead);
  Limiter dl(std::get<0>(*dead));
  std::optional<errors::Result<LimitResult>> down;
  dl.AllowAsync(Bg(), key, ten, [&](errors::Result<LimitResult> res) {
    std::lock_guard lk(mu);
    down = std::move(res);
    cv.notify_all();
  });
  ASSERT_TRUE(wait_for([&] { return down.has_value(); }));
  EXPECT_FALSE(*down);
  std::get<1> (*dead)();
  std::get<1> (*r)();
}

// A command whose context ends while the server holds it is answered with the context's error; the
// reply that comes later is dropped and the commands after it still get their own.
TEST_F(RingTest, AsyncDeadlineWhileTheServerHoldsTheCommand) {
  // A single address makes a single shard, so both commands share one connection and their replies
  // come in order.
  auto r = NewRing(RateLimiter{true, 5, 0}, Redis{"", {addrs_[0]}, "", 0});
  ASSERT_TRUE(r);
  auto ring = std::get<0>(*r);
  std::mutex mu;
  std::condition_variable cv;
  std::optional<errors::Result<Reply>> held, after;
  auto [c, cancel] = ctx::WithTimeout(Bg(), 100ms);
  auto list = Unique("list");
  // The server holds this for a second on an empty list, well past the context's 100ms.
  ring->DoAsync(c, {"BLPOP", list, "1"}, [&](errors::Result<Reply> rep) {
    std::lock_guard lk(mu);
    held = std::move(rep);
    cv.notify_all();
  });
  ring->DoAsync(Bg(), {"ECHO", list}, [&](errors::Result<Reply> rep) {
    std::lock_guard lk(mu);
    after = std::move(rep);
    cv.notify_all();
  });
  std::unique_lock lk(mu);
  ASSERT_TRUE(cv.wait_for(lk, 20s, [&] { return held.has_value(); }));
  // The first callback comes after about 100ms, but the server answers ECHO only when BLPOP ends,
  // after about a second.
  EXPECT_FALSE(after.has_value());  // still behind the held command
  ASSERT_FALSE(*held);
  EXPECT_TRUE(errors::Is(held->error(), ctx::DeadlineExceeded)) << errors::Text(held->error());
  ASSERT_TRUE(cv.wait_for(lk, 20s, [&] { return after.has_value(); }));
  ASSERT_TRUE(*after) << errors::Text(after->error());
  // The late nil reply of BLPOP must have been dropped. Handed to ECHO by mistake, it would carry
  // no text.
  EXPECT_EQ((*after)->str, list);
  // Closing the ring stops the thread that runs the callbacks, and they take this mutex, so it
  // must not be held during the cleanup.
  lk.unlock();
  cancel();
  std::get<1> (*r)();
}

}  // namespace
}  // namespace service::redisdb
