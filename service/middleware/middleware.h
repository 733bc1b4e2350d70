// The HTTP middleware of the service: skippers, the no-route answer, recovery, trace header, CORS,
// the per-project rate limiter, compression and the token check.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "errors/errors.h"
#include "service/httpx/guards.h"
#include "service/httpx/request.h"
#include "service/middleware/engine.h"

namespace service::middleware {

// True: the middleware lets the request pass untouched.
using SkipperFunc = std::function<bool(const Request&)>;
// True as soon as one skipper, in list order, says so.
bool SkipHandler(const Request& r, const std::vector<SkipperFunc>& skippers);
// False (do not skip) when the path begins with one of the prefixes.
SkipperFunc AllowPathPrefixNoSkipper(std::vector<std::string> prefixes);

// 404 with code 100030003 "未找到请求路由" (also for a known path asked with another method).
void NoRouteHandler(Request& r);
// A handler that throws is logged with "[panic]: ..." and answered 500; the server keeps serving.
HandlerFunc RecoveryMiddleware();
// Sets "X-Trace-Id" to the trace id of the request's context (empty without one).
HandlerFunc TraceMiddleware(std::vector<SkipperFunc> skippers);

struct CORSConfig {
  bool Enable = false;
  std::vector<std::string> AllowOrigins;
  std::vector<std::string> AllowMethods;
  std::vector<std::string> AllowHeaders;
  bool AllowCredentials = false;
  int64_t MaxAge = 0;  // seconds
};
// Fails for no allowed origin, or an origin that is neither "*" nor begins with http:// or https://.
errors::Result<HandlerFunc> CORSMiddleware(const CORSConfig& c);

struct GZIPConfig {
  bool Enable = false;
  std::vector<std::string> ExcludedExtentions;  // ".png", ...
  std::vector<std::string> ExcludedPaths;       // path prefixes
};
// Best compression for clients that accept gzip, except upgrades, event streams and the exclusions.
HandlerFunc GzipMiddleware(const GZIPConfig& c);
// Whether the compressor would compress this request.
bool ShouldCompress(const Request& r, const GZIPConfig& c);

// Per-project limit of `limit` requests per second, kept by the limiter; a limiter failure answers
// 400 with code 100030006 (it never lets requests through).
HandlerFunc RateLimiterMiddleware(std::shared_ptr<service::httpx::RateLimiter> limiter, int64_t limit,
                                  std::vector<SkipperFunc> skippers);

// Paths whose requests must carry a token (the service's routes), and paths below them that stay
// open (the documentation pages).
struct TokenRequirement {
  std::vector<std::string> RequiredPrefixes;
  std::vector<std::string> ExemptPrefixes;
};
// Checks the caller's token: a platform ("spm") token is exchanged for a project token of `user_id`
// for the request's project; a project token must belong to the request's project; a request without
// a token is refused under the required prefixes and passes elsewhere.
HandlerFunc TokenMiddleware(std::shared_ptr<service::httpx::TokenAuthority> auth, std::string user_id,
                            std::vector<SkipperFunc> skippers, TokenRequirement requirement = {});

}  // namespace service::middleware
