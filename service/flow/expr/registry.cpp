#include <mutex>

#include "service/flow/expr/expr.h"
#include "service/flow/expr/script.h"

namespace service::flow::expr {

namespace {

std::vector<VisitorPtr>& visitors() {
  static std::vector<VisitorPtr> v = [] {
    std::vector<VisitorPtr> list;
    list.reserve(8);
    return list;
  }();
  return v;
}

// Start-up only: the registry is read without locks afterwards.
void Register(VisitorPtr v) { visitors().push_back(std::move(v)); }

// The order matters: "{{" opens the system time, system variable and previous-node variable kinds
// alike, and the first registered takes an expression. Those three go here, in that order, ahead of
// the script recogniser.
void RegisterAll() { Register(std::make_shared<const ScriptVisitor>()); }

}  // namespace

const std::vector<VisitorPtr>& Visitors() {
  static std::once_flag once;
  std::call_once(once, RegisterAll);
  return visitors();
}

}  // namespace service::flow::expr
