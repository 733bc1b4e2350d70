/*
 * Builds the handlers a request passes through for panics, trace ids, CORS, compression, rate
 * limits and tokens. Each factory captures its settings once and returns a function that works on
 * the request: it returns quietly to let the request pass, or writes an answer or an error to stop
 * it. Recovery wraps the rest of the chain by calling Next itself, compression waits in a hook
 * until the answer is written, and the rate limiter may suspend the chain and resume it later. The
 * token handler can replace the Authorization header, so what runs after it sees the new token.
 */
#include "service/middleware/middleware.h"

#include <algorithm>
#include <cctype>
#include <exception>
#include <typeinfo>

#include <fmt/format.h>
#include <zlib.h>

#include "errors/codes.h"
#include "logger/logger.h"
#include "service/httpx/httpx.h"

namespace service::middleware {

namespace {

// The cast to unsigned char matters: std::tolower is undefined for the negative values a plain
// char may hold.
std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}
std::string Upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}
// "content-type" -> "Content-Type"
std::string CanonicalHeaderKey(std::string s) {
  bool up = true;
  for (char& c : s) {
    c = static_cast<char>(up ? std::toupper(static_cast<unsigned char>(c))
                             : std::tolower(static_cast<unsigned char>(c)));
    // Letters that do not follow a hyphen are lowered, so "X-API-KEY" becomes "X-Api-Key" and
    // Normalize sees both spellings as one.
    up = c == '-';
  }
  return s;
}
// Duplicates are looked for after f has been applied, and the first occurrence keeps its place:
// {"get", "POST", "GET"} with Upper gives {"GET", "POST"}.
std::vector<std::string> Normalize(const std::vector<std::string>& in, std::string (*f)(std::string)) {
  std::vector<std::string> out;
  for (const auto& v : in) {
    std::string n = f(v);
    if (std::find(out.begin(), out.end(), n) == out.end()) out.push_back(std::move(n));
  }
  return out;
}
std::string Join(const std::vector<std::string>& v, const char* sep) { return fmt::format("{}", fmt::join(v, sep)); }

// Compares text, not path segments: "/api" also matches "/apix". An empty list matches nothing, an
// empty prefix matches any path.
bool HasPrefix(const std::string& s, const std::vector<std::string>& prefixes) {
  return std::any_of(prefixes.begin(), prefixes.end(), [&](const std::string& p) { return s.starts_with(p); });
}

std::string Hex(const uint8_t* p, size_t n) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s.push_back(d[p[i] >> 4]);
    s.push_back(d[p[i] & 15]);
  }
  return s;
}

bool Gzip(const std::string& in, std::string& out) {
  z_stream zs{};
  // In the window bits, 15 is the largest window and the added 16 asks zlib for a gzip wrapper
  // instead of its own.
  if (deflateInit2(&zs, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) return false;
  // deflateBound gives the worst-case size, which lets a single deflate call with Z_FINISH
  // complete the stream without a loop.
  out.resize(deflateBound(&zs, in.size()) + 32);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  // Any code but Z_STREAM_END means the stream is incomplete, so `out` must then be dropped.
  return rc == Z_STREAM_END;
}

// The file extension of the path's last segment, dot included.
std::string Ext(const std::string& path) {
  // Scans from the end and stops at the first slash: "/x.tar.gz" gives ".gz", "/a.b/c" gives an
  // empty string.
  for (size_t i = path.size(); i-- > 0;) {
    if (path[i] == '/') break;
    if (path[i] == '.') return path.substr(i);
  }
  return {};
}

}  // namespace

bool SkipHandler(const Request& r, const std::vector<SkipperFunc>& skippers) {
  for (const auto& s : skippers) {
    if (s(r)) return true;
  }
  return false;
}

// Inverts the match: a skipper returns true to bypass a middleware, so the middleware runs just
// for paths under these prefixes. With an empty list it is bypassed for every path.
SkipperFunc AllowPathPrefixNoSkipper(std::vector<std::string> prefixes) {
  return [prefixes = std::move(prefixes)](const Request& r) { return !HasPrefix(r.Path, prefixes); };
}

void NoRouteHandler(Request& r) {
  static const errors::Error kNoRoute = errors::Coded(errors::code::kNoRoute);
  service::httpx::ResError(r, kNoRoute);
}

namespace {

// The exception's text and type go to the log alone; the client gets the general internal error.
// Rethrowing is how the type behind an exception_ptr is found, and the second catch takes values
// not derived from std::exception.
void Recover(Request& r, std::exception_ptr ex) {
  std::string what;
  try {
    std::rethrow_exception(ex);
  } catch (const std::exception& e) {
    what = fmt::format("{} ({})", e.what(), typeid(e).name());
  } catch (...) {
    what = "unknown exception";
  }
  // the stack of the request down to here; the throwing frames are gone once it is caught
  std::string stack = errors::New("panic")->Stack();
  logger::WithContext(r.Ctx).WithField("stack", stack).Errorf("[panic]: {}", what);
  service::httpx::ResError(r, errors::ErrInternalServer);
}

}  // namespace

// Guards only what runs inside Next, so it belongs ahead of the handlers it should cover. The
// recover function is registered before Next because a later handler may suspend the chain during
// that call.
HandlerFunc RecoveryMiddleware() {
  return [](Request& r) {
    r.SetRecover(Recover);  // for the part of the chain that goes on after a suspension
    try {
      r.Next();
    } catch (...) {
      Recover(r, std::current_exception());
    }
  };
}

HandlerFunc TraceMiddleware(std::vector<SkipperFunc> skippers) {
  return [skippers = std::move(skippers)](Request& r) {
    if (SkipHandler(r, skippers)) return;
    std::string id;
    if (const auto* span = r.Ctx.Value(logger::kSpanKey)) {
      // A trace of zero bytes alone counts as no trace, and the id stays empty.
      if (std::any_of(span->trace.begin(), span->trace.end(), [](uint8_t b) { return b != 0; })) {
        id = Hex(span->trace.data(), span->trace.size());
      }
    }
    r.ResponseHeader.Set("X-Trace-Id", id);
  };
}

// Settings are checked here, once, so a bad origin list yields an error instead of a handler. The
// scheme check runs before lowercasing and is case-sensitive; a "*" anywhere opens all origins,
// but the other entries must still be well formed.
errors::Result<HandlerFunc> CORSMiddleware(const CORSConfig& c) {
  if (c.AllowOrigins.empty()) return errors::Fail(errors::Plain("conflict settings: all origins disabled"));
  bool all = false;
  for (const auto& o : c.AllowOrigins) {
    if (o == "*") {
      all = true;
    } else if (!o.starts_with("http://") && !o.starts_with("https://")) {
      return errors::Fail(errors::Errorf("bad origin: origins must contain '*' or include http://,https:// ({:?})", o));
    }
  }
  struct State {
    bool all;
    std::vector<std::string> origins, methods, headers;
    bool credentials;
    int64_t max_age;
  };
  // Copies of the handler share this one State, which is only read from here on.
  auto s = std::make_shared<State>(State{all, Normalize(c.AllowOrigins, Lower), Normalize(c.AllowMethods, Upper),
                                         Normalize(c.AllowHeaders, CanonicalHeaderKey), c.AllowCredentials, c.MaxAge});
  return HandlerFunc([s](Request& r) {
    std::string_view origin = r.Header.View("Origin");
    if (origin.empty()) return;
    auto same = [&](std::string_view scheme) {
      return origin.size() == scheme.size() + r.Host.size() && origin.starts_with(scheme) && origin.ends_with(r.Host);
    };
    if (same("http://") || same("https://")) return;  // same origin
    if (!s->all && std::find(s->origins.begin(), s->origins.end(), origin) == s->origins.end()) {
      r.Write(403, "", "");
      r.Abort();
      return;
    }
    auto& h = r.ResponseHeader;
    if (s->credentials) h.Set("Access-Control-Allow-Credentials", "true");
    if (s->all) {
      h.Set("Access-Control-Allow-Origin", "*");
    } else {
      h.Set("Access-Control-Allow-Origin", std::string(origin));
      // The answer now depends on the origin, so a cache must not hand it to another one; the "*"
      // answer is the same for all.
      h.Add("Vary", "Origin");
    }
    // An OPTIONS request from an allowed foreign origin is answered here as a preflight and goes
    // no further.
    if (r.Method == "OPTIONS") {
      if (!s->methods.empty()) h.Set("Access-Control-Allow-Methods", Join(s->methods, ","));
      if (!s->headers.empty()) h.Set("Access-Control-Allow-Headers", Join(s->headers, ","));
      if (s->max_age > 0) h.Set("Access-Control-Max-Age", std::to_string(s->max_age));
      r.Write(204, "", "");
      r.Abort();
    }
  });
}

// Judges the request alone, before an answer exists. Upgraded connections and event streams are
// left out because their data is not one finished body.
bool ShouldCompress(const Request& r, const GZIPConfig& c) {
  if (r.Header.View("Accept-Encoding").find("gzip") == std::string_view::npos) return false;
  if (r.Header.View("Connection").find("Upgrade") != std::string_view::npos) return false;
  if (r.Header.View("Accept").find("text/event-stream") != std::string_view::npos) return false;
  std::string ext = Ext(r.Path);
  // Ext keeps the dot, so excluded extensions must be configured as ".png", not "png".
  if (!ext.empty() &&
      std::find(c.ExcludedExtentions.begin(), c.ExcludedExtentions.end(), ext) != c.ExcludedExtentions.end()) {
    return false;
  }
  return !HasPrefix(r.Path, c.ExcludedPaths);
}

HandlerFunc GzipMiddleware(const GZIPConfig& c) {
  return [c](Request& r) {
    if (!ShouldCompress(r, c)) return;
    // The body does not exist yet when this handler runs, so the work is put off until the write.
    // If compression fails, body and headers stay as they were.
    r.OnWrite([](Request& w) {
      // nothing to compress, or the handler encoded the body itself
      if (w.ResponseBody.empty() || w.ResponseHeader.Has("Content-Encoding")) return;
      std::string z;
      if (!Gzip(w.ResponseBody, z)) return;
      w.ResponseBody = std::move(z);
      w.ResponseHeader.Set("Content-Encoding", "gzip");
      w.ResponseHeader.Add("Vary", "Accept-Encoding");
      // A length set earlier counted the uncompressed bytes.
      w.ResponseHeader.Del("Content-Length");
    });
  };
}

namespace {

// Shared by the direct and the resumed path. A failed query refuses the request rather than
// letting it through uncounted, and the remaining count is sent whether or not the request is
// allowed.
void ApplyLimit(Request& r, const errors::Result<service::httpx::LimitResult>& res, int64_t limit) {
  if (!res) {
    service::httpx::ResError(
        r, errors::WrapCodedWithData(res.error(), errors::code::kRateLimitQuery, nlohmann::json::object()));
    return;
  }
  r.ResponseHeader.Set("X-RateLimit-Remaining", std::to_string(res->Remaining));
  if (res->Allowed <= 0) {
    r.ResponseHeader.Set("X-RateLimit-Limit", std::to_string(limit));
    r.ResponseHeader.Set("X-RateLimit-Delay", std::to_string(res->RetryAfter.count()));
    service::httpx::ResError(r, errors::ErrTooManyRequests);
  }
}

}  // namespace

HandlerFunc RateLimiterMiddleware(std::shared_ptr<service::httpx::RateLimiter> limiter, int64_t limit,
                                  std::vector<SkipperFunc> skippers) {
  return [limiter = std::move(limiter), limit, skippers = std::move(skippers)](Request& r) {
    if (SkipHandler(r, skippers)) return;
    std::string project = service::httpx::GetProjectID(r);
    // The limit is kept per project, so a request that names none is not counted.
    if (project.empty()) return;
    // the chain waits for Redis without holding this thread (an I/O thread, or a worker)
    auto resumer = r.Suspend();
    // Without a resumer the chain cannot be suspended, and the limiter is asked on this thread
    // instead.
    if (!resumer) {
      ApplyLimit(r, service::httpx::NewLimiter(r.Ctx, *limiter, limit, project), limit);
      return;
    }
    service::httpx::NewLimiterAsync(
        r.Ctx, *limiter, limit, project,
        [resumer = std::move(resumer), limit](errors::Result<service::httpx::LimitResult> res) {
          // The request comes back as q, so the callback captures no reference to r, which it
          // might outlive.
          resumer->Resume([res = std::move(res), limit](Request& q) { ApplyLimit(q, res, limit); });
        });
  };
}

HandlerFunc TokenMiddleware(std::shared_ptr<service::httpx::TokenAuthority> auth, std::string user_id,
                            std::vector<SkipperFunc> skippers, TokenRequirement requirement) {
  return [auth = std::move(auth), user_id = std::move(user_id), skippers = std::move(skippers),
          req = std::move(requirement)](Request& r) {
    if (SkipHandler(r, skippers)) return;
    std::string project = service::httpx::GetProjectID(r);
    std::string token = service::httpx::GetToken(r);
    if (token.empty()) {
      // Exemption wins over requirement: with "/api" required and "/api/login" exempt, "/api/x" is
      // refused without a token, while "/api/login" and "/health" pass.
      if (!HasPrefix(r.Path, req.RequiredPrefixes) || HasPrefix(r.Path, req.ExemptPrefixes)) return;
      // refused the way the authority refuses an empty token
      auto empty = auth->ParseUserID(r.Ctx, "");
      // Should the authority accept an empty token, the request is still refused, with the
      // invalid-token error.
      service::httpx::ResError(r, empty ? errors::Error(errors::ErrInvalidToken) : empty.error());
      return;
    }
    auto claims = auth->ParseUserID(r.Ctx, token);
    if (!claims) {
      service::httpx::ResError(r, claims.error());
      return;
    }
    // A token of this type is exchanged for a project token, issued for the request's project and
    // the configured user. The header is replaced only once issuing has succeeded, and the key set
    // with it tells later handlers about the exchange.
    if (claims->TokenType == service::httpx::kTokenTypeSpm) {
      auto issued = auth->GenerateToken(r.Ctx, service::httpx::kTokenTypeProject, project, user_id);
      if (!issued) {
        service::httpx::ResError(r, issued.error());
        return;
      }
      r.Header.Set("Authorization", fmt::format("{} {}", issued->TokenType, issued->AccessToken));
      r.Set(service::httpx::kPlatformCallerKey, true);
    } else if (claims->TokenType == service::httpx::kTokenTypeProject && claims->ProjectID != project) {
      static const errors::Error kMismatch =
          errors::NewResponse(401, 401, nullptr, "元数据中项目id与认证中项目id不一致");
      service::httpx::ResError(r, kMismatch);
    }
  };
}

}  // namespace service::middleware
