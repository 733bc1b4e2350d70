// JSON Web Tokens signed with HMAC (SHA-256, SHA-384 or SHA-512), compact form, checked against a
// revocation list.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ctx/clock.h"
#include "service/pkg/auth/auth.h"

namespace service::auth::jwtauth {

struct CustomClaims {
  std::string Audience;
  int64_t ExpiresAt = 0;
  std::string Id;
  int64_t IssuedAt = 0;
  std::string Issuer;
  int64_t NotBefore = 0;
  std::string Subject;
  std::string ProjectID;
  auth::Custom Custom;
};
JSON_FIELDS(CustomClaims, JF(Audience, "aud", json::kOmitEmpty), JF(ExpiresAt, "exp", json::kOmitEmpty),
            JF(Id, "jti", json::kOmitEmpty), JF(IssuedAt, "iat", json::kOmitEmpty), JF(Issuer, "iss", json::kOmitEmpty),
            JF(NotBefore, "nbf", json::kOmitEmpty), JF(Subject, "sub", json::kOmitEmpty), JF(ProjectID, "projectId"),
            JF(Custom, "custom"))

enum class Method { kHS256, kHS384, kHS512 };
// "HS256", "HS384"; anything else (exactly compared) is HS512.
Method MethodFromName(std::string_view name);
std::string_view MethodName(Method m);

struct Options {
  Method method = Method::kHS512;
  std::vector<uint8_t> signing_key;
  int64_t expired = 0;  // seconds
  std::string token_type = "Bearer";
};

// Token information handed to the caller.
class TokenInfoValue final : public TokenInfo {
 public:
  std::string AccessToken;
  std::string TokenType;
  int64_t ExpiresAt = 0;

  errors::Result<std::string> EncodeToJSON() const override;
  std::string GetAccessToken() const override { return AccessToken; }
  int64_t GetExpiresAt() const override { return ExpiresAt; }
  std::string GetTokenType() const override { return TokenType; }
};

class JWTAuth final : public Auther {
 public:
  JWTAuth(Options o, std::shared_ptr<Storer> store, const ctx::Clock& clock = ctx::SystemClock());

  errors::Error DestroyToken(const ctx::Context& c, const std::string& token) override;
  errors::Result<std::shared_ptr<TokenInfo>> GenerateToken(const ctx::Context& c, const Custom& custom,
                                                           const std::string& project_id,
                                                           const std::string& user_id) override;
  errors::Result<TokenUser> ParseUserID(const ctx::Context& c, const std::string& token) override;

  // Parses and verifies a token (without the revocation list).
  errors::Result<CustomClaims> ParseToken(const std::string& token) const;

 private:
  Options o_;
  std::shared_ptr<Storer> store_;
  const ctx::Clock& clock_;
};

// Base64url without padding; decoding accepts only the canonical form, so one token has one text.
std::string Base64URLEncode(std::string_view in);
errors::Result<std::string> Base64URLDecode(std::string_view in);

}  // namespace service::auth::jwtauth
