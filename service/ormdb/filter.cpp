// The filter of a query object as SQL conditions.
#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "service/ormdb/ormdb.h"
#include "service/ormdb/query.h"
#include "service/ormdb/query_detail.h"
#include "service/util/array/array.h"
#include "service/util/formatx/dynamic_time.h"
#include "service/util/timex/timex.h"

namespace service::ormdb {

namespace detail {

std::string Printed(const json::Value& v) {
  if (v.is_string()) return v.get<std::string>();
  // unsigned first: is_number_integer holds for unsigned values too
  if (v.is_number_unsigned()) return std::to_string(v.get<uint64_t>());
  if (v.is_number_integer()) return std::to_string(v.get<int64_t>());
  if (v.is_number_float()) return fmt::format("{}", v.get<double>());
  if (v.is_boolean()) return v.get<bool>() ? "true" : "false";
  if (v.is_null()) return "<nil>";
  if (auto t = service::formatx::ValueTime(v)) return FormatDBTime(*t);
  if (auto text = LiteralTextOf(v)) return *text;
  // lists and maps the way the platform prints them: [a b], map[k:v] with the keys in order
  if (v.is_array()) {
    std::string out = "[";
    for (size_t i = 0; i < v.size(); ++i) out += (i ? " " : "") + Printed(v[i]);
    return out + "]";
  }
  if (v.is_object()) {
    std::string out = "map[";
    bool first = true;
    for (const auto& [k, e] : v.items()) {
      out += (first ? "" : " ") + k + ":" + Printed(e);
      first = false;
    }
    return out + "]";
  }
  return v.dump();
}

}  // namespace detail

using detail::Printed;

namespace {
constexpr std::uint8_t kLiteralSubtype = 0x6c;
}  // namespace

json::Value LiteralText(std::string_view text) {
  return json::Value::binary(std::vector<std::uint8_t>(text.begin(), text.end()), kLiteralSubtype);
}

std::optional<std::string> LiteralTextOf(const json::Value& v) {
  if (!v.is_binary()) return std::nullopt;
  const auto& b = v.get_binary();
  if (!b.has_subtype() || b.subtype() != kLiteralSubtype) return std::nullopt;
  return std::string(b.begin(), b.end());
}

errors::Error QueryError(std::string message) { return errors::Coded(errors::code::kBadRequest, "{}", message); }

// ---- statements ----

Bound Finish(const Dialect& d, const Fragment& f, int first) {
  Bound b;
  b.sql.reserve(f.sql.size() + 8);
  int n = first;
  for (char c : f.sql) {
    if (c == kArg)
      b.sql += d.Placeholder(n++);
    else
      b.sql += c;
  }
  b.params = f.args;
  b.fields = f.fields;
  b.fields.resize(b.params.size());
  return b;
}

void Fragment::AddValues(const Fragment& f) {
  fields.resize(args.size());
  args.insert(args.end(), f.args.begin(), f.args.end());
  fields.insert(fields.end(), f.fields.begin(), f.fields.begin() + std::min(f.fields.size(), f.args.size()));
}

Fragment Statement::Joined(std::string_view op) const {
  Fragment out;
  if (conds.empty()) return out;
  out.sql = "(";
  for (size_t i = 0; i < conds.size(); ++i) {
    if (i) out.sql += op;
    out.sql += conds[i].sql;
    out.AddValues(conds[i]);
  }
  out.sql += ")";
  return out;
}

Fragment Statement::WhereClause() const {
  Fragment out;
  for (size_t i = 0; i < conds.size(); ++i) {
    out.sql += i ? " AND " : " WHERE ";
    out.sql += conds[i].sql;
    out.AddValues(conds[i]);
  }
  return out;
}

std::string Statement::Tail(bool paging) const {
  std::string s;
  for (size_t i = 0; i < groups.size(); ++i) s += (i ? "," : " GROUP BY ") + groups[i];
  if (!paging) return s;
  for (size_t i = 0; i < orders.size(); ++i) s += (i ? "," : " ORDER BY ") + orders[i];
  if (limit) s += fmt::format(" LIMIT {}", *limit);
  if (offset && *offset > 0) s += fmt::format(" OFFSET {}", *offset);
  return s;
}

Bound Statement::Select(std::string_view table) const {
  Fragment f;
  const bool by_key = !page_key.empty() && offset && *offset > 0 && limit && !orders.empty();
  f.sql = distinct ? "SELECT DISTINCT " : "SELECT ";
  if (selects.empty()) {
    f.sql += by_key ? "page_rows.*" : "*";
  } else {
    for (size_t i = 0; i < selects.size(); ++i) f.sql.append(i ? "," : "").append(selects[i]);
  }
  f.sql += " FROM ";
  f.sql += table;
  auto w = WhereClause();
  f.AddValues(w);
  if (by_key) {
    // the skipped rows are counted in an index of the order and the key, and only the page's rows are
    // read; the joined keys bear a name no column has, so every other name still means the table's
    const std::string key = dialect_->Quote(page_key), alias = dialect_->Quote("__page_key");
    f.sql += " AS page_rows JOIN (SELECT " + key + " AS " + alias + " FROM " + std::string(table) + w.sql + Tail(true) +
             ") AS page_keys ON page_rows." + key + " = page_keys." + alias;
    for (size_t i = 0; i < orders.size(); ++i) f.sql += (i ? "," : " ORDER BY ") + orders[i];
    return Finish(*dialect_, f);
  }
  f.sql += w.sql;
  f.sql += Tail(true);
  return Finish(*dialect_, f);
}

Bound Statement::Count(std::string_view table) const {
  auto w = WhereClause();
  Fragment f;
  if (groups.empty() && !distinct) {
    f.sql = "SELECT count(*) FROM " + std::string(table) + w.sql;
  } else {
    Statement inner = *this;
    inner.orders.clear();
    inner.limit.reset();
    inner.offset.reset();
    // one row per group is all a count needs; the select list could even name an alias twice, which a
    // derived table refuses
    if (!distinct) inner.selects = {"1"};
    auto b = inner.Select(table);
    // the inner statement is finished already; count its rows
    return Bound{"SELECT count(*) FROM (" + b.sql + ") AS count_rows", std::move(b.params), std::move(b.fields)};
  }
  f.AddValues(w);
  return Finish(*dialect_, f);
}

// ---- names ----

std::string GetField(const Dialect& d, std::string_view field) { return d.Quote(field); }

namespace {

bool IsTime(const json::Value& v) { return service::formatx::ValueTime(v).has_value(); }

}  // namespace

std::string GetFieldByValue(const Dialect& d, std::string_view field, const json::Value& operand) {
  const std::string q = GetField(d, field);
  if (!IsTime(operand)) return q;
  if (d.Name() == "mysql") return "DATE_FORMAT(" + q + ",'%Y-%m-%d %H:%i:%s')";
  if (d.Name() == "sqlite") return "strftime('%Y-%m-%d %H:%M:%S'," + q + ")";
  return q;
}

namespace {

// A text inside single quotes of an SQL literal.
std::string Literal(const Dialect& d, std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '\0') continue;
    if (c == '\'') out += '\'';
    // MySQL reads a backslash in a literal as an escape
    if (c == '\\' && d.Name() == "mysql") out += '\\';
    out += c;
  }
  return out;
}

}  // namespace

std::string JsonFilter(const Dialect& d, std::string_view field) {
  auto parts = service::array::Split(field, '.');
  if (parts.size() == 1) return std::string(field);
  if (d.Name() == "postgres") {
    std::string s = "json_extract_path_text(" + d.Quote(parts[0]) + "::json";
    for (size_t i = 1; i < parts.size(); ++i) s += ",'" + Literal(d, parts[i]) + "'";
    return s + ")";
  }
  std::string path = "$";
  for (size_t i = 1; i < parts.size(); ++i) {
    std::string key;
    for (char c : parts[i]) {
      if (c == '"' || c == '\\') key += '\\';
      key += c;
    }
    path += ".\"" + key + "\"";
  }
  return "JSON_EXTRACT(" + MySQLDialect().Quote(parts[0]) + ",'" + Literal(d, path) + "')";
}

std::vector<std::string> GetColumns(const Schema& s) {
  std::vector<std::string> out;
  out.reserve(s.columns.size());
  for (const auto& c : s.columns) {
    if (!c.name.empty()) out.push_back(c.name);
  }
  return out;
}

// ---- times ----

namespace {

// A converted local clock reading "YYYY-MM-DD hh:mm:ss" as a point in time.
void LocalText(json::Value& v) {
  if (!v.is_string()) return;
  const auto& s = v.get_ref<const std::string&>();
  if (s.size() != 19 || s[4] != '-' || s[10] != ' ') return;
  auto t = service::timex::ConvertStringToTime(service::timex::FormatTimeFormat(s), s, service::timex::Zone::Local());
  if (t) v = service::formatx::TimeValue(*t);
}

// The filter with the value of every field (outside the "$or"/"$and" lists) replaced by a text that
// always converts, so that the conversion shows which keys it takes for time fields.
json::Value Probe(const json::Value& m) {
  json::Value out = json::Value::object();
  for (const auto& [k, v] : m.items()) {
    if (k == "$or" || k == "$and") {
      json::Value list = json::Value::array();
      if (v.is_array()) {
        for (const auto& e : v) list.push_back(e.is_object() ? Probe(e) : json::Value());
      }
      out[k] = std::move(list);
    } else {
      out[k] = "今天";
    }
  }
  return out;
}

// Under a time field every time text, wherever it stands ("$not", "$in", ...), becomes a point in
// time, so that relative texts the walk leaves (under "$not") compare as times too.
void DeepTimes(ctx::Time now, json::Value& v) {
  if (v.is_object()) {
    for (auto& [k, e] : v.items()) {
      if (k != "$regex") DeepTimes(now, e);  // a pattern stays a text
    }
    return;
  }
  if (v.is_array()) {
    for (auto& e : v) DeepTimes(now, e);
    return;
  }
  if (!v.is_string()) return;
  auto r = service::formatx::GenerateDynamicFormatTime(now, v.get_ref<const std::string&>());
  if (!r) return;
  if (!r->range.empty()) {
    for (auto& b : r->range) LocalText(b);
    v = std::move(r->range);
    return;
  }
  if (r->value.is_string()) {
    LocalText(r->value);
    if (service::formatx::ValueTime(r->value)) v = std::move(r->value);
  }
}

void Fix(ctx::Time now, const json::Value& probe, json::Value& real) {
  if (!real.is_object()) return;
  for (const auto& [k, p] : probe.items()) {
    auto r = real.find(k);
    if (r == real.end()) continue;
    if (p.is_array()) {
      if (!r->is_array() || r->size() != p.size()) continue;
      for (size_t i = 0; i < p.size(); ++i) {
        if (p[i].is_object()) Fix(now, p[i], (*r)[i]);
      }
    } else if (p.is_object()) {
      DeepTimes(now, *r);
    }
  }
}

}  // namespace

void ConvertFilterTimes(json::Value& filter, const ColumnDescriptions& cols, const ctx::Clock& clock) {
  if (!filter.is_object()) return;
  json::Value probe = Probe(filter);
  service::formatx::FormatDynamicTimeRangeMap(filter, cols, clock);
  service::formatx::FormatDynamicTimeRangeMap(probe, cols, clock);
  Fix(clock.Now(), probe, filter);
}

// ---- conditions ----

namespace {

bool Dotted(std::string_view field) { return field.find('.') != std::string_view::npos; }

// One bound value; `seconds` binds a point in time as the column text of GetFieldByValue reads it.
errors::Result<Value> Bind(const Dialect& d, const json::Value& v, bool seconds = false) {
  if (v.is_null()) return Value{};
  if (v.is_boolean()) return Value{v.get<bool>()};
  if (v.is_number_unsigned()) {  // before is_number_integer, which holds for it too
    auto u = v.get<uint64_t>();
    if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return Value{static_cast<int64_t>(u)};
    return Value{static_cast<double>(u)};
  }
  if (v.is_number_integer()) return Value{v.get<int64_t>()};
  if (v.is_number_float()) return Value{v.get<double>()};
  if (v.is_string()) return Value{v.get<std::string>()};
  if (auto t = service::formatx::ValueTime(v)) {
    if (seconds) return Value{FormatDBLocalTime(*t).substr(0, 19)};
    return Value{d.TimeParam(*t)};
  }
  return errors::Fail(QueryError(fmt::format("查询条件的值不能是对象或数组: {}", v.dump())));
}

// A list as one PostgreSQL array value: every element quoted, NULL as such.
errors::Result<Value> ArrayLiteral(const Dialect& d, const json::Value& list) {
  std::string out = "{";
  for (size_t i = 0; i < list.size(); ++i) {
    auto b = Bind(d, list[i]);
    if (!b) return errors::Fail(b.error());
    if (i) out += ',';
    if (std::holds_alternative<std::monostate>(*b)) {
      out += "NULL";
      continue;
    }
    std::string text;
    if (auto* v = std::get_if<bool>(&*b)) {
      text = *v ? "true" : "false";
    } else if (auto* n = std::get_if<int64_t>(&*b)) {
      text = std::to_string(*n);
    } else if (auto* x = std::get_if<double>(&*b)) {
      text = fmt::format("{}", *x);
    } else {
      text = std::get<std::string>(*b);
    }
    out += '"';
    for (char ch : text) {
      if (ch == '"' || ch == '\\') out += '\\';
      out += ch;
    }
    out += '"';
  }
  return Value{out + "}"};
}

// "<column> <op> ?" with a list operand as a parenthesised list ("(NULL)" when empty). On PostgreSQL a
// long IN or NOT IN list is one array value ("= ANY(?)", "<> ALL(?)"): any length in one statement,
// read in one pass over the rows.
errors::Error TextCond(Statement& st, std::string_view field, const std::string& column, std::string_view op,
                       const json::Value& operand, bool seconds) {
  Fragment f;
  if (operand.is_array() && operand.size() > kListLimit && st.dialect().Name() == "postgres" &&
      (op == "IN" || op == "NOT IN")) {
    auto a = ArrayLiteral(st.dialect(), operand);
    if (!a) return a.error();
    f.sql = column + (op == "IN" ? " = ANY(" : " <> ALL(") + kArg + ")";
    f.Bind(std::move(*a), field);
    st.Where(std::move(f));
    return nullptr;
  }
  f.sql = column + " " + std::string(op) + " ";
  if (operand.is_array()) {
    if (operand.empty()) {
      f.sql += "(NULL)";
    } else {
      f.sql += "(";
      for (size_t i = 0; i < operand.size(); ++i) {
        auto b = Bind(st.dialect(), operand[i]);
        if (!b) return b.error();
        f.sql += i ? "," : "";
        f.sql += kArg;
        f.Bind(std::move(*b), field);
      }
      f.sql += ")";
    }
  } else {
    auto b = Bind(st.dialect(), operand, seconds);
    if (!b) return b.error();
    f.sql += kArg;
    f.Bind(std::move(*b), field);
  }
  st.Where(std::move(f));
  return nullptr;
}

void Fixed(Statement& st, std::string sql) { st.Where(Fragment{std::move(sql), {}}); }

// Equality (or its negation) of a quoted column: IN for a list, IS NULL for null.
errors::Error Equality(Statement& st, std::string_view field, const json::Value& v, bool negate) {
  const std::string column = GetField(st.dialect(), field);
  if (v.is_null()) {
    Fixed(st, column + (negate ? " IS NOT NULL" : " IS NULL"));
    return nullptr;
  }
  if (v.is_array()) return TextCond(st, field, column, negate ? "NOT IN" : "IN", v, false);
  return TextCond(st, field, column, negate ? "<>" : "=", v, false);
}

// The value at a JSON path inside a column equals the operand.
errors::Error JsonEquality(Statement& st, std::string_view field, const json::Value& v) {
  const auto& d = st.dialect();
  auto parts = service::array::Split(field, '.');
  std::vector<std::string> keys(parts.begin() + 1, parts.end());
  if (v.is_array() || v.is_object()) {
    return QueryError(fmt::format("字段 {} 的查询值不能是对象或数组", field));
  }
  Fragment f;
  if (d.Name() == "postgres") {
    f.sql = "json_extract_path_text(" + d.Quote(parts[0]) + "::json";
    for (auto& k : keys) {
      f.sql += ",";
      f.sql += kArg;
      f.args.emplace_back(k);
    }
    f.sql += ")";
    f.sql += " = ";
    f.sql += kArg;
    // the path's value is read as text; null is bound as such and matches no row
    f.Bind(v.is_null() ? Value{} : Value{Printed(v)}, field);
  } else {
    std::string path = "$";
    for (auto& k : keys) path += "." + k;
    // MariaDB's JSON_EXTRACT gives JSON text ("\"auto\""), so the value is unquoted before comparing
    f.sql = d.Name() == "mysql" ? "JSON_UNQUOTE(JSON_EXTRACT(" + d.Quote(parts[0]) + "," + kArg + "))"
                                : "JSON_EXTRACT(" + d.Quote(parts[0]) + "," + kArg + ")";
    f.args.emplace_back(path);
    if (v.is_boolean() && d.Name() == "mysql") {
      f.sql += " = ";
      f.sql += kArg;
      f.Bind(std::string(v.get<bool>() ? "true" : "false"), field);
    } else if (v.is_boolean()) {
      f.sql += v.get<bool>() ? " = true" : " = false";
    } else {
      auto b = Bind(d, v);
      if (!b) return b.error();
      f.sql += " = ";
      f.sql += kArg;
      f.Bind(std::move(*b), field);
    }
  }
  st.Where(std::move(f));
  return nullptr;
}

// The escape character of literal matches: the same on every server, where a backslash is not.
constexpr char kLikeEscape = '!';

// A LIKE condition: "<column> [NOT ]LIKE ?", with the ESCAPE clause of a literal pattern.
struct Like {
  std::string pattern;
  bool literal = false;
};

Fragment LikeCondition(std::string_view field, const std::string& column, bool negate, Like like) {
  Fragment f{column + (negate ? " NOT LIKE " : " LIKE ") + kArg, {}};
  if (like.literal) f.sql += std::string(" ESCAPE '") + kLikeEscape + "'";
  f.Bind(std::move(like.pattern), field);
  return f;
}

// The LIKE pattern of a "$regex" operand; nullopt when nothing is to be added. An operand that is no
// text matches its printed form; a literal text matches as it stands.
errors::Result<std::optional<Like>> LikePattern(std::string_view, const json::Value& v) {
  if (auto text = LiteralTextOf(v)) {
    if (text->empty()) return std::optional<Like>();
    std::string p = "%";
    for (char ch : *text) {
      if (ch == '%' || ch == '_' || ch == kLikeEscape) p += kLikeEscape;
      p += ch;
    }
    return std::optional<Like>(Like{p + "%", true});
  }
  if (!v.is_string()) return std::optional<Like>(Like{"%" + Printed(v) + "%"});
  const auto& s = v.get_ref<const std::string&>();
  if (s.empty()) return std::optional<Like>();
  if (s.front() == '^') {
    if (s.size() > 1) return std::optional<Like>(Like{s.substr(1) + "%"});
    return std::optional<Like>(Like{"^%"});
  }
  if (s.back() == '$') return std::optional<Like>(Like{"%" + s.substr(0, s.size() - 1)});
  return std::optional<Like>(Like{"%" + s + "%"});
}

// A relative time under a comparison arrives as its range {$gte, $lt} and is compared with the range
// as a whole: "$gte" and "$lt" take its start, "$gt" and "$lte" its end. So "$lt" 前30天 means older
// than the last 30 days, and "$gt" 今天 later than today.
const json::Value& ComparisonOperand(std::string_view key, const json::Value& v) {
  if (v.is_object() && v.size() == 2 && v.contains("$gte") && v.contains("$lt")) {
    return (key == "$gte" || key == "$lt") ? v["$gte"] : v["$lt"];
  }
  return v;
}

std::string_view ComparisonOp(std::string_view key) {
  if (key == "$gt") return ">";
  if (key == "$gte") return ">=";
  if (key == "$lt") return "<";
  if (key == "$lte") return "<=";
  return {};
}

std::string_view InvertedOp(std::string_view key) {
  if (key == "$gt") return "<=";
  if (key == "$gte") return "<";
  if (key == "$lt") return ">=";
  if (key == "$lte") return ">";
  return {};
}

errors::Error Or(Statement& st, const json::Value& v);
errors::Error And(Statement& st, const json::Value& v);
errors::Error FilterEntry(Statement& st, const std::string& key, const json::Value& v);

errors::Error PlainValue(Statement& st, std::string_view field, const json::Value& v) {
  const auto& d = st.dialect();
  if (v.is_array()) {
    if (!Dotted(field))
      return TextCond(st, field, GetField(d, field), "IN", service::array::RemoveDuplicates(v), false);
    if (v.empty()) {
      Fixed(st, "1 = 0");  // an empty list matches no row, as IN (NULL) does
      return nullptr;
    }
    Statement g = st.Group();
    for (const auto& e : v) {
      if (auto err = JsonEquality(g, field, e)) return err;
    }
    auto f = g.Joined(" OR ");
    if (!f.sql.empty()) st.Where(std::move(f));
    return nullptr;
  }
  if (v.is_object()) {
    for (const auto& [k, e] : v.items()) {
      if (auto err = queryOperator(st, field, k, e)) return err;
    }
    return nullptr;
  }
  if (Dotted(field)) return JsonEquality(st, field, v);
  return Equality(st, field, v, false);
}

errors::Error Not(Statement& st, std::string_view field, const json::Value& v) {
  const std::string column = GetField(st.dialect(), field);
  if (!v.is_object()) return Equality(st, field, v, true);
  Statement inverted = st.Group();
  for (const auto& [k, e] : v.items()) {
    if (auto op = InvertedOp(k); !op.empty()) {
      if (auto err = TextCond(inverted, field, column, op, ComparisonOperand(k, e), false)) return err;
    } else if (k == "$in") {
      if (auto err = Equality(st, field, service::array::RemoveDuplicates(e), true)) return err;
    } else if (k == "$regex") {
      auto p = LikePattern(field, e);
      if (!p) return p.error();
      if (*p) st.Where(LikeCondition(field, column, true, std::move(**p)));
    } else {
      return QueryError(fmt::format("字段 {} 的 $not 不支持操作符 {}", field, k));
    }
  }
  auto f = inverted.Joined(" OR ");
  if (!f.sql.empty()) st.Where(std::move(f));
  return nullptr;
}

// The group of "$or" (alternatives joined by OR) or "$and" (joined by AND).
errors::Error Junction(Statement& st, const json::Value& v, std::string_view name, std::string_view op) {
  Statement outer = st.Group();
  if (v.is_array()) {
    // elements that are no maps add nothing; a list without any map is as empty as [], which an update
    // or a delete must not read as "no condition"
    if (std::none_of(v.begin(), v.end(), [](const json::Value& e) { return e.is_object(); })) {
      return QueryError(fmt::format("{} 的条件列表不能为空", name));
    }
    for (const auto& e : v) {
      if (!e.is_object()) continue;
      Statement g = st.Group();
      for (const auto& [k, x] : e.items()) {
        if (auto err = FilterEntry(g, k, x)) return err;
      }
      auto f = g.Joined(" AND ");
      if (!f.sql.empty()) outer.Where(std::move(f));
    }
    auto f = outer.Joined(op);
    if (!f.sql.empty()) st.Where(std::move(f));
    return nullptr;
  }
  if (v.is_object()) {
    if (v.empty()) return QueryError(fmt::format("{} 的条件不能为空", name));
    for (const auto& [k, x] : v.items()) {
      if (auto err = Equality(outer, k, x, false)) return err;
    }
    st.Where(outer.Joined(" AND "));
    return nullptr;
  }
  return QueryError(fmt::format("{} 的条件格式不正确", name));
}

errors::Error Or(Statement& st, const json::Value& v) { return Junction(st, v, "$or", " OR "); }
errors::Error And(Statement& st, const json::Value& v) { return Junction(st, v, "$and", " AND "); }

// One entry of the filter (or of an element of "$or"/"$and"): the key names a column unless it is
// one of the two junctions.
errors::Error FilterEntry(Statement& st, const std::string& key, const json::Value& v) {
  if (key.starts_with('$') && key != "$or" && key != "$and") {
    return QueryError(fmt::format("未知的查询操作符: {}", key));
  }
  return queryOperator(st, key, key, v);
}

}  // namespace

errors::Error queryOperator(Statement& st, std::string_view field, std::string_view key, const json::Value& value) {
  const auto& d = st.dialect();
  const std::string column = GetFieldByValue(d, field, value);
  const bool seconds = column != GetField(d, field);
  if (key == "$eq") {
    if (Dotted(field)) return JsonEquality(st, field, value);
    return TextCond(st, field, column, "=", value, seconds);
  }
  if (key == "$ne") {
    if (value.is_null()) {
      Fixed(st, column + " IS NOT NULL");
      return nullptr;
    }
    return TextCond(st, field, column, "!=", value, seconds);
  }
  if (auto op = ComparisonOp(key); !op.empty()) {
    const json::Value& operand = ComparisonOperand(key, value);
    const std::string c = GetFieldByValue(d, field, operand);
    return TextCond(st, field, c, op, operand, c != GetField(d, field));
  }
  if (key == "$in" || key == "$nin") {
    // dropping the condition would widen an update or a delete to every row
    if (!value.is_array()) return QueryError(fmt::format("字段 {} 的 {} 值必须是数组", field, key));
    return TextCond(st, field, column, key == "$in" ? "IN" : "NOT IN", service::array::RemoveDuplicates(value), false);
  }
  if (key == "$regex") {
    auto p = LikePattern(field, value);
    if (!p) return p.error();
    if (*p) st.Where(LikeCondition(field, column, false, std::move(**p)));
    return nullptr;
  }
  if (key == "$exists") {
    if (!value.is_boolean()) return QueryError(fmt::format("字段 {} 的 $exists 值必须是布尔值", field));
    Fixed(st, column + (value.get<bool>() ? " IS NOT NULL" : " IS NULL"));
    return nullptr;
  }
  if (key == "$not") return Not(st, field, value);
  if (key == "$or") return Or(st, value);
  if (key == "$and") return And(st, value);
  // any other key, an unknown operator included, takes the value as the field's own
  return PlainValue(st, field, value);
}

errors::Error queryFilter(Statement& st, QueryOption& q) {
  if (q.Filter.is_null()) return nullptr;
  if (!q.Filter.is_object()) return QueryError("查询条件必须是对象");
  ConvertFilterTimes(q.Filter, {}, st.clock());
  for (const auto& [k, v] : q.Filter.items()) {
    if (auto err = FilterEntry(st, k, v)) return err;
  }
  return nullptr;
}

errors::Error queryFilterTable(Statement& st, QueryOption& q, const ColumnDescriptions& cols) {
  ConvertFilterTimes(q.Filter, cols, st.clock());
  return queryFilter(st, q);
}

std::string ormdb::GetField(std::string_view field) const { return service::ormdb::GetField(db_->dialect(), field); }
size_t ormdb::ListLimit() const { return db_->dialect().Name() == "postgres" ? 0 : kListLimit; }
std::string ormdb::JsonFilter(std::string_view field) const {
  return service::ormdb::JsonFilter(db_->dialect(), field);
}
std::vector<std::string> ormdb::GetColumns(const Schema& s) const { return service::ormdb::GetColumns(s); }

}  // namespace service::ormdb
