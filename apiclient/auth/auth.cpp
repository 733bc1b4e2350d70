/*
 * Fetches the client's token, holds it and attaches it to outgoing calls. GetRequestMetadata
 * serves gRPC and HttpToken serves REST; both obtain the cache through a function and call Token,
 * which returns the held token or fetches one under its lock. A fetch itself travels through the
 * spm or core holder with these same credentials, so the token methods are exempt: otherwise the
 * fetch would wait for the lock it already holds.
 */
#include "apiclient/auth/auth.h"

#include "apiclient/conn/transport.h"
#include "apiclient/core/stubs.h"
#include "apiclient/errors/errors.h"
#include "apiclient/metadata/metadata.h"
#include "apiclient/spm/stubs.h"

namespace apiclient::auth {
namespace {
constexpr std::string_view kSpmGetToken = "/spm.UserService/GetToken";
constexpr std::string_view kCoreGetToken = "/core.AppService/GetToken";
constexpr std::string_view kHealthWatch = "/grpc.health.v1.Health/Watch";
using apiclient::errors::NewMsg;
}  // namespace

// The comparison is exact, so the name must have the full form with the leading slash.
bool CarriesNoToken(std::string_view m) { return m == kSpmGetToken || m == kCoreGetToken || m == kHealthWatch; }

Client::Client(config::Config cfg, ctx::Clock& clock) : cfg_(std::move(cfg)), clock_(clock) {}

// Kept as weak references, so the cache does not keep the holders alive; a fetch after they are
// gone returns an error.
void Client::SetClient(std::shared_ptr<spm::Client> spm, std::shared_ptr<core::Client> core) {
  std::lock_guard lk(lock_);
  spmClient_ = spm;
  coreClient_ = core;
}

::errors::Result<std::string> Client::Token() {
  std::lock_guard lk(lock_);
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(clock_.Now().time_since_epoch()).count();
  // The expiry second itself counts as expired: with ExpiresAt 100 the token is served at 99 and
  // fetched anew at 100.
  if (hasToken_ && now < authToken_.ExpiresAt) return authToken_.AccessToken;
  auto t = getToken();
  if (!t) return ::errors::Fail(t.error());
  return t->AccessToken;
}

::errors::Result<auth::Token> Client::getToken() {
  // Runs with lock_ held by Token, so it must not call Token or SetClient.
  api::TokenRequest req;
  req.set_ak(cfg_.AK);
  req.set_sk(cfg_.SK);
  ::errors::Result<api::Response> rep;
  if (cfg_.Type == config::kTenant) {
    // The strong reference keeps the holder alive for the length of the request.
    auto h = spmClient_.lock();
    if (!h) return ::errors::Fail(NewMsg("获取token客户端错误,{}", "客户端是空"));
    auto stub = h->GetUserServiceClient();
    if (!stub) return ::errors::Fail(NewMsg("获取token客户端错误,{}", ::errors::Text(stub.error())));
    rep =
        (*stub)->Unary(ctx::Context::Background(), &::spm::UserService::Stub::GetToken, req, {.method = kSpmGetToken});
  } else if (cfg_.Type == config::kProject) {
    auto h = coreClient_.lock();
    if (!h) return ::errors::Fail(NewMsg("获取token客户端错误,{}", "客户端是空"));
    auto stub = h->GetAppServiceClient();
    if (!stub) return ::errors::Fail(NewMsg("获取token客户端错误,{}", ::errors::Text(stub.error())));
    // A project key pair is sent along with its project id as metadata; the tenant branch sends
    // none.
    auto c = metadata::GetGrpcContext(ctx::Context::Background(), {{metadata::kProject, cfg_.ProjectId}});
    rep = (*stub)->Unary(c, &::core::AppService::Stub::GetToken, req, {.method = kCoreGetToken});
  } else {
    return ::errors::Fail(NewMsg("未知ak、sk类型"));
  }
  // Three failures are told apart: the call failed, the service answered with a refusal, or its
  // result could not be parsed.
  if (!rep) return ::errors::Fail(NewMsg("请求token错误, {}", ::errors::Text(rep.error())));
  if (!rep->status()) return ::errors::Fail(NewMsg("响应token不成功, {} {}", rep->info(), rep->detail()));
  auth::Token t;
  if (auto err = json::Unmarshal(rep->result(), t)) {
    return ::errors::Fail(NewMsg("解析 token 请求结果错误, {}", ::errors::Text(err)));
  }
  // Stored only after every check has passed, so a failed fetch leaves the state alone and the
  // next Token call tries again.
  authToken_ = t;
  hasToken_ = true;
  return t;
}

::errors::Result<std::map<std::string, std::string>> CustomCredential::GetRequestMetadata(
    const ctx::Context&, std::string_view method, const metadata::MD* outgoing) {
  if (CarriesNoToken(method)) return std::map<std::string, std::string>{};
  if (outgoing) {
    auto it = outgoing->find(metadata::kAuthorization);
    // Only the first value counts, and an empty one is treated as no token.
    if (it != outgoing->end() && !it->second.empty() && !it->second.front().empty()) {
      return std::map<std::string, std::string>{};  // the caller's own token travels unchanged
    }
  }
  auto cache = f_ ? f_() : nullptr;
  if (!cache) return ::errors::Fail(NewMsg("客户端上下文错误"));
  auto t = cache->Token();
  if (!t) return ::errors::Fail(t.error());
  // gRPC calls carry the bare token, without the "Bearer " prefix that REST requests get.
  return std::map<std::string, std::string>{{"authorization", *t}};
}

conn::RestMiddleware CustomCredential::HttpToken() const {
  // A copy of the function is captured instead of this, so the middleware may outlive the
  // credentials object.
  GetAuthClient f = f_;
  return [f](conn::RestHandler next) -> conn::RestHandler {
    return
        [f, next = std::move(next)](const ctx::Context& c, conn::RestRequest& r) -> ::errors::Result<conn::RestReply> {
          // The context's headers go in first: the service request type then overrides theirs,
          // while an Authorization among them counts as the caller's own token.
          if (auto t = apitransport::FromClientContext(c)) {
            for (const auto& [k, v] : t->ReqHeader) r.headers[k] = v;
          }
          r.headers["Request-Type"] = "service";
          auto it = r.headers.find("Authorization");
          if (it == r.headers.end() || it->second.empty()) {
            auto cache = f ? f() : nullptr;
            if (!cache) return ::errors::Fail(NewMsg("客户端上下文错误"));
            auto tok = cache->Token();
            if (!tok) return ::errors::Fail(tok.error());
            r.headers["Authorization"] = "Bearer " + *tok;
          }
          return next(c, r);
        };
  };
}

}  // namespace apiclient::auth
