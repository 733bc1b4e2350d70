// Flow templates split into constants and expressions by the registered recognisers, and evaluated
// against a run's variables. Parsing fails only through its error result; what it accepts covers the
// template exactly, in order, each expression's children inside it. Templates without a script are
// also evaluated (a script would start the script VM). The input is the template, a NUL byte, then the
// variables document; without a NUL byte the variables are a small fixed document.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "ctx/context.h"
#include "service/flow/expr/expr.h"
#include "testkit/fuzz/fuzz.h"
#include "testkit/fuzz/quiet_log.h"

namespace service::flow::expr {
namespace {

constexpr const char* kVariables =
    R"({"#project":"p1","a":{"b":[1,{"c":"x"}]},"s":"t\"q","n":null,"#$dev":{"id":"d1","_tableName":"user"}})";

// Whether e and its children lie inside [from, to] of tmpl, and whether a script is among them.
void CheckTree(const Expr& e, std::string_view tmpl, int from, int to, bool& script) {
  const std::string what =
      "expression " + std::to_string(e.Start()) + ".." + std::to_string(e.End()) + " of " + std::string(tmpl);
  FUZZ_CHECK(from <= e.Start() && e.Start() <= e.End() && e.End() <= to, what);
  FUZZ_CHECK(e.Content() == tmpl.substr(e.Start(), e.End() - e.Start()), what);
  if (e.Content().starts_with("{#")) script = true;
  for (const auto& child : e.Children()) {
    FUZZ_CHECK(child != nullptr, what);
    CheckTree(*child, tmpl, e.Start(), e.End(), script);
  }
}

void Run(std::string_view input) {
  const size_t nul = input.find('\0');
  const std::string_view tmpl = input.substr(0, nul);
  const std::string variables = nul == std::string_view::npos ? kVariables : std::string(input.substr(nul + 1));
  try {
    auto exprs = Parse(tmpl);
    if (!exprs) return;
    int at = 0;
    bool script = false;
    for (const auto& e : *exprs) {
      FUZZ_CHECK(e && e->Start() == at, std::string(tmpl));
      CheckTree(*e, tmpl, 0, static_cast<int>(tmpl.size()), script);
      at = e->End();
    }
    FUZZ_CHECK(at == static_cast<int>(tmpl.size()), std::string(tmpl));
    if (script) return;
    auto ec = std::make_shared<Context>();
    ec->Variables = variables;
    const ctx::Context c = WithContext(ctx::Context::Background(), ec);
    auto v = Evaluate(c, *exprs);
    if (v) (void)json::Marshal(*v);
  } catch (const std::exception& e) {
    testkit::fuzz::Fail("templates threw", std::string(e.what()) + "\ninput: " + std::string(tmpl));
  }
}

}  // namespace
}  // namespace service::flow::expr

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  testkit::fuzz::QuietLog();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  service::flow::expr::Run(testkit::fuzz::Text(data, size));
  return 0;
}
