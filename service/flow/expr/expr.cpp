#include "service/flow/expr/expr.h"

#include <fmt/format.h>

namespace service::flow::expr {

namespace {

const ctx::Key<std::shared_ptr<const Context>> contextKey("flow.expr.context");

// Deeper nesting is refused so that a hostile template cannot exhaust the stack.
constexpr int kMaxDepth = 32;

struct Opener {
  const Visitor* visitor = nullptr;
  StartIndex at;
};

// The earliest opening delimiter in `text`; on a tie the recogniser listed first.
Opener FirstOpener(std::string_view text, const std::vector<VisitorPtr>& visitors) {
  Opener best;
  for (const auto& v : visitors) {
    StartIndex s = v->FindStart(text);
    if (s.exist && (best.visitor == nullptr || s.startIndex < best.at.startIndex)) best = {v.get(), s};
  }
  return best;
}

// The expression whose opening delimiter spans [start, next) of `tmpl`.
errors::Result<ExprPtr> ParseExpr(std::string_view tmpl, const std::vector<VisitorPtr>& visitors, const Visitor& v,
                                  int start, int next, int depth) {
  if (depth > kMaxDepth) {
    return errors::Fail(errors::Errorf("syntax: expression at position {} nested more than {} levels deep", start,
                                       kMaxDepth));
  }
  std::vector<ExprPtr> children;
  int cursor = next;
  for (;;) {
    std::string_view rest = tmpl.substr(cursor);
    auto end = v.FindEnd(rest);
    if (!end) return errors::Fail(end.error());
    int close = cursor + *end - 2;  // where the closing delimiter begins
    Opener inner = FirstOpener(rest, visitors);
    if (inner.visitor == nullptr || cursor + inner.at.startIndex >= close) {
      int stop = cursor + *end;
      node n{start, stop, std::string(tmpl.substr(start, stop - start)), std::string(tmpl), std::move(children)};
      return v.Visit(std::move(n));
    }
    auto child = ParseExpr(tmpl, visitors, *inner.visitor, cursor + inner.at.startIndex,
                           cursor + inner.at.nextIndex, depth + 1);
    if (!child) return child;
    cursor = (*child)->End();
    children.push_back(std::move(*child));
  }
}

void AppendValue(std::string& out, const json::Value& v) {
  if (v.is_string()) {
    out += v.get_ref<const std::string&>();
  } else if (!v.is_null()) {
    auto text = json::Marshal(v);
    out += text ? *text : v.dump();
  }
}

}  // namespace

std::string node::String() const {
  std::string kids;
  for (const auto& c : children) {
    if (!kids.empty()) kids += ' ';
    kids += c->Content();
  }
  return fmt::format(R"({{"start": {}, "end": {}, "content": {}, children: [{}]}})", start, end, content, kids);
}

const std::vector<ExprPtr>& constExpr::Children() const {
  static const std::vector<ExprPtr> none;
  return none;
}

ExprPtr newConstExpr(std::string content, int start) {
  return std::make_shared<const constExpr>(std::move(content), start);
}

ctx::Context WithContext(const ctx::Context& parent, std::shared_ptr<const Context> ec) {
  return ctx::WithValue(parent, contextKey, std::move(ec));
}

std::shared_ptr<const Context> GetContext(const ctx::Context& c) {
  const auto* ec = c.Value(contextKey);
  return ec ? *ec : nullptr;
}

errors::Result<std::vector<ExprPtr>> Parse(std::string_view tmpl) { return Parse(tmpl, Visitors()); }

errors::Result<std::vector<ExprPtr>> Parse(std::string_view tmpl, const std::vector<VisitorPtr>& visitors) {
  std::vector<ExprPtr> out;
  int pos = 0;
  const int size = static_cast<int>(tmpl.size());
  while (pos < size) {
    Opener o = FirstOpener(tmpl.substr(pos), visitors);
    if (o.visitor == nullptr) {
      out.push_back(newConstExpr(std::string(tmpl.substr(pos)), pos));
      break;
    }
    int start = pos + o.at.startIndex;
    if (start > pos) out.push_back(newConstExpr(std::string(tmpl.substr(pos, start - pos)), pos));
    auto e = ParseExpr(tmpl, visitors, *o.visitor, start, pos + o.at.nextIndex, 0);
    if (!e) return errors::Fail(e.error());
    pos = (*e)->End();
    out.push_back(std::move(*e));
  }
  return out;
}

errors::Result<json::Value> Evaluate(const ctx::Context& c, const std::vector<ExprPtr>& exprs) {
  if (exprs.size() == 1) return exprs.front()->Call(c);
  std::string out;
  for (const auto& e : exprs) {
    auto v = e->Call(c);
    if (!v) return v;
    AppendValue(out, *v);
  }
  return json::Value(std::move(out));
}

}  // namespace service::flow::expr
