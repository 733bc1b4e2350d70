// The script expression "{#" script "#}": an ECMAScript expression whose inner template expressions are
// evaluated first and reach the script as variables, never as script text.
#pragma once

#include "service/flow/expr/expr.h"

namespace service::flow::expr {

class ScriptVisitor final : public Visitor {
 public:
  errors::Result<int> FindEnd(std::string_view text) const override;
  StartIndex FindStart(std::string_view text) const override;
  errors::Result<ExprPtr> Visit(node n) const override;
};

}  // namespace service::flow::expr
