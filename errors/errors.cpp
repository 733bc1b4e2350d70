/*
 * Builds error values and turns them into what a caller is answered. Causes are linked through
 * Unwrap, so Is and Detail walk the same chain, outermost first. MakeResponse is the common path
 * for call-site response errors and adds a stack around their cause, while the predefined ones are
 * built during static initialization and shared from then on. PrepareAnswer copies an error into
 * an Answer that may be changed freely, and ErrorBody renders such a copy as JSON. Static
 * initializers in other source files can run before the predefined pointers are set and would then
 * read them as null.
 */
#include "errors/errors.h"

#include <execinfo.h>

#include <array>
#include <algorithm>
#include <cstdlib>
#include <vector>

#include "errors/quote.h"
#include "errors/unavailable.h"

namespace errors {
namespace {

class Stack {
 public:
  // Only raw addresses are taken here, at most 24 of them; the costlier symbol lookup waits until
  // Text is called.
  Stack() { n_ = backtrace(frames_.data(), static_cast<int>(frames_.size())); }
  std::string Text() const {
    std::string out;
    // skip this constructor and the function that made the error
    constexpr int kSkip = 2;
    if (n_ <= kSkip) return out;
    char** names = backtrace_symbols(frames_.data() + kSkip, n_ - kSkip);
    if (!names) return out;
    for (int i = 0; i < n_ - kSkip; ++i) {
      out.append("\n\t").append(names[i]);
    }
    // backtrace_symbols returns one malloc'd block holding both the array and its strings, so this
    // single free releases everything, and the names must be copied out before it.
    std::free(names);
    return out;
  }

 private:
  std::array<void*, 24> frames_{};
  int n_ = 0;
};

class PlainError final : public ErrorValue {
 public:
  explicit PlainError(std::string text) : text_(std::move(text)) {}
  std::string Text() const override { return text_; }

 private:
  std::string text_;
};

class StackError final : public ErrorValue {
 public:
  StackError(std::string text, Error cause) : text_(std::move(text)), cause_(std::move(cause)) {}
  // An empty text defers to the cause, which lets WithStack add a stack without changing what the
  // error says.
  std::string Text() const override { return cause_ && text_.empty() ? cause_->Text() : text_; }
  Error Unwrap() const override { return cause_; }
  std::string Stack() const override { return stack_.Text(); }

 private:
  std::string text_;
  Error cause_;
  // The `class` keyword is needed because the member function Stack hides the type of the same
  // name.
  class Stack stack_;
};

class WrappedText final : public ErrorValue {
 public:
  WrappedText(Error cause, std::string text) : cause_(std::move(cause)), text_(std::move(text)) {}
  std::string Text() const override { return text_; }
  Error Unwrap() const override { return cause_; }

 private:
  Error cause_;
  std::string text_;
};

// Without with_data, ERR and Data stay null: Text then falls back to Message, and PrepareAnswer
// reports no cause.
ResponseErrorPtr Predefined(int status, int64_t code, std::string msg, bool with_data) {
  auto e = std::make_shared<ResponseError>();
  e->StatusCode = status;
  e->Code = code;
  e->Message = msg;
  if (with_data) {
    e->ERR = Plain(msg);
    e->Data = nlohmann::json::object();
  }
  return e;
}

}  // namespace

Error New(std::string text) { return std::make_shared<StackError>(std::move(text), nullptr); }
Error Plain(std::string text) { return std::make_shared<PlainError>(std::move(text)); }
Error WrapText(Error cause, std::string text) {
  return std::make_shared<WrappedText>(std::move(cause), std::move(text));
}
Error WithStack(Error cause) {
  if (!cause) return nullptr;
  return std::make_shared<StackError>(std::string(), std::move(cause));
}

// Compares identity, not content: ErrBadRequest and ErrInvalidParent share code 400 yet never
// match each other, and a copy of a predefined error doesn't match its source. A null target
// matches only a null err.
bool Is(const Error& err, const Error& target) {
  if (!target) return !err;
  for (Error e = err; e; e = e->Unwrap()) {
    if (e == target) return true;
  }
  return false;
}

// The text appears once, from the outermost error, followed by each captured stack from the
// outside in.
std::string Detail(const Error& e) {
  std::string out = Text(e);
  for (Error c = e; c; c = c->Unwrap()) out += c->Stack();
  return out;
}

// Looks at the outermost error only, unlike As, so a ResponseError beneath a WrapText gives
// nullptr. The result is borrowed and lives only as long as the error does.
const ResponseError* UnWrapResponse(const Error& err) { return dynamic_cast<const ResponseError*>(err.get()); }

Error MakeResponse(Error cause, int status, std::string field, int64_t code, nlohmann::json data, std::string message) {
  auto e = std::make_shared<ResponseError>();
  e->Code = code;
  e->Message = std::move(message);
  e->StatusCode = status;
  // A null cause stays null through WithStack, leaving ERR empty so that Text returns Message.
  e->ERR = WithStack(std::move(cause));
  e->Field = std::move(field);
  e->Data = std::move(data);
  return e;
}

Error CodedWithField(std::string field, code::Fixed row) {
  std::string text(row->text);
  return MakeResponse(Plain(text), row->status, std::move(field), row->code, nlohmann::json::object(), text);
}

const ResponseErrorPtr ErrBadRequest = Predefined(400, 400, "请求发生错误", true);
const ResponseErrorPtr ErrInvalidParent = Predefined(400, 400, "无效的父级节点", true);
const ResponseErrorPtr ErrNotAllowDeleteWithChild = Predefined(400, 400, "含有子级，不能删除", true);
const ResponseErrorPtr ErrNotAllowDelete = Predefined(400, 400, "资源不允许删除", true);
const ResponseErrorPtr ErrInvalidUserName = Predefined(400, 400, "无效的用户名", true);
const ResponseErrorPtr ErrInvalidPassword = Predefined(400, 400, "无效的密码", true);
const ResponseErrorPtr ErrInvalidUser = Predefined(400, 400, "无效的用户", true);
const ResponseErrorPtr ErrUserDisable = Predefined(400, 400, "用户被禁用，请联系管理员", true);
const ResponseErrorPtr ErrNoPerm = Predefined(401, 401, "无访问权限", false);
const ResponseErrorPtr ErrInvalidToken = Predefined(401, 401, "令牌失效", false);
const ResponseErrorPtr ErrNotToken = Predefined(401, 401, "未找到令牌", false);
const ResponseErrorPtr ErrNotFound = [] {
  // Casting const away is valid since Predefined creates a non-const object, and nobody else holds
  // it yet.
  auto e = std::const_pointer_cast<ResponseError>(Predefined(400, 100030002, "资源不存在", false));
  // This stack is captured at start-up, so it doesn't show where the error is later returned.
  e->ERR = New("资源不存在");
  return ResponseErrorPtr(e);
}();
const ResponseErrorPtr ErrMethodNotAllow = Predefined(405, 405, "方法不被允许", false);
const ResponseErrorPtr ErrTooManyRequests = Predefined(429, 429, "请求过于频繁", false);
const ResponseErrorPtr ErrInternalServer = Predefined(500, 500, "服务器发生错误", false);

namespace {
constexpr const char* kBusy = "服务繁忙,请稍后重试";
constexpr int kUnavailable = 503;
}  // namespace

Error Unavailable(Error cause) {
  return MakeResponse(std::move(cause), kUnavailable, {}, kUnavailable, nullptr, kBusy);
}

// Both values must be 503: a copy whose status PrepareAnswer replaced with 500 no longer counts,
// though its Code is still 503.
bool IsUnavailable(const ResponseError& e) { return e.Code == kUnavailable && e.StatusCode == kUnavailable; }

bool IsUnavailable(const Error& err) {
  const ResponseError* r = UnWrapResponse(err);
  return r && IsUnavailable(*r);
}

namespace {
ResponseErrorPtr PredefinedUnavailable(const char* detail) {
  auto e = std::const_pointer_cast<ResponseError>(Predefined(kUnavailable, kUnavailable, kBusy, false));
  // Text now yields this detail, while Message keeps the general busy wording.
  e->ERR = Plain(detail);
  return e;
}
}  // namespace

const ResponseErrorPtr ErrTimedOut = PredefinedUnavailable("处理超时未应答");
const ResponseErrorPtr ErrStopping = PredefinedUnavailable("服务正在停止");

Answer PrepareAnswer(const Error& err, int status) {
  Answer a;
  if (!err) {
    a.err = *ErrInternalServer;
  } else if (auto* re = UnWrapResponse(err)) {
    a.err = *re;
    a.detail = err->Text();
  } else {
    a.err = *ErrBadRequest;
    // Replaces the cause copied from ErrBadRequest, keeping the original chain reachable.
    a.err.ERR = err;
    a.err.Message = err->Text();
    a.detail = err->Text();
  }
  // Only the HTTP status changes: Plain("x") with status 404 answers 404 but keeps Code 400.
  if (status > 0) a.err.StatusCode = status;
  if (a.err.ERR) {
    a.has_cause = true;
    // Errors from Wrap400Err arrive here with an empty message and take their cause's text.
    if (a.err.Message.empty()) a.err.Message = a.err.ERR->Text();
  }
  return a;
}

int AnswerStatus(const ResponseError& e) { return e.StatusCode == 0 ? 500 : e.StatusCode; }

std::string ErrorBody(const ResponseError& e, const std::string& message, const std::string& detail) {
  std::string out;
  std::string code = std::to_string(e.Code);
  if (e.Field.empty()) {
    out.append("{\"code\":").append(code).append(",\"message\":");
    AppendQuoted(out, message);
    out.append(",\"field\":\"\",\"detail\":");
    AppendQuoted(out, detail);
    out.push_back('}');
    return out;
  }
  // sorted members; a field named like one of the fixed members replaces it
  struct Member {
    std::string key;
    std::string value;  // JSON text
  };
  std::string qm, qd;
  AppendQuoted(qm, message);
  AppendQuoted(qd, detail);
  // For code 7, message "bad", detail "d" and field "name" the body is
  // {"code":7,"detail":"d","message":"bad","name":"bad"}. With field "code" the number itself
  // gives way to "bad" and no fourth member is added.
  std::vector<Member> m{{"code", code}, {"detail", qd}, {"message", qm}};
  bool replaced = false;
  for (auto& x : m) {
    if (x.key == e.Field) {
      x.value = qm;
      replaced = true;
    }
  }
  // a false positive of GCC 12 at -O3: it takes the move into the grown vector for a write past the old storage
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Warray-bounds"
  if (!replaced) m.push_back({e.Field, qm});
#pragma GCC diagnostic pop
  // Keys compare by byte value, so a field starting with an uppercase letter sorts before "code".
  std::sort(m.begin(), m.end(), [](const Member& a, const Member& b) { return a.key < b.key; });
  out.push_back('{');
  for (size_t i = 0; i < m.size(); ++i) {
    if (i) out.push_back(',');
    AppendQuoted(out, m[i].key);
    out.push_back(':');
    out.append(m[i].value);
  }
  out.push_back('}');
  return out;
}

}  // namespace errors
