// HTTP request and answer helpers: the caller's token and project, JSON binding with the service's
// body rewrites, JSON answers and error answers (localized when the request carries a catalogue).
#pragma once

#include <concepts>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "errors/codes.h"
#include "errors/errors.h"
#include "json/json.h"
#include "service/httpx/i18n.h"
#include "service/httpx/request.h"

namespace service::httpx {

// Request keys.
inline constexpr const char* kI18nKey = "i18n";                 // std::shared_ptr<const i18n::Localizer>
inline constexpr const char* kResBodyKey = "service/res-body";  // std::string: the last JSON answer

// The six characters that stand for an apostrophe inside bound bodies.
inline constexpr const char* kApostrophe = "u+0027";
// Replaces every `from` (nothing when empty) in `s` by `to`, left to right; what a replacement puts in
// is not searched again.
void ReplaceAll(std::string& s, std::string_view from, std::string_view to);

// The access token: "Authorization" after "Bearer " (nothing when the header lacks that prefix), else
// the query parameter "token" (after "Bearer " when present).
std::string GetToken(const Request& r);
// The project: header "x-request-project", else the query parameter of that name, else "default".
std::string GetProjectID(const Request& r);
inline std::string GetProjectName(const Request& r) { return GetProjectID(r); }
// The host of a peer address "host:port" ("[v6]:port" gives the v6 text; a bare v6 text stays as it is).
std::string PeerHost(const std::string& addr);

// --- response records
struct StatusResult {
  std::string Status;
};
JSON_FIELDS(StatusResult, JF(Status, "status"))
struct InsertedIDResult {
  std::string ID;
};
JSON_FIELDS(InsertedIDResult, JF(ID, "InsertedID"))
struct IDResult {
  std::string ID;
};
JSON_FIELDS(IDResult, JF(ID, "id"))
struct ErrorItem {
  int64_t Code = 0;
  std::string Message;
  std::string Field;
  std::string Detail;
};
JSON_FIELDS(ErrorItem, JF(Code, "code"), JF(Message, "message"), JF(Field, "field"), JF(Detail, "detail"))
inline InsertedIDResult NewInsertedIDResult(std::string id) { return {std::move(id)}; }
inline IDResult NewIDResult(std::string id) { return {std::move(id)}; }

namespace detail {
// Steps 2-4 of binding over the re-encoded body: the project placeholder for platform paths and the
// apostrophe rewrite. Gives the text to decode again, or nullopt when the value stays as bound.
std::optional<std::string> RewriteBoundBody(const Request& r, std::string encoded);
}  // namespace detail

// A bound value may check itself: `errors::Error Validate() const`.
template <class T>
concept SelfValidating = requires(const T& v) {
  { v.Validate() } -> std::convertible_to<errors::Error>;
};

// Binds the JSON body into `value` and applies the body rewrites.
template <class T>
errors::Error ParseJSON(const Request& r, T& value) {
  if (errors::Error e = json::Unmarshal(r.Body, value)) {
    return errors::WrapCoded(e, errors::code::kBadRequestBody, "解析请求参数发生错误 - {}", e);
  }
  if constexpr (SelfValidating<T>) {
    if (errors::Error e = value.Validate()) {
      return errors::WrapCoded(e, errors::code::kBadRequestBody, "解析请求参数发生错误 - {}", e);
    }
  }
  auto text = json::Marshal(value);
  if (!text) {
    return errors::WrapCoded(text.error(), errors::code::kBadRequestBody,
                             "替换图片项目标识时序列化请求参数发生错误 - {}", text.error());
  }
  auto rewritten = detail::RewriteBoundBody(r, std::move(*text));
  if (!rewritten) return nullptr;
  if (errors::Error e = json::Unmarshal(*rewritten, value)) {
    return errors::WrapCoded(e, errors::code::kBadRequestBody, "替换特殊符号时解序列化请求参数发生错误 - {}", e);
  }
  return nullptr;
}

// Writes already encoded JSON as the answer (with the answer rewrites) and ends the chain.
void ResJSONText(Request& r, int status, std::string body);

// Thrown when an answer value cannot be encoded; the recovery middleware answers 500.
class EncodeFailure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

template <class T>
void ResJSON(Request& r, int status, const T& value) {
  auto text = json::Marshal(value);
  if (!text) throw EncodeFailure("json: " + errors::Text(text.error()));
  ResJSONText(r, status, std::move(*text));
}
template <class T>
void ResSuccess(Request& r, const T& value) {
  ResJSON(r, 200, value);
}
void ResOK(Request& r);

// Writes the error answer (status from the error, or `status` when > 0; 0 answers as 500) and ends
// the chain. A null error answers the internal error. A failure that the end of the request's deadline
// brought about is answered as timed out (errors::ErrTimedOut), whatever step failed.
void ResError(Request& r, const errors::Error& err, int status = 0);

// Logs an answered error that has a cause, as the service does for HTTP and gRPC alike, with the
// method, the route (the matched pattern, or the path; for gRPC the full method), the status and the
// code: 500 and above at error level with the stack, 400-499 at warning level.
void LogAnswer(const ctx::Context& c, const errors::Answer& a, std::string_view method, std::string_view route);

}  // namespace service::httpx
