/*
 * Evaluates "{#" script "#}" by running the text between the delimiters as JavaScript. The visitor
 * cuts that text into an ordered list of constant pieces and inner expressions. On a call, the
 * inner expressions are evaluated in that order, each is replaced by a generated variable name,
 * and the values go to the VM in one object that the script sees through "with". The result is
 * refused if such a name is still in its text.
 */
#include "service/flow/expr/script.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "jsvm/jsvm.h"

namespace service::flow::expr {

namespace {

constexpr std::string_view kPrefix = "{#";
constexpr std::string_view kSuffix = "#}";
// Serves twice: to build the variable names and to spot one left in a result.
constexpr std::string_view kVariablePrefix = "v__variable$";

class scriptExpr final : public Expr {
 public:
  scriptExpr(int start, int end, std::string content, std::vector<ExprPtr> children)
      : start_(start), end_(end), content_(std::move(content)), children_(std::move(children)) {}

  errors::Result<json::Value> Call(const ctx::Context& c) const override {
    json::Value variables = json::Value::object();
    auto script = generateScript(c, variables);
    if (!script) return errors::Fail(script.error());
    // The values travel as the argument, so the text (and the compiled script) is the same every time.
    std::string wrapped = fmt::format("function handler(param){{with(param) {{return {} }}}}", *script);
    // generateScript has filled variables by now, so the object can be moved into the handler's
    // one argument.
    std::array<json::Value, 1> args{std::move(variables)};
    auto r = jsvm::Run(c, wrapped, args);
    if (!r) return errors::Fail(r.error());
    // A name survives when it was not read as a variable, for instance inside script quotes or in
    // the source of a returned function.
    if (r->text.find(kVariablePrefix) != std::string::npos) {
      return errors::Fail(errors::Errorf("脚本 {} 模版表达式错误", content_));
    }
    return std::move(r->value);
  }
  const std::vector<ExprPtr>& Children() const override { return children_; }
  const std::string& Content() const override { return content_; }
  int End() const override { return end_; }
  int Start() const override { return start_; }
  std::string Variable() const override { return {}; }

 private:
  // The script text with each inner expression replaced by its variable name, and the variables.
  errors::Result<std::string> generateScript(const ctx::Context& c, json::Value& variables) const {
    std::string script;
    for (size_t i = 0; i < children_.size(); ++i) {
      // The first child that fails ends the evaluation, and later children are not called.
      const auto& child = children_[i];
      auto v = child->Call(c);
      if (!v) return errors::Fail(v.error());
      // Constant pieces are script text and are copied in; other children contribute just a name.
      if (dynamic_cast<const constExpr*>(child.get()) != nullptr) {
        script += v->is_string() ? v->get_ref<const std::string&>() : child->Content();
        continue;
      }
      // The index counts constant pieces too. "{# {{5}} + 1 #}" has the children " ", {{5}} and "
      // + 1 ", so the script is " v__variable$1 + 1 ".
      std::string name = fmt::format("{}{}", kVariablePrefix, i);
      script += name;
      variables[std::move(name)] = std::move(*v);
    }
    return script;
  }

  int start_;
  int end_;
  std::string content_;
  std::vector<ExprPtr> children_;
};

}  // namespace

StartIndex ScriptVisitor::FindStart(std::string_view text) const {
  auto at = text.find(kPrefix);
  if (at == std::string_view::npos) return {};
  return {static_cast<int>(at), static_cast<int>(at + kPrefix.size()), true};
}

errors::Result<int> ScriptVisitor::FindEnd(std::string_view text) const {
  auto at = text.find(kSuffix);
  if (at == std::string_view::npos) {
    return errors::Fail(
        errors::Errorf("syntax: not found the suffix '{}' of script expression in '{}'", kSuffix, text));
  }
  return static_cast<int>(at + kSuffix.size());
}

errors::Result<ExprPtr> ScriptVisitor::Visit(node n) const {
  const int open = static_cast<int>(kPrefix.size());
  const int inner_end = static_cast<int>(n.content.size() - kSuffix.size());  // relative offset of "#}"
  std::vector<ExprPtr> children;
  // "{##}" also comes here and yields one empty constant, so the list of children is not empty.
  if (n.children.empty()) {
    children.push_back(newConstExpr(n.content.substr(open, inner_end - open), n.start + open));
  } else {
    // The gaps are measured from one child's end to the next one's start, which needs the children
    // in template order.
    std::sort(n.children.begin(), n.children.end(),
              [](const ExprPtr& a, const ExprPtr& b) { return a->Start() < b->Start(); });
    // prev and the children's positions count from the template start, while content counts from
    // the expression, hence the "- n.start" in each cut.
    int prev = n.start + open;
    for (auto& child : n.children) {
      // Adjacent children leave no gap and get no empty piece between them.
      if (child->Start() > prev) {
        children.push_back(newConstExpr(n.content.substr(prev - n.start, child->Start() - prev), prev));
      }
      // Read before the child is moved away on the next line.
      prev = child->End();
      children.push_back(std::move(child));
    }
    // With start 4 and content "{# 'a'+{{1}}+{{2}} #}", inner_end is 19 and the last child ends at
    // 22; 18 is below 19, so one blank remains as a piece.
    if (prev - n.start < inner_end) {
      children.push_back(newConstExpr(n.content.substr(prev - n.start, inner_end - (prev - n.start)), prev));
    }
  }
  return std::make_shared<const scriptExpr>(n.start, n.end, std::move(n.content), std::move(children));
}

}  // namespace service::flow::expr
