// What the delimited kinds without sub-expressions keep of their node.
#pragma once

#include "service/flow/expr/expr.h"

namespace service::flow::expr {

class leafExpr : public Expr {
 public:
  explicit leafExpr(const node& n) : start_(n.start), end_(n.end), content_(n.content) {}
  const std::vector<ExprPtr>& Children() const override {
    static const std::vector<ExprPtr> none;
    return none;
  }
  const std::string& Content() const override { return content_; }
  int End() const override { return end_; }
  int Start() const override { return start_; }

 protected:
  int start_;
  int end_;
  std::string content_;
};

}  // namespace service::flow::expr
