/*
 * Puts the auth service's Auther and the Redis limiter behind the small interfaces that the
 * middlewares call. Each call is forwarded with its context; a good result is copied field by
 * field into the interface's own struct, and an error passes through unchanged. The two factories
 * at the end are the way in: a null dependency gives nullptr instead of an adapter, so callers
 * must check for it.
 */
#include "service/httpx/adapters.h"

#include <string>

#include "service/pkg/auth/auth.h"
#include "service/redisdb/redisdb.h"

namespace service::httpx {

namespace {

class AutherAuthority final : public TokenAuthority {
 public:
  explicit AutherAuthority(std::shared_ptr<service::auth::Auther> a) : a_(std::move(a)) {}
  errors::Result<TokenClaims> ParseUserID(const ctx::Context& c, const std::string& token) override {
    auto u = a_->ParseUserID(c, token);
    if (!u) return errors::Fail(u.error());
    return TokenClaims{u->Custom.TokenType, u->ProjectID, u->UserID};
  }
  errors::Result<IssuedToken> GenerateToken(const ctx::Context& c, const std::string& token_type,
                                            const std::string& project, const std::string& user) override {
    auto t = a_->GenerateToken(c, service::auth::Custom{token_type}, project, user);
    if (!t) return errors::Fail(t.error());
    return IssuedToken{(*t)->GetAccessToken(), (*t)->GetTokenType()};
  }

 private:
  std::shared_ptr<service::auth::Auther> a_;
};

class RingLimiter final : public RateLimiter {
  static errors::Result<LimitResult> Convert(const errors::Result<service::redisdb::LimitResult>& r) {
    if (!r) return errors::Fail(r.error());
    auto retry = std::chrono::duration_cast<std::chrono::milliseconds>(r->RetryAfter);
    // A negative wait becomes 0, so callers can use the value as a delay as it stands. The cast
    // truncates: 1.9 ms gives 1 ms.
    return LimitResult{r->Allowed, r->Remaining, retry.count() < 0 ? std::chrono::milliseconds(0) : retry};
  }

 public:
  explicit RingLimiter(std::shared_ptr<service::redisdb::Ring> ring) : l_(std::move(ring)) {}
  errors::Result<LimitResult> Allow(const ctx::Context& c, const std::string& key, int64_t rate,
                                    int64_t burst) override {
    // The period is fixed at one second because the interface states its rate per second.
    return Convert(l_.Allow(c, key, service::redisdb::Limit{rate, burst, std::chrono::seconds(1)}));
  }
  void AllowAsync(const ctx::Context& c, const std::string& key, int64_t rate, int64_t burst, Callback done) override {
    // The lambda owns the moved callback and does not capture the adapter, so it can run after
    // this call has returned.
    l_.AllowAsync(c, key, service::redisdb::Limit{rate, burst, std::chrono::seconds(1)},
                  [done = std::move(done)](errors::Result<service::redisdb::LimitResult> r) { done(Convert(r)); });
  }

 private:
  service::redisdb::Limiter l_;
};

}  // namespace

std::shared_ptr<TokenAuthority> FromAuther(std::shared_ptr<service::auth::Auther> auther) {
  return auther ? std::make_shared<AutherAuthority>(std::move(auther)) : nullptr;
}

std::shared_ptr<RateLimiter> NewRingLimiter(std::shared_ptr<service::redisdb::Ring> ring) {
  return ring ? std::make_shared<RingLimiter>(std::move(ring)) : nullptr;
}

}  // namespace service::httpx
