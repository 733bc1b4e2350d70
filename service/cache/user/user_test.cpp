/*
 * Drives user reads and writes through the test fixture, from memory to Redis to the platform.
 * Answer scripts what the platform returns, spy_ counts the Redis commands and can replace their
 * replies through a hook, and Redis(...) seeds or inspects the hashes directly. A hook stays in
 * force until the next SetHook, and counts add up until Reset, so the order of those calls matters
 * within a test.
 */
#include "service/cache/user/user.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "testkit/cache/cache.h"

namespace service::cache::user {
namespace {

using namespace std::chrono_literals;
using testkit::cache::Bg;
using testkit::cache::FailCommand;

const char* kGet = "/core.UserService/Get";
// Mixes what must be filed (department, roles, with d1 twice) with what must not survive: the
// secrets, an id list and a member that the record does not have.
const std::string kUser =
    R"({"id":"u1","name":"张三","password":"pw","passwordSum":"sum","department":[{"id":"d1"},{"id":"d2"},{"id":"d1"}],)"
    R"("roles":[{"id":"r1"}],"departmentIds":["x"],"unknownMember":1})";

class UserTest : public testkit::cache::CacheFixture {
 protected:
  void SetUp() override {
    CacheFixture::SetUp();
    // Each test gets its own cache on the fixture's clock, so Advance can age entries without
    // sleeping. DefaultCache() would run on the system clock and carry entries from one test into
    // the next.
    cache_ = std::make_unique<Cache>(clock_);
  }
  // Puts the test's project in front, so K("d1", "dept", "lock") is {project}:d1:dept:lock.
  std::string K(auto... parts) const { return GetKey(project_, parts...); }
  std::unique_ptr<Cache> cache_;
};

// Reads the same user three times: from the platform, from memory, and from Redis once the memory
// entry has expired.
TEST_F(UserTest, APlatformReadIsFiledUnderTheUserItsDepartmentsAndRolesWithoutSecrets) {
  Answer(kGet, kUser);
  auto u = Get(*cache_, Bg(), *spy_, *dc_, project_, "u1");
  ASSERT_TRUE(u) << errors::Text(u.error());
  EXPECT_EQ((*u)->Name, "张三");
  EXPECT_EQ((*u)->Password, "");
  ASSERT_EQ(PlatformCalls(), 1u);
  EXPECT_EQ(fake_.Calls()[0].Text(), R"(id: "u1")");

  const std::string json = Redis({"HGET", K("user"), "u1"});
  auto stored = json::Parse(json);
  ASSERT_TRUE(stored) << json;
  EXPECT_FALSE(stored->contains("password"));
  EXPECT_FALSE(stored->contains("passwordSum"));
  EXPECT_FALSE(stored->contains("unknownMember"));  // the record's own members only
  // The stored list keeps the repeated d1; only the lock field stops a second write to that
  // department's hash.
  EXPECT_EQ((*stored)["department"].size(), 3u);
  for (auto h : {K("user", "lock"), K("d1", "dept", "lock"), K("d2", "dept", "lock"), K("r1", "role", "lock")}) {
    EXPECT_EQ(Redis({"HGET", h, "u1"}), "0") << h;
  }
  // Write serialises the user once and files the same bytes everywhere, so the hashes can be
  // compared as text.
  for (auto h : {K("d1", "dept"), K("d2", "dept"), K("r1", "role")}) EXPECT_EQ(Redis({"HGET", h, "u1"}), json) << h;
  EXPECT_EQ(Redis({"HGET", K("x", "dept"), "u1"}), "(nil)");  // the id lists are not used
  // One server-side step per hash (d1 listed twice: its lock decides the second time).
  EXPECT_EQ(spy_->Count("EVALSHA"), 5);
  // These commands belong to the fallback for split cluster slots. The 5 scripts above are one for
  // the user, three for the department entries and one for the role.
  EXPECT_EQ(spy_->Count("HSETNX") + spy_->Count("HMSET"), 0);

  spy_->Reset();
  auto again = Get(*cache_, Bg(), *spy_, *dc_, project_, "u1");
  ASSERT_TRUE(again);
  // A memory hit returns the same shared object, not a copy, and sends no Redis command.
  EXPECT_EQ(again->get(), u->get());
  EXPECT_EQ(spy_->Total(), 0);

  // After 61 seconds the memory entry no longer serves, so one HGET decodes a new object. The
  // platform count stays at 1.
  clock_.Advance(61s);
  auto fromRedis = Get(*cache_, Bg(), *spy_, *dc_, project_, "u1");
  ASSERT_TRUE(fromRedis);
  EXPECT_NE(fromRedis->get(), u->get());
  EXPECT_EQ((*fromRedis)->Department.size(), 3u);
  EXPECT_EQ(spy_->Count("HGET"), 1);
  EXPECT_EQ(PlatformCalls(), 1u);
}

TEST_F(UserTest, AnExistingLockFieldKeepsTheUserOutOfItsHash) {
  Answer(kGet, R"({"id":"other","name":"李四"})");
  // Only the lock is seeded, so the HGET misses and the platform is asked, but the script finds
  // the field taken and writes no data.
  Redis({"HSET", K("user", "lock"), "u2", "0"});
  for (int i = 0; i < 2; ++i) {
    auto u = Get(*cache_, Bg(), *spy_, *dc_, project_, "u2");
    ASSERT_TRUE(u) << errors::Text(u.error());
    EXPECT_EQ((*u)->ID, "other");
    // Without this step the second Get would be served from memory and the platform count would
    // stay at 1.
    clock_.Advance(61s);
  }
  EXPECT_EQ(PlatformCalls(), 2u);
  EXPECT_EQ(Redis({"HGET", K("user"), "u2"}), "(nil)");
}

TEST_F(UserTest, SetWritesOnlyWhatItsLocksAllow) {
  service::entitys::UserSchema u;
  // The field name comes from the id argument, u3, not from the record's own ID.
  u.ID = "ignored";
  u.Department.resize(1);  // an empty id: an empty segment in the hash names
  EXPECT_EQ(Set(Bg(), *spy_, project_, "user", "u3", u), nullptr);
  EXPECT_EQ(Redis({"HGET", K("", "dept", "lock"), "u3"}), "0");
  EXPECT_NE(Redis({"HGET", K("", "dept"), "u3"}), "(nil)");

  service::entitys::UserSchema full;
  full.Department.resize(1);
  full.Department[0].ID = "d9";
  full.Roles.resize(1);
  full.Roles[0].ID = "r9";
  // A lock hash that cannot be written fails the step; a data hash that cannot be written fails it
  // too and takes its new lock field back, so no lock stands without its data.
  struct Case {
    std::string id;
    std::string brokenLock;  // a lock hash whose step fails before anything is written
    std::string stringKey;   // a data hash made a plain string, so that its write fails on the server
    std::string text;        // the error's text, or its start
  };
  const std::vector<Case> cases = {
      {"f0", K("user", "lock"), "", "增加缓存锁错误, boom"},
      {"f1", "", K("user"), "更新缓存数据错误, WRONGTYPE"},
      {"f2", K("d9", "dept", "lock"), "", "增加缓存数据锁错误, boom"},
      {"f3", "", K("r9", "role"), "更新缓存表设备数据错误, WRONGTYPE"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.id);
    // f1 and f3 turn a data hash into a string, which would break the cases after them. Lock
    // hashes may stay, because each case uses its own id.
    Redis({"DEL", K("user"), K("r9", "role")});
    if (!tc.stringKey.empty()) Redis({"SET", tc.stringKey, "not a hash"});
    spy_->SetHook([tc](const redisdb::Args& a) -> std::optional<errors::Result<redisdb::Reply>> {
      // The script call is laid out as command, script, key count, keys, so a[3] is the lock hash.
      if (a[0].starts_with("EVAL") && a.size() > 3 && a[3] == tc.brokenLock) {
        return errors::Result<redisdb::Reply>(errors::Fail(errors::Plain("boom")));
      }
      return std::nullopt;
    });
    EXPECT_TRUE(errors::Text(Set(Bg(), *spy_, project_, "user", tc.id, full)).starts_with(tc.text));
  }
  spy_->SetHook(nullptr);
  Redis({"DEL", K("user"), K("r9", "role")});
  EXPECT_EQ(Redis({"HGET", K("user", "lock"), "f0"}), "(nil)");
  EXPECT_EQ(Redis({"HGET", K("user", "lock"), "f1"}), "(nil)");  // taken back with its failed data
  // The failing dept lock stops the roles; the user's own writes stay.
  EXPECT_EQ(Redis({"HGET", K("user", "lock"), "f2"}), "0");
  EXPECT_EQ(Redis({"HGET", K("r9", "role", "lock"), "f2"}), "(nil)");
  // Write goes user, departments, roles. In f3 the first two succeeded and remain, while the
  // role's script removed its own lock field.
  EXPECT_EQ(Redis({"HGET", K("d9", "dept", "lock"), "f3"}), "0");
  EXPECT_EQ(Redis({"HGET", K("r9", "role", "lock"), "f3"}), "(nil)");
}

// A cluster whose slots split a lock hash from its data hash refuses the script; the writes then go
// data first, lock second.
TEST_F(UserTest, KeysInDifferentClusterSlotsAreWrittenDataFirst) {
  spy_->SetHook([](const redisdb::Args& a) -> std::optional<errors::Result<redisdb::Reply>> {
    // Only scripts are refused; the separate commands of the fallback still reach Redis.
    if (a[0].starts_with("EVAL")) {
      return errors::Result<redisdb::Reply>(errors::Fail(
          std::make_shared<redisdb::ServerError>("CROSSSLOT Keys in request don't hash to the same slot")));
    }
    return std::nullopt;
  });
  service::entitys::UserSchema u;
  u.Roles.resize(1);
  u.Roles[0].ID = "r1";
  ASSERT_EQ(Set(Bg(), *spy_, project_, "user", "c1", u), nullptr);
  EXPECT_EQ(Redis({"HGET", K("user", "lock"), "c1"}), "0");
  EXPECT_NE(Redis({"HGET", K("user"), "c1"}), "(nil)");
  EXPECT_NE(Redis({"HGET", K("r1", "role"), "c1"}), "(nil)");

  Redis({"HSET", K("user", "lock"), "c2", "0"});  // locked: the data stays out
  service::entitys::UserSchema plain;
  // A held lock is not an error: the fallback's HMGET sees the field and Set returns nullptr with
  // nothing written.
  ASSERT_EQ(Set(Bg(), *spy_, project_, "user", "c2", plain), nullptr);
  EXPECT_EQ(Redis({"HGET", K("user"), "c2"}), "(nil)");

  auto hook = [](const redisdb::Args& a) -> std::optional<errors::Result<redisdb::Reply>> {
    if (a[0].starts_with("EVAL")) {
      return errors::Result<redisdb::Reply>(errors::Fail(std::make_shared<redisdb::ServerError>("CROSSSLOT")));
    }
    // A status other than OK is a refused write without an error, which has its own text. The lock
    // is written after the data, so c3 gets none.
    if (a[0] == "HMSET") return redisdb::Reply{redisdb::Reply::Type::kStatus, "NO"};
    return std::nullopt;
  };
  spy_->SetHook(hook);
  EXPECT_EQ(errors::Text(Set(Bg(), *spy_, project_, "user", "c3", plain)), "保存数据未成功");
  EXPECT_EQ(Redis({"HGET", K("user", "lock"), "c3"}), "(nil)");
}

TEST_F(UserTest, FailuresLeaveMemoryAlone) {
  // Status 14 is gRPC's UNAVAILABLE. The read ends before any script runs.
  AnswerStatus(kGet, 14, "down");
  auto r = Get(*cache_, Bg(), *spy_, *dc_, project_, "u5");
  ASSERT_FALSE(r);
  EXPECT_TRUE(errors::Text(r.error()).starts_with("查询接口错误,调用用户详情grpc错误,")) << errors::Text(r.error());
  EXPECT_EQ(spy_->Count("EVALSHA"), 0);

  Answer(kGet, R"({"id":"u5"})");
  // The platform answers this time, but a failed Redis write fails the whole Get instead of
  // returning the user.
  spy_->SetHook(FailCommand("EVALSHA", "gone"));
  r = Get(*cache_, Bg(), *spy_, *dc_, project_, "u5");
  ASSERT_FALSE(r);
  EXPECT_EQ(errors::Text(r.error()), "更新内存数据库错误,增加缓存锁错误, gone");

  // A failed HGET is reported as an error and not treated as a miss.
  spy_->SetHook(FailCommand("HGET", "gone"));
  r = Get(*cache_, Bg(), *spy_, *dc_, project_, "u5");
  ASSERT_FALSE(r);
  EXPECT_EQ(errors::Text(r.error()), "查询内存数据库错误,gone");
  EXPECT_EQ(cache_->ItemCount(), 0u);
}

TEST_F(UserTest, NullIsAnEmptyUserAndUndecodableBytesAreReplaced) {
  // A stored null decodes to an empty record and counts as a hit, so the platform is not called.
  Redis({"HSET", K("user"), "n", "null"});
  auto n = Get(*cache_, Bg(), *spy_, *dc_, project_, "n");
  ASSERT_TRUE(n);
  EXPECT_EQ((*n)->ID, "");
  EXPECT_EQ(PlatformCalls(), 0u);

  Answer(kGet, R"({"id":"b","name":"新"})");
  Redis({"HSET", K("user"), "b", ""});
  // With the lock already taken, only the forced write (ARGV[3] is 1) can replace a value that did
  // not decode.
  Redis({"HSET", K("user", "lock"), "b", "0"});
  auto b = Get(*cache_, Bg(), *spy_, *dc_, project_, "b");
  ASSERT_TRUE(b) << errors::Text(b.error());
  EXPECT_EQ((*b)->Name, "新");
  EXPECT_EQ(Redis({"HGET", K("user"), "b"}).find("新") != std::string::npos, true);
}

TEST(UserKeys, AnEmptyProjectGivesKeysThatBeginWithAColon) { EXPECT_EQ(GetKey("", "user", "lock"), ":user:lock"); }

}  // namespace
}  // namespace service::cache::user
