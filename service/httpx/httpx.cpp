/*
 * Reads the caller's token and project from a request, rewrites bound bodies and answers, and
 * turns errors into logged JSON answers. Binding and answering mirror each other: RewriteBoundBody
 * hides project paths and apostrophes behind placeholders, and ResJSONText puts them back before
 * it writes the answer and aborts the chain. ResError prepares the answer, logs it, picks the
 * message and then ends in ResJSONText too.
 */
#include "service/httpx/httpx.h"

#include <string_view>

#include <fmt/format.h>

#include "errors/unavailable.h"
#include "logger/logger.h"

namespace service::httpx {

void ReplaceAll(std::string& s, std::string_view from, std::string_view to) {
  if (from.empty()) return;
  // The first search comes before any allocation, so a text without a match is left untouched.
  size_t at = s.find(from);
  if (at == std::string::npos) return;
  // into a new text: replacing in place trips GCC 12's -Wrestrict on the library's own copy
  std::string out;
  out.reserve(s.size());
  size_t pos = 0;
  for (; at != std::string::npos; at = s.find(from, pos)) {
    out.append(s, pos, at - pos).append(to);
    // The search goes on behind the match in the source text, so a `to` that contains `from`
    // cannot cause an endless loop.
    pos = at + from.size();
  }
  out.append(s, pos);
  s = std::move(out);
}

std::string GetToken(const Request& r) {
  static constexpr std::string_view kBearer = "Bearer ";
  std::string_view auth = r.Header.View("Authorization");
  if (!auth.empty()) {
    if (auth.starts_with(kBearer)) return std::string(auth.substr(kBearer.size()));
    return {};
  }
  std::string q = r.Query("token");
  if (q.starts_with(kBearer)) return q.substr(kBearer.size());
  return q;
}

std::string PeerHost(const std::string& addr) {
  if (!addr.empty() && addr.front() == '[') {
    auto close = addr.find(']');
    // For "[::1]:80" the bracket closes at index 4, so three characters from index 1 give "::1".
    // Without a closing bracket the text is returned whole.
    return close == std::string::npos ? addr : addr.substr(1, close - 1);
  }
  auto colon = addr.rfind(':');
  if (colon == std::string::npos || addr.find(':') != colon) return addr;  // no port, or a bare v6 text
  return addr.substr(0, colon);
}

std::string GetProjectID(const Request& r) {
  if (std::string_view h = r.Header.View("x-request-project"); !h.empty()) return std::string(h);
  std::string p = r.Query("x-request-project");
  if (!p.empty()) return p;
  return "default";
}

namespace detail {

std::optional<std::string> RewriteBoundBody(const Request& r, std::string encoded) {
  const std::string& path = r.Path;
  if (r.Method == "PUT" || r.Method == "POST" || r.Method == "PATCH") {
    if (path.starts_with("/core/t/schema")) return std::nullopt;
    if ((path.starts_with("/core") && !path.starts_with("/core/dataRecord")) || path.starts_with("/report") ||
        path.starts_with("/warning")) {
      // With project p1, "a/p1/b" becomes "a__project_id__b": both slashes go into the
      // placeholder, and ResJSONText has to add them again.
      ReplaceAll(encoded, fmt::format("/{}/", GetProjectName(r)), "__project_id__");
    }
  }
  if (path.starts_with("/core/data")) return std::nullopt;
  ReplaceAll(encoded, "'", kApostrophe);
  return encoded;
}

}  // namespace detail

void ResJSONText(Request& r, int status, std::string body) {
  if (r.Method == "GET" && body.find("__project_id__") != std::string::npos) {
    std::string id = GetProjectID(r);
    std::string p;
    p.reserve(id.size() + 2);
    p.append("/").append(id).append("/");
    // The form with slashes goes first. Otherwise "/__project_id__/a.png" would become
    // "//p1//a.png" instead of "/p1/a.png".
    ReplaceAll(body, "/__project_id__/", p);
    ReplaceAll(body, "__project_id__", p);
  }
  if (body.find(kApostrophe) != std::string::npos) ReplaceAll(body, kApostrophe, "'");
  // The request keeps a copy, so this must come before the body is moved into Write.
  r.Set(kResBodyKey, body);
  r.Write(status, "application/json; charset=utf-8", std::move(body));
  r.Abort();
}

void ResOK(Request& r) { ResJSON(r, 200, StatusResult{"OK"}); }

void LogAnswer(const ctx::Context& c, const errors::Answer& a, std::string_view method, std::string_view route) {
  if (!a.has_cause) return;
  int status = errors::AnswerStatus(a.err);
  if (status < 400) return;
  auto fields = [&](const errors::Error& cause) {
    return logger::WithContext(logger::NewErrorContext(c, cause))
        .WithField("method", method, "route", route, "status", status, "code", a.err.Code);
  };
  // Tested before the status, because a timed-out answer carries 503 and would otherwise be logged
  // as an error.
  if (errors::IsUnavailable(a.err)) {
    // nothing was done and the client may send it again: the load's sign, not a fault
    fields(a.err.ERR).Warnf("服务繁忙,请求未处理");
  } else if (status >= 500) {
    fields(errors::WithStack(a.err.ERR)).Errorf("服务器端发生了一些未知的、不可预测的错误");
  } else {
    // the caller's mistake, not the operator's
    fields(a.err.ERR).Warnf("服务处理发生错误");
  }
}

void ResError(Request& r, const errors::Error& given, int status) {
  const bool expired = ctx::IsDeadline(r.Ctx, given);
  // The conditional yields a temporary, which the const reference keeps alive until the function
  // returns.
  const errors::Error& err = expired ? errors::Error(errors::ErrTimedOut) : given;
  errors::Answer a = errors::PrepareAnswer(err, status);
  LogAnswer(r.Ctx, a, r.Method, r.FullPath.empty() ? r.Path : r.FullPath);
  // the text of the error passed in; the copy's message when there was none
  std::string err_text = err ? err->Text() : a.err.Message;
  std::string message = err_text;
  if (auto* loc = r.Value<std::shared_ptr<const i18n::Localizer>>(kI18nKey); loc && *loc) {
    i18n::Localized l = (*loc)->Localize(std::to_string(a.err.Code), a.err.Data);
    // Without a catalogue entry the message stays the error's own text. An entry with empty text
    // selects the prepared answer's message instead, if that has one.
    if (l.status == i18n::Lookup::kFound) {
      if (!l.text.empty()) {
        message = std::move(l.text);
      } else if (!a.err.Message.empty()) {
        message = a.err.Message;
      }
    }
  }
  ResJSONText(r, errors::AnswerStatus(a.err), errors::ErrorBody(a.err, message, a.detail));
}

}  // namespace service::httpx
