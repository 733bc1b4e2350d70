/*
 * Evaluates two kinds of "{{#$...}}" expression: the current time and the system variables of a
 * project. Both visitors share the search for delimiters, the refusal of inner expressions and the
 * cutting out of the path, and differ in their prefix and in the node they build. A time node
 * reads the clock at each call. A variable node tries the flow variables first and then the system
 * variable cache, for which it needs the project id and both data clients. The file also holds the
 * trimming and context check that other expression kinds use.
 */
#include "service/flow/expr/system.h"

#include <ctime>

#include <fmt/format.h>

#include "logger/logger.h"
#include "service/cache/system_variable/system_variable.h"
#include "service/flow/expr/jsonpath.h"
#include "service/flow/expr/leaf.h"

namespace service::flow::expr {

namespace {

// Ends before any dot, so "{{#$time.date}}" leaves the path ".date", while the variable prefix
// below takes its dot along and leaves the bare name.
constexpr std::string_view kTimePrefix = "{{#$time";
constexpr std::string_view kVariablePrefix = "{{#$systemVariable.";
constexpr std::string_view kSuffix = "}}";
// The variable prefix without its braces; joined with the path it gives the full key path in the
// flow variables.
constexpr std::string_view kVariableRoot = "#$systemVariable.";

// On success the result holds the prefix's first byte and the byte just past it.
StartIndex Find(std::string_view text, std::string_view prefix) {
  auto at = text.find(prefix);
  if (at == std::string_view::npos) return {};
  return {static_cast<int>(at), static_cast<int>(at + prefix.size()), true};
}

errors::Result<int> FindSuffix(std::string_view text) {
  auto at = text.find(kSuffix);
  if (at == std::string_view::npos) {
    return errors::Fail(
        errors::Errorf("syntax: not found the suffix '{}' of system variable expression in '{}'", kSuffix, text));
  }
  return static_cast<int>(at + kSuffix.size());
}

// A null error means the node is accepted.
errors::Error Refuse(const node& n) {
  if (n.children.empty()) return nullptr;
  return errors::Errorf("syntax: system variable expression at position {} '{}' cannot contains sub-expressions",
                        n.start, n.content);
}

// Expects content to start with prefix and end with "}}". "{{#$time.date}}" has 15 bytes; less 8
// for the prefix and 2 for the suffix, 5 are left: ".date".
std::string PathOf(const node& n, std::string_view prefix) {
  std::string_view inner(n.content);
  inner = inner.substr(prefix.size(), inner.size() - prefix.size() - kSuffix.size());
  return std::string(TrimSpace(inner));
}

class systemExprBase : public leafExpr {
 public:
  systemExprBase(const node& n, std::string variablePath) : leafExpr(n), variablePath_(std::move(variablePath)) {}

 protected:
  // What stood between prefix and suffix, trimmed.
  std::string variablePath_;
};

class systemTimeExpr final : public systemExprBase {
 public:
  using systemExprBase::systemExprBase;
  std::string Variable() const override { return {}; }

  errors::Result<json::Value> Call(const ctx::Context&) const override {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    // Gives local time, not UTC, and writes into the caller's tm, so concurrent calls share no
    // buffer.
    localtime_r(&now, &tm);
    // tm_year counts from 1900 and tm_mon from 0, so January is printed as 01.
    const std::string date = fmt::format("{:04d}-{:02d}-{:02d}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
    // Answered before the lookup below, which could not find a path that holds a dot.
    if (variablePath_ == ".date") return date;
    const std::string text = fmt::format("{} {:02d}:{:02d}:{:02d}", date, tm.tm_hour, tm.tm_min, tm.tm_sec);
    // Read back by the path, as every other path would be: a path with a "." finds nothing.
    auto doc = json::Marshal(json::Value{{variablePath_, text}});
    if (doc) {
      auto found = GetPath(*doc, variablePath_);
      if (found.Exists()) return found.Native();
    }
    // A path such as ".hour" ends here: the member is named ".hour", but the lookup splits it into
    // an empty key and "hour".
    return errors::Fail(errors::Errorf("模版 {} 变量不存在", variablePath_));
  }
};

class systemVariableExpr final : public systemExprBase {
 public:
  using systemExprBase::systemExprBase;
  std::string Variable() const override { return std::string(kVariableRoot) + variablePath_; }

  // A value among the flow variables wins over the stored one. The project id is needed only for
  // the cache read, so it is checked after that lookup.
  errors::Result<json::Value> Call(const ctx::Context& c) const override {
    auto ec = RequireContext(c);
    if (!ec) return errors::Fail(ec.error());
    const Context& e = **ec;
    auto found = GetPath(e.Variables, Variable());
    if (found.Exists()) return found.Native();
    const std::string project = GetPath(e.Variables, "#project").Text();
    if (project.empty()) return errors::Fail(errors::Plain("项目id变量为空"));
    logger::WithContext(c).Debugf("查询数据字典: id={}", variablePath_);
    // Both clients are dereferenced in the next call, so a context without them has to stop here.
    if (!e.RedisClient || !e.DataClient) return errors::Fail(errors::Plain("模版求值上下文缺少数据客户端"));
    auto v = service::cache::system_variable::Get(c, *e.RedisClient, *e.DataClient, project, variablePath_);
    if (!v) {
      return errors::Fail(errors::WrapText(
          v.error(), fmt::format("查询系统变量失败,变量:{},错误:{}", variablePath_, errors::Text(v.error()))));
    }
    return (*v)->Value;
  }
};

}  // namespace

// Returns a view into s, so the text behind it must outlive the result; a text of blanks gives an
// empty view. Only ASCII white space is cut.
std::string_view TrimSpace(std::string_view s) {
  auto space = [](char ch) { return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r' || ch == '\v' || ch == '\f'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// On success the pointer is not null, which lets callers dereference the result twice. They keep
// it in a local while they use the context, as it shares ownership.
errors::Result<std::shared_ptr<const Context>> RequireContext(const ctx::Context& c) {
  auto ec = GetContext(c);
  if (!ec) return errors::Fail(errors::Plain("模版求值上下文为空"));
  return ec;
}

// This prefix also begins with the "{{" of the previous-node kind, so this visitor must be asked
// before that one.
StartIndex SystemTimeVisitor::FindStart(std::string_view text) const { return Find(text, kTimePrefix); }
errors::Result<int> SystemTimeVisitor::FindEnd(std::string_view text) const { return FindSuffix(text); }
errors::Result<ExprPtr> SystemTimeVisitor::Visit(node n) const {
  // Children are refused before the path is cut, since their text would otherwise become part of
  // it.
  if (auto err = Refuse(n)) return errors::Fail(err);
  return std::make_shared<const systemTimeExpr>(n, PathOf(n, kTimePrefix));
}

StartIndex SystemVariableVisitor::FindStart(std::string_view text) const { return Find(text, kVariablePrefix); }
errors::Result<int> SystemVariableVisitor::FindEnd(std::string_view text) const { return FindSuffix(text); }
errors::Result<ExprPtr> SystemVariableVisitor::Visit(node n) const {
  // The node carries the bare name, which is the id for the cache, and rebuilds the full path
  // through Variable.
  if (auto err = Refuse(n)) return errors::Fail(err);
  return std::make_shared<const systemVariableExpr>(n, PathOf(n, kVariablePrefix));
}

}  // namespace service::flow::expr
