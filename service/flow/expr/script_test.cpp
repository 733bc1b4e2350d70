/*
 * Tests the script expression at two levels. The visitor is called directly to check delimiters
 * and the cutting of the inner text, with hand-made children. Whole templates then go through
 * Parse and Evaluate with the test recognisers, which stand in for the real inner expressions and
 * let a case state a value in place. Those cases check how values reach the script, which errors
 * come back, that a deadline ends an endless script, and that parallel runs do not mix their
 * values.
 */
#include "service/flow/expr/script.h"

#include <future>

#include <gtest/gtest.h>

#include "ctx/clock.h"
#include "errors/codes.h"
#include "service/flow/expr/fake_visitor_test.h"

namespace service::flow::expr {
namespace {

using testing::Describe;
using testing::FakeExpr;
using testing::TestVisitors;

const ctx::Context kBg = ctx::Context::Background();

// An error that carries no response gives 0, which is the code the table of failures expects for
// the template errors.
int64_t CodeOf(const errors::Error& e) {
  auto* r = errors::UnWrapResponse(e);
  return r ? r->Code : 0;
}

// An inner expression at `start` of the template, written as it stands there.
ExprPtr Inner(int start, std::string text) {
  // Drops the two-byte delimiters on both sides, so "{{a}}" gives "a"; the text must have at least
  // four bytes.
  std::string inner = text.substr(2, text.size() - 4);
  // Computed before text is moved into the node.
  int end = start + static_cast<int>(text.size());
  return std::make_shared<const FakeExpr>(node{start, end, std::move(text), nullptr, {}}, std::move(inner), "var");
}

TEST(ScriptVisitor, FindsItsDelimiters) {
  ScriptVisitor v;
  // Offsets count bytes: the Chinese character takes three in UTF-8, so the "{#" after it starts
  // at 3. When nothing is found, both indexes are -1.
  struct StartCase {
    std::string text;
    int start, next;
    bool exist;
  } starts[] = {{"{#", 0, 2, true},
                {"ab{# x #}{#", 2, 4, true},
                {"温{#", 3, 5, true},
                {"{ # #}", -1, -1, false},
                {"", -1, -1, false}};
  for (const auto& c : starts) {
    auto s = v.FindStart(c.text);
    EXPECT_EQ(s.startIndex, c.start) << c.text;
    EXPECT_EQ(s.nextIndex, c.next) << c.text;
    EXPECT_EQ(s.exist, c.exist) << c.text;
  }
  // The first suffix ends the expression: it is at 3, and the offset just past it is 5.
  EXPECT_EQ(v.FindEnd("abc#}d#}").value(), 5);
  EXPECT_EQ(v.FindEnd("#}").value(), 2);
  auto missing = v.FindEnd("1 + # }");
  ASSERT_FALSE(missing);
  EXPECT_EQ(errors::Text(missing.error()), "syntax: not found the suffix '#}' of script expression in '1 + # }'");
}

TEST(ScriptVisitor, CutsTheInnerTextAroundTheChildren) {
  // In the expected text S is the script, C a constant piece with its text and var an inner
  // expression, each with its start and end in the whole template.
  struct Case {
    std::string name;
    int start;
    std::string content;
    std::vector<ExprPtr> children;  // in the order handed over
    std::string want;
  } cases[] = {
      {"no children", 0, "{# 1 + 2 #}", {}, R"(S(0,11)[C(2,9," 1 + 2 ")])"},
      {"empty inner text", 5, "{##}", {}, R"(S(5,9)[C(7,7,"")])"},
      {"one child fills it", 0, "{#{{a}}#}", {Inner(2, "{{a}}")}, "S(0,9)[var(2,7)]"},
      {"out of order, away from the template start",
       4,
       "{# 'a'+{{1}}+{{2}} #}",
       {Inner(17, "{{2}}"), Inner(11, "{{1}}")},
       R"(S(4,25)[C(6,11," 'a'+") var(11,16) C(16,17,"+") var(17,22) C(22,23," ")])"},
      {"adjacent children",
       0,
       "{#{{1}}{{2}} #}",
       {Inner(2, "{{1}}"), Inner(7, "{{2}}")},
       R"(S(0,15)[var(2,7) var(7,12) C(12,13," ")])"},
  };
  ScriptVisitor v;
  for (auto& c : cases) {
    int end = c.start + static_cast<int>(c.content.size());
    // The template is padded with start characters, so that the content really stands at the
    // position the node claims.
    auto e = v.Visit(node{c.start, end, c.content,
                          std::make_shared<const std::string>(std::string(c.start, 'x') + c.content), c.children});
    ASSERT_TRUE(e) << c.name;
    // The description shows order, positions and texts at once, so a missing, empty or misplaced
    // piece changes it.
    EXPECT_EQ(Describe(*e), c.want) << c.name;
    EXPECT_EQ((*e)->Content(), c.content);
    EXPECT_EQ((*e)->Variable(), "");
  }
}

// Parses a template of one script expression with the test recognisers and evaluates it.
errors::Result<json::Value> Eval(const std::string& tmpl, const ctx::Context& c = kBg) {
  // The recognisers are passed in, so the registered visitors play no part here.
  auto exprs = Parse(tmpl, TestVisitors());
  if (!exprs) return errors::Fail(exprs.error());
  return Evaluate(c, *exprs);
}

// The values include script-like text that must come back unchanged, and a nested script whose
// result, 6, becomes a variable of the outer one. A script that returns nothing, be it empty or
// cut off by a line break after "return", gives null.
TEST(ScriptExpr, BindsInnerValuesAsVariables) {
  struct Case {
    std::string name, tmpl;
    json::Value want;
  } cases[] = {
      {"plain script", "{# 1 + 2 #}", 3},
      {"inner value in arithmetic", "{# {{5}} + 1 #}", 6},
      {"whole inner text is one value", R"({#{{ {"a":[1,"x"]} }}#})", json::Value::parse(R"({"a":[1,"x"]})")},
      {"values are never script text", R"({#{{"');throw 1;('"}}#})", "');throw 1;('"},
      // variables count the constant pieces: the inner values are v__variable$1 and v__variable$3
      {"numbering", "{# [{{1}}, 'x', {{2}}, typeof v__variable$1, typeof v__variable$3, typeof v__variable$0] #}",
       json::Value::parse(R"([1,"x",2,"number","number","undefined"])")},
      {"nested script", "{# {# {{2}} * 3 #} + 1 #}", 7},
      {"empty inner text gives no value", "{##}", nullptr},
      {"a leading line break ends the return", "{#\n1 + 1#}", nullptr},
      {"inside text", "x={# {{\"a\"}} + 'b' #};", "x=ab;"},
  };
  for (const auto& c : cases) {
    auto v = Eval(c.tmpl);
    ASSERT_TRUE(v) << c.name << ": " << v.error();
    EXPECT_EQ(*v, c.want) << c.name;
  }
}

// The first two scripts run without an error in the VM and are refused for the variable name in
// their result. The other two fail in the VM, and their codes tell a script that does not compile
// from one that throws.
TEST(ScriptExpr, Failures) {
  struct Case {
    std::string name, tmpl, text;  // text empty: only the code is checked
    int64_t code;
  } cases[] = {
      {"quoted variable name", "{# '{{5}}' #}", "脚本 {# '{{5}}' #} 模版表达式错误", 0},
      {"function whose source names a variable", "{# () => {{5}} #}", "脚本 {# () => {{5}} #} 模版表达式错误", 0},
      {"does not compile", "{# 1 + #}", "", errors::code::kJsScript},
      {"throws", "{# (() => { throw new Error('boom') })() #}", "", errors::code::kJsHandler},
  };
  for (const auto& c : cases) {
    auto v = Eval(c.tmpl);
    ASSERT_FALSE(v) << c.name << ": " << *v;
    // The VM's own messages are not pinned down, so those cases are judged by their code.
    if (!c.text.empty()) {
      EXPECT_EQ(errors::Text(v.error()), c.text) << c.name;
    }
    EXPECT_EQ(CodeOf(v.error()), c.code) << c.name << ": " << v.error();
  }
}

TEST(ScriptExpr, FirstFailingChildStopsTheEvaluation) {
  auto exprs = Parse("{# {{1}} + {{fail}} + {{2}} #}", TestVisitors());
  ASSERT_TRUE(exprs);
  // Set to zero right before the evaluation, so that the count below belongs to it.
  testing::fake_calls = 0;
  auto v = Evaluate(kBg, *exprs);
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error(), testing::kFakeFailure);  // unchanged
  // {{1}} and {{fail}} are called; {{2}} comes after the failure and is not.
  EXPECT_EQ(testing::fake_calls, 2);
}

// The deadline hangs on a fake clock, so the test moves time itself and does not wait for a real
// second.
TEST(ScriptExpr, EndlessScriptEndsAtTheDeadline) {
  ctx::FakeClock clock;
  auto [c, cancel] = ctx::WithTimeout(kBg, clock, std::chrono::seconds(1));
  // The loop needs a thread of its own, as this one has to advance the clock. The capture gives
  // the lambda its own copy of the context.
  auto looping = std::async(std::launch::async, [c = c] { return Eval("{# (() => { for (;;) {} })() #}", c); });
  clock.Advance(std::chrono::seconds(1));  // ends the call whether it is in the loop yet or not
  // Blocks until the script has ended, so a deadline that did not stop the loop would hang the
  // test here.
  auto v = looping.get();
  cancel();
  ASSERT_FALSE(v);
  EXPECT_TRUE(errors::Is(v.error(), ctx::DeadlineExceeded)) << v.error();
  EXPECT_EQ(Eval("{# {{4}} * 2 #}").value(), 8);  // the VM still answers
}

// All eight scripts have the same text, " v__variable$1 * 10 ", and differ just in the argument. A
// value that leaked from one run into another would show as a wrong product.
TEST(ScriptExpr, ConcurrentEvaluationsKeepTheirOwnValues) {
  std::vector<std::future<errors::Result<json::Value>>> runs;
  for (int i = 0; i < 8; ++i) {
    // Doubled braces are literal ones for fmt: with i = 3 the template is "{# {{3}} * 10 #}".
    runs.push_back(std::async(std::launch::async, [i] { return Eval(fmt::format("{{# {{{{{}}}}} * 10 #}}", i)); }));
  }
  for (int i = 0; i < 8; ++i) {
    auto v = runs[i].get();
    ASSERT_TRUE(v) << v.error();
    EXPECT_EQ(*v, i * 10);
  }
}

}  // namespace
}  // namespace service::flow::expr
