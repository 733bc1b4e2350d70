/*
 * Checks JWTAuth with a clock moved by hand and a revocation list in memory, so lifetimes and
 * error texts can be compared exactly. Most tests build a Fixture, make a token, move the clock or
 * disturb the token, context or store, and then look at the code and text of the refusal. Python's
 * standard library serves as a second implementation, signing tokens for JWTAuth to accept and
 * verifying the ones it makes. The last test covers the base64url form on its own.
 */
#include "service/pkg/auth/jwtauth.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>

#include "ctx/ctx_testing.h"
#include "errors/codes.h"
#include "errors/unavailable.h"

namespace service::auth::jwtauth {
namespace {

using namespace std::chrono_literals;

// Keeps each expiry just as it was passed and never drops an entry by itself, so tests can read
// the lifetime that DestroyToken worked out.
class MemStore final : public Storer {
 public:
  errors::Result<bool> Check(const ctx::Context& c, const std::string& token) override {
    std::lock_guard lk(mu);
    if (auto e = ctx::Ended(c)) return errors::Fail(e);  // as the Redis store: an ended request is not looked up
    // Comes after the context check, so an ended request on a broken store reports the ended
    // context and not "boom".
    if (fail) return errors::Fail(errors::Plain("boom"));
    return entries.contains(token);
  }
  errors::Error Set(const ctx::Context&, const std::string& token, std::chrono::nanoseconds expiry) override {
    std::lock_guard lk(mu);
    if (fail) return errors::Plain("boom");
    entries[token] = expiry;
    return nullptr;
  }
  // Guards Check and Set. The tests touch `fail` and `entries` without it, from the same thread
  // that calls the authority.
  std::mutex mu;
  bool fail = false;
  std::map<std::string, std::chrono::nanoseconds> entries;
};

// A whole second, so advancing 999ms stays within the second a token is stamped with, and 1ms more
// starts the next.
constexpr int64_t kStart = 1700000000;

struct Fixture {
  // Fixtures with the default key accept each other's tokens. The Python scripts sign with the
  // same key text.
  explicit Fixture(std::string method = "HS512", int64_t expired = 3600, std::string key = "secret-key")
      : clock(ctx::Time(std::chrono::seconds(kStart))), store(std::make_shared<MemStore>()) {
    Options o;
    o.method = MethodFromName(method);
    o.signing_key.assign(key.begin(), key.end());
    o.expired = expired;
    auth = std::make_unique<JWTAuth>(o, store, clock);
  }
  // On failure this records the error and returns an empty string, so the calling test goes on.
  std::string Token(std::string type = "project", std::string project = "p1", std::string user = "u1") {
    auto t = auth->GenerateToken(ctx::Context(), Custom{type}, project, user);
    EXPECT_TRUE(t) << errors::Text(t.error());
    return t ? (*t)->GetAccessToken() : "";
  }
  // Declared before `auth`, which holds a reference to it: members are destroyed in reverse order,
  // so the clock goes last. Moving a Fixture would leave that reference pointing at the old clock.
  ctx::FakeClock clock;
  std::shared_ptr<MemStore> store;
  std::unique_ptr<JWTAuth> auth;
};

std::vector<std::string> Parts(const std::string& token) {
  std::vector<std::string> out;
  size_t pos = 0;
  for (;;) {
    auto dot = token.find('.', pos);
    // For the last segment `dot` is npos, and the huge count npos - pos is cut by substr at the
    // end of the string. Empty segments are kept.
    out.push_back(token.substr(pos, dot - pos));
    if (dot == std::string::npos) break;
    pos = dot + 1;
  }
  return out;
}

// The code and text of a failed parse.
std::pair<int64_t, std::string> Failure(const errors::Error& e) {
  auto* r = errors::UnWrapResponse(e);
  // Code 0 marks an error that carries no response, so a comparison with a real code fails and
  // shows its text.
  if (r == nullptr) return {0, errors::Text(e)};
  // Each refusal that goes through this helper is also checked for status 401 and null data. The
  // deadline test expects 503 and therefore unwraps its errors itself.
  EXPECT_EQ(r->StatusCode, 401);
  EXPECT_TRUE(r->Data.is_null());
  return {r->Code, r->Message};
}

TEST(Token, RoundTripAndWireForm) {
  Fixture f;
  auto info = f.auth->GenerateToken(ctx::Context(), Custom{"spm"}, "proj", "user-7").value();
  EXPECT_EQ(info->GetTokenType(), "Bearer");
  EXPECT_EQ(info->GetExpiresAt(), kStart + 3600);
  // Compared as whole text, which fixes the field names and their order as well as the values.
  EXPECT_EQ(info->EncodeToJSON().value(),
            fmt::format(R"({{"access_token":"{}","token_type":"Bearer","expires_at":{}}})", info->GetAccessToken(),
                        kStart + 3600));

  auto parts = Parts(info->GetAccessToken());
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(Base64URLDecode(parts[0]).value(), R"({"alg":"HS512","typ":"JWT"})");
  // The empty aud, jti and iss are left out. projectId and custom carry no omit flag in their
  // field list.
  EXPECT_EQ(
      Base64URLDecode(parts[1]).value(),
      fmt::format(R"({{"exp":{},"iat":{},"nbf":{},"sub":"user-7","projectId":"proj","custom":{{"tokenType":"spm"}}}})",
                  kStart + 3600, kStart, kStart));
  // HMAC with SHA-512 gives 512 bits, which is 64 bytes.
  EXPECT_EQ(Base64URLDecode(parts[2]).value().size(), 64u);

  auto who = f.auth->ParseUserID(ctx::Context(), info->GetAccessToken()).value();
  EXPECT_EQ(who.Custom.TokenType, "spm");
  EXPECT_EQ(who.ProjectID, "proj");
  EXPECT_EQ(who.UserID, "user-7");
}

TEST(Token, MethodsAndCrossVerification) {
  // `configured` is the option's name and `alg` the one expected in the header. The last three
  // rows show the fallback to HS512, with "hs256" falling there because names are compared
  // exactly.
  struct Case {
    const char* configured;
    const char* alg;
    size_t sig_bytes;
  } cases[] = {{"HS256", "HS256", 32}, {"HS384", "HS384", 48}, {"HS512", "HS512", 64},
               {"", "HS512", 64},      {"hs256", "HS512", 64}, {"RS256", "HS512", 64}};
  // A separate verifier with the same key and start time, so only the method differs between
  // signing and checking.
  Fixture hs512("HS512");
  for (const auto& c : cases) {
    Fixture f(c.configured);
    auto token = f.Token();
    auto parts = Parts(token);
    EXPECT_EQ(Base64URLDecode(parts[0]).value(), fmt::format(R"({{"alg":"{}","typ":"JWT"}})", c.alg)) << c.configured;
    EXPECT_EQ(Base64URLDecode(parts[2]).value().size(), c.sig_bytes) << c.configured;
    // Any HMAC token with the right key verifies, whatever method is configured.
    EXPECT_TRUE(hs512.auth->ParseUserID(ctx::Context(), token)) << c.configured;
  }
}

TEST(Token, TimeRules) {
  Fixture f("HS256", 60);
  auto token = f.Token();
  f.clock.Advance(60s);  // the last second of its life
  EXPECT_TRUE(f.auth->ParseUserID(ctx::Context(), token));
  // Now kStart + 61 against an exp of kStart + 60.
  f.clock.Advance(1s);
  auto [code, text] = Failure(f.auth->ParseUserID(ctx::Context(), token).error());
  EXPECT_EQ(code, errors::code::kTokenExpired);
  EXPECT_EQ(text, "token is expired by 1s");
  // Now kStart + 3661, so the token is 3601 seconds over: one hour, no minutes, one second.
  f.clock.Advance(3600s);
  EXPECT_EQ(Failure(f.auth->ParseUserID(ctx::Context(), token).error()).second, "token is expired by 1h0m1s");

  // Expired 0: good through the second it was made in.
  Fixture zero("HS512", 0);
  // exp is rounded down to kStart, and so is the time of the check, so the two are equal and the
  // token passes.
  zero.clock.Advance(999ms);
  auto z = zero.Token();
  EXPECT_TRUE(zero.auth->ParseUserID(ctx::Context(), z));
  // The clock reaches kStart + 1, which is past exp.
  zero.clock.Advance(1ms);
  EXPECT_EQ(Failure(zero.auth->ParseUserID(ctx::Context(), z).error()).first, errors::code::kTokenExpired);

  // Issued in the future (a clock set back): not valid yet.
  Fixture early;
  auto e = early.Token();
  // Now kStart - 10, before both iat and nbf. The nbf check runs later, so its text is the one
  // reported.
  early.clock.Advance(-10s);
  auto [ecode, etext] = Failure(early.auth->ParseUserID(ctx::Context(), e).error());
  EXPECT_EQ(ecode, errors::code::kTokenInvalid);
  EXPECT_EQ(etext, "token is not valid yet");
}

TEST(Token, RefusedTokens) {
  Fixture f;
  // Differs from `f` only in its key, so its tokens are well formed and in time but carry a
  // signature `f` cannot match.
  Fixture other("HS512", 3600, "another-key");
  auto good = f.Token();
  auto parts = Parts(good);
  // Swaps only the header and keeps the payload and signature of the good token. A foreign
  // algorithm is refused before the signature is looked at; the switch to HS256 gets as far as
  // comparing 64 bytes with the 32 expected.
  auto forged = [&](std::string header) { return Base64URLEncode(header) + "." + parts[1] + "." + parts[2]; };
  // Expires at kStart + 10. The fixture that signed it may go away, since a token is plain text
  // and `f` judges it alone.
  std::string stale = [&] {
    Fixture g("HS512", 10, "another-key");
    auto t = g.Token();
    return t;
  }();
  f.clock.Advance(20s);  // `stale` is now expired, and signed with the wrong key

  struct Case {
    const char* what;
    std::string token;
    int64_t code;
    std::string text;
  } cases[] = {
      {"empty", "", errors::code::kTokenRevoked, "无效令牌或者签名方法"},
      {"two segments", parts[0] + "." + parts[1], errors::code::kTokenInvalid,
       "token contains an invalid number of segments"},
      {"wrong key", other.Token(), errors::code::kTokenInvalid, "signature is invalid"},
      {"wrong key and expired", stale, errors::code::kTokenInvalid, "signature is invalid"},
      {"rsa method", forged(R"({"alg":"RS256","typ":"JWT"})"), errors::code::kTokenInvalid, "无效令牌或者签名方法"},
      {"no signing", forged(R"({"alg":"none","typ":"JWT"})"), errors::code::kTokenInvalid, "无效令牌或者签名方法"},
      {"unknown method", forged(R"({"alg":"XY512","typ":"JWT"})"), errors::code::kTokenInvalid,
       "signing method (alg) is unavailable."},
      {"method switched to HS256", forged(R"({"alg":"HS256","typ":"JWT"})"), errors::code::kTokenInvalid,
       "signature is invalid"},
      {"padded signature", good + "==", errors::code::kTokenInvalid, ""},
  };
  for (const auto& c : cases) {
    auto r = f.auth->ParseUserID(ctx::Context(), c.token);
    ASSERT_FALSE(r) << c.what;
    auto [code, text] = Failure(r.error());
    EXPECT_EQ(code, c.code) << c.what;
    // An empty expected text means that only the code is compared.
    if (!c.text.empty()) {
      EXPECT_EQ(text, c.text) << c.what;
    }
  }
  // The caller can recognise the error itself, not just its code.
  EXPECT_TRUE(errors::Is(f.auth->ParseUserID(ctx::Context(), "").error(), ErrInvalidToken));
}

TEST(Token, SignatureHasOneText) {
  // A re-encoded signature with the same bytes is another token text: it must not verify, or a
  // revoked token could come back under a new name.
  Fixture f;
  auto token = f.Token();
  auto parts = Parts(token);
  std::string sig = parts[2];
  // 86 characters of 6 bits hold 516 bits, 4 more than the 512 of the signature, and 86 % 4 = 2.
  ASSERT_EQ(sig.size() % 4, 2u);  // 64 bytes: the last character carries 4 unused bits
  // A character's position here is its 6-bit value.
  static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  // The canonical last character has its four spare bits at zero, so its value is a multiple of
  // 16. Setting the lowest bit turns "A" (0) into "B" (1) or "Q" (16) into "R" (17), while the
  // decoded bytes would stay the same under a lenient decoder.
  sig.back() = alphabet[alphabet.find(sig.back()) | 1];
  auto twin = parts[0] + "." + parts[1] + "." + sig;
  ASSERT_NE(twin, token);
  EXPECT_EQ(Failure(f.auth->ParseUserID(ctx::Context(), twin).error()).first, errors::code::kTokenInvalid);
}

TEST(Token, RevocationList) {
  Fixture f("HS512", 3600);
  auto token = f.Token();
  // The quarter second shows that the entry's lifetime is counted finer than the whole seconds in
  // the claims.
  f.clock.Advance(100s + 250ms);
  ASSERT_EQ(f.auth->DestroyToken(ctx::Context(), token), nullptr);
  ASSERT_EQ(f.store->entries.size(), 1u);
  // Accepted through the second "exp": kStart + 3601 - now.
  EXPECT_EQ(f.store->entries[token], 3500s + 750ms);
  // Signature and times still hold, so this refusal can only come from the list.
  auto r = f.auth->ParseUserID(ctx::Context(), token);
  ASSERT_FALSE(r);
  EXPECT_TRUE(errors::Is(r.error(), ErrInvalidToken));
  EXPECT_EQ(Failure(r.error()).first, errors::code::kTokenRevoked);
  // Revoking again is allowed.
  EXPECT_EQ(f.auth->DestroyToken(ctx::Context(), token), nullptr);

  // A failing store refuses the token.
  f.store->fail = true;
  // Made 100 seconds after the first token, so its iat and its text differ and it is not the
  // revoked one.
  auto fresh = f.Token();
  auto [code, text] = Failure(f.auth->ParseUserID(ctx::Context(), fresh).error());
  EXPECT_EQ(code, errors::code::kTokenStore);
  EXPECT_EQ(text, "store错误,boom");
  EXPECT_FALSE(f.auth->DestroyToken(ctx::Context(), fresh) == nullptr);
}

// A check that fails because the request's time ran out says nothing about the token: the request is
// answered as timed out, not as a bad token (a client would log in again for it).
TEST(Token, ACheckCutShortByTheDeadlineIsATimeOut) {
  // The same valid token is used in every case, so the outcome depends only on the context and the
  // store.
  Fixture f;
  auto token = f.Token();
  // The deadline is the present moment, so it has passed by the time the context is used.
  auto [expired, unused] = ctx::WithDeadline(ctx::Context(), std::chrono::steady_clock::now());
  ctx::FakeClock clock;
  auto [gone, cancel] = ctx::WithCancel(ctx::Context());
  // This context ends by cancellation and not by a deadline, so its failed check is reported as a
  // store error with 401.
  cancel();
  struct Case {
    const char* name;
    ctx::Context c;
    bool storeDown;
    int64_t code;  // 0: accepted
    int status;
  } cases[] = {
      {"in time", ctx::Context(), false, 0, 0},
      {"past the deadline", expired, false, 503, 503},
      // the check ends at the deadline by the clock, before the context's timer has ended it
      {"past the deadline by the clock, its timer not fired", ctx::testing::PassedUnfired(clock), false, 503, 503},
      {"past the deadline, store down as well", expired, true, 503, 503},
      {"store down", ctx::Context(), true, errors::code::kTokenStore, 401},
      {"the caller went away", gone, false, errors::code::kTokenStore, 401},
  };
  for (const auto& c : cases) {
    // Set anew for each case, so a broken store does not carry over into the next.
    f.store->fail = c.storeDown;
    auto r = f.auth->ParseUserID(c.c, token);
    if (c.code == 0) {
      EXPECT_TRUE(r) << c.name << ": " << errors::Text(r.error());
      continue;
    }
    ASSERT_FALSE(r) << c.name;
    auto* e = errors::UnWrapResponse(r.error());
    ASSERT_NE(e, nullptr) << c.name;
    EXPECT_EQ(e->Code, c.code) << c.name;
    EXPECT_EQ(e->StatusCode, c.status) << c.name;
  }
  // The caller gets the shared time-out error itself, which errors::Is can match.
  EXPECT_TRUE(errors::Is(f.auth->ParseUserID(expired, token).error(), errors::ErrTimedOut));
}

TEST(Token, RevokingAtTheEndNeverWritesAnEndlessEntry) {
  // Expired 0: the token's whole life is the rest of its second.
  Fixture f("HS512", 0);
  // exp is kStart and the entry must last until kStart + 1, which leaves 1000 - 400 = 600 ms.
  f.clock.Advance(400ms);
  auto token = f.Token();
  ASSERT_EQ(f.auth->DestroyToken(ctx::Context(), token), nullptr);
  // Counted before the lookup below, because operator[] would itself insert a missing entry.
  ASSERT_EQ(f.store->entries.count(token), 1u);
  EXPECT_EQ(f.store->entries[token], 600ms);

  // Once expired, revoking fails like parsing and writes nothing.
  Fixture g("HS512", 5);
  auto old = g.Token();
  // Now kStart + 6, past the exp of kStart + 5, so DestroyToken returns ParseToken's error before
  // it reaches Set.
  g.clock.Advance(6s);
  auto e = g.auth->DestroyToken(ctx::Context(), old);
  EXPECT_EQ(Failure(e).first, errors::code::kTokenExpired);
  EXPECT_TRUE(g.store->entries.empty());
}

// An independent implementation: Python's standard library.
std::string Python(const std::string& script) {
  // The process id keeps test processes running side by side from overwriting each other's script.
  auto path = std::filesystem::temp_directory_path() / fmt::format("jwt-{}.py", ::getpid());
  // The temporary stream is closed at the end of this statement, so the script is fully written
  // before Python opens it.
  std::ofstream(path) << script;
  std::string out;
  FILE* p = ::popen(("python3 " + path.string()).c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  // Waits for Python to finish, so the script is removed only when it is no longer needed.
  int status = ::pclose(p);
  std::filesystem::remove(path);
  EXPECT_EQ(status, 0) << out;
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

TEST(Token, AgreesWithAnIndependentImplementation) {
  // `sign` and `verify` build and check the compact form by themselves. `unb64` restores the
  // padding the tokens leave out: 86 characters need -86 % 4 = 2 signs.
  const std::string lib = R"(
import base64, hashlib, hmac, json, sys
def b64(b): return base64.urlsafe_b64encode(b).rstrip(b"=").decode()
def unb64(s): return base64.urlsafe_b64decode(s + "=" * (-len(s) % 4))
ALGS = {"HS256": hashlib.sha256, "HS384": hashlib.sha384, "HS512": hashlib.sha512}
def sign(alg, key, claims):
    head = b64(json.dumps({"alg": alg, "typ": "JWT"}, separators=(",", ":")).encode())
    body = b64(json.dumps(claims, separators=(",", ":")).encode())
    sig = hmac.new(key, (head + "." + body).encode(), ALGS[alg]).digest()
    return head + "." + body + "." + b64(sig)
def verify(key, token):
    head, body, sig = token.split(".")
    alg = json.loads(unb64(head))["alg"]
    want = hmac.new(key, (head + "." + body).encode(), ALGS[alg]).digest()
    if not hmac.compare_digest(want, unb64(sig)): return "bad signature"
    return json.dumps(json.loads(unb64(body)), sort_keys=True)
)";
  Fixture f("HS384");
  // The fixture is set to HS384, so two of the three rounds use a method other than the configured
  // one.
  for (const char* alg : {"HS256", "HS384", "HS512"}) {
    auto theirs = Python(
        lib +
        fmt::format(
            R"(print(sign("{}", b"secret-key", {{"exp": {}, "iat": {}, "nbf": {}, "sub": "py-user", "projectId": "py-proj", "custom": {{"tokenType": "project"}}}})))",
            alg, kStart + 60, kStart, kStart));
    auto who = f.auth->ParseUserID(ctx::Context(), theirs);
    ASSERT_TRUE(who) << alg << ": " << errors::Text(who.error());
    EXPECT_EQ(who->UserID, "py-user");
    EXPECT_EQ(who->ProjectID, "py-proj");
    EXPECT_EQ(who->Custom.TokenType, "project");
  }
  // Well formed and not expired, so the wrong key is the only ground left for refusing it.
  auto forged = Python(lib + fmt::format(R"(print(sign("HS256", b"wrong", {{"exp": {}}})))", kStart + 60));
  EXPECT_EQ(Failure(f.auth->ParseUserID(ctx::Context(), forged).error()).second, "signature is invalid");

  auto ours = f.Token("spm", "p9", "u9");
  // `verify` prints with sorted keys, so the expected text is alphabetical and not in the order of
  // the payload.
  EXPECT_EQ(
      Python(lib + fmt::format(R"(print(verify(b"secret-key", "{}")))", ours)),
      fmt::format(
          R"({{"custom": {{"tokenType": "spm"}}, "exp": {}, "iat": {}, "nbf": {}, "projectId": "p9", "sub": "u9"}})",
          kStart + 3600, kStart, kStart));
  EXPECT_EQ(Python(lib + fmt::format(R"(print(verify(b"other", "{}")))", ours)), "bad signature");
}

TEST(Base64URL, CanonicalOnly) {
  // Lengths 0 to 6 cover every remainder modulo 3. The last string gives its length because it
  // ends in a zero byte.
  for (std::string s :
       std::vector<std::string>{"", "f", "fo", "foo", "foob", "fooba", "foobar", std::string("\xff\xfe\x00", 3)}) {
    EXPECT_EQ(Base64URLDecode(Base64URLEncode(s)).value(), s);
  }
  // The 16 bits split into 62, 63 and 60 (the last four bits and two zeros), which are "-", "_"
  // and "8".
  EXPECT_EQ(Base64URLEncode("\xfb\xff"), "-_8");
  EXPECT_FALSE(Base64URLDecode("Zm9v="));  // padding
  EXPECT_FALSE(Base64URLDecode("Zm9"));    // "fo" is "Zm8": stray low bits
  EXPECT_FALSE(Base64URLDecode("Zg=="));
  EXPECT_FALSE(Base64URLDecode("Zh"));    // "f" with a stray bit
  EXPECT_FALSE(Base64URLDecode("a+b/"));  // standard alphabet
}

}  // namespace
}  // namespace service::auth::jwtauth
