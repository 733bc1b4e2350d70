// The previous-node variable expression "{{" path "}}": a value of the flow variables by path, or, when
// the path passes through a record reference ("#$..." holding "id" and "_tableName") that the
// variables do not spell out, a value of that record read through the platform data caches.
#pragma once

#include "service/flow/expr/expr.h"

namespace service::flow::expr {

class PrevNodeVariableVisitor final : public Visitor {
 public:
  errors::Result<int> FindEnd(std::string_view text) const override;
  StartIndex FindStart(std::string_view text) const override;
  errors::Result<ExprPtr> Visit(node n) const override;
};

}  // namespace service::flow::expr
