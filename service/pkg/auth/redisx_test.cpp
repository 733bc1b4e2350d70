/*
 * Checks token revocation end to end: an auth object over a Redis client destroys a token, and the
 * entry is then looked at in Redis itself, through the store and by parsing the token again. The
 * first test needs a reachable server, while the second points at a closed port to pin how a store
 * failure surfaces. A random key prefix keeps the entries of separate runs apart.
 */
#include "service/pkg/auth/redisx.h"

#include <gtest/gtest.h>

#include <random>

#include "errors/codes.h"
#include "service/init/auther/auther.h"
#include "testkit/redis/redis.h"

namespace service::auth {
namespace {

using namespace std::chrono_literals;
namespace tk = testkit::redis;

// An address error is recorded as a failure but does not stop the test, which goes on with the
// fallback.
std::string Addr() {
  auto a = tk::EnvAddr();
  if (!a) ADD_FAILURE() << errors::Text(a.error());
  return a.value_or("127.0.0.1:16379");
}

std::shared_ptr<redisdb::Client> Client(const std::string& addr) {
  return std::make_shared<redisdb::RedisClient>(addr, redisdb::Options{});
}

std::string Prefix() {
  static std::mt19937_64 rng(std::random_device{}());
  return fmt::format("test:revoked:{:x}:", rng());
}

TEST(RevocationStore, KeyLayoutAndExpiry) {
  auto addr = Addr();
  // Claims are read on a fake clock on a whole second; Redis counts the entry's life in real time.
  ctx::FakeClock clock(ctx::Time(std::chrono::seconds(std::time(nullptr))));
  auto prefix = Prefix();
  auto auth = auther::NewAuth(
      Client(addr),
      auther::JWTAuth{.SigningMethod = "HS256", .SigningKey = "k", .Expired = 7200, .RedisPrefix = prefix}, clock);
  auto token = auth->GenerateToken(ctx::Context(), Custom{"project"}, "p", "u").value()->GetAccessToken();
  ASSERT_TRUE(auth->ParseUserID(ctx::Context(), token));

  // Moves the token 200 s into its life, so the TTL below shows that the entry gets the remaining
  // 7001 s and not the full life.
  clock.Advance(200s);
  ASSERT_EQ(auth->DestroyToken(ctx::Context(), token), nullptr);
  // The key is the prefix and the raw token, no separator; the value "1".
  EXPECT_EQ(tk::Command(addr, {"GET", prefix + token}).value_or(""), "1");
  // Its life is the token's remaining one: valid through second exp = start + 7200.
  EXPECT_EQ(tk::Command(addr, {"TTL", prefix + token}).value_or(""), std::to_string(7200 + 1 - 200));

  auto r = auth->ParseUserID(ctx::Context(), token);
  ASSERT_FALSE(r);
  EXPECT_EQ(errors::UnWrapResponse(r.error())->Code, errors::code::kTokenRevoked);

  redisx::Store store(Client(addr), prefix);
  EXPECT_TRUE(store.Check(ctx::Context(), token).value());
  EXPECT_TRUE(store.Delete(ctx::Context(), token).value());
  // The second delete finds nothing, so the result tells whether an entry was removed.
  EXPECT_FALSE(store.Delete(ctx::Context(), token).value());
  EXPECT_FALSE(store.Check(ctx::Context(), token).value());
  EXPECT_TRUE(auth->ParseUserID(ctx::Context(), token));

  // Sub-second lives go in milliseconds.
  ASSERT_EQ(store.Set(ctx::Context(), "t", 1500ms), nullptr);
  auto pttl = std::stoll(tk::Command(addr, {"PTTL", prefix + "t"}).value_or("0"));
  // A life cut to one whole second could not exceed 1000 ms, so this bound proves the milliseconds
  // were kept.
  EXPECT_GT(pttl, 1000);
  EXPECT_LE(pttl, 1500);
  (void)store.Delete(ctx::Context(), "t");
}

TEST(RevocationStore, RedisDownRefusesTokens) {
  ctx::FakeClock clock;
  auto auth = auther::NewAuth(Client("127.0.0.1:" + std::to_string(tk::kClosedPort)),
                              auther::JWTAuth{.SigningKey = "k", .Expired = 60, .RedisPrefix = "x:"}, clock);
  // Issuing a token works with the store down; the failure shows when the token is parsed or
  // destroyed.
  auto token = auth->GenerateToken(ctx::Context(), Custom{"project"}, "p", "u").value()->GetAccessToken();
  auto r = auth->ParseUserID(ctx::Context(), token);
  ASSERT_FALSE(r);
  auto* e = errors::UnWrapResponse(r.error());
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Code, errors::code::kTokenStore);
  EXPECT_EQ(e->StatusCode, 401);
  EXPECT_TRUE(e->Message.starts_with("store错误,redis: dial ")) << e->Message;
  EXPECT_FALSE(auth->DestroyToken(ctx::Context(), token) == nullptr);
}

}  // namespace
}  // namespace service::auth
