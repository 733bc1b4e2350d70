// The filter of a query object as SQL conditions.
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <limits>
#include <set>

#include "errors/codes.h"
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

// The JSON path of the keys after a dotted name's column: each key quoted ($."a"."b"), so that no key
// is read as path syntax (*, **, [0]).
std::string JsonPath(const std::vector<std::string>& parts, size_t first) {
  std::string path = "$";
  for (size_t i = first; i < parts.size(); ++i) {
    path += ".\"";
    for (char c : parts[i]) {
      if (c == '"' || c == '\\') path += '\\';
      path += c;
    }
    path += '"';
  }
  return path;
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
  return "JSON_EXTRACT(" + MySQLDialect().Quote(parts[0]) + ",'" + Literal(d, JsonPath(parts, 1)) + "')";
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
  if (auto t = service::timex::ParseTime(s)) v = service::formatx::TimeValue(*t);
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
// time: an absolute one as it is written, to the fraction of a second and in the zone it names, before
// the walk would cut it to whole seconds; with `relative`, a relative one as the walk reads it, so that
// those the walk leaves (under "$not") compare as times too.
void DeepTimes(ctx::Time now, json::Value& v, bool relative) {
  if (v.is_object()) {
    for (auto& [k, e] : v.items()) {
      if (k != "$regex") DeepTimes(now, e, relative);  // a pattern stays a text
    }
    return;
  }
  if (v.is_array()) {
    for (auto& e : v) DeepTimes(now, e, relative);
    return;
  }
  if (!v.is_string()) return;
  if (auto t = service::timex::ParseTime(v.get_ref<const std::string&>())) {
    v = service::formatx::TimeValue(*t);
    return;
  }
  if (!relative) return;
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

// Runs DeepTimes over the values of `real` at the places where the converted probe shows time fields.
void AtTimeFields(ctx::Time now, const json::Value& probe, json::Value& real, bool relative) {
  if (!real.is_object()) return;
  for (const auto& [k, p] : probe.items()) {
    auto r = real.find(k);
    if (r == real.end()) continue;
    if (p.is_array()) {
      if (!r->is_array() || r->size() != p.size()) continue;
      for (size_t i = 0; i < p.size(); ++i) {
        if (p[i].is_object()) AtTimeFields(now, p[i], (*r)[i], relative);
      }
    } else if (p.is_object()) {
      DeepTimes(now, *r, relative);
    }
  }
}

}  // namespace

void ConvertFilterTimes(json::Value& filter, const ColumnDescriptions& cols, const ctx::Clock& clock) {
  if (!filter.is_object()) return;
  const ctx::Time now = clock.Now();
  json::Value probe = Probe(filter);
  service::formatx::FormatDynamicTimeRangeMap(probe, cols, clock);
  // absolute times first, so that the walk meets only relative ones (and texts that name no time)
  AtTimeFields(now, probe, filter, false);
  service::formatx::FormatDynamicTimeRangeMap(filter, cols, clock);
  AtTimeFields(now, probe, filter, true);
}

// ---- column kinds ----

namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  for (auto& ch : out) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return out;
}

std::string_view Trimmed(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

ColumnInfo Integers(int bits) {
  ColumnInfo c{ColumnKind::kInt};
  if (bits < 64) {
    c.min = -(int64_t{1} << (bits - 1));
    c.max = (int64_t{1} << (bits - 1)) - 1;
  }
  return c;
}

}  // namespace

std::optional<ColumnInfo> ColumnInfoOf(const Dialect& d, std::string_view data_type, std::string_view column_type) {
  const std::string t = Lower(data_type);
  if (d.Name() == "mysql") {
    const std::string full = Lower(column_type);
    if (t == "tinyint" && full.starts_with("tinyint(1)")) return ColumnInfo{ColumnKind::kBool};
    // an unsigned column holds numbers beyond the signed 64 bits a filter reads numbers in
    if (full.find("unsigned") != std::string::npos) return std::nullopt;
    if (t == "tinyint") return Integers(8);
    if (t == "smallint") return Integers(16);
    if (t == "mediumint") return Integers(24);
    if (t == "int" || t == "integer") return Integers(32);
    if (t == "bigint") return Integers(64);
    if (t == "decimal" || t == "float" || t == "double" || t == "real") return ColumnInfo{ColumnKind::kFloat};
    if (t == "char" || t == "varchar" || t == "tinytext" || t == "text" || t == "mediumtext" || t == "longtext" ||
        t == "enum") {
      return ColumnInfo{ColumnKind::kText};
    }
    if (t == "datetime" || t == "timestamp") return ColumnInfo{ColumnKind::kTime, 0, 0, true};
    return std::nullopt;
  }
  if (d.Name() != "postgres") return std::nullopt;
  if (t == "boolean") return ColumnInfo{ColumnKind::kBool};
  if (t == "smallint") return Integers(16);
  if (t == "integer") return Integers(32);
  if (t == "bigint") return Integers(64);
  if (t == "numeric" || t == "real" || t == "double precision") return ColumnInfo{ColumnKind::kFloat};
  if (t == "text" || t == "character varying" || t == "character") return ColumnInfo{ColumnKind::kText};
  if (t == "timestamp with time zone") return ColumnInfo{ColumnKind::kTime};
  if (t == "timestamp without time zone") return ColumnInfo{ColumnKind::kTime, 0, 0, true};
  return std::nullopt;
}

TableColumns::TableColumns(std::map<std::string, ColumnInfo> columns, const std::vector<std::string>& names,
                           bool fold_case)
    : fold_(fold_case) {
  for (auto& [name, info] : columns) columns_[Key(name)] = info;
  for (const auto& name : names) names_.insert(Key(name));
}

std::string TableColumns::Key(std::string_view name) const { return fold_ ? Lower(name) : std::string(name); }

const ColumnInfo* TableColumns::Find(std::string_view name) const {
  auto it = columns_.find(Key(name));
  return it == columns_.end() ? nullptr : &it->second;
}

bool TableColumns::Names(std::string_view name) const {
  if (names_.contains(Key(name))) return true;
  const size_t dot = name.find('.');
  return dot != std::string_view::npos && names_.contains(Key(name.substr(0, dot)));
}

namespace {

void JunctionNames(const json::Value& v, std::set<std::string>& out);

// The names under a field's value: those of its "$or" and "$and", at any depth.
void ValueNames(const json::Value& v, std::set<std::string>& out) {
  if (!v.is_object()) return;
  for (const auto& [k, e] : v.items()) {
    if (k == "$or" || k == "$and") {
      JunctionNames(e, out);
    } else {
      ValueNames(e, out);
    }
  }
}

void EntryNames(const json::Value& filter, std::set<std::string>& out) {
  if (!filter.is_object()) return;
  for (const auto& [k, v] : filter.items()) {
    if (k == "$or" || k == "$and") {
      JunctionNames(v, out);
      continue;
    }
    out.insert(k);
    ValueNames(v, out);
  }
}

void JunctionNames(const json::Value& v, std::set<std::string>& out) {
  if (v.is_array()) {
    for (const auto& e : v) EntryNames(e, out);
  } else if (v.is_object()) {
    for (const auto& [k, e] : v.items()) out.insert(k);  // plain equalities
  }
}

}  // namespace

std::vector<std::string> FilterNames(const json::Value& filter) {
  std::set<std::string> names;
  EntryNames(filter, names);
  return {names.begin(), names.end()};
}

// ---- operands ----

namespace {

// The answer to an operand that does not read as its column's kind, in the words the store gives a
// value the server refuses.
errors::Error BadValue(std::string_view field) {
  std::string text = fmt::format("字段 {} 的值无效", field);
  return errors::MakeResponse(errors::Plain(text), 400, std::string(field), errors::code::kStoreStatement, nullptr,
                              text);
}

// Whether a text of the value (its "$or" and "$and" aside, whose own fields answer for them) holds a
// NUL. No PostgreSQL text can hold one (its parameters end at the first), so a filter with one is
// refused on every store alike.
bool HoldsNul(const json::Value& v) {
  if (v.is_string()) return v.get_ref<const std::string&>().find('\0') != std::string::npos;
  if (v.is_array()) return std::any_of(v.begin(), v.end(), [](const json::Value& e) { return HoldsNul(e); });
  if (v.is_object()) {
    for (const auto& [k, e] : v.items()) {
      if (k != "$or" && k != "$and" && HoldsNul(e)) return true;
    }
  }
  return false;
}

// Where a number lies among the values an integer column holds: one of them, between two of them (v
// and v + 1), or beyond all of them.
struct IntPlace {
  enum Where { kExact, kBetween, kAbove, kBelow } where = kExact;
  int64_t v = 0;
};

// The place of floor + (fraction ? a part of one : 0), for a floor that fits 64 bits.
IntPlace Place(const ColumnInfo& c, int64_t floor, bool fraction) {
  if (!fraction) {
    if (floor > c.max) return {IntPlace::kAbove};
    if (floor < c.min) return {IntPlace::kBelow};
    return {IntPlace::kExact, floor};
  }
  if (floor >= c.max) return {IntPlace::kAbove};
  if (floor < c.min) return {IntPlace::kBelow};
  return {IntPlace::kBetween, floor};
}

constexpr double kTwo63 = 9223372036854775808.0;

IntPlace PlaceOfDouble(const ColumnInfo& c, double x) {
  if (x >= kTwo63) return {IntPlace::kAbove};
  if (x < -kTwo63) return {IntPlace::kBelow};
  const double f = std::floor(x);
  return Place(c, static_cast<int64_t>(f), f != x);
}

// A text that reads as a number: blanks around it allowed, a sign, digits with an optional fraction, an
// optional exponent.
struct TextNumber {
  bool negative = false;
  std::string_view whole, fraction;
  bool exponent = false;
  double value = 0;
};

std::optional<TextNumber> ReadNumberText(std::string_view text) {
  const std::string_view s = Trimmed(text);
  TextNumber n;
  size_t i = 0;
  auto digits = [&] {
    const size_t from = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    return s.substr(from, i - from);
  };
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) n.negative = s[i++] == '-';
  n.whole = digits();
  if (i < s.size() && s[i] == '.') {
    ++i;
    n.fraction = digits();
  }
  if (n.whole.empty() && n.fraction.empty()) return std::nullopt;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (digits().empty()) return std::nullopt;
    n.exponent = true;
  }
  if (i != s.size()) return std::nullopt;
  // from_chars takes no plus sign
  const std::string_view unsigned_text = s.front() == '+' ? s.substr(1) : s;
  auto [end, ec] = std::from_chars(unsigned_text.data(), unsigned_text.data() + unsigned_text.size(), n.value);
  if (ec == std::errc::invalid_argument) return std::nullopt;
  if (ec == std::errc::result_out_of_range) {
    // too small a number for a double is the smallest one, too large one infinite
    const size_t e = s.find_first_of("eE");
    const bool tiny = e != std::string_view::npos && e + 1 < s.size() && s[e + 1] == '-';
    n.value = tiny ? std::numeric_limits<double>::denorm_min() : HUGE_VAL;
    if (n.negative) n.value = -n.value;
  }
  return n;
}

// The place of a number text, exactly where it has no exponent.
IntPlace PlaceOfText(const ColumnInfo& c, const TextNumber& n) {
  if (n.exponent) return PlaceOfDouble(c, n.value);
  const bool fraction = n.fraction.find_first_not_of('0') != std::string_view::npos;
  std::string whole = n.negative ? "-" : "";
  whole += n.whole.empty() ? "0" : std::string(n.whole);
  int64_t w = 0;
  auto [end, ec] = std::from_chars(whole.data(), whole.data() + whole.size(), w);
  if (ec != std::errc()) return {n.negative ? IntPlace::kBelow : IntPlace::kAbove};
  // a negative number with a fraction lies below its whole part
  if (n.negative && fraction) {
    if (w == std::numeric_limits<int64_t>::min()) return {IntPlace::kBelow};
    --w;
  }
  return Place(c, w, fraction);
}

std::optional<IntPlace> IntPlaceOf(const ColumnInfo& c, const json::Value& v) {
  if (v.is_number_unsigned()) {
    const auto u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return IntPlace{IntPlace::kAbove};
    return Place(c, static_cast<int64_t>(u), false);
  }
  if (v.is_number_integer()) return Place(c, v.get<int64_t>(), false);
  if (v.is_number_float()) return PlaceOfDouble(c, v.get<double>());
  if (v.is_string()) {
    if (auto n = ReadNumberText(v.get_ref<const std::string&>())) return PlaceOfText(c, *n);
  }
  return std::nullopt;
}

// A number for a column of fractional numbers.
std::optional<Value> NumberOf(const json::Value& v) {
  if (v.is_number_unsigned()) {
    const auto u = v.get<uint64_t>();
    if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return Value{static_cast<int64_t>(u)};
    return Value{static_cast<double>(u)};
  }
  if (v.is_number_integer()) return Value{v.get<int64_t>()};
  if (v.is_number_float()) return Value{v.get<double>()};
  if (!v.is_string()) return std::nullopt;
  auto n = ReadNumberText(v.get_ref<const std::string&>());
  if (!n || !std::isfinite(n->value)) return std::nullopt;
  return Value{n->value};
}

// A boolean as PostgreSQL reads one: the words for true and false, and the numbers 1 and 0.
std::optional<bool> BoolOf(const json::Value& v) {
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number()) {
    const double x = v.get<double>();
    if (x == 0) return false;
    if (x == 1) return true;
    return std::nullopt;
  }
  if (!v.is_string()) return std::nullopt;
  const std::string w = Lower(Trimmed(v.get_ref<const std::string&>()));
  for (const char* t : {"true", "t", "yes", "y", "on", "1"})
    if (w == t) return true;
  for (const char* f : {"false", "f", "no", "n", "off", "0"})
    if (w == f) return false;
  return std::nullopt;
}

// A point in time: one already, or a time text read in the zone it names (the local zone when it names
// none).
std::optional<ctx::Time> TimeOf(const json::Value& v) {
  if (auto t = service::formatx::ValueTime(v)) return t;
  if (!v.is_string()) return std::nullopt;
  if (auto t = service::timex::ParseTime(v.get_ref<const std::string&>())) return *t;
  return std::nullopt;
}

// One bound value as it came; `seconds` binds a point in time as the column text of GetFieldByValue
// reads it. For columns the statement knows nothing of.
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

// An operand as its column's kind reads it: the value to bind or, under an integer column, the place
// of a number that none of its values equals.
struct Operand {
  Value value;
  IntPlace place;
};

errors::Result<Operand> Read(const ColumnInfo& col, std::string_view field, const json::Value& v) {
  if (v.is_null()) return Operand{};
  if (v.is_array() || v.is_object()) {
    return errors::Fail(QueryError(fmt::format("查询条件的值不能是对象或数组: {}", v.dump())));
  }
  switch (col.kind) {
    case ColumnKind::kBool:
      if (auto b = BoolOf(v)) return Operand{Value{*b}};
      break;
    case ColumnKind::kInt:
      if (auto p = IntPlaceOf(col, v)) return Operand{p->where == IntPlace::kExact ? Value{p->v} : Value{}, *p};
      break;
    case ColumnKind::kFloat:
      if (auto n = NumberOf(v)) return Operand{std::move(*n)};
      break;
    case ColumnKind::kTime:
      if (auto t = TimeOf(v)) return Operand{Value{col.local ? FormatDBLocalTime(*t) : FormatDBTime(*t)}};
      // beyond the years a time point holds ("9999-12-31" as the end of all time): both servers' columns
      // hold them
      if (v.is_string()) {
        if (auto u = service::timex::ParseTimeUnix(v.get_ref<const std::string&>()))
          return Operand{Value{FormatDBTimeAt(u->first, u->second / 1000, !col.local)}};
      }
      break;
    default:
      // a text column compares texts: a number or a boolean is its printed form, a point in time its
      // local reading as the relative times give it
      if (auto t = service::formatx::ValueTime(v)) return Operand{Value{FormatDBLocalTime(*t).substr(0, 19)}};
      return Operand{Value{Printed(v)}};
  }
  return errors::Fail(BadValue(field));
}

}  // namespace

// ---- conditions ----

namespace {

bool Dotted(std::string_view field) { return field.find('.') != std::string_view::npos; }

void Fixed(Statement& st, std::string sql) { st.Where(Fragment{std::move(sql), {}}); }

// A list as one PostgreSQL array value: every element quoted, NULL as such.
Value ArrayLiteral(const std::vector<Value>& list) {
  std::string out = "{";
  for (size_t i = 0; i < list.size(); ++i) {
    if (i) out += ',';
    if (std::holds_alternative<std::monostate>(list[i])) {
      out += "NULL";
      continue;
    }
    std::string text;
    if (auto* v = std::get_if<bool>(&list[i])) {
      text = *v ? "true" : "false";
    } else if (auto* n = std::get_if<int64_t>(&list[i])) {
      text = std::to_string(*n);
    } else if (auto* x = std::get_if<double>(&list[i])) {
      text = fmt::format("{}", *x);
    } else {
      text = std::get<std::string>(list[i]);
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

// "<column> <op> (?,...)" of bound values ("(NULL)" when empty).
void MarkerList(Statement& st, std::string_view field, const std::string& column, std::string_view op,
                std::vector<Value> values) {
  Fragment f{column + " " + std::string(op) + " (", {}};
  for (size_t i = 0; i < values.size(); ++i) {
    f.sql += i ? "," : "";
    f.sql += kArg;
    f.Bind(std::move(values[i]), field);
  }
  f.sql += values.empty() ? "NULL)" : ")";
  st.Where(std::move(f));
}

// "<column> IN|NOT IN (...)" of bound values ("(NULL)" when empty). On PostgreSQL a long list is one
// array value ("= ANY(?)", "<> ALL(?)"): any length in one statement, read in one pass over the rows.
void ListCond(Statement& st, std::string_view field, const std::string& column, std::string_view op,
              std::vector<Value> values) {
  if (values.size() > kListLimit && st.dialect().Name() == "postgres") {
    Fragment f{column + (op == "IN" ? " = ANY(" : " <> ALL(") + kArg + ")", {}};
    f.Bind(ArrayLiteral(values), field);
    st.Where(std::move(f));
    return;
  }
  MarkerList(st, field, column, op, std::move(values));
}

// A comparison of an integer column with a number that none of its values equals, as the comparison with
// the integers around it: "> 1.5" is "> 1", "<= 1.5" is "<= 1", "=" holds for no row and "!=" for every
// row with a value, and beyond the column's range a comparison holds for every row or for none.
void OffCondition(Statement& st, std::string_view field, const std::string& column, std::string_view op, IntPlace p) {
  const bool greater = op == ">" || op == ">=";
  const bool less = op == "<" || op == "<=";
  if (!greater && !less) {
    Fixed(st, op == "=" ? "1 = 0" : column + " IS NOT NULL");
    return;
  }
  if (p.where == IntPlace::kBetween) {
    Fragment f{column + (greater ? " > " : " <= ") + kArg, {}};
    f.Bind(Value{p.v}, field);
    st.Where(std::move(f));
    return;
  }
  const bool every = greater == (p.where == IntPlace::kBelow);
  Fixed(st, every ? column + " IS NOT NULL" : "1 = 0");
}

// "<column> <op> ?" for a column whose kind is known: the operand (each element of a list) read as
// that kind, the column compared as it stands.
errors::Error KnownCond(Statement& st, const ColumnInfo& col, std::string_view field, std::string_view op,
                        const json::Value& operand) {
  const std::string column = GetField(st.dialect(), field);
  if (operand.is_array() && (op == "IN" || op == "NOT IN")) {
    std::vector<Value> values;
    bool dropped = false;  // numbers that no value of the column equals
    for (const auto& e : operand) {
      auto r = Read(col, field, e);
      if (!r) return r.error();
      if (r->place.where != IntPlace::kExact) {
        dropped = true;
        continue;
      }
      values.push_back(std::move(r->value));
    }
    if (values.empty() && dropped) {
      Fixed(st, op == "IN" ? "1 = 0" : column + " IS NOT NULL");
      return nullptr;
    }
    ListCond(st, field, column, op, std::move(values));
    return nullptr;
  }
  auto r = Read(col, field, operand);
  if (!r) return r.error();
  if (r->place.where != IntPlace::kExact) {
    OffCondition(st, field, column, op, r->place);
    return nullptr;
  }
  Fragment f{column + " " + std::string(op) + " " + kArg, {}};
  f.Bind(std::move(r->value), field);
  st.Where(std::move(f));
  return nullptr;
}

// "<column> <op> ?" with a list operand as a parenthesised list ("(NULL)" when empty). A column the
// statement knows is read as its kind; any other binds the operand as it came.
errors::Error TextCond(Statement& st, std::string_view field, const std::string& column, std::string_view op,
                       const json::Value& operand, bool seconds) {
  if (const ColumnInfo* col = st.Column(field)) return KnownCond(st, *col, field, op, operand);
  if (operand.is_array()) {
    std::vector<Value> values;
    values.reserve(operand.size());
    for (const auto& e : operand) {
      auto b = Bind(st.dialect(), e);
      if (!b) return b.error();
      values.push_back(std::move(*b));
    }
    if (op == "IN" || op == "NOT IN") {
      ListCond(st, field, column, op, std::move(values));
      return nullptr;
    }
    // a list under another comparison: the server refuses it
    MarkerList(st, field, column, op, std::move(values));
    return nullptr;
  }
  auto b = Bind(st.dialect(), operand, seconds);
  if (!b) return b.error();
  Fragment f{column + " " + std::string(op) + " " + kArg, {}};
  f.Bind(std::move(*b), field);
  st.Where(std::move(f));
  return nullptr;
}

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

// The text at a JSON path inside a column equals the operand's printed text, exactly: a JSON text
// without its quotes, any other value as printed, JSON null and a missing key as SQL NULL (so that
// they match no operand).
errors::Error JsonEquality(Statement& st, std::string_view field, const json::Value& v) {
  const auto& d = st.dialect();
  auto parts = service::array::Split(field, '.');
  if (v.is_array() || v.is_object()) {
    return QueryError(fmt::format("字段 {} 的查询值不能是对象或数组", field));
  }
  const Value text = v.is_null() ? Value{} : Value{Printed(v)};
  const std::string column = d.Quote(parts[0]);
  Fragment f;
  if (d.Name() == "postgres") {
    f.sql = "json_extract_path_text(" + column + "::json";
    for (size_t i = 1; i < parts.size(); ++i) {
      f.sql += ",";
      f.sql += kArg;
      f.args.emplace_back(parts[i]);
    }
    f.sql += ") = ";
    f.sql += kArg;
    f.Bind(text, field);
  } else if (d.Name() == "mysql") {
    // JSON_UNQUOTE alone reads JSON null as the text "null", and the comparison would take the
    // connection's collation (no case, no trailing blanks) or, against a number, compare numbers
    const std::string at = "JSON_EXTRACT(" + column + "," + kArg + ")";
    f.sql =
        "CAST(CASE JSON_TYPE(" + at + ") WHEN 'NULL' THEN NULL ELSE JSON_UNQUOTE(" + at + ") END AS BINARY) = " + kArg;
    const std::string path = JsonPath(parts, 1);
    f.args.emplace_back(path);
    f.args.emplace_back(path);
    f.Bind(text, field);
  } else {
    f.sql = "JSON_EXTRACT(" + column + "," + kArg + ")";
    f.args.emplace_back(JsonPath(parts, 1));
    if (v.is_boolean()) {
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

// The escape character of LIKE patterns: the same on every server, where a backslash is not, so that a
// backslash stands for itself.
constexpr char kLikeEscape = '!';

// "<column> [NOT ]LIKE ? ESCAPE '!'".
Fragment LikeCondition(std::string_view field, const std::string& column, bool negate, std::string pattern) {
  Fragment f{column + (negate ? " NOT LIKE " : " LIKE ") + kArg + " ESCAPE '" + kLikeEscape + "'", {}};
  f.Bind(std::move(pattern), field);
  return f;
}

// A text in a pattern: the escape character stands for itself; with `wildcards` false, % and _ too.
std::string Escaped(std::string_view s, bool wildcards) {
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    if (ch == kLikeEscape || (!wildcards && (ch == '%' || ch == '_'))) out += kLikeEscape;
    out += ch;
  }
  return out;
}

// The LIKE pattern of a "$regex" operand; nullopt when nothing is to be added. Only a leading "^" and a
// trailing "$" are read, and % and _ keep their LIKE meaning; an operand that is no text matches its
// printed form, and a literal text as it stands.
std::optional<std::string> LikePattern(const json::Value& v) {
  if (auto text = LiteralTextOf(v)) {
    if (text->empty()) return std::nullopt;
    return "%" + Escaped(*text, false) + "%";
  }
  if (!v.is_string()) return "%" + Escaped(Printed(v), true) + "%";
  const auto& s = v.get_ref<const std::string&>();
  if (s.empty()) return std::nullopt;
  if (s.front() == '^') {
    if (s.size() > 1) return Escaped(std::string_view(s).substr(1), true) + "%";
    return std::string("^%");
  }
  if (s.back() == '$') return "%" + Escaped(std::string_view(s).substr(0, s.size() - 1), true);
  return "%" + Escaped(s, true) + "%";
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
      if (auto p = LikePattern(e)) st.Where(LikeCondition(field, column, true, std::move(*p)));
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
      if (k.find('\0') != std::string::npos || HoldsNul(x)) return BadValue(k);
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
  if (field.find('\0') != std::string_view::npos) return BadValue(field);
  if (key != "$or" && key != "$and" && HoldsNul(value)) return BadValue(field);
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
    if (auto p = LikePattern(value)) st.Where(LikeCondition(field, column, false, std::move(*p)));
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
