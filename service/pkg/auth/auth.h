// Access tokens: what the token authority offers to the middlewares, handlers and providers.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "ctx/context.h"
#include "errors/errors.h"
#include "json/json.h"

namespace service::auth {

// Token types the middlewares know: a platform-level token and a token for one project.
inline constexpr std::string_view kTokenTypeSpm = "spm";
inline constexpr std::string_view kTokenTypeProject = "project";

struct Custom {
  std::string TokenType;
  bool operator==(const Custom&) const = default;
};
JSON_FIELDS(Custom, JF(TokenType, "tokenType"))

// Empty token, a token that parsed but is not valid, or a revoked token: 401, 100010002.
extern const errors::ResponseErrorPtr ErrInvalidToken;

class TokenInfo {
 public:
  virtual ~TokenInfo() = default;
  // {"access_token", "token_type", "expires_at"}
  virtual errors::Result<std::string> EncodeToJSON() const = 0;
  virtual std::string GetAccessToken() const = 0;
  virtual int64_t GetExpiresAt() const = 0;  // Unix seconds
  virtual std::string GetTokenType() const = 0;
};

// Who a valid token speaks for.
struct TokenUser {
  auth::Custom Custom;
  std::string ProjectID;
  std::string UserID;
};

class Auther {
 public:
  virtual ~Auther() = default;
  // Revokes the token until it would have expired anyway.
  virtual errors::Error DestroyToken(const ctx::Context& c, const std::string& token) = 0;
  virtual errors::Result<std::shared_ptr<TokenInfo>> GenerateToken(const ctx::Context& c, const Custom& custom,
                                                                   const std::string& project_id,
                                                                   const std::string& user_id) = 0;
  virtual errors::Result<TokenUser> ParseUserID(const ctx::Context& c, const std::string& token) = 0;
};

// The revocation list.
class Storer {
 public:
  virtual ~Storer() = default;
  // Whether the token is revoked.
  virtual errors::Result<bool> Check(const ctx::Context& c, const std::string& token) = 0;
  virtual errors::Error Set(const ctx::Context& c, const std::string& token, std::chrono::nanoseconds expiry) = 0;
};

}  // namespace service::auth
