// Template expressions: flow settings are templates in which expressions stand between delimiters and
// everything else is constant text. Recognisers (one per delimited kind, in a fixed registry) find the
// expressions; each expression computes its value against the variables of one flow run.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "ctx/context.h"
#include "errors/errors.h"
#include "json/json.h"

namespace apiclient::dataaccess {
class DataAquisitionClient;
}
namespace service::redisdb {
class Client;
}

namespace service::flow::expr {

class Expr;
using ExprPtr = std::shared_ptr<const Expr>;

// An evaluable expression. Positions are byte offsets into the whole template.
class Expr {
 public:
  virtual ~Expr() = default;
  // The value: text, number, boolean, object, list, or null for no value.
  virtual errors::Result<json::Value> Call(const ctx::Context& c) const = 0;
  virtual const std::vector<ExprPtr>& Children() const = 0;
  virtual const std::string& Content() const = 0;
  virtual int End() const = 0;
  virtual int Start() const = 0;
  // The variable the expression reads; empty for kinds that read none.
  virtual std::string Variable() const = 0;
};

// What a recogniser hands over for one delimited expression.
struct node {
  int start = 0;
  int end = 0;
  std::string content;                                  // delimiters included
  std::shared_ptr<const std::string> originExpression;  // the whole template, shared by its nodes
  std::vector<ExprPtr> children;                        // expressions wholly inside the delimiters, in any order

  std::string String() const;
};

// Where an opening delimiter was found; -1, -1, false when it was not.
struct StartIndex {
  int startIndex = -1;
  int nextIndex = -1;
  bool exist = false;
};

// The recogniser of one delimited kind. Offsets count from the first byte of the text it is given.
class Visitor {
 public:
  virtual ~Visitor() = default;
  // Offset just past the first closing delimiter, or the kind's "not found the suffix" error.
  virtual errors::Result<int> FindEnd(std::string_view text) const = 0;
  virtual StartIndex FindStart(std::string_view text) const = 0;
  // The kind's expression, or a syntax error refusing the node.
  virtual errors::Result<ExprPtr> Visit(node n) const = 0;
};
using VisitorPtr = std::shared_ptr<const Visitor>;

// A stretch of constant text.
class constExpr final : public Expr {
 public:
  constExpr(std::string content, int start) : start_(start), content_(std::move(content)) {}
  errors::Result<json::Value> Call(const ctx::Context&) const override { return json::Value(content_); }
  const std::vector<ExprPtr>& Children() const override;
  const std::string& Content() const override { return content_; }
  int End() const override { return start_ + static_cast<int>(content_.size()); }
  int Start() const override { return start_; }
  std::string Variable() const override { return {}; }

 private:
  int start_;
  std::string content_;
};

ExprPtr newConstExpr(std::string content, int start);

// The evaluation context of one template evaluation; it is itself the request context it runs under.
struct Context : ctx::Context {
  std::shared_ptr<apiclient::dataaccess::DataAquisitionClient> DataClient;
  std::shared_ptr<service::redisdb::Client> RedisClient;
  std::string Variables;  // the flow run's variables, one JSON object
};

// The request context `parent` carrying `ec`, for GetContext.
ctx::Context WithContext(const ctx::Context& parent, std::shared_ptr<const Context> ec);
// The evaluation context stored in `c`; null when there is none.
std::shared_ptr<const Context> GetContext(const ctx::Context& c);

// Fills the registry, in the order system time, system variable, previous-node variable, script. Runs
// once, at start-up; later calls do nothing.
void Init();
// The registered recognisers (filled by Init, if it has not run yet); never changed afterwards.
const std::vector<VisitorPtr>& Visitors();

// Splits a template into constants and expressions, in text order. Where several opening delimiters
// begin at one position the recogniser listed first takes the expression. Time and memory grow
// linearly with the template (for a bounded nesting depth).
errors::Result<std::vector<ExprPtr>> Parse(std::string_view tmpl);
errors::Result<std::vector<ExprPtr>> Parse(std::string_view tmpl, const std::vector<VisitorPtr>& visitors);

// A template that is exactly one expression gives that expression's value unchanged; otherwise the
// values take the places of their expressions in the text (null as nothing, non-texts as JSON).
errors::Result<json::Value> Evaluate(const ctx::Context& c, const std::vector<ExprPtr>& exprs);

}  // namespace service::flow::expr
