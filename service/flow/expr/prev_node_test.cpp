/*
 * Runs templates through Parse and Evaluate with flow variables given as JSON text, and compares
 * the value or the exact error text. The cases cover how a value is shaped by its surroundings,
 * the order of the checks made before a record is read, and the use of a variable inside a script.
 * The contexts carry no data clients, so the failing hops must end before a cache is needed. A
 * last test parses a very long template and checks node positions.
 */
#include "service/flow/expr/prev_node.h"

#include <gtest/gtest.h>

#include "service/flow/expr/system.h"

namespace service::flow::expr {
namespace {

// "b" holds both escaped quotes and an escaped backslash, which is what placing an object between
// quotes has to survive.
const std::string kVars = R"({"step":{"x":5,"o":{"k":"v"},"l":[1,"a"],"s":"t","p":"a\\b","b":{"q":"say \"hi\" \\o/"}},)"
                          R"("#project":"p1","#$table":{"id":"t1"},"ref":{"#$x":{"_tableName":"t"}}})";

// Sets the variables alone.
ctx::Context With(std::string variables) {
  auto ec = std::make_shared<Context>();
  ec->Variables = std::move(variables);
  return WithContext(ctx::Context::Background(), ec);
}

// Parse errors and evaluation errors come back the same way, so a case need not tell which stage
// failed.
errors::Result<json::Value> Eval(const std::string& tmpl, const std::string& vars = kVars) {
  auto exprs = Parse(tmpl);
  if (!exprs) return errors::Fail(exprs.error());
  return Evaluate(With(vars), *exprs);
}

TEST(PrevNodeVariable, PlacesValuesByWhereTheyStand) {
  struct Case {
    std::string tmpl;
    json::Value want;
  } cases[] = {
      {"{{step.x}}", 5},
      {"{{ step.x }}", 5},
      {"{{step.o}}", json::Value::parse(R"({"k":"v"})")},
      {"{{step.o}} and more", R"({"k":"v"} and more)"},
      {"more {{step.o}}", R"(more {"k":"v"})"},
      {R"({{step.o}}")", R"({"k":"v"}")"},  // it opens the text: raw, whatever stands after it
      {R"("{{step.o}})", R"("{"k":"v"})"},
      {R"(a "{{step.o}}" b)", R"(a "{\"k\":\"v\"}" b)"},
      {R"(a "{{step.b}}" b)", R"(a "{\"q\":\"say \\\"hi\\\" \\\\o/\"}" b)"},  // backslashes too
      {"a {{step.o}} b", R"(a {"k":"v"} b)"},  // the native map, written into the text as JSON
      {"a {{step.l}} b", R"(a [1,"a"] b)"},
      {"n={{step.x}} s={{step.s}}", "n=5 s=t"},
      {"{{step.missing}}", nullptr},
      {"{{#$table.id}}", "t1"},  // found directly: no hop
  };
  // A JSON comparison also checks the type: the number 5 and the text "5" are different results.
  for (const auto& c : cases) {
    auto v = Eval(c.tmpl);
    ASSERT_TRUE(v) << c.tmpl << ": " << v.error();
    EXPECT_EQ(*v, c.want) << c.tmpl;
  }
  // A string placed between quotes in a JSON template keeps the result valid JSON.
  auto doc = Eval(R"({"o":"{{step.b}}","n":1})");
  ASSERT_TRUE(doc);
  auto parsed = json::Value::parse(doc->get<std::string>(), nullptr, false);
  ASSERT_FALSE(parsed.is_discarded()) << *doc;
  // Decoding the outer document once must give the object's own JSON as a text, with its inner
  // escapes still in place.
  EXPECT_EQ(parsed["o"], R"({"q":"say \"hi\" \\o/"})");
}

// Each of the first four cases gets one check further than the one before: a field after the
// reference, the project, the id, then the table name, where an empty name counts as missing.
TEST(PrevNodeVariable, HopChecksFailInOrderBeforeAnyRead) {
  struct Case {
    std::string tmpl, vars, want;
  } cases[] = {
      {"{{a.#$b}}", kVars, "模版 a.#$b 配置格式不正确"},
      {"{{#$user.name}}", R"({"#$user":{"id":"u1","_tableName":"user"}})", "项目id变量为空"},
      {"{{#$user.name}}", R"({"#project":"p","#$user":{"_tableName":"user"}})", "模版 #$user.name ID变量为空"},
      {"{{#$user.name}}", R"({"#project":"p","#$user":{"id":"u1","_tableName":""}})", "模版 #$user.name 表名变量为空"},
      {"{{a#$b.c}}", R"({"#project":"p"})", "模版 a#$b.c ID变量为空"},  // the first segment hops
  };
  for (const auto& c : cases) {
    auto v = Eval(c.tmpl, c.vars);
    ASSERT_FALSE(v) << c.tmpl;
    EXPECT_EQ(errors::Text(v.error()), c.want) << c.tmpl;
  }
  auto e = Parse("{{  step.x\t}}");
  EXPECT_EQ((*e)[0]->Variable(), "step.x");
  // Built by hand, since Visit is to be tested with a child directly, apart from what Parse would
  // hand it.
  node n{0, 9, "{{a{{b}}}}", nullptr, {newConstExpr("x", 3)}};
  auto r = PrevNodeVariableVisitor().Visit(n);
  ASSERT_FALSE(r);
  EXPECT_EQ(errors::Text(r.error()),
            "syntax: previous node variable expression at position 0 '{{a{{b}}}}' cannot contains sub-expressions");
  EXPECT_EQ(errors::Text(PrevNodeVariableVisitor().FindEnd("ab").error()),
            "syntax: not found the suffix '}}' of previous node variable expression in 'ab'");
}

// In the first script the value arrives as a variable, so 5 + 1 is computed as numbers. Between
// script quotes the variable's name is mere text and ends up in the result, which is reported as
// an error.
TEST(PrevNodeVariable, FeedsAScript) {
  auto v = Eval("{# {{step.x}} + 1 #}");
  ASSERT_TRUE(v) << v.error();
  EXPECT_EQ(*v, 6);
  auto quoted = Eval("{# '{{step.x}}' #}");
  ASSERT_FALSE(quoted);
  EXPECT_EQ(errors::Text(quoted.error()), "脚本 {# '{{step.x}}' #} 模版表达式错误");
}

// Many expressions parse into as many nodes, each with positions in the whole template.
TEST(Parse, TemplatesOfManyExpressions) {
  std::string tmpl;
  for (int i = 0; i < 20000; ++i) tmpl += i % 2 ? "{# 1 #}," : "{{step.x}};";
  auto exprs = Parse(tmpl);
  ASSERT_TRUE(exprs) << exprs.error();
  // Each of the 20000 rounds adds one expression and a one-character separator, and the separators
  // become nodes of their own.
  ASSERT_EQ(exprs->size(), 40000u);
  // Start and End bound a half-open range of the template, so cutting it out must give the node's
  // content.
  for (const auto& e : *exprs) ASSERT_EQ(tmpl.substr(e->Start(), e->End() - e->Start()), e->Content());
}

}  // namespace
}  // namespace service::flow::expr
