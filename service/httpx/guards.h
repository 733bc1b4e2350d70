// What the token and rate-limit middlewares of both servers need from the token authority and the
// Redis rate limiter, as two small interfaces; the wiring adapts the real ones.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "ctx/context.h"
#include "errors/errors.h"

namespace service::httpx {

inline constexpr const char* kTokenTypeSpm = "spm";
inline constexpr const char* kTokenTypeProject = "project";
// Request value (bool) the token middleware sets when the request came with a platform-level token,
// before it swaps that token for one of the project.
inline constexpr const char* kPlatformCallerKey = "httpx.platformCaller";

struct TokenClaims {
  std::string TokenType;  // "spm", "project", ...
  std::string ProjectID;
  std::string UserID;
};
struct IssuedToken {
  std::string AccessToken;
  std::string TokenType;  // "Bearer"
};

class TokenAuthority {
 public:
  virtual ~TokenAuthority() = default;
  // Errors are the authority's 401 ResponseErrors (an empty token included).
  virtual errors::Result<TokenClaims> ParseUserID(const ctx::Context& c, const std::string& token) = 0;
  virtual errors::Result<IssuedToken> GenerateToken(const ctx::Context& c, const std::string& token_type,
                                                    const std::string& project, const std::string& user) = 0;
};

struct LimitResult {
  int64_t Allowed = 0;    // 1 when the request may pass
  int64_t Remaining = 0;  // allowance left
  std::chrono::milliseconds RetryAfter{0};
};

// Generic cell rate limiting kept in Redis; the limiter adds "rate:" in front of the key.
class RateLimiter {
 public:
  virtual ~RateLimiter() = default;
  virtual errors::Result<LimitResult> Allow(const ctx::Context& c, const std::string& key, int64_t rate_per_second,
                                            int64_t burst) = 0;
  using Callback = std::function<void(errors::Result<LimitResult>)>;
  // The same without holding the caller's thread while Redis answers: `done` runs once, on any
  // thread (here: at once, on the caller's).
  virtual void AllowAsync(const ctx::Context& c, const std::string& key, int64_t rate_per_second, int64_t burst,
                          Callback done) {
    done(Allow(c, key, rate_per_second, burst));
  }
};

// One request of the project's budget: key "<project>:rate", rate and burst `limit` per second.
inline errors::Result<LimitResult> NewLimiter(const ctx::Context& c, RateLimiter& limiter, int64_t limit,
                                              const std::string& project) {
  return limiter.Allow(c, fmt::format("{}:rate", project), limit, limit);
}
inline void NewLimiterAsync(const ctx::Context& c, RateLimiter& limiter, int64_t limit, std::string_view project,
                            RateLimiter::Callback done) {
  std::string key;
  key.reserve(project.size() + 5);
  key.append(project).append(":rate");
  limiter.AllowAsync(c, key, limit, limit, std::move(done));
}

}  // namespace service::httpx
