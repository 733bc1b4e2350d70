#include "service/flow/expr/expr.h"

#include <fmt/format.h>

namespace service::flow::expr {

namespace {

const ctx::Key<std::shared_ptr<const Context>> contextKey("flow.expr.context");

// Deeper nesting is refused so that a hostile template cannot exhaust the stack.
constexpr int kMaxDepth = 32;

struct Opener {
  const Visitor* visitor = nullptr;
  int start = -1;  // positions in the template
  int next = -1;
};

// One pass over a template. Positions only move forward, so each recogniser's last answer stays true
// until the position passes it: every byte is searched once per recogniser (and once per nesting
// level for closing delimiters), which keeps a template of many expressions linear.
class Parser {
 public:
  Parser(std::string_view tmpl, const std::vector<VisitorPtr>& visitors)
      : origin_(std::make_shared<const std::string>(tmpl)),
        tmpl_(*origin_),
        visitors_(visitors),
        seen_(visitors.size()) {}

  errors::Result<std::vector<ExprPtr>> Run() {
    std::vector<ExprPtr> out;
    int pos = 0;
    const int size = static_cast<int>(tmpl_.size());
    while (pos < size) {
      Opener o = FirstOpener(pos);
      if (o.visitor == nullptr) {
        out.push_back(newConstExpr(std::string(tmpl_.substr(pos)), pos));
        break;
      }
      if (o.start > pos) out.push_back(newConstExpr(std::string(tmpl_.substr(pos, o.start - pos)), pos));
      auto e = ParseExpr(*o.visitor, o.start, o.next, 0);
      if (!e) return errors::Fail(e.error());
      pos = (*e)->End();
      out.push_back(std::move(*e));
    }
    return out;
  }

 private:
  // A recogniser's first opening delimiter at or after `from`, when it searched from there.
  struct Seen {
    int from = -1;
    StartIndex at;  // positions in the template
  };

  // The earliest opening delimiter at or after `pos`; on a tie the recogniser listed first.
  Opener FirstOpener(int pos) {
    Opener best;
    for (size_t i = 0; i < visitors_.size(); ++i) {
      Seen& s = seen_[i];
      if (s.from < 0 || s.from > pos || (s.at.exist && s.at.startIndex < pos)) {
        StartIndex r = visitors_[i]->FindStart(tmpl_.substr(pos));
        if (r.exist) {
          r.startIndex += pos;
          r.nextIndex += pos;
        }
        s = {pos, r};
      }
      if (s.at.exist && (best.visitor == nullptr || s.at.startIndex < best.start)) {
        best = {visitors_[i].get(), s.at.startIndex, s.at.nextIndex};
      }
    }
    return best;
  }

  // The expression whose opening delimiter spans [start, next).
  errors::Result<ExprPtr> ParseExpr(const Visitor& v, int start, int next, int depth) {
    if (depth > kMaxDepth) {
      return errors::Fail(
          errors::Errorf("syntax: expression at position {} nested more than {} levels deep", start, kMaxDepth));
    }
    std::vector<ExprPtr> children;
    int cursor = next;
    int stop = -1;  // just past the first closing delimiter at or after `cursor`
    for (;;) {
      if (stop < 0 || stop - 2 < cursor) {
        auto end = v.FindEnd(tmpl_.substr(cursor));
        if (!end) return errors::Fail(end.error());
        stop = cursor + *end;
      }
      const int close = stop - 2;  // where the closing delimiter begins
      Opener inner = FirstOpener(cursor);
      if (inner.visitor == nullptr || inner.start >= close) {
        node n{start, stop, std::string(tmpl_.substr(start, stop - start)), origin_, std::move(children)};
        return v.Visit(std::move(n));
      }
      auto child = ParseExpr(*inner.visitor, inner.start, inner.next, depth + 1);
      if (!child) return child;
      cursor = (*child)->End();
      children.push_back(std::move(*child));
    }
  }

  std::shared_ptr<const std::string> origin_;
  std::string_view tmpl_;
  const std::vector<VisitorPtr>& visitors_;
  std::vector<Seen> seen_;
};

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
  return Parser(tmpl, visitors).Run();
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
