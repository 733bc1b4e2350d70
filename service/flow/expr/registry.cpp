#include <mutex>

#include "service/flow/expr/expr.h"
#include "service/flow/expr/prev_node.h"
#include "service/flow/expr/script.h"
#include "service/flow/expr/system.h"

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
// alike, and the first registered takes an expression.
void RegisterAll() {
  Register(std::make_shared<const SystemTimeVisitor>());
  Register(std::make_shared<const SystemVariableVisitor>());
  Register(std::make_shared<const PrevNodeVariableVisitor>());
  Register(std::make_shared<const ScriptVisitor>());
}

std::once_flag once;

}  // namespace

void Init() { std::call_once(once, RegisterAll); }

const std::vector<VisitorPtr>& Visitors() {
  Init();
  return visitors();
}

}  // namespace service::flow::expr
