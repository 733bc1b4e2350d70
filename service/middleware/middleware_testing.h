// Shared by the HTTP tests: a libcurl client, stand-ins for the token authority and the limiter.
#pragma once

#include <curl/curl.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "errors/errors.h"
#include "service/httpx/guards.h"

namespace service::middleware::testing {

// One answered request as the tests see it. A status still at 0 means the transfer did not
// complete, for instance because the connection was refused or the time ran out.
struct Reply {
  long status = 0;
  std::string body;
  std::map<std::string, std::string> headers;  // lower-case names
  bool Has(const std::string& h) const { return headers.contains(h); }
  // Names match exactly, so ask in lower case. An absent header and an empty one both give "", and
  // Has tells them apart.
  std::string Header(const std::string& h) const {
    auto it = headers.find(h);
    return it == headers.end() ? std::string() : it->second;
  }
};

// libcurl may deliver a body in several pieces, so each is appended. Returning less than s * n
// would make it abort the transfer.
inline size_t CollectBody(char* p, size_t s, size_t n, void* u) {
  static_cast<std::string*>(u)->append(p, s * n);
  return s * n;
}
// Called once per header line. The status line and the blank line that ends the headers carry no
// colon and fall through, yet still count as consumed.
inline size_t CollectHeader(char* p, size_t s, size_t n, void* u) {
  std::string line(p, s * n);
  auto colon = line.find(':');
  if (colon != std::string::npos) {
    std::string name = line.substr(0, colon);
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ')) value.erase(0, 1);
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n')) value.pop_back();
    auto& m = *static_cast<std::map<std::string, std::string>*>(u);
    // A repeated header is joined in order of arrival: "a" then "b" is kept as "a, b".
    if (m.contains(name)) {
      m[name] += ", " + value;
    } else {
      m[name] = value;
    }
  }
  return s * n;
}

// Runs one blocking request on a handle of its own, so no connection or cookie carries over
// between calls.
inline Reply Do(const std::string& method, const std::string& url, const std::vector<std::string>& headers = {},
                const std::string& body = {}) {
  Reply r;
  CURL* c = curl_easy_init();
  curl_slist* hl = nullptr;
  for (const auto& h : headers) hl = curl_slist_append(hl, h.c_str());
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
  // Changing only the method word would leave libcurl waiting for a body that a HEAD answer never
  // has.
  if (method == "HEAD") curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  if (!body.empty() || method == "POST" || method == "PUT") {
    // libcurl keeps the pointer without copying, so `body` must live until the transfer ends. The
    // explicit size lets it contain zero bytes, and an empty POST or PUT still goes out with a
    // length of 0.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  }
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, hl);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, CollectBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &r.body);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, CollectHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &r.headers);
  curl_easy_setopt(c, CURLOPT_TIMEOUT, 30L);
  if (curl_easy_perform(c) == CURLE_OK) curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &r.status);
  curl_slist_free_all(hl);
  curl_easy_cleanup(c);
  return r;
}
inline Reply Get(const std::string& url, const std::vector<std::string>& headers = {}) {
  return Do("GET", url, headers);
}

// Tokens: "spm-token" (platform), "p1-token" (project p1); anything else does not verify; the empty
// token is refused as the real authority refuses it.
class FakeAuth final : public service::httpx::TokenAuthority {
 public:
  errors::Result<service::httpx::TokenClaims> ParseUserID(const ctx::Context&, const std::string& token) override {
    ++parsed;
    if (token.empty()) return errors::Fail(errors::NewResponse(401, 100010002, nullptr, "无效令牌或者签名方法"));
    if (token == "spm-token") return service::httpx::TokenClaims{"spm", "", "platform-user"};
    if (token == "p1-token") return service::httpx::TokenClaims{"project", "p1", "u1"};
    // Reads back what GenerateToken issues: "issued-" is 7 characters, so "issued-p5" gives
    // project p5. The user is "root" whatever user the token was requested for.
    if (token.starts_with("issued-")) return service::httpx::TokenClaims{"project", token.substr(7), "root"};
    return errors::Fail(errors::NewResponse(401, 100010001, nullptr, "token is malformed"));
  }
  // Records each request as "type/project/user", under the lock because handlers may run on
  // several threads.
  errors::Result<service::httpx::IssuedToken> GenerateToken(const ctx::Context&, const std::string& type,
                                                            const std::string& project,
                                                            const std::string& user) override {
    std::lock_guard lk(mu);
    generated.push_back(type + "/" + project + "/" + user);
    return service::httpx::IssuedToken{"issued-" + project, "Bearer"};
  }
  std::atomic<int> parsed{0};
  std::mutex mu;
  std::vector<std::string> generated;
};

// Counts requests per key within one window that the test controls; with `later` set it answers
// from a thread of its own, as the Redis limiter does.
class FakeLimiter final : public service::httpx::RateLimiter {
 public:
  ~FakeLimiter() override {
    std::lock_guard lk(mu);
    for (auto& t : answering) t.join();
  }
  // Without `later`, the callback has run on the caller's thread before this returns. With it, the
  // arguments are copied into the thread, since the caller's references may be gone by then.
  void AllowAsync(const ctx::Context& c, const std::string& key, int64_t rate, int64_t burst, Callback done) override {
    if (!later) return done(Allow(c, key, rate, burst));
    std::thread t([this, c, key, rate, burst, done = std::move(done)] { done(Allow(c, key, rate, burst)); });
    std::lock_guard lk(mu);
    answering.push_back(std::move(t));
  }
  // Only `burst` decides; `rate` is ignored. With burst 2 the first two calls leave 1 and 0, and
  // the third is refused with a 250 ms delay. A call that fails records no key and spends nothing.
  errors::Result<service::httpx::LimitResult> Allow(const ctx::Context&, const std::string& key, int64_t rate,
                                                    int64_t burst) override {
    std::lock_guard lk(mu);
    if (fail) return errors::Fail(errors::Plain("dial tcp 127.0.0.1:1: connection refused"));
    keys.push_back(key);
    // Refused calls are counted too, so a key stays refused until the test resets its count.
    int64_t n = ++count[key];
    if (n > burst) return service::httpx::LimitResult{0, 0, std::chrono::milliseconds(250)};
    return service::httpx::LimitResult{1, burst - n, std::chrono::milliseconds(0)};
  }
  std::mutex mu;
  bool fail = false;
  std::atomic<bool> later{false};
  std::map<std::string, int64_t> count;
  std::vector<std::string> keys;
  std::vector<std::thread> answering;
};

}  // namespace service::middleware::testing
