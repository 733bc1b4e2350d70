/*
 * Runs a unary gRPC call through an ordered list of middlewares and then its handler, and turns
 * the outcome into a gRPC status. Run builds the context from the server's call data and the
 * caller's deadline, and RunWith adapts a synchronous handler, hands it to Start and blocks until
 * an outcome arrives. Start adds the chain's time limit, lets just the first answer through and
 * walks the middlewares with the recursive Call. Method and peer travel as context values, which
 * the skippers and getters read back later.
 */
#include "service/grpcx/grpcx.h"

#include <atomic>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>

#include <fmt/format.h>
#include <google/protobuf/message.h>

#include "apiclient/metadata/metadata.h"
#include "logger/logger.h"

namespace service::grpcx {

namespace {

const ctx::Key<std::string> kMethodKey("grpcx.method");
const ctx::Key<std::string> kPeerKey("grpcx.peer");

// Decodes %XX escapes, so "%5B::1%5D" becomes "[::1]". A '%' without two hex digits after it is
// copied as it stands.
std::string PercentDecode(std::string_view s) {
  std::string o;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      auto hex = [](char c) {
        // Setting bit 32 turns an ASCII capital into its small letter, so 'B' and 'b' both give
        // 11; other characters give -1.
        return c >= '0' && c <= '9' ? c - '0' : (c | 32) >= 'a' && (c | 32) <= 'f' ? (c | 32) - 'a' + 10 : -1;
      };
      int hi = hex(s[i + 1]), lo = hex(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        o.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    o.push_back(s[i]);
  }
  return o;
}

}  // namespace

bool SkipHandler(const ctx::Context& c, const std::vector<SkipperFunc>& skippers) {
  for (const auto& s : skippers) {
    if (s(c)) return true;
  }
  return false;
}

SkipperFunc AllowOperationSkipper(std::vector<std::string> prefixes) {
  return [prefixes = std::move(prefixes)](const ctx::Context& c) {
    const std::string* m = c.Value(kMethodKey);
    if (!m) return false;
    for (const auto& p : prefixes) {
      // A plain prefix test: a prefix ending in "/Event" also lets "/EventList" pass.
      if (m->starts_with(p)) return true;
    }
    return false;
  };
}

std::string GetMethod(const ctx::Context& c) {
  const std::string* m = c.Value(kMethodKey);
  return m ? *m : std::string();
}

std::string GetPeerAddr(const ctx::Context& c) {
  const std::string* p = c.Value(kPeerKey);
  if (!p) return {};
  std::string peer = PercentDecode(*p);
  if (peer.starts_with("ipv4:") || peer.starts_with("ipv6:")) {
    std::string hostport = peer.substr(5);
    // The last colon parts host and port, because an IPv6 host has colons of its own: "[::1]:5000"
    // splits into "[::1]" and the port, and the brackets go next.
    size_t colon = hostport.rfind(':');
    std::string host = colon == std::string::npos ? hostport : hostport.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    return host;
  }
  if (peer.starts_with("unix:")) return peer.substr(5);
  return peer;
}

ctx::Context WithCallInfo(const ctx::Context& parent, std::string method, std::string peer) {
  return ctx::WithValue(ctx::WithValue(parent, kMethodKey, std::move(method)), kPeerKey, std::move(peer));
}

ctx::Context CallContext(const ctx::Context& parent, const grpc::ServerContextBase& sc, std::string_view method) {
  apiclient::metadata::MD md;
  for (const auto& [k, v] : sc.client_metadata()) {
    // A key sent more than once keeps all its values. They are copied, since gRPC's string_ref
    // only points into the call's own memory.
    md[std::string(k.data(), k.size())].emplace_back(v.data(), v.size());
  }
  grpc::string_ref authority = sc.ExperimentalGetAuthority();
  if (authority.size() > 0) md[":authority"].emplace_back(authority.data(), authority.size());
  return WithCallInfo(apiclient::metadata::WithIncoming(parent, std::move(md)), std::string(method), sc.peer());
}

errors::Error NewStatusError(grpc::StatusCode code, std::string text) {
  return std::make_shared<StatusError>(code, std::move(text));
}

grpc::Status ToStatus(const errors::Error& err) {
  if (!err) return grpc::Status::OK;
  // The code comes from the StatusError found, the text from err itself, so text added around it
  // is kept.
  if (const auto* s = errors::As<StatusError>(err)) return grpc::Status(s->Code(), err->Text());
  if (errors::Is(err, ctx::DeadlineExceeded)) return grpc::Status(grpc::StatusCode::DEADLINE_EXCEEDED, err->Text());
  if (errors::Is(err, ctx::Canceled)) return grpc::Status(grpc::StatusCode::CANCELLED, err->Text());
  return grpc::Status(grpc::StatusCode::UNKNOWN, err->Text());
}

UnaryChain::UnaryChain(std::vector<UnaryMiddleware> middlewares, std::chrono::milliseconds timeout)
    : middlewares_(std::move(middlewares)), timeout_(timeout) {}

void UnaryChain::Call(size_t i, const ctx::Context& c, const Message& req, Message& reply, const UnaryInfo& info,
                      const AsyncUnaryHandler& handler, UnaryDone done) const {
  if (i == middlewares_.size()) return handler(c, req, reply, std::move(done));
  // info and handler are captured by reference and live in Start's frame, so a middleware has to
  // call next before it returns; the `done` it passes on may run later.
  AsyncUnaryHandler next = [this, i, &info, &handler](const ctx::Context& c2, const Message& rq, Message& rp,
                                                      UnaryDone d2) {
    Call(i + 1, c2, rq, rp, info, handler, std::move(d2));
  };
  middlewares_[i](c, req, reply, info, next, std::move(done));
}

void UnaryChain::Start(const ctx::Context& call, std::string_view method, const Message& req, Message& reply,
                       AsyncUnaryHandler handler, UnaryDone done) const {
  ctx::Context c = call;
  ctx::CancelFunc cancel;
  // Zero or less means no limit; cancel then stays empty and is tested before use.
  if (timeout_.count() > 0) std::tie(c, cancel) = ctx::WithTimeout(c, timeout_);
  // Once: an exception after the handler answered must not answer again.
  auto answered = std::make_shared<std::atomic<bool>>(false);
  // Copies of this function go down the chain while Start keeps one for its catch path. The shared
  // flag makes them count as one, and whichever answers first also releases the time limit.
  UnaryDone once = [answered, cancel, done = std::move(done)](errors::Error err) {
    if (answered->exchange(true)) return;
    if (cancel) cancel();
    done(std::move(err));
  };
  UnaryInfo info{method};
  std::string what;
  try {
    Call(0, c, req, reply, info, handler, once);
    return;
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
    what = "unknown exception";
  }
  // outside the recovery middleware (the token check runs first): still never fatal
  logger::WithContext(c).Errorf("[panic]: {} (method {})", what, method);
  // The client gets a fixed text; what was thrown goes to the log.
  once(NewStatusError(grpc::StatusCode::INTERNAL, "internal error"));
}

grpc::Status UnaryChain::RunWith(const ctx::Context& call, std::string_view method, const Message& req, Message& reply,
                                 const UnaryHandler& handler) const {
  // A synchronous handler answers before Start returns, unless a middleware hands the call on; then this
  // thread waits.
  std::mutex mu;
  std::condition_variable cv;
  // Empty means no answer yet; a success is a present value holding nullptr.
  std::optional<errors::Error> outcome;
  Start(
      call, method, req, reply,
      [&handler](const ctx::Context& c, const Message& rq, Message& rp, UnaryDone done) { done(handler(c, rq, rp)); },
      [&](errors::Error err) {
        // Notifying under the lock keeps the waiting thread from returning and destroying cv while
        // notify_all still uses it.
        std::lock_guard lk(mu);
        outcome = std::move(err);
        cv.notify_all();
      });
  std::unique_lock lk(mu);
  // The condition is tested before sleeping, so an answer given inside Start, the usual case, is
  // not missed.
  cv.wait(lk, [&] { return outcome.has_value(); });
  return ToStatus(*outcome);
}

grpc::Status UnaryChain::Run(grpc::ServerContext* sc, std::string_view method, const Message& req, Message& reply,
                             const UnaryHandler& handler) const {
  ctx::Context c = CallContext(ctx::Context::Background(), *sc, method);
  ctx::CancelFunc cancel;
  auto deadline = sc->deadline();
  if (deadline != std::chrono::system_clock::time_point::max()) {
    // the caller's own deadline, on the steady clock
    auto left = deadline - std::chrono::system_clock::now();
    std::tie(c, cancel) = ctx::WithDeadline(
        c, std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(left));
  }
  grpc::Status st = RunWith(c, method, req, reply, handler);
  if (cancel) cancel();
  return st;
}

}  // namespace service::grpcx
