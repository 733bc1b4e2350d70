/*
 * Builds the middlewares that a unary gRPC call passes through. A factory captures its settings
 * once and returns a lambda, which hands the call on through `next` or ends it by calling `done`
 * with an error. What later stages need to know, such as span ids, the project or an exchanged
 * token, travels in a derived context. Answers come back through `done`, so a middleware that has
 * to see them passes `next` a wrapped callback. The handler may answer after the lambda has
 * returned, so a wrapper must own what it uses.
 */
#include "service/grpcx/middleware.h"

#include <atomic>
#include <map>
#include <random>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <google/protobuf/message.h>
#include <google/protobuf/unknown_field_set.h>

#include "api/api.pb.h"
#include "apiclient/metadata/metadata.h"
#include "logger/logger.h"
#include "service/httpx/httpx.h"
#include "service/httpx/i18n.h"

namespace service::grpcx {

namespace md = apiclient::metadata;

namespace {

// No incoming metadata and a missing key both give an empty list, so callers need not tell them
// apart.
std::vector<std::string> IncomingValues(const ctx::Context& c, const std::string& key) {
  const md::MD* m = md::Incoming(c);
  if (!m) return {};
  auto it = m->find(key);
  return it == m->end() ? std::vector<std::string>() : it->second;
}

// "[a b]"
std::string List(const std::vector<std::string>& v) { return fmt::format("[{}]", fmt::join(v, " ")); }

// Upper case also gives -1, as the traceparent standard allows only lower-case hex.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Reads exactly N bytes, high digit first: "4b" gives 4 * 16 + 11 = 75. All zeros also give false,
// since the trace standard treats such an id as invalid. After a bad digit `out` holds the bytes
// read so far, so use it only when the result is true.
template <size_t N>
bool ParseHex(std::string_view s, std::array<uint8_t, N>& out) {
  if (s.size() != N * 2) return false;
  bool nonzero = false;
  for (size_t i = 0; i < N; ++i) {
    int hi = HexDigit(s[2 * i]), lo = HexDigit(s[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    out[i] = static_cast<uint8_t>(hi * 16 + lo);
    nonzero = nonzero || out[i] != 0;
  }
  return nonzero;
}

// Puts the common reply into whatever reply type the method declares, as its bytes on the wire.
// False when that type cannot carry it (a client would fail to decode it).
bool WriteCommonReply(const api::Response& resp, Message& reply) {
  if (reply.GetDescriptor() == api::Response::descriptor()) {
    reply.CopyFrom(resp);
    return true;
  }
  reply.Clear();
  // The partial parse does not fail over required fields that are unset. A failed parse can leave
  // some fields filled, so the caller clears the reply on false.
  if (!reply.ParsePartialFromString(resp.SerializeAsString())) return false;
  // Fields that the declared type does not know end up here, so an empty set means that each field
  // of the common reply found a place.
  return reply.GetReflection()->GetUnknownFields(reply).empty();
}

}  // namespace

UnaryMiddleware RecoveryMiddleware() {
  return [](const ctx::Context& c, const Message& req, Message& reply, const UnaryInfo& info,
            const AsyncUnaryHandler& next, UnaryDone done) {
    // Once: a throw after the handler answered must not answer again.
    auto answered = std::make_shared<std::atomic<bool>>(false);
    // `exchange` gives back the old value, so only the first call gets false and reaches `done`.
    // The flag is shared because `once` is copied into the handler and must still agree with the
    // copy used below.
    UnaryDone once = [answered, done](errors::Error err) {
      if (!answered->exchange(true)) done(std::move(err));
    };
    std::string what;
    try {
      return next(c, req, reply, once);
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
      what = "unknown exception";
    }
    std::string stack = errors::New("panic")->Stack();
    logger::WithContext(c).WithField("stack", stack).Errorf("[panic]: {} (method {})", what, info.FullMethod);
    // The exception's text goes to the log only; the client side gets this fixed message.
    once(NewStatusError(grpc::StatusCode::INTERNAL, "internal error"));
  };
}

UnaryMiddleware TracingMiddleware() {
  return [](const ctx::Context& c, const Message& req, Message& reply, const UnaryInfo&, const AsyncUnaryHandler& next,
            UnaryDone done) {
    // "00-<trace id>-<parent span id>-<flags>"
    std::string tp = md::FirstIncoming(c, "traceparent");
    logger::SpanIDs ids;
    // 2 + 1 + 32 + 1 + 16 + 1 + 2 = 55 characters, which puts the dashes at 2, 35 and 52. The size
    // is tested first to keep these indexes in range. Only the trace id is parsed.
    if (tp.size() == 55 && tp[2] == '-' && tp[35] == '-' && tp[52] == '-' &&
        ParseHex(std::string_view(tp).substr(3, 32), ids.trace)) {
      // One generator per thread, seeded on first use, needs no lock.
      thread_local std::mt19937_64 rng{std::random_device{}()};
      // The set bit rules out an all-zero span id, which the standard calls invalid. The loop
      // stores the low byte first, so that bit lands in span[0].
      uint64_t span = rng() | 1;
      for (size_t i = 0; i < 8; ++i) ids.span[i] = static_cast<uint8_t>(span >> (8 * i));
      return next(ctx::WithValue(c, logger::kSpanKey, ids), req, reply, std::move(done));
    }
    // A missing or malformed header is no error: the call goes on with its context unchanged.
    next(c, req, reply, std::move(done));
  };
}

UnaryMiddleware ProjectMiddleware(std::vector<SkipperFunc> skippers) {
  return [skippers = std::move(skippers)](const ctx::Context& c, const Message& req, Message& reply, const UnaryInfo&,
                                          const AsyncUnaryHandler& next, UnaryDone done) {
    // Comes before the skip check, so skipped calls are logged too.
    logger::WithContext(c).Debugf("客户端请求信息: peerAddr={},x-forwarded-for={},x-real-ip={},authority={},method={}",
                                  GetPeerAddr(c), List(IncomingValues(c, "x-forwarded-for")),
                                  List(IncomingValues(c, "x-real-ip")), List(IncomingValues(c, ":authority")),
                                  GetMethod(c));
    if (SkipHandler(c, skippers)) return next(c, req, reply, std::move(done));
    auto m = md::GetMetaData(c);
    if (!m) return done(m.error());
    // A call without a project is let through here with its context as it was.
    if (m->ProjectId.empty()) return next(c, req, reply, std::move(done));
    next(logger::NewProjectContext(c, m->ProjectId), req, reply, std::move(done));
  };
}

UnaryMiddleware RateLimiterMiddleware(std::shared_ptr<service::httpx::RateLimiter> limiter, int64_t limit,
                                      std::vector<SkipperFunc> skippers) {
  return [limiter = std::move(limiter), limit, skippers = std::move(skippers)](
             const ctx::Context& c, const Message& req, Message& reply, const UnaryInfo&, const AsyncUnaryHandler& next,
             UnaryDone done) {
    if (SkipHandler(c, skippers)) return next(c, req, reply, std::move(done));
    auto m = md::GetMetaData(c);
    if (!m) return done(m.error());
    // Calls that name no project are counted together under one key.
    std::string project = m->ProjectId.empty() ? "default" : m->ProjectId;
    auto res = service::httpx::NewLimiter(c, *limiter, limit, project);
    // When the limiter itself fails, the call is refused with that error and does not pass
    // uncounted.
    if (!res) return done(res.error());
    if (res->Allowed <= 0) return done(errors::Plain("请求过于频繁"));
    next(c, req, reply, std::move(done));
  };
}

errors::Result<UnaryMiddleware> UnaryError(const std::string& locale_dir) {
  auto files = service::httpx::i18n::ListLocaleFiles(locale_dir);
  if (!files) return errors::Fail(files.error());
  // Filled here and only read afterwards, so concurrent calls need no lock. The keys are the tags
  // as text, and "lang" must equal one exactly.
  auto localizers = std::make_shared<std::map<std::string, std::shared_ptr<const service::httpx::i18n::Localizer>>>();
  for (const auto& f : *files) {
    // each file has a catalogue of its own
    auto bundle = std::make_shared<service::httpx::i18n::Bundle>(service::httpx::i18n::Tag{.language = "zh"});
    if (errors::Error e = bundle->LoadFile(locale_dir + "/" + f.name, f.tag)) return errors::Fail(e);
    (*localizers)[f.tag.String()] =
        std::make_shared<service::httpx::i18n::Localizer>(bundle, std::vector<service::httpx::i18n::Tag>{f.tag});
  }
  // What the error becomes, once the handler has answered.
  auto answer = [localizers](const ctx::Context& c, const std::string& method, Message& reply,
                             errors::Error err) -> errors::Error {
    if (!err) {
      if (reply.GetDescriptor() == api::Response::descriptor()) {
        auto& r = static_cast<api::Response&>(reply);
        // Searching first spares the copy of the result when it has no placeholder to replace.
        if (!r.result().empty() && r.result().find(service::httpx::kApostrophe) != std::string::npos) {
          std::string s = r.result();
          service::httpx::ReplaceAll(s, service::httpx::kApostrophe, "'");
          r.set_result(std::move(s));
        }
      }
      return nullptr;
    }
    errors::Answer a = errors::PrepareAnswer(err);
    service::httpx::LogAnswer(c, a, "gRPC", method);
    std::string lang = md::FirstIncoming(c, "lang");
    if (lang.empty()) lang = "zh";
    api::Response resp;
    resp.set_status(false);
    resp.set_detail(err->Text());
    // With a catalogue for the language, the reply keeps the error's code, and the plain message
    // stands in for a missing or empty text. Without one, the code is 400 and the message stays
    // unlocalized.
    if (auto it = localizers->find(lang); it != localizers->end()) {
      // The catalogue key is the code in decimal: code 404 looks up "404".
      service::httpx::i18n::Localized l = it->second->Localize(std::to_string(a.err.Code), a.err.Data);
      resp.set_code(static_cast<int32_t>(a.err.Code));
      resp.set_info(l.status == service::httpx::i18n::Lookup::kFound && !l.text.empty() ? l.text : a.err.Message);
    } else {
      resp.set_code(400);
      resp.set_info(a.err.Message);
    }
    if (!WriteCommonReply(resp, reply)) {
      // a reply type that cannot hold the common reply answers with the error's status instead
      reply.Clear();
      return err;
    }
    // The failure now sits in the reply with status false, so `done` gets no error.
    return nullptr;
  };
  // The callback copies the context and the method name because it may run after this lambda has
  // returned; the reply is held by pointer.
  return UnaryMiddleware([answer](const ctx::Context& c, const Message& req, Message& reply, const UnaryInfo& info,
                                  const AsyncUnaryHandler& next, UnaryDone done) {
    // the reply stays valid until the call has answered
    next(c, req, reply,
         [answer, c, method = std::string(info.FullMethod), rp = &reply, done = std::move(done)](errors::Error err) {
           done(answer(c, method, *rp, std::move(err)));
         });
  });
}

UnaryMiddleware TokenMiddleware(std::shared_ptr<service::httpx::TokenAuthority> auth, std::string user_id,
                                std::vector<SkipperFunc> skippers) {
  return [auth = std::move(auth), user_id = std::move(user_id), skippers = std::move(skippers)](
             const ctx::Context& c, const Message& req, Message& reply, const UnaryInfo&, const AsyncUnaryHandler& next,
             UnaryDone done) {
    if (SkipHandler(c, skippers)) return next(c, req, reply, std::move(done));
    auto m = md::GetMetaData(c);
    if (!m) return done(m.error());
    if (m->Token.empty()) return done(errors::Plain("元数据中无Token认证信息"));
    logger::WithContext(c).Debugf("收到请求: peerAddr={},调用方法={},项目id={}", GetPeerAddr(c), GetMethod(c),
                                  m->ProjectId);
    auto claims = auth->ParseUserID(c, m->Token);
    if (!claims) return done(claims.error());
    // A platform token does not travel on: later stages get a context made with the newly issued
    // project token.
    if (claims->TokenType == service::httpx::kTokenTypeSpm) {
      auto issued = auth->GenerateToken(c, service::httpx::kTokenTypeProject, m->ProjectId, user_id);
      if (!issued) return done(issued.error());
      ctx::Context c2 =
          md::GetGrpcInContext(c, {{md::kProject, m->ProjectId}, {md::kAuthorization, issued->AccessToken}});
      return next(c2, req, reply, std::move(done));
    }
    if (claims->TokenType == service::httpx::kTokenTypeProject) {
      // Tested before the comparison, so that an empty project cannot match a token whose project
      // is empty too.
      if (m->ProjectId.empty()) return done(errors::Plain("元数据中无项目id信息"));
      if (m->ProjectId != claims->ProjectID) return done(errors::Plain("元数据中项目id与认证中项目id不一致"));
      return next(c, req, reply, std::move(done));
    }
    // Other token types end here without reaching `next`.
    done(errors::Plain("未知token类型"));
  };
}

}  // namespace service::grpcx
