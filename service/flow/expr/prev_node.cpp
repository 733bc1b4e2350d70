/*
 * Recognises "{{" path "}}" in a template and evaluates it to a JSON value. The visitor finds the
 * delimiters and turns the trimmed text between them into an expression node. When called, the
 * node looks its path up in the flow variables and shapes the value by where the expression stands
 * in the template. If nothing is found and the path holds "#$", it takes a record's id and table
 * name from the variables, loads that record through a data cache and reads the rest of the path
 * in it.
 */
#include "service/flow/expr/prev_node.h"

#include <fmt/format.h>

#include "service/cache/department/department.h"
#include "service/cache/table/table.h"
#include "service/cache/table_data/table_data.h"
#include "service/cache/user/user.h"
#include "service/flow/expr/jsonpath.h"
#include "service/flow/expr/leaf.h"
#include "service/flow/expr/system.h"

namespace service::flow::expr {

namespace {

constexpr std::string_view kPrefix = "{{";
constexpr std::string_view kSuffix = "}}";

// JSON text placed between two double quotes of the template: it becomes the inside of a JSON text
// value, so quotes and backslashes are escaped.
std::string Quoted(std::string_view raw) {
  std::string out;
  out.reserve(raw.size() + raw.size() / 4);
  for (char ch : raw) {
    // A quote that is already escaped gains two backslashes: \" becomes \\\", so decoding the
    // outer text once gives back the raw JSON.
    if (ch == '"' || ch == '\\') out += '\\';
    out += ch;
  }
  return out;
}

// Joins the half-open range [from, to). With the segments a, #$b, name, the range 0 to 2 gives
// "a.#$b" and 2 to 3 gives "name".
std::string Join(const std::vector<std::string_view>& segs, size_t from, size_t to) {
  std::string out;
  for (size_t i = from; i < to; ++i) {
    if (i > from) out += '.';
    out += segs[i];
  }
  return out;
}

// The caller must have checked r first: it is dereferenced twice, once for the result and once for
// the record pointer.
template <class Record>
errors::Result<std::string> Encoded(const errors::Result<std::shared_ptr<const Record>>& r) {
  return json::Marshal(**r);
}

class prevNodeVariableExpr final : public leafExpr {
 public:
  prevNodeVariableExpr(const node& n, std::string trimContent)
      : leafExpr(n), originExpression_(n.originExpression), trimContent_(std::move(trimContent)) {}

  errors::Result<json::Value> Call(const ctx::Context& c) const override { return findExtra(c); }
  std::string Variable() const override { return trimContent_; }

 private:
  // The variables come first, so a value spelled out there spares the cache read. A path that is
  // missing and has no "#$" is a null value, not an error.
  errors::Result<json::Value> findExtra(const ctx::Context& c) const {
    auto ec = RequireContext(c);
    if (!ec) return errors::Fail(ec.error());
    const Context& e = **ec;
    const PathResult found = GetPath(e.Variables, trimContent_);
    // A JSON null in the variables counts as found and is returned as it is, without a hop.
    if (found.Exists()) return Place(found);
    if (trimContent_.find("#$") == std::string::npos) return json::Value();
    return Hop(c, e);
  }

  // Objects and lists inside a longer text are written as JSON where they open or close it, and as the
  // inside of a JSON text between two double quotes.
  json::Value Place(const PathResult& found) const {
    // Without the template text there are no neighbours to look at, so the value stays native.
    if (!originExpression_) return found.Native();
    const std::string& origin = *originExpression_;
    // start_ and end_ are offsets in the whole template. An expression that fills it keeps its
    // type, so "{{step.x}}" gives the number 5 and not a text.
    const bool alone = start_ == 0 && static_cast<size_t>(end_) == origin.size();
    if (alone || !found.IsObjectOrArray()) return found.Native();
    // This has to come before the quote test below: once neither edge is touched, both start_ - 1
    // and end_ are valid indexes. In a "{{step.o}}" b, start_ is 3 and end_ is 13, and the quotes
    // are at 2 and 13.
    if (start_ == 0 || static_cast<size_t>(end_) == origin.size()) return std::string(found.raw);
    if (origin[start_ - 1] == '"' && origin[end_] == '"') return Quoted(found.raw);
    return found.Native();
  }

  // Resolves a path through one record reference. For "a.#$b.name.x" the reference is "a.#$b",
  // whose "id" and "_tableName" are read from the variables, and "name.x" is then read in the
  // loaded record. The checks run before any cache is asked, each with its own error.
  errors::Result<json::Value> Hop(const ctx::Context& c, const Context& e) const {
    // The segments are views into trimContent_, so splitting copies no text.
    std::vector<std::string_view> segs;
    for (std::string_view rest = trimContent_;;) {
      auto dot = rest.find('.');
      segs.push_back(rest.substr(0, dot));
      if (dot == std::string_view::npos) break;
      rest.remove_prefix(dot + 1);
    }
    // Stays 0 when "#$" occurs only inside a segment, as in "a#$b.c": the first segment is then
    // the reference. Otherwise the first segment that starts with "#$" is, and later ones are
    // plain keys of the record.
    size_t hop = 0;
    for (size_t i = 0; i < segs.size(); ++i) {
      if (segs[i].starts_with("#$")) {
        hop = i;
        break;
      }
    }
    // The reference is the last segment, so no field of the record is named.
    if (hop + 1 == segs.size()) return errors::Fail(errors::Errorf("模版 {} 配置格式不正确", trimContent_));
    const std::string project = GetPath(e.Variables, "#project").Text();
    if (project.empty()) return errors::Fail(errors::Plain("项目id变量为空"));
    const std::string ref = Join(segs, 0, hop + 1);
    const std::string id = GetPath(e.Variables, ref + ".id").Text();
    if (id.empty()) return errors::Fail(errors::Errorf("模版 {} ID变量为空", trimContent_));
    const std::string tableName = GetPath(e.Variables, ref + "._tableName").Text();
    if (tableName.empty()) return errors::Fail(errors::Errorf("模版 {} 表名变量为空", trimContent_));
    // Checked last, so a template with incomplete variables reports those even when the context
    // has no clients.
    if (!e.RedisClient || !e.DataClient) return errors::Fail(errors::Plain("模版求值上下文缺少数据客户端"));
    auto& redis = *e.RedisClient;
    const auto& dc = *e.DataClient;

    errors::Result<std::string> doc;
    // Three kinds of record have a cache of their own; another name is passed on to the table data
    // cache as the table to read.
    if (tableName == "user") {
      auto u = service::cache::user::Get(c, redis, dc, project, id);
      if (!u) return errors::Fail(errors::WrapText(u.error(), fmt::format("查询用户错误:{}", errors::Text(u.error()))));
      doc = Encoded(u);
    } else if (tableName == "table") {
      std::shared_ptr<const json::Value> t;
      if (auto err = service::cache::table::GetShared(c, redis, dc, project, id, t)) {
        return errors::Fail(errors::WrapText(err, fmt::format("查询工作表错误:{}", errors::Text(err))));
      }
      doc = json::Marshal(*t);
    } else if (tableName == "department" || tableName == "dept") {
      // The command trigger names a device's departments "dept": they are departments all the same.
      auto d = service::cache::department::Get(c, redis, dc, project, id);
      if (!d) return errors::Fail(errors::WrapText(d.error(), fmt::format("查询部门错误:{}", errors::Text(d.error()))));
      doc = Encoded(d);
    } else {
      std::shared_ptr<const json::Value> rec;
      auto r = service::cache::table_data::GetShared(c, redis, dc, project, tableName, id, rec);
      if (!r) {
        return errors::Fail(errors::WrapText(
            r.error(), fmt::format("查询表失败,表:{},id:{},错误:{}", tableName, id, errors::Text(r.error()))));
      }
      doc = json::Marshal(*rec);
    }
    if (!doc) {
      return errors::Fail(errors::WrapText(
          doc.error(), fmt::format("表数据转字节失败,表:{},id:{},错误:{}", tableName, id, errors::Text(doc.error()))));
    }
    // inner.raw points into doc, so the value has to be built while doc is alive. A field the
    // record lacks gives null, as a missing variable does.
    const PathResult inner = GetPath(*doc, Join(segs, hop + 1, segs.size()));
    return inner.Exists() ? inner.Native() : json::Value();
  }

  // May be null; Place then returns values unshaped.
  std::shared_ptr<const std::string> originExpression_;
  std::string trimContent_;
};

}  // namespace

StartIndex PrevNodeVariableVisitor::FindStart(std::string_view text) const {
  auto at = text.find(kPrefix);
  if (at == std::string_view::npos) return {};
  return {static_cast<int>(at), static_cast<int>(at + kPrefix.size()), true};
}

// The offset returned is relative to the text passed in and lies just past the first "}}".
errors::Result<int> PrevNodeVariableVisitor::FindEnd(std::string_view text) const {
  auto at = text.find(kSuffix);
  if (at == std::string_view::npos) {
    return errors::Fail(errors::Errorf("syntax: not found the suffix '{}' of previous node variable expression in '{}'",
                                       kSuffix, text));
  }
  return static_cast<int>(at + kSuffix.size());
}

errors::Result<ExprPtr> PrevNodeVariableVisitor::Visit(node n) const {
  if (!n.children.empty()) {
    return errors::Fail(
        errors::Errorf("syntax: previous node variable expression at position {} '{}' cannot contains sub-expressions",
                       n.start, n.content));
  }
  // Relies on content holding both delimiters, or the length would wrap below zero. "{{ step.x }}"
  // has 12 bytes, so 8 are taken from offset 2 and trimmed to "step.x".
  std::string_view inner(n.content);
  inner = inner.substr(kPrefix.size(), inner.size() - kPrefix.size() - kSuffix.size());
  std::string path(TrimSpace(inner));
  return std::make_shared<const prevNodeVariableExpr>(n, std::move(path));
}

}  // namespace service::flow::expr
