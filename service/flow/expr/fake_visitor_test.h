// A configurable delimited kind for the tests: its expression's value is the inner text read as JSON
// (or the text itself), and the inner text "fail" fails.
#pragma once

#include <atomic>
#include <string>

#include <fmt/format.h>

#include "service/flow/expr/expr.h"
#include "service/flow/expr/script.h"

namespace service::flow::expr::testing {

// One shared error value, so that a test can compare the error it gets back with this one
// directly.
inline const errors::Error kFakeFailure = errors::New("fake failure");
// Goes up on each Call of a FakeExpr and is not reset here; a test that reads it sets it to 0
// first.
inline std::atomic<int> fake_calls{0};

class FakeExpr final : public Expr {
 public:
  FakeExpr(node n, std::string inner, std::string kind)
      : n_(std::move(n)), inner_(std::move(inner)), kind_(std::move(kind)) {}
  errors::Result<json::Value> Call(const ctx::Context&) const override {
    // Counted before the failure check, so a failing call is included.
    ++fake_calls;
    if (inner_ == "fail") return errors::Fail(kFakeFailure);
    // With exceptions turned off, text that is not JSON gives a discarded value instead of
    // throwing. So 5 becomes a number, "x" in quotes becomes the string x, and a bare x falls back
    // to its own text.
    auto v = json::Value::parse(inner_, nullptr, false);
    return v.is_discarded() ? json::Value(inner_) : v;
  }
  const std::vector<ExprPtr>& Children() const override { return n_.children; }
  const std::string& Content() const override { return n_.content; }
  int End() const override { return n_.end; }
  int Start() const override { return n_.start; }
  std::string Variable() const override { return inner_; }
  const std::string& Kind() const { return kind_; }

 private:
  node n_;
  std::string inner_;
  std::string kind_;
};

class FakeVisitor final : public Visitor {
 public:
  FakeVisitor(std::string open, std::string close, std::string name)
      : open_(std::move(open)), close_(std::move(close)), name_(std::move(name)) {}
  // The text starts just past the opener, and the result counts from there to just past the first
  // closer: "x}}b" gives 3. The closer is matched blindly, even inside quotes.
  errors::Result<int> FindEnd(std::string_view text) const override {
    auto at = text.find(close_);
    if (at == std::string_view::npos) {
      return errors::Fail(
          errors::Errorf("syntax: not found the suffix '{}' of {} expression in '{}'", close_, name_, text));
    }
    return static_cast<int>(at + close_.size());
  }
  // Gives the offset of the first opener and the offset just past it: "a{{x}}b" gives 1 and 3 for
  // "{{".
  StartIndex FindStart(std::string_view text) const override {
    auto at = text.find(open_);
    if (at == std::string_view::npos) return {};
    return {static_cast<int>(at), static_cast<int>(at + open_.size()), true};
  }
  errors::Result<ExprPtr> Visit(node n) const override {
    // Nested expressions are already parsed by now, so refusing them here is what yields the
    // sub-expressions error.
    if (!n.children.empty()) {
      return errors::Fail(errors::Errorf("syntax: {} expression at position {} '{}' cannot contains sub-expressions",
                                         name_, n.start, n.content));
    }
    // For "{{#$tx}}" this keeps 8 - 5 - 2 = 1 byte, "x". The content must hold both delimiters
    // without overlap, or the unsigned length wraps. It is copied out before n is moved from
    // below.
    std::string inner = n.content.substr(open_.size(), n.content.size() - open_.size() - close_.size());
    return std::make_shared<const FakeExpr>(std::move(n), std::move(inner), name_);
  }
  const std::string& Name() const { return name_; }

 private:
  std::string open_, close_, name_;
};

// "{{#$t" and "{{" share their first bytes, like the system kinds and the previous-node kind.
inline std::vector<VisitorPtr> TestVisitors() {
  // Tests index into this list and rely on "time" coming before "var"; swapped, "{{" would claim
  // every "{{#$t" opening.
  return {std::make_shared<FakeVisitor>("{{#$t", "}}", "time"), std::make_shared<FakeVisitor>("{{", "}}", "var"),
          std::make_shared<ScriptVisitor>()};
}

// C(start,end,"text") for constants, kind(start,end) for the fakes, S(start,end)[children] for scripts.
inline std::string Describe(const ExprPtr& e) {
  // Whatever is neither a constant nor a fake falls through to the S form, so a new kind needs its
  // own check before that.
  if (dynamic_cast<const constExpr*>(e.get()))
    return fmt::format("C({},{},\"{}\")", e->Start(), e->End(), e->Content());
  if (auto f = dynamic_cast<const FakeExpr*>(e.get())) return fmt::format("{}({},{})", f->Kind(), e->Start(), e->End());
  std::string kids;
  for (const auto& c : e->Children()) kids.append(kids.empty() ? "" : " ").append(Describe(c));
  return fmt::format("S({},{})[{}]", e->Start(), e->End(), kids);
}

// An empty list gives an empty string, which is what the empty template expects.
inline std::string Describe(const std::vector<ExprPtr>& list) {
  std::string out;
  for (const auto& e : list) out.append(out.empty() ? "" : " ").append(Describe(e));
  return out;
}

}  // namespace service::flow::expr::testing
