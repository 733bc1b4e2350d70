/*
 * Splits templates into constants and expressions, evaluates them, and compares positions, values
 * and error texts with exact expectations. The parsing and evaluation cases pass their own list of
 * fake visitors to Parse, so they don't depend on the registry that Init fills. A parsed list is
 * flattened to one line by Describe, which lets a whole tree be compared as a string. Positions
 * are byte offsets into the full template, with the end exclusive, for nested expressions too.
 */
#include "service/flow/expr/expr.h"

#include <gtest/gtest.h>

#include "service/flow/expr/fake_visitor_test.h"
#include "service/flow/expr/prev_node.h"
#include "service/flow/expr/system.h"

namespace service::flow::expr {
namespace {

using testing::Describe;
using testing::TestVisitors;

TEST(Registry, HoldsTheFourRecognisersInOrder) {
  Init();
  // The second call must add nothing: if it appended again, the size below would be 8.
  Init();
  const auto& v = Visitors();
  ASSERT_EQ(v.size(), 4u);
  // Position matters as well as presence, since the next test shows that list order decides
  // between kinds whose openings start at the same byte.
  EXPECT_NE(dynamic_cast<const SystemTimeVisitor*>(v[0].get()), nullptr);
  EXPECT_NE(dynamic_cast<const SystemVariableVisitor*>(v[1].get()), nullptr);
  EXPECT_NE(dynamic_cast<const PrevNodeVariableVisitor*>(v[2].get()), nullptr);
  EXPECT_NE(dynamic_cast<const ScriptVisitor*>(v[3].get()), nullptr);
  EXPECT_EQ(&Visitors(), &v);  // filled once
}

TEST(Registry, FirstRegisteredTakesASharedOpening) {
  auto forward = TestVisitors();
  // Both "{{#$t" and "{{" match at byte 0 here, so only the order of the list can settle which
  // kind takes the 8 bytes.
  auto r = Parse("{{#$tx}}", forward);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(Describe(*r), "time(0,8)");

  std::vector<VisitorPtr> reversed{forward[1], forward[0], forward[2]};
  r = Parse("{{#$tx}}", reversed);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(Describe(*r), "var(0,8)");

  // an earlier opening wins whatever the order
  r = Parse("{{a}}{{#$t}}", forward);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(Describe(*r), "var(0,5) time(5,12)");
}

TEST(ConstExpr, KeepsItsTextAndCountsBytes) {
  struct Case {
    std::string text;
    // The first text has two 3-byte characters, a colon and a space, 8 bytes in all, so a start of
    // 10 gives an end of 18. Counting characters would give 14.
    int start, end;
  } cases[] = {{"温度: ", 10, 18}, {"", 3, 3}, {"abc", 0, 3}};
  for (const auto& c : cases) {
    auto e = newConstExpr(c.text, c.start);
    EXPECT_EQ(e->Start(), c.start) << c.text;
    EXPECT_EQ(e->End(), c.end) << c.text;
    EXPECT_EQ(e->Content(), c.text);
    EXPECT_EQ(e->Variable(), "");
    EXPECT_TRUE(e->Children().empty());
    auto v = e->Call(ctx::Context::Background());
    ASSERT_TRUE(v);
    // A constant's value is its text as a JSON string; the text is not parsed as JSON.
    EXPECT_EQ(*v, json::Value(c.text));
  }
}

TEST(Node, StringLeavesOutTheTemplate) {
  node n{3, 10, "{# 1 #}", std::make_shared<const std::string>("ab {# 1 #}"), {}};
  // Content and children are written without quotes or escaping, so the result is a readable dump
  // and not valid JSON. The template "ab {# 1 #}" must not show up in it.
  EXPECT_EQ(n.String(), R"({"start": 3, "end": 10, "content": {# 1 #}, children: []})");
  n.children.push_back(newConstExpr(" 1 ", 5));
  EXPECT_EQ(n.String(), R"({"start": 3, "end": 10, "content": {# 1 #}, children: [ 1 ]})");
}

TEST(Parse, SplitsTemplates) {
  // In the last case the script's text holds "#}" at byte 6, inside the nested expression at 3 to
  // 11. That expression is consumed whole, so the script closes with the "#}" at byte 12 and ends
  // at 14.
  struct Case {
    std::string name, tmpl, want;
  } cases[] = {
      {"empty", "", ""},
      {"constant only", "abc", R"(C(0,3,"abc"))"},
      {"closers alone are text", "a }} #} b", R"(C(0,9,"a }} #} b"))"},
      {"between constants", "a{{x}}b", R"(C(0,1,"a") var(1,6) C(6,7,"b"))"},
      {"adjacent", "{{x}}{{y}}", "var(0,5) var(5,10)"},
      {"script alone", "{# 1 #}", R"(S(0,7)[C(2,5," 1 ")])"},
      {"empty script", "{##}", R"(S(0,4)[C(2,2,"")])"},
      {"multibyte positions", "温度{#1#}℃", R"(C(0,6,"温度") S(6,11)[C(8,9,"1")] C(11,14,"℃"))"},
      {"nested in a script", "{# {{a}} + {{#$t}} #}",
       R"(S(0,21)[C(2,3," ") var(3,8) C(8,11," + ") time(11,18) C(18,19," ")])"},
      {"script in a script", "{#{#1#}+1#}", R"(S(0,11)[S(2,7)[C(4,5,"1")] C(7,9,"+1")])"},
      {"closer inside a nested expression", "{# {{'#}'}} #}", R"(S(0,14)[C(2,3," ") var(3,11) C(11,12," ")])"},
  };
  auto visitors = TestVisitors();
  for (const auto& c : cases) {
    auto r = Parse(c.tmpl, visitors);
    ASSERT_TRUE(r) << c.name << ": " << r.error();
    EXPECT_EQ(Describe(*r), c.want) << c.name;
    // Holds for multibyte templates only because positions count bytes, as substr does.
    for (const auto& e : *r) EXPECT_EQ(c.tmpl.substr(e->Start(), e->End() - e->Start()), e->Content()) << c.name;
  }
}

TEST(Parse, ReportsMalformedTemplates) {
  // Suffix errors quote the text left after the opener. In "{# x {#} #}" the inner script opens at
  // byte 5, its search starts at the "}" in byte 7, and it takes the only "#}", at byte 9. Nothing
  // remains for the outer script, hence the empty quotes.
  struct Case {
    std::string name, tmpl, want;
  } cases[] = {
      {"unclosed script", "a {# 1 + 2", "syntax: not found the suffix '#}' of script expression in ' 1 + 2'"},
      {"closer not sought inside the opener", "{#}", "syntax: not found the suffix '#}' of script expression in '}'"},
      {"unclosed inside a script", "{# {{a #}", "syntax: not found the suffix '}}' of var expression in 'a #}'"},
      {"nesting where refused", "x{{a{{b}}}}",
       "syntax: var expression at position 1 '{{a{{b}}}}' cannot contains sub-expressions"},
      {"script inside a refusing kind", "{{a{#1#}}}",
       "syntax: var expression at position 0 '{{a{#1#}}}' cannot contains sub-expressions"},
      {"outer left unclosed", "{# x {#} #}", "syntax: not found the suffix '#}' of script expression in ''"},
  };
  auto visitors = TestVisitors();
  for (const auto& c : cases) {
    auto r = Parse(c.tmpl, visitors);
    // The message dereferences r, which is fine because it is only built when parsing unexpectedly
    // succeeded.
    ASSERT_FALSE(r) << c.name << ": " << Describe(*r);
    EXPECT_EQ(errors::Text(r.error()), c.want) << c.name;
  }
}

TEST(Parse, RefusesDeepNestingInsteadOfExhaustingTheStack) {
  std::string deep;
  for (int i = 0; i < 10000; ++i) deep += "{#";
  std::string closers;
  for (int i = 0; i < 10000; ++i) closers += "#}";
  auto r = Parse(deep + "1" + closers, TestVisitors());
  ASSERT_FALSE(r);
  EXPECT_NE(errors::Text(r.error()).find("nested more than"), std::string::npos) << r.error();

  // Twenty levels must still parse, so the nesting limit has to lie somewhere between this and the
  // 10000 above.
  std::string fine = "1";
  for (int i = 0; i < 20; ++i) fine = "{#" + fine + "#}";
  EXPECT_TRUE(Parse(fine, TestVisitors()));
}

TEST(Evaluate, OneExpressionKeepsItsValueOthersMakeText) {
  // The space before the closing "}}" in the object cases matters: the fake visitor stops at the
  // first "}}", which would otherwise begin with the object's own brace. In mixed text a string
  // loses its quotes and null adds nothing.
  struct Case {
    std::string name, tmpl;
    json::Value want;
  } cases[] = {
      {"empty template", "", ""},
      {"number alone", "{{5}}", 5},
      {"object alone", R"({{ {"a":[1,2]} }})", json::Value::parse(R"({"a":[1,2]})")},
      {"text alone", "plain", "plain"},
      {"mixed", R"(n={{5}}, o={{ {"a":1} }}, b={{true}}, s={{"x"}}, z={{null}}.)",
       R"(n=5, o={"a":1}, b=true, s=x, z=.)"},
  };
  auto visitors = TestVisitors();
  for (const auto& c : cases) {
    auto exprs = Parse(c.tmpl, visitors);
    ASSERT_TRUE(exprs) << c.name << ": " << exprs.error();
    auto v = Evaluate(ctx::Context::Background(), *exprs);
    ASSERT_TRUE(v) << c.name << ": " << v.error();
    EXPECT_EQ(*v, c.want) << c.name;
  }
}

TEST(Evaluate, StopsAtTheFirstFailure) {
  auto exprs = Parse("a {{fail}} {{1}}", TestVisitors());
  ASSERT_TRUE(exprs);
  // The counter is shared by the whole test program, so calls made by earlier tests have to be
  // cleared first.
  testing::fake_calls = 0;
  auto v = Evaluate(ctx::Context::Background(), *exprs);
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error(), testing::kFakeFailure);
  // Constants don't count, so 1 means that {{fail}} ran and {{1}} was never reached.
  EXPECT_EQ(testing::fake_calls, 1);
}

TEST(EvalContext, TravelsInTheRequestContext) {
  EXPECT_EQ(GetContext(ctx::Context::Background()), nullptr);

  auto [base, cancel] = ctx::WithCancel(ctx::Context::Background());
  auto ec = std::make_shared<Context>();
  // Assigns only the ctx::Context base of the evaluation context, which ties its cancellation to
  // base and leaves its own fields alone.
  static_cast<ctx::Context&>(*ec) = base;
  ec->Variables = R"({"#project":"p1"})";
  // The evaluation context serves as the parent and also as the value carried, so cancelling base
  // reaches c through it.
  ctx::Context c = WithContext(*ec, ec);
  auto got = GetContext(c);
  ASSERT_EQ(got, ec);
  EXPECT_EQ(got->Variables, R"({"#project":"p1"})");
  cancel();  // the evaluation context is the request context it wraps
  EXPECT_TRUE(errors::Is(got->Err(), ctx::Canceled));
  EXPECT_TRUE(errors::Is(c.Err(), ctx::Canceled));
}

}  // namespace
}  // namespace service::flow::expr
