// The unary middlewares of the gRPC server.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "errors/errors.h"
#include "service/grpcx/grpcx.h"
#include "service/httpx/guards.h"

namespace service::grpcx {

// An exception in anything after it becomes INTERNAL "internal error"; it is logged with the method.
UnaryMiddleware RecoveryMiddleware();
// Joins the caller's trace ("traceparent" metadata) so that logs of the call carry its trace id.
UnaryMiddleware TracingMiddleware();
// Logs the caller at debug level and puts the project into the log context.
UnaryMiddleware ProjectMiddleware(std::vector<SkipperFunc> skippers);
// Per-project limit shared with HTTP; a refusal is the plain error "请求过于频繁".
UnaryMiddleware RateLimiterMiddleware(std::shared_ptr<service::httpx::RateLimiter> limiter, int64_t limit,
                                      std::vector<SkipperFunc> skippers);
// Turns a handler's error into the common reply with a message localized by the "lang" metadata.
// Fails when the directory or one of its language files cannot be read.
errors::Result<UnaryMiddleware> UnaryError(const std::string& locale_dir);
// Requires a token on every call it does not skip: a platform ("spm") token is exchanged for a
// project token of `user_id`, a project token must belong to the call's project.
UnaryMiddleware TokenMiddleware(std::shared_ptr<service::httpx::TokenAuthority> auth, std::string user_id,
                                std::vector<SkipperFunc> skippers);

}  // namespace service::grpcx
