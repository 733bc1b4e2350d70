/*
 * Issues HMAC-signed tokens and decides whether a presented one is accepted. GenerateToken stamps
 * the claims from the clock and signs the two encoded segments; nothing is stored for a new token.
 * ParseToken judges a token by its own text, the key and the clock. ParseUserID and DestroyToken
 * both run it first and go to the revocation store only with a token that passed.
 */
#include "service/pkg/auth/jwtauth.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>

#include "errors/codes.h"
#include "errors/unavailable.h"
#include "json/base64.h"

namespace service::auth {

// One shared object, so callers can match it with errors::Is. A token with a foreign algorithm
// borrows only its message and gets another code.
const errors::ResponseErrorPtr ErrInvalidToken = [] {
  // without cause or template data, as the predefined errors of the framework
  constexpr errors::code::Fixed row = errors::code::kTokenRevoked;
  auto e = std::make_shared<errors::ResponseError>();
  e->Code = row->code;
  e->Message = row->text;
  e->StatusCode = row->status;
  return std::shared_ptr<const errors::ResponseError>(e);
}();

namespace jwtauth {
namespace {

using std::chrono::seconds;

struct TokenInfoJSON {
  std::string AccessToken;
  std::string TokenType;
  int64_t ExpiresAt = 0;
};
JSON_FIELDS(TokenInfoJSON, JF(AccessToken, "access_token"), JF(TokenType, "token_type"), JF(ExpiresAt, "expires_at"))

const EVP_MD* Digest(Method m) {
  switch (m) {
    case Method::kHS256:
      return EVP_sha256();
    case Method::kHS384:
      return EVP_sha384();
    // kHS512 lands here. MethodName has the same fallback, so the header's name and the digest
    // used agree.
    default:
      return EVP_sha512();
  }
}

// Returns the raw MAC, 32, 48 or 64 bytes by method. The input is the encoded text
// "header.payload", so a check covers the very characters received, not a re-encoding of them.
std::string Sign(Method m, const std::vector<uint8_t>& key, std::string_view input) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // An empty vector may give a null data(), so HMAC gets the address of a real byte with length 0.
  // Both callers refuse an empty key before they come here.
  static const unsigned char kNoKey = 0;
  HMAC(Digest(m), key.empty() ? &kNoKey : key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(input.data()), input.size(), out, &len);
  return std::string(reinterpret_cast<char*>(out), len);
}

// Rounds down, also before 1970: -0.5 s gives -1. A token made at 10.999 s is stamped 10.
int64_t UnixSeconds(ctx::Time t) { return std::chrono::floor<seconds>(t.time_since_epoch()).count(); }

// Whole seconds in the usual duration text: "1s", "1m5s", "2h0m0s".
std::string DurationText(int64_t s) {
  if (s == 0) return "0s";
  std::string out;
  if (s < 0) {
    out = "-";
    s = -s;
  }
  // Lower units are printed even when zero. 3601 gives "1h0m1s": 3601 / 3600 = 1, 3601 % 3600 / 60
  // = 0, 3601 % 60 = 1.
  if (s >= 3600) return out + fmt::format("{}h{}m{}s", s / 3600, s % 3600 / 60, s % 60);
  if (s >= 60) return out + fmt::format("{}m{}s", s / 60, s % 60);
  return out + fmt::format("{}s", s);
}

// The text is passed as an argument and not as the format, so braces inside it stay plain
// characters.
errors::Error TokenError(errors::code::Detailed code, const std::string& text) {
  return errors::CodedWithData(code, nullptr, "{}", text);
}

// Only picks the wording of the refusal: a token naming one of these is refused just as one with
// an unknown name is.
bool KnownOtherMethod(std::string_view alg) {
  static const char* const kOthers[] = {"none",  "RS256", "RS384", "RS512", "ES256", "ES384",
                                        "ES512", "PS256", "PS384", "PS512", "EdDSA"};
  for (const char* m : kOthers) {
    if (alg == m) return true;
  }
  return false;
}

}  // namespace

Method MethodFromName(std::string_view name) {
  if (name == "HS256") return Method::kHS256;
  if (name == "HS384") return Method::kHS384;
  return Method::kHS512;
}

std::string_view MethodName(Method m) {
  switch (m) {
    case Method::kHS256:
      return "HS256";
    case Method::kHS384:
      return "HS384";
    default:
      return "HS512";
  }
}

std::string Base64URLEncode(std::string_view in) { return json::base64::Encode(in, json::base64::kRawURLStrict); }

errors::Result<std::string> Base64URLDecode(std::string_view in) {
  auto d = json::base64::Decode(in, json::base64::kRawURLStrict);
  if (d.bad_at) return errors::Fail(errors::Errorf("illegal base64 data at input byte {}", *d.bad_at));
  // A member is not moved implicitly on return, so without std::move the bytes would be copied.
  return std::move(d.bytes);
}

errors::Result<std::string> TokenInfoValue::EncodeToJSON() const {
  return json::Marshal(TokenInfoJSON{AccessToken, TokenType, ExpiresAt});
}

// The clock is kept by reference and must outlive this object.
JWTAuth::JWTAuth(Options o, std::shared_ptr<Storer> store, const ctx::Clock& clock)
    : o_(std::move(o)), store_(std::move(store)), clock_(clock) {}

errors::Result<std::shared_ptr<TokenInfo>> JWTAuth::GenerateToken(const ctx::Context&, const Custom& custom,
                                                                  const std::string& project_id,
                                                                  const std::string& user_id) {
  if (o_.signing_key.empty()) return errors::Fail(TokenError(errors::code::kTokenSign, "signing key is empty"));
  int64_t now = UnixSeconds(clock_.Now());
  // With expired 0, exp equals now, and the token is still accepted until that second ends.
  int64_t exp = now + o_.expired;
  CustomClaims claims;
  claims.ExpiresAt = exp;
  claims.IssuedAt = now;
  claims.NotBefore = now;
  claims.Subject = user_id;
  claims.ProjectID = project_id;
  claims.Custom = custom;
  auto payload = json::Marshal(claims);
  if (!payload) return errors::Fail(TokenError(errors::code::kTokenSign, errors::Text(payload.error())));
  // Written as text without JSON escaping, which works because MethodName returns only three fixed
  // names.
  std::string header = fmt::format(R"({{"alg":"{}","typ":"JWT"}})", MethodName(o_.method));
  std::string input = Base64URLEncode(header) + "." + Base64URLEncode(*payload);
  auto info = std::make_shared<TokenInfoValue>();
  info->AccessToken = input + "." + Base64URLEncode(Sign(o_.method, o_.signing_key, input));
  info->TokenType = o_.token_type;
  info->ExpiresAt = exp;
  return std::shared_ptr<TokenInfo>(std::move(info));
}

errors::Result<CustomClaims> JWTAuth::ParseToken(const std::string& token) const {
  auto invalid = [](const std::string& text) { return errors::Fail(TokenError(errors::code::kTokenInvalid, text)); };
  auto d1 = token.find('.');
  // Without a first dot, npos is carried over; npos + 1 would wrap to 0 and search from the start
  // again.
  auto d2 = d1 == std::string::npos ? d1 : token.find('.', d1 + 1);
  // Exactly two dots are required: "a.b" and "a.b.c.d" both stop here.
  if (d2 == std::string::npos || token.find('.', d2 + 1) != std::string::npos) {
    return invalid("token contains an invalid number of segments");
  }
  std::string_view t(token);
  auto header_text = Base64URLDecode(t.substr(0, d1));
  if (!header_text) return invalid(errors::Text(header_text.error()));
  auto header = json::Parse(*header_text);
  if (!header || !header->is_object()) return invalid("token header is not a JSON object");
  auto claims_text = Base64URLDecode(t.substr(d1 + 1, d2 - d1 - 1));
  if (!claims_text) return invalid(errors::Text(claims_text.error()));
  CustomClaims claims;
  // The claims are still unproven here. Until the signature matches they serve only the time
  // checks.
  if (auto e = json::Unmarshal(*claims_text, claims)) return invalid(errors::Text(e));

  // Stays empty when "alg" is absent or not a string, which ends in the "unavailable" answer
  // below.
  std::string alg;
  if (auto it = header->find("alg"); it != header->end() && it->is_string()) alg = it->get<std::string>();
  Method method;
  // The names must be checked first, since MethodFromName would turn any unknown one into HS512.
  // The token's own name is used, not o_.method, so tokens survive a change of the configured
  // method.
  if (alg == "HS256" || alg == "HS384" || alg == "HS512") {
    method = MethodFromName(alg);
  } else if (KnownOtherMethod(alg)) {
    // Only HMAC tokens are ours.
    return invalid(ErrInvalidToken->Message);
  } else {
    return invalid("signing method (alg) is unavailable.");
  }
  if (o_.signing_key.empty()) return invalid("signing key is empty");

  // Time claims first, then the signature; the last failure found names the error.
  bool expired = false, other = false;
  std::string text;
  int64_t now = UnixSeconds(clock_.Now());
  // Zero means the claim is absent. With exp 100, second 100 is accepted and second 101 is
  // "expired by 1s".
  if (claims.ExpiresAt != 0 && now > claims.ExpiresAt) {
    expired = true;
    text = "token is expired by " + DurationText(now - claims.ExpiresAt);
  }
  if (claims.IssuedAt != 0 && now < claims.IssuedAt) {
    other = true;
    text = "Token used before issued";
  }
  // GenerateToken sets iat and nbf alike, so for its tokens this text replaces the one above.
  if (claims.NotBefore != 0 && now < claims.NotBefore) {
    other = true;
    text = "token is not valid yet";
  }
  auto sig = Base64URLDecode(t.substr(d2 + 1));
  std::string want = Sign(method, o_.signing_key, t.substr(0, d2));
  // The sizes are compared first because CRYPTO_memcmp reads want.size() bytes from both sides.
  // Its running time does not depend on where they differ.
  if (!sig || sig->size() != want.size() || CRYPTO_memcmp(sig->data(), want.data(), want.size()) != 0) {
    other = true;
    text = "signature is invalid";
  }
  // Goes before the expiry answer, so kTokenExpired is returned only for a token whose signature
  // matched.
  if (other) return invalid(text);
  if (expired) return errors::Fail(TokenError(errors::code::kTokenExpired, text));
  return claims;
}

errors::Result<TokenUser> JWTAuth::ParseUserID(const ctx::Context& c, const std::string& token) {
  if (token.empty()) return errors::Fail(errors::Error(ErrInvalidToken));
  auto claims = ParseToken(token);
  if (!claims) return errors::Fail(claims.error());
  auto revoked = store_->Check(c, token);
  if (!revoked) {
    // a request whose time ran out is no bad token: its caller must not log in again for it
    if (ctx::IsDeadline(c, revoked.error())) return errors::Fail(errors::Error(errors::ErrTimedOut));
    // A store that cannot answer refuses the token instead of letting it through.
    return errors::Fail(errors::CodedWithData(errors::code::kTokenStore, nullptr, "store错误,{}", revoked.error()));
  }
  if (*revoked) return errors::Fail(errors::Error(ErrInvalidToken));
  return TokenUser{claims->Custom, claims->ProjectID, claims->Subject};
}

// ParseToken ignores the revocation list, so revoking twice works, while an expired or forged
// token returns its error and writes nothing.
errors::Error JWTAuth::DestroyToken(const ctx::Context& c, const std::string& token) {
  auto claims = ParseToken(token);
  if (!claims) return claims.error();
  // A token without "exp" never expires: its entry stays for good.
  if (claims->ExpiresAt == 0) return store_->Set(c, token, std::chrono::nanoseconds::zero());
  // The token is accepted through the whole second "exp", so the entry lives until that second ends.
  auto end = ctx::Time(seconds(claims->ExpiresAt + 1));
  // With exp 100 and the clock at 99.25, the entry lives 101 - 99.25 = 1.75 s. The clock is read
  // again after ParseToken, so the time can run out in between.
  auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(end - clock_.Now());
  // Already over: nothing to revoke (and an entry with no time left would never expire).
  if (left <= std::chrono::nanoseconds::zero()) return nullptr;
  return store_->Set(c, token, left);
}

}  // namespace jwtauth
}  // namespace service::auth
