// The one error form of the service. An Error is a shared, immutable value (nullptr: no error), like
// an error interface: it has a text, may wrap a cause and may carry the call stack where it was made.
// Operations return Result<T> (or a bare Error when they have no value); exceptions never cross a layer.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "errors/codes.h"
#include "errors/expected.h"

namespace errors {

class ErrorValue;

// nullptr or the failure; a returned Error must be looked at (or dropped on purpose with a (void) cast).
class [[nodiscard]] Error : public std::shared_ptr<const ErrorValue> {
 public:
  using Base = std::shared_ptr<const ErrorValue>;
  using Base::Base;
  Error() noexcept = default;
  Error(Base p) noexcept : Base(std::move(p)) {}  // NOLINT: implicit, like the pointer it is
};

class ErrorValue {
 public:
  virtual ~ErrorValue() = default;
  virtual std::string Text() const = 0;
  // The wrapped cause, or nullptr.
  virtual Error Unwrap() const { return nullptr; }
  // Where this error was made or wrapped, one frame a line; empty when not captured.
  virtual std::string Stack() const { return {}; }
};

// A value or the failure; a returned Result must be looked at, like an Error.
template <class T>
class [[nodiscard]] Result : public detail::Expected<T, Error> {
 public:
  using Base = detail::Expected<T, Error>;
  using Base::Base;
  Result() = default;
  Result(const Base& b) : Base(b) {}        // NOLINT: implicit, from the standard form
  Result(Base&& b) : Base(std::move(b)) {}  // NOLINT
};

// return errors::Fail(err); from a function returning Result<T>.
inline detail::Unexpected<Error> Fail(Error e) { return detail::Unexpected<Error>(std::move(e)); }

// A plain error with the given text and the current call stack.
Error New(std::string text);
// A plain error without call stack, its text formatted.
Error Plain(std::string text);
template <class... A>
Error Errorf(fmt::format_string<A...> f, A&&... a) {
  return Plain(fmt::format(f, std::forward<A>(a)...));
}
// An error with its own text that wraps `cause` (Is and As see through it).
Error WrapText(Error cause, std::string text);
// `cause` with the current call stack; its text stays the cause's. nullptr stays nullptr.
Error WithStack(Error cause);

// Whether err, or any error it wraps, is `target` (the same error value).
bool Is(const Error& err, const Error& target);

// The first error in err's chain of type T, or nullptr.
template <class T>
const T* As(const Error& err) {
  for (Error e = err; e; e = e->Unwrap()) {
    if (auto* t = dynamic_cast<const T*>(e.get())) return t;
  }
  return nullptr;
}

// The text of an error, empty for none.
inline std::string Text(const Error& e) { return e ? e->Text() : std::string(); }
// The text followed by the call stacks of the chain: for logs only.
std::string Detail(const Error& e);

// ResponseError: what a caller sees of a failure.
class ResponseError final : public ErrorValue {
 public:
  int64_t Code = 0;     // business code (the HTTP status for the predefined errors)
  std::string Message;  // shown when no localized text is found
  int StatusCode = 0;   // HTTP status of the answer
  Error ERR;            // the cause, or nullptr
  std::string Field;    // the offending field, or empty
  nlohmann::json Data;  // template data of the localized message; null when none

  std::string Text() const override { return ERR ? ERR->Text() : Message; }
  Error Unwrap() const override { return ERR; }
};
using ResponseErrorPtr = std::shared_ptr<const ResponseError>;

// The error itself when it is a ResponseError, else nullptr.
const ResponseError* UnWrapResponse(const Error& err);

// Builds a ResponseError; the cause, when given, is wrapped with the current call stack.
Error MakeResponse(Error cause, int status, std::string field, int64_t code, nlohmann::json data, std::string message);

template <class... A>
Error WrapResponseWithField(Error cause, int status, std::string field, int64_t code, nlohmann::json data,
                            fmt::format_string<A...> f, A&&... a) {
  return MakeResponse(std::move(cause), status, std::move(field), code, std::move(data),
                      fmt::format(f, std::forward<A>(a)...));
}
template <class... A>
Error WrapResponse(Error cause, int status, int64_t code, nlohmann::json data, fmt::format_string<A...> f, A&&... a) {
  return MakeResponse(std::move(cause), status, {}, code, std::move(data), fmt::format(f, std::forward<A>(a)...));
}
template <class... A>
Error NewResponseWithField(int status, std::string field, int64_t code, nlohmann::json data, fmt::format_string<A...> f,
                           A&&... a) {
  std::string m = fmt::format(f, std::forward<A>(a)...);
  return MakeResponse(Plain(m), status, std::move(field), code, std::move(data), m);
}
template <class... A>
Error NewResponse(int status, int64_t code, nlohmann::json data, fmt::format_string<A...> f, A&&... a) {
  return NewResponseWithField(status, {}, code, std::move(data), f, std::forward<A>(a)...);
}
template <class... A>
Error New400Response(int64_t code, fmt::format_string<A...> f, A&&... a) {
  return NewResponseWithField(400, {}, code, nlohmann::json::object(), f, std::forward<A>(a)...);
}
template <class... A>
Error New400ResponseWithField(std::string field, int64_t code, fmt::format_string<A...> f, A&&... a) {
  return NewResponseWithField(400, std::move(field), code, nlohmann::json::object(), f, std::forward<A>(a)...);
}
template <class... A>
Error New400ErrResponse(int64_t code, nlohmann::json data, fmt::format_string<A...> f, A&&... a) {
  return NewResponseWithField(400, {}, code, std::move(data), f, std::forward<A>(a)...);
}
template <class... A>
Error New400ErrResponseWithField(std::string field, int64_t code, nlohmann::json data, fmt::format_string<A...> f,
                                 A&&... a) {
  return NewResponseWithField(400, std::move(field), code, std::move(data), f, std::forward<A>(a)...);
}
inline Error Wrap400Err(Error cause, int64_t code) {
  return MakeResponse(std::move(cause), 400, {}, code, nullptr, {});
}
inline Error Wrap400ErrWithField(Error cause, std::string field, int64_t code) {
  return MakeResponse(std::move(cause), 400, std::move(field), code, nullptr, {});
}
template <class... A>
Error Wrap400Response(Error cause, int64_t code, fmt::format_string<A...> f, A&&... a) {
  return MakeResponse(std::move(cause), 400, {}, code, nullptr, fmt::format(f, std::forward<A>(a)...));
}
template <class... A>
Error Wrap400ErrResponse(Error cause, int64_t code, nlohmann::json data, fmt::format_string<A...> f, A&&... a) {
  return MakeResponse(std::move(cause), 400, {}, code, std::move(data), fmt::format(f, std::forward<A>(a)...));
}
template <class... A>
Error Wrap400ResponseWithField(Error cause, std::string field, int64_t code, nlohmann::json data,
                               fmt::format_string<A...> f, A&&... a) {
  return MakeResponse(std::move(cause), 400, std::move(field), code, std::move(data),
                      fmt::format(f, std::forward<A>(a)...));
}

// Errors of a row of the code table (errors/codes.h), named by its constant: the row gives the HTTP
// status and, where it has one, the text; where its text is "", the call site gives the detail. A code
// that is not in the table, a detail for a row with a fixed text, or none for a row without, does not
// compile. The New forms carry empty template data, the Wrap forms none, as the 400 helpers above.
Error CodedWithField(std::string field, code::Fixed row);
inline Error Coded(code::Fixed row) { return CodedWithField({}, row); }
template <class... A>
Error Coded(code::Detailed row, fmt::format_string<A...> f, A&&... a) {
  return NewResponseWithField(row->status, {}, row->code, nlohmann::json::object(), f, std::forward<A>(a)...);
}
template <class... A>
Error CodedWithField(std::string field, code::Detailed row, fmt::format_string<A...> f, A&&... a) {
  return NewResponseWithField(row->status, std::move(field), row->code, nlohmann::json::object(), f,
                              std::forward<A>(a)...);
}
template <class... A>
Error CodedWithData(code::Detailed row, nlohmann::json data, fmt::format_string<A...> f, A&&... a) {
  return NewResponseWithField(row->status, {}, row->code, std::move(data), f, std::forward<A>(a)...);
}
// The row's error around `cause`: its message is the row's text, or (a row without one) the cause's.
inline Error WrapCoded(Error cause, code::Row row) {
  return MakeResponse(std::move(cause), row->status, {}, row->code, nullptr, std::string(row->text));
}
inline Error WrapCodedWithField(Error cause, std::string field, code::Row row) {
  return MakeResponse(std::move(cause), row->status, std::move(field), row->code, nullptr, std::string(row->text));
}
inline Error WrapCodedWithData(Error cause, code::Fixed row, nlohmann::json data) {
  return MakeResponse(std::move(cause), row->status, {}, row->code, std::move(data), std::string(row->text));
}
// Around `cause`, with the detail as its message.
template <class... A>
Error WrapCoded(Error cause, code::Detailed row, fmt::format_string<A...> f, A&&... a) {
  return MakeResponse(std::move(cause), row->status, {}, row->code, nullptr, fmt::format(f, std::forward<A>(a)...));
}
template <class... A>
Error WrapCodedWithData(Error cause, code::Detailed row, nlohmann::json data, fmt::format_string<A...> f, A&&... a) {
  return MakeResponse(std::move(cause), row->status, {}, row->code, std::move(data),
                      fmt::format(f, std::forward<A>(a)...));
}

// Predefined errors: made once at start, never changed. Callers that adjust one work on a copy.
extern const ResponseErrorPtr ErrBadRequest;
extern const ResponseErrorPtr ErrInvalidParent;
extern const ResponseErrorPtr ErrNotAllowDeleteWithChild;
extern const ResponseErrorPtr ErrNotAllowDelete;
extern const ResponseErrorPtr ErrInvalidUserName;
extern const ResponseErrorPtr ErrInvalidPassword;
extern const ResponseErrorPtr ErrInvalidUser;
extern const ResponseErrorPtr ErrUserDisable;
extern const ResponseErrorPtr ErrNoPerm;
extern const ResponseErrorPtr ErrInvalidToken;
extern const ResponseErrorPtr ErrNotToken;
extern const ResponseErrorPtr ErrNotFound;
extern const ResponseErrorPtr ErrMethodNotAllow;
extern const ResponseErrorPtr ErrTooManyRequests;
extern const ResponseErrorPtr ErrInternalServer;

// The answer an error turns into, before localization and writing: what the HTTP error helper and
// the gRPC error middleware share.
struct Answer {
  ResponseError err;   // private copy: status replaced, empty message filled from the cause
  std::string detail;  // the text of the error passed in
  bool has_cause = false;
};
// The error's private copy: a ResponseError as it is; any other error becomes ErrBadRequest with it as
// cause and its text as message; no error becomes ErrInternalServer. `status` > 0 replaces the status.
Answer PrepareAnswer(const Error& err, int status = 0);
// The HTTP status to answer with: a status of 0 answers as 500.
int AnswerStatus(const ResponseError& e);
// The JSON error body. Without a field: {"code","message","field","detail"} in that order; with one:
// {"code","message","detail",<field>} in sorted key order, <field> holding the message.
std::string ErrorBody(const ResponseError& e, const std::string& message, const std::string& detail);

}  // namespace errors

// fmt prints an Error as its text ("" for none).
template <>
struct fmt::formatter<errors::Error> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const errors::Error& e, Ctx& c) const {
    std::string t = errors::Text(e);
    return fmt::formatter<std::string_view>::format(t, c);
  }
};
