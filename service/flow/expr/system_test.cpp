/*
 * Checks the time and system variable expressions at two levels: whole templates run against a
 * context, and the two visitors called directly for their indexes and errors. With wraps a JSON
 * text of flow variables in a context, and Eval runs Parse and then Evaluate, so a failure of
 * either step reaches the test as an error. Time results are compared by length, because the tests
 * set no clock.
 */
#include "service/flow/expr/system.h"

#include <gtest/gtest.h>

#include "logger/logger_testing.h"

namespace service::flow::expr {
namespace {

ctx::Context With(std::string variables) {
  auto ec = std::make_shared<Context>();
  ec->Variables = std::move(variables);
  return WithContext(ctx::Context::Background(), ec);
}

errors::Result<json::Value> Eval(const std::string& tmpl, const ctx::Context& c) {
  auto exprs = Parse(tmpl);
  if (!exprs) return errors::Fail(exprs.error());
  return Evaluate(c, *exprs);
}

TEST(SystemTime, GivesTheLocalDateOrDateAndTime) {
  auto c = With("{}");
  // 19 characters is the length of "YYYY-MM-DD hh:mm:ss". The third text shows that letters
  // straight after "{{#$time", with no dot, still give the full form.
  for (const char* t : {"{{#$time}}", "{{#$time  }}", "{{#$timestamp}}"}) {
    auto v = Eval(t, c);
    ASSERT_TRUE(v) << t << ": " << v.error();
    EXPECT_EQ(v->get<std::string>().size(), 19u) << t;
  }
  for (const char* t : {"{{#$time.date}}", "{{#$time .date }}"}) {
    auto v = Eval(t, c);
    ASSERT_TRUE(v) << t;
    EXPECT_EQ(v->get<std::string>().size(), 10u) << t;
  }
  auto hour = Eval("{{#$time.hour}}", c);
  ASSERT_FALSE(hour);
  EXPECT_EQ(errors::Text(hour.error()), "模版 .hour 变量不存在");

  auto e = Parse("{{#$time.date}}");
  ASSERT_TRUE(e);
  EXPECT_EQ((*e)[0]->Variable(), "");
  EXPECT_TRUE((*e)[0]->Children().empty());
}

TEST(SystemVariable, ReadsTheFlowVariablesFirst) {
  auto c = With(R"({"#$systemVariable":{"rate":0.5,"a":{"b":7},"none":null}})");
  struct Case {
    std::string tmpl;
    json::Value want;
  } cases[] = {
      {"{{#$systemVariable.rate}}", 0.5}, {"{{#$systemVariable. a.b }}", 7}, {"{{#$systemVariable.none}}", nullptr}};
  // A null stored under the name counts as found, and a dotted path steps into nested maps: "a.b"
  // reads 7 out of {"b":7}.
  for (const auto& tc : cases) {
    auto v = Eval(tc.tmpl, c);
    ASSERT_TRUE(v) << tc.tmpl << ": " << v.error();
    EXPECT_EQ(*v, tc.want) << tc.tmpl;
  }
  auto e = Parse("{{#$systemVariable. a.b }}");
  EXPECT_EQ((*e)[0]->Variable(), "#$systemVariable.a.b");

  logger::testing::LogCapture logs(5);
  // "other" is not among the flow variables, so the lookup turns to the project, and the lack of a
  // project id stops it before a record is written.
  auto missing = Eval("{{#$systemVariable.other}}", With(R"({"#project":""})"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(errors::Text(missing.error()), "项目id变量为空");
  EXPECT_TRUE(logs.Records().empty());  // nothing asked, nothing written

  auto none = Eval("{{#$systemVariable.x}}", ctx::Context::Background());
  ASSERT_FALSE(none);
  EXPECT_EQ(errors::Text(none.error()), "模版求值上下文为空");
}

TEST(SystemKinds, RefuseSubExpressions) {
  for (const auto& v :
       {VisitorPtr(std::make_shared<SystemTimeVisitor>()), VisitorPtr(std::make_shared<SystemVariableVisitor>())}) {
    // The 4 is the position quoted in the message; the one child is what makes Visit refuse the
    // node.
    node n{4, 20, "{{#$time{{a}}}}", nullptr, {newConstExpr("x", 12)}};
    auto r = v->Visit(n);
    ASSERT_FALSE(r);
    EXPECT_EQ(errors::Text(r.error()),
              "syntax: system variable expression at position 4 '{{#$time{{a}}}}' cannot contains sub-expressions");
    auto end = v->FindEnd("abc");
    ASSERT_FALSE(end);
    EXPECT_EQ(errors::Text(end.error()), "syntax: not found the suffix '}}' of system variable expression in 'abc'");
    // The index just past the first "}}": 3 characters plus 2 gives 5, and the later "}}" plays no
    // part.
    EXPECT_EQ(*v->FindEnd("abc}}d}}"), 5);
  }
  auto s = SystemTimeVisitor().FindStart("x{{#$time}}");
  EXPECT_EQ(s.startIndex, 1);
  // Start 1 plus the 8 characters of "{{#$time" gives 9.
  EXPECT_EQ(s.nextIndex, 9);
  EXPECT_FALSE(SystemTimeVisitor().FindStart("{{#$tim").exist);
  EXPECT_EQ(SystemVariableVisitor().FindStart("{{#$systemVariable.a}}").nextIndex, 19);
}

}  // namespace
}  // namespace service::flow::expr
