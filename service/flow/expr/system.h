// The system time expression "{{#$time" path "}}" (the local date, or date and time) and the system
// variable expression "{{#$systemVariable." id "}}" (from the flow variables, else the project's
// system-variable cache).
#pragma once

#include "service/flow/expr/expr.h"

namespace service::flow::expr {

class SystemTimeVisitor final : public Visitor {
 public:
  errors::Result<int> FindEnd(std::string_view text) const override;
  StartIndex FindStart(std::string_view text) const override;
  errors::Result<ExprPtr> Visit(node n) const override;
};

class SystemVariableVisitor final : public Visitor {
 public:
  errors::Result<int> FindEnd(std::string_view text) const override;
  StartIndex FindStart(std::string_view text) const override;
  errors::Result<ExprPtr> Visit(node n) const override;
};

// The evaluation context of `c`, or the error of a call made without one.
errors::Result<std::shared_ptr<const Context>> RequireContext(const ctx::Context& c);

// Text without white space at either end.
std::string_view TrimSpace(std::string_view s);

}  // namespace service::flow::expr
