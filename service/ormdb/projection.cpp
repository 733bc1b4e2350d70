// Select list, aggregates, grouping by columns and date buckets, order and paging of a query object.
#include <fmt/format.h>

#include <algorithm>
#include <cctype>

#include "service/ormdb/query.h"
#include "service/ormdb/query_detail.h"

namespace service::ormdb {

using detail::Printed;

// Keys match in any letter case, so "Format" and "format" are the same, and other keys are
// skipped. A key that is absent leaves its member empty; only a value that is not text, or an
// operand that is not an object, is an error.
errors::Result<GroupDateToString> ReadGroupDateToString(const json::Value& m) {
  if (!m.is_object()) return errors::Fail(QueryError("$dateToString 的值必须是对象"));
  GroupDateToString g;
  for (const auto& [k, v] : m.items()) {
    std::string lower;
    for (char c : k) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower != "format" && lower != "date") continue;
    if (!v.is_string()) return errors::Fail(QueryError(fmt::format("$dateToString 的 {} 必须是文本", k)));
    (lower == "format" ? g.Format : g.Date) = v.get<std::string>();
  }
  return g;
}

// Edits the caller's projection in place and returns the same object. Without a record type, or
// with a projection that is not an object, nothing is removed.
json::Value& filterProject(const Schema* result, json::Value& projection) {
  if (!result || !projection.is_object()) return projection;
  for (auto it = projection.begin(); it != projection.end();) {
    if (result->Find(it.key()))
      ++it;
    else
      it = projection.erase(it);
  }
  return projection;
}

// Removes sort keys that are not columns of the record type, in the caller's own map. Without a
// record type all keys stay.
std::map<std::string, int64_t>& filterSort(const Schema* result, std::map<std::string, int64_t>& sort) {
  if (!result) return sort;
  std::erase_if(sort, [&](const auto& e) { return result->Find(e.first) == nullptr; });
  return sort;
}

namespace {

// An item equal to one already listed is dropped, so the first occurrence sets its place in the
// select list.
void AddItem(QueryOption& q, SelectItem item) {
  for (const auto& i : q.project) {
    if (i == item) return;
  }
  q.project.push_back(std::move(item));
}

}  // namespace

void WorkingProjection(QueryOption& q) {
  q.project.clear();
  if (!q.Project.is_object()) return;
  // Only the keys count: each non-empty one becomes a column, whatever its value is.
  for (const auto& [k, v] : q.Project.items()) {
    if (!k.empty()) AddItem(q, SelectItem{k, {}});
  }
}

namespace {

// An empty result means an unknown operator, which Aggregates skips without an error. $first and
// $last yield the smallest and largest value of the group, regardless of row order, and $count on
// a column leaves out its NULLs, as SQL's count does.
std::string_view AggregateFunction(std::string_view op) {
  if (op == "$sum") return "sum";
  if (op == "$avg") return "avg";
  if (op == "$max") return "max";
  if (op == "$min") return "min";
  if (op == "$count") return "count";
  if (op == "$first") return "min";
  if (op == "$last") return "max";
  return {};
}

// Removes one leading "$" at most: "$price" and "price" both give "price".
std::string StripDollar(std::string_view s) {
  if (!s.empty() && s.front() == '$') s.remove_prefix(1);
  return std::string(s);
}

// Bytes from 0x80 up are the parts of multi-byte UTF-8 characters, so names in Chinese, for
// example, pass.
bool NameByte(unsigned char c) { return std::isalnum(c) || c == '_' || c >= 0x80; }

// An aggregate's expression: field names (quoted here), numbers, + - * / and parentheses only.
errors::Result<std::string> Arithmetic(const Dialect& d, const json::Value& v) {
  // A JSON number needs no parsing and may be negative, unlike a number within a text, where a
  // leading sign is refused.
  if (v.is_number()) return Printed(v);
  auto bad = [&] { return errors::Fail(QueryError(fmt::format("聚合表达式格式不正确: {}", v.dump()))); };
  if (!v.is_string()) return bad();
  const auto& s = v.get_ref<const std::string&>();
  std::string out;
  int depth = 0;
  bool operand = false;  // the last token was a name, a number or ")"
  size_t i = 0;
  // Operands and operators have to alternate, which `operand` tracks. For "price*(qty-1)": the
  // name sets it, "*" clears it, "(" raises depth to 1, "qty" sets it, "-" clears it, "1" sets it
  // and ")" brings depth back to 0. The output is the same text with both names quoted.
  while (i < s.size()) {
    const unsigned char c = s[i];
    // Spaces are not copied to the output. "a b" still fails, because the second name meets
    // `operand` already set.
    if (c == ' ') {
      ++i;
      continue;
    }
    // A point starts a number only when a digit follows, as in ".5". In "1.2.3" the number ends
    // after "1.2", and ".3" is then refused as a second operand.
    if (std::isdigit(c) || (c == '.' && i + 1 < s.size() && std::isdigit(static_cast<unsigned char>(s[i + 1])))) {
      if (operand) return bad();
      size_t j = i;
      bool point = false;
      while (j < s.size() && (std::isdigit(static_cast<unsigned char>(s[j])) || (s[j] == '.' && !point))) {
        point = point || s[j] == '.';
        ++j;
      }
      // Refuses a number that runs into a name, such as "2x"; "1e5" falls under the same rule, so
      // exponents are not accepted in a text.
      if (j < s.size() && NameByte(static_cast<unsigned char>(s[j]))) return bad();
      out += s.substr(i, j - i);
      i = j;
      operand = true;
    } else if (NameByte(c) || c == '$') {
      if (operand) return bad();
      size_t j = i + (c == '$' ? 1 : 0);
      const size_t start = j;
      while (j < s.size() && NameByte(static_cast<unsigned char>(s[j]))) ++j;
      // A "$" with no name after it.
      if (j == start) return bad();
      out += d.Quote(s.substr(start, j - start));
      i = j;
      operand = true;
    } else if (c == '+' || c == '-' || c == '*' || c == '/') {
      if (!operand) return bad();
      out += static_cast<char>(c);
      ++i;
      operand = false;
    } else if (c == '(') {
      // A "(" straight after a name would be a function call, so it is refused.
      if (operand) return bad();
      out += '(';
      ++depth;
      ++i;
    } else if (c == ')') {
      if (!operand || depth == 0) return bad();
      out += ')';
      --depth;
      ++i;
    } else {
      return bad();
    }
  }
  // Catches an empty text, a trailing operator as in "a+" and an unclosed parenthesis.
  if (!operand || depth != 0) return bad();
  return out;
}

errors::Error Aggregates(Statement& st, QueryOption& q) {
  if (!q.GroupFields.is_object() || q.GroupFields.empty()) return nullptr;
  const auto& d = st.dialect();
  // The select list starts anew from the aggregates. Grouping appends its columns afterwards, so
  // it has to run after this function or they would be lost.
  q.project.clear();
  for (const auto& [alias, agg] : q.GroupFields.items()) {
    if (!agg.is_object()) continue;
    for (const auto& [op, operand] : agg.items()) {
      // Two shapes are accepted: {total: {$sum: "$price"}} with a single field or number, and the
      // nested one, whose operand is an arithmetic expression.
      if (operand.is_object()) {
        // the outer key is not read: {total: {expr: {$sum: "price*qty"}}}
        for (const auto& [inner_op, expr] : operand.items()) {
          auto inner_fn = AggregateFunction(inner_op);
          if (inner_fn.empty()) continue;
          auto e = Arithmetic(d, expr);
          if (!e) return e.error();
          AddItem(q, SelectItem{{}, fmt::format("{}({}) AS {}", inner_fn, *e, d.Quote(alias))});
        }
        continue;
      }
      auto fn = AggregateFunction(op);
      if (fn.empty()) continue;
      std::string arg;
      // The whole text is one column name here, so "price*qty" would be quoted as a single name;
      // expressions need the nested shape.
      if (operand.is_string()) {
        arg = d.Quote(StripDollar(operand.get<std::string>()));
      } else if (operand.is_number()) {
        // {$sum: 1} becomes sum(1), which counts the group's rows.
        arg = Printed(operand);
      } else {
        continue;
      }
      AddItem(q, SelectItem{{}, fmt::format("{}({}) AS {}", fn, arg, d.Quote(alias))});
    }
  }
  return nullptr;
}

// An unknown key gives an empty format, which makes Grouping skip the bucket. A dialect other than
// "postgres" and "mysql" gets the strftime column. The columns are not interchangeable: minutes
// are "%i" in MySQL, where "%M" is the month's name, but "%M" in strftime.
std::string_view BucketFormat(std::string_view dialect, std::string_view key) {
  struct Row {
    std::string_view key, pg, my, lite;
  };
  static constexpr Row rows[] = {
      {"$year", "YYYY", "%Y", "%Y"},     {"$month", "MM", "%m", "%m"},    {"$week", "WW", "%U", "%W"},
      {"$dayOfMonth", "DD", "%d", "%d"}, {"$dayOfWeek", "D", "%w", "%w"}, {"$dayOfYear", "MM-DD", "%m-%d", "%m-%d"},
      {"$hour", "HH24", "%H", "%H"},     {"$minute", "MI", "%i", "%M"},
  };
  for (const auto& r : rows) {
    if (r.key == key) return dialect == "postgres" ? r.pg : dialect == "mysql" ? r.my : r.lite;
  }
  return {};
}

// The format is looked up as a whole, not translated piece by piece: "%Y-%m-%dT%H:00:00" gives
// "%Y-%m-%d %H:00:00" for MySQL, while a format that is not listed gives an empty result. A new
// format therefore needs a row here with a text for each dialect.
std::string_view DateToStringFormat(std::string_view dialect, std::string_view format, bool table) {
  struct Row {
    std::string_view format, pg, my, lite;
  };
  static constexpr Row rows[] = {
      {"%Y", "YYYY", "%Y", "%Y"},
      {"%Y-%V", "YYYY-WW", "%Y-%U", "%Y-%W"},
      {"%Y-%m", "YYYY-MM", "%Y-%m", "%Y-%m"},
      {"%Y-%m-%d", "YYYY-MM-DD", "%Y-%m-%d", "%Y-%m-%d"},
      {"%Y-%m-%dT%H:%M:00", "YYYY-MM-DD HH24:MI:00", "%Y-%m-%d %H:%i:00", "%Y-%m-%d %H:%M:00"},
      {"%Y-%m-%dT%H:00:00", "YYYY-MM-DD HH24:00:00", "%Y-%m-%d %H:00:00", "%Y-%m-%d %H:00:00"},
  };
  // `table` changes the week format alone, so this case has to come before the shared rows, which
  // list the same format.
  if (table && format == "%Y-%V") {
    return dialect == "postgres" ? "YYYY-MM-DD" : dialect == "mysql" ? "%Y-%u" : "%Y-%W";
  }
  for (const auto& r : rows) {
    if (r.format == format) return dialect == "postgres" ? r.pg : dialect == "mysql" ? r.my : r.lite;
  }
  return {};
}

// The bucket expression of a column (formats come from the tables above only).
std::string BucketExpr(const Dialect& d, const std::string& column, std::string_view format, bool table) {
  const std::string c = d.Quote(column);
  if (d.Name() == "postgres") {
    // to_char has no form that takes text, so the cast lets a table's column hold its dates as
    // text.
    return table ? fmt::format("to_char({}::DATE,'{}')", c, format) : fmt::format("to_char({},'{}')", c, format);
  }
  if (d.Name() == "mysql") return fmt::format("DATE_FORMAT({},'{}')", c, format);
  // strftime takes the format first and the value second, the reverse of to_char and DATE_FORMAT.
  return fmt::format("strftime('{}',{})", format, c);
}

errors::Error Grouping(Statement& st, QueryOption& q, bool table) {
  if (!q.GroupBy.is_object() || q.GroupBy.empty()) return nullptr;
  const auto& d = st.dialect();
  for (const auto& [alias, v] : q.GroupBy.items()) {
    const std::string qa = d.Quote(alias);
    if (v.is_string()) {
      const auto& text = v.get_ref<const std::string&>();
      // {city: "$addr"} groups by addr and selects it as city. An empty text means that the alias
      // is itself the column.
      if (!text.empty()) {
        const std::string qc = d.Quote(StripDollar(text));
        st.groups.push_back(qc);
        AddItem(q, SelectItem{{}, qc + " AS " + qa});
      } else {
        st.groups.push_back(qa);
        AddItem(q, SelectItem{alias, {}});
      }
      continue;
    }
    if (!v.is_object()) continue;
    for (const auto& [key, operand] : v.items()) {
      std::string_view format;
      std::string column;
      if (key == "$dateToString") {
        auto g = ReadGroupDateToString(operand);
        // A malformed $dateToString drops this bucket and is not reported to the caller.
        if (!g) continue;
        format = DateToStringFormat(d.Name(), g->Format, table);
        // With `table` set, $dateToString is the one bucket key read; for others the format stays
        // empty and the check below skips them.
        column = StripDollar(g->Date);
      } else if (!table) {
        if (!operand.is_string()) continue;
        format = BucketFormat(d.Name(), key);
        column = StripDollar(operand.get<std::string>());
      }
      // a bucket without a column would select an empty name, which no database accepts
      if (format.empty() || column.empty()) continue;
      const std::string expr = BucketExpr(d, column, format, table);
      // grouped by the expression: the alias could resolve to a column of the same name instead
      st.groups.push_back(expr);
      // One alias can hold several buckets: {t: {$year: "$at", $month: "$at"}} records two
      // expressions under "t". queryOptionPage needs them, since ordering by "t" would then be
      // ambiguous.
      st.buckets[alias].push_back(expr);
      AddItem(q, SelectItem{{}, expr + " AS " + qa});
      // Without a requested order, the first bucket's alias is sorted ascending. Sort is no longer
      // empty after that, so later aliases add nothing. This writes to the caller's query object.
      if (!table && q.Sort.empty()) q.Sort[alias] = 1;
    }
  }
  return nullptr;
}

}  // namespace

// A null or empty filter adds no condition; an array, text or number is refused. Aggregates comes
// before Grouping because it clears the select list.
errors::Error queryOptionFilter(Statement& st, QueryOption& q) {
  if (q.Filter.is_object() && !q.Filter.empty()) {
    if (auto err = queryFilter(st, q)) return err;
  } else if (!q.Filter.is_null() && !q.Filter.is_object()) {
    return QueryError("查询条件必须是对象");
  }
  if (auto err = Aggregates(st, q)) return err;
  return Grouping(st, q, false);
}

// Follows the same steps for a table known by its column descriptions, and has Grouping use the
// table forms of the buckets.
errors::Error queryOptionFilterTable(Statement& st, QueryOption& q, const ColumnDescriptions& cols) {
  if (q.Filter.is_object() && !q.Filter.empty()) {
    if (auto err = queryFilterTable(st, q, cols)) return err;
  } else if (!q.Filter.is_null() && !q.Filter.is_object()) {
    return QueryError("查询条件必须是对象");
  }
  if (auto err = Aggregates(st, q)) return err;
  return Grouping(st, q, true);
}

// Runs after queryOptionFilter or its table variant: it reads the select items, groups and buckets
// they leave behind. The select list is rebuilt on each call, while orders are appended to those
// already there.
errors::Error queryOptionPage(Statement& st, QueryOption& q) {
  const auto& d = st.dialect();
  st.selects.clear();
  for (const auto& item : q.project) st.selects.push_back(item.expr.empty() ? d.Quote(item.column) : item.expr);
  auto order = [&](const std::map<std::string, int64_t>& m) {
    // A map is walked in key order, so {b: 1, a: -1} orders by a descending, then b ascending.
    // Where the order of the keys matters, Sorts keeps it, with one map for each key. Directions
    // other than 1 and -1 are skipped.
    for (const auto& [k, dir] : m) {
      if (dir != 1 && dir != -1) continue;
      const char* way = dir == 1 ? " asc" : " desc";
      // An alias with two or more buckets is ordered by each expression in turn, all in the same
      // direction; with one bucket the alias is enough.
      if (auto b = st.buckets.find(k); b != st.buckets.end() && b->second.size() > 1) {
        for (const auto& expr : b->second) st.orders.push_back(expr + way);
      } else {
        st.orders.push_back(d.Quote(k) + way);
      }
    }
  };
  order(q.Sort);
  for (const auto& m : q.Sorts) order(m);
  st.limit.reset();
  st.offset.reset();
  // Skip takes effect only together with Limit: 20 and 10 give offset 20, limit 10. If Skip is set
  // but Limit is missing, or either is negative, both stay unset.
  if (q.Skip) {
    if (*q.Skip >= 0 && q.Limit && *q.Limit >= 0) {
      st.offset = *q.Skip;
      st.limit = *q.Limit;
    }
  } else if (q.Limit && *q.Limit >= 0) {
    st.limit = *q.Limit;
  }
  // rows of the record type, one key column, no groups and no expressions: a page behind an offset is
  // picked by its keys first
  st.page_key.clear();
  const Schema* s = st.result();
  // The key has to be a single column: one column of a composite key can repeat across rows, so it
  // could not pick out exactly the rows of a page.
  const Column* key = s ? s->Primary() : nullptr;
  if (key && st.groups.empty() && !st.distinct &&
      std::count_if(s->columns.begin(), s->columns.end(), [](const Column& c) { return c.primary(); }) == 1 &&
      std::all_of(q.project.begin(), q.project.end(), [](const SelectItem& i) { return i.expr.empty(); })) {
    st.page_key = key->name;
  }
  return nullptr;
}

// The scope keeps the bare pointer, so *q has to outlive it, and running it changes *q (select
// items, perhaps Sort). A null pointer makes it do nothing.
Scope QueryOptionScope(QueryOption* q) {
  return [q](Statement& st) -> errors::Error { return q ? queryOptionFilter(st, *q) : nullptr; };
}

// Belongs after QueryOptionScope on the same query object, whose select items it turns into SQL.
Scope QueryPageScope(QueryOption* q) {
  return [q](Statement& st) -> errors::Error { return q ? queryOptionPage(st, *q) : nullptr; };
}

}  // namespace service::ormdb

namespace service::ormdb {

namespace {

// Null, {} and [] all count as absent, while false, 0 and an empty text are kept. An empty object
// therefore comes back from FromWire as null.
std::optional<json::Value> Member(const json::Value& v) {
  if (v.is_null() || ((v.is_object() || v.is_array()) && v.empty())) return std::nullopt;
  return v;
}

}  // namespace

QueryOptionWire ToWire(const QueryOption& q) {
  // The values are matched by position, so their order has to follow the declaration of
  // QueryOptionWire.
  return QueryOptionWire{q.Limit,
                         q.Skip,
                         q.Sort,
                         Member(q.Filter),
                         q.WithCount,
                         Member(q.Project),
                         Member(q.GroupBy),
                         Member(q.GroupFields),
                         q.WithoutBody,
                         q.WithTags,
                         Member(q.Distinct),
                         q.Sorts};
}

void FromWire(QueryOptionWire&& w, QueryOption& q) {
  // Starts from a fresh object, so nothing of the old query survives, including the select items
  // in `project`, which the wire form does not carry.
  q = QueryOption{};
  q.Limit = w.Limit;
  q.Skip = w.Skip;
  q.Sort = std::move(w.Sort);
  q.Filter = w.Filter.value_or(nullptr);
  q.WithCount = w.WithCount;
  q.Project = w.Project.value_or(nullptr);
  q.GroupBy = w.GroupBy.value_or(nullptr);
  q.GroupFields = w.GroupFields.value_or(nullptr);
  q.WithoutBody = w.WithoutBody;
  q.WithTags = w.WithTags;
  q.Distinct = w.Distinct.value_or(nullptr);
  q.Sorts = std::move(w.Sorts);
}

}  // namespace service::ormdb
