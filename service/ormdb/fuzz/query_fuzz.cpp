// A caller's query document translated to SQL for MySQL and PostgreSQL, rows read as maps, as worksheet
// rows (with described time columns), as records and with the table's column kinds known, the way the
// find operations build their statements. Translation fails only through its error result, never by
// throwing; every statement it builds quotes each name, binds each value (one placeholder per bound
// value, nothing spliced in as text) and holds only the store's own words, literals and punctuation.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "ctx/clock.h"
#include "json/json.h"
#include "service/ormdb/query.h"
#include "service/util/timex/json_time.h"
#include "service/util/timex/timex.h"
#include "testkit/fuzz/fuzz.h"
#include "testkit/fuzz/quiet_log.h"

namespace service::ormdb {
namespace {

// Supplies the schema for the typed runs, with a text, integer, floating-point and optional time
// field under the column names a query can use. No record is ever filled or stored; only
// SchemaOf<FuzzRow>() is used.
struct FuzzRow {
  std::string ID;
  std::string Name;
  int64_t N = 0;
  double Price = 0;
  std::optional<service::timex::Time> CreateTime;
};
ORM_FIELDS(FuzzRow, OF(ID, "id", kPrimaryKey), OF(Name, "name"), OF(N, "n"), OF(Price, "price"),
           OF(CreateTime, "createTime"))

bool Word(unsigned char c) { return std::isalnum(c) || c == '_'; }

// The loop variable is unsigned because std::tolower is undefined for negative values, which a
// plain char may hold for bytes above 127.
std::string Lower(std::string_view s) {
  std::string out;
  for (unsigned char c : s) out += static_cast<char>(std::tolower(c));
  return out;
}

// The words the store writes itself.
const std::set<std::string>& Keywords() {
  // Entries must be lower case, since CheckSql lowers a word before looking it up. A new SQL word
  // in the store's statements has to be added here, or the scan stops at it as a bare word.
  static const std::set<std::string> k = {
      "select", "delete",      "distinct", "from",  "where",        "and",          "or",
      "not",    "in",          "is",       "null",  "like",         "group",        "by",
      "order",  "asc",         "desc",     "limit", "offset",       "as",           "count",
      "sum",    "avg",         "min",      "max",   "json_extract", "json_unquote", "json_extract_path_text",
      "json",   "date_format", "to_char",  "date",  "count_rows",   "escape",       "cast",
      "case",   "when",        "then",     "else",  "end",          "binary",       "json_type"};
  return k;
}

// The literals the store writes itself: date formats, LIKE's escape character and a JSON type.
const std::set<std::string>& Literals() {
  // Matched exactly, case included, so "%Y-%U" and "%Y-%u" need separate entries. "NULL" here is
  // the quoted text 'NULL'; the bare word is covered by Keywords().
  static const std::set<std::string> l = {"!",
                                          "NULL",
                                          "%Y-%m-%d %H:%i:%s",
                                          "YYYY",
                                          "MM",
                                          "WW",
                                          "DD",
                                          "D",
                                          "MM-DD",
                                          "HH24",
                                          "MI",
                                          "%Y",
                                          "%m",
                                          "%U",
                                          "%d",
                                          "%w",
                                          "%m-%d",
                                          "%H",
                                          "%i",
                                          "YYYY-WW",
                                          "YYYY-MM",
                                          "YYYY-MM-DD",
                                          "YYYY-MM-DD HH24:MI:00",
                                          "YYYY-MM-DD HH24:00:00",
                                          "%Y-%U",
                                          "%Y-%u",
                                          "%Y-%m",
                                          "%Y-%m-%d",
                                          "%Y-%m-%d %H:%i:00",
                                          "%Y-%m-%d %H:00:00"};
  return l;
}

// Scans the statement once from left to right: each branch consumes one token and moves i past it,
// and a character that no branch accepts is a failure. The scan counts on fail not returning,
// because the loops read s[j] straight after a bounds check that only calls it.
void CheckSql(const Dialect& d, const Bound& b, std::string_view input) {
  const std::string& s = b.sql;
  auto fail = [&](const char* what, size_t at) {
    testkit::fuzz::Fail(
        what, std::string(d.Name()) + " at " + std::to_string(at) + ": " + s + "\ninput: " + std::string(input));
  };
  const bool mysql = d.Name() == "mysql";
  // The other dialect's quote character matches no branch, so a name quoted for the wrong database
  // ends in the final else.
  const char quote = mysql ? '`' : '"';
  size_t placeholders = 0;
  int depth = 0;
  for (size_t i = 0; i < s.size();) {
    const unsigned char c = s[i];
    if (c == ' ') {
      ++i;
    } else if (c == static_cast<unsigned char>(quote)) {
      // a quoted name: a doubled quote stands for itself
      size_t j = i + 1;
      // For `a``b` j goes from a (1) to the doubled quote (2), jumps to b (4) and stops at the
      // closing quote (5), so scanning resumes at 6.
      for (;;) {
        if (j >= s.size()) fail("unterminated name", i);
        if (s[j] == '\0') fail("NUL inside a name", j);
        if (s[j] == quote) {
          if (j + 1 < s.size() && s[j + 1] == quote) {
            j += 2;
            continue;
          }
          break;
        }
        ++j;
      }
      i = j + 1;
    } else if (c == '\'') {
      size_t j = i + 1;
      std::string lit;
      for (;;) {
        if (j >= s.size()) fail("unterminated literal", i);
        // MySQL by default reads a backslash in a string as an escape, so \' would keep the
        // literal open where this scan sees its end.
        if (mysql && s[j] == '\\') fail("escape in a literal", j);
        // A doubled quote is not joined here: 'a''b' is scanned as two literals, and each must be
        // in the list.
        if (s[j] == '\'') break;
        lit += s[j++];
      }
      if (!Literals().contains(lit)) fail("literal the store does not write", i);
      i = j + 1;
    } else if (mysql && c == '?') {
      ++placeholders;
      ++i;
    } else if (!mysql && c == '$') {
      size_t j = i + 1;
      while (j < s.size() && std::isdigit(static_cast<unsigned char>(s[j]))) ++j;
      // PostgreSQL placeholders must count up from $1 in order of appearance. After two of them
      // only "$3" passes; a repeated "$2", a padded "$03" or a lone "$" fails.
      if (j == i + 1 || s.substr(i + 1, j - i - 1) != std::to_string(placeholders + 1))
        fail("placeholder out of order", i);
      ++placeholders;
      i = j;
    } else if (std::isdigit(c)) {
      // a number the store writes: a count, a page bound or a constant of an aggregate expression
      size_t j = i;
      while (j < s.size() && (std::isdigit(static_cast<unsigned char>(s[j])) || s[j] == '.')) ++j;
      // An exponent belongs to the number, so 1.5e-3 is one token; otherwise its e would be
      // reported below as running into a word.
      if (j < s.size() && (s[j] == 'e' || s[j] == 'E')) {
        ++j;
        if (j < s.size() && (s[j] == '+' || s[j] == '-')) ++j;
        while (j < s.size() && std::isdigit(static_cast<unsigned char>(s[j]))) ++j;
      }
      if (j < s.size() && Word(static_cast<unsigned char>(s[j]))) fail("number run into a word", j);
      i = j;
    } else if (Word(c)) {
      size_t j = i;
      while (j < s.size() && Word(static_cast<unsigned char>(s[j]))) ++j;
      if (!Keywords().contains(Lower(s.substr(i, j - i)))) fail("bare word", i);
      i = j;
    } else if (c == '(' || c == ')') {
      depth += c == '(' ? 1 : -1;
      // Checked at every parenthesis, because ")(" returns to zero by the end and would pass the
      // final test alone.
      if (depth < 0) fail("unbalanced parenthesis", i);
      ++i;
    } else if (c == '-' && i + 1 < s.size() && s[i + 1] == '-') {
      // The comment branches must stay ahead of the punctuation branch, which accepts a single '-'
      // or '/'.
      fail("comment", i);
    } else if (c == '/' && i + 1 < s.size() && s[i + 1] == '*') {
      fail("comment", i);
    } else if (std::string_view(",.=<>!+-*/:").find(static_cast<char>(c)) != std::string_view::npos) {
      ++i;
    } else {
      // A semicolon lands here too, so a second statement can't follow the first.
      fail("character the store does not write", i);
    }
  }
  if (depth != 0) fail("unbalanced parenthesis", s.size());
  if (placeholders != b.params.size()) fail("placeholders and bound values differ in number", s.size());
}

// What the find operations do with a query object, without a server.
void Translate(const Dialect& d, const QueryOption& original, const Schema* result, const ColumnDescriptions* cols,
               std::string_view input, std::shared_ptr<const TableColumns> kinds = nullptr) {
  // A fixed local time keeps relative dates in a query translating alike on each run, so a failing
  // input can be replayed.
  static const ctx::FakeClock clock(service::timex::FromLocal(2024, 5, 15, 10, 20, 30));
  const std::string table = d.Table("p_fuzz", "t_fuzz");
  // Works on a copy because the steps below change the option, while Run passes the same one to
  // several translations.
  QueryOption q = original;
  errors::Error err;
  Statement st(d, result, clock);
  st.SetColumns(std::move(kinds));
  try {
    // Grouped queries may sort by their own group labels, which aren't fields of the record, so
    // their projection and sort are left as written.
    if (!(q.GroupBy.is_object() && !q.GroupBy.empty())) {
      filterProject(result, q.Project);
      filterSort(result, q.Sort);
      for (auto& m : q.Sorts) filterSort(result, m);
    }
    WorkingProjection(q);
    err = cols ? queryOptionFilterTable(st, q, *cols) : queryOptionFilter(st, q);
    if (err) {
      auto* r = errors::As<errors::ResponseError>(err);
      // Refusing a query is a valid outcome, but only as a ResponseError with status 400; any
      // other error is a finding.
      FUZZ_CHECK(r && r->StatusCode == 400, errors::Text(err) + "\ninput: " + std::string(input));
      return;
    }
    if (!cols && q.Distinct.is_object() && !q.Distinct.empty()) {
      st.distinct = true;
      std::vector<SelectItem> distinct;
      for (const auto& [k, v] : q.Distinct.items()) {
        st.selects.push_back(d.Quote(k));
        distinct.push_back(SelectItem{k, {}});
      }
      if (q.project.empty()) q.project = std::move(distinct);
    }
    {
      // The count is built on copies because queryOptionPage runs again below on st and q, and
      // paging must not be applied twice. Its result is dropped here since the later call is
      // checked.
      Statement counted = st;
      QueryOption cq = q;
      if (!counted.groups.empty() && !cq.project.empty()) (void)queryOptionPage(counted, cq);
      CheckSql(d, counted.Count(table), input);
    }
    err = queryOptionPage(st, q);
    // Once the filter step has accepted the query, paging has no valid refusal left: even a 400
    // fails here.
    FUZZ_CHECK(!err, errors::Text(err));
    CheckSql(d, st.Select(table), input);
    // The delete carries only the where clause and its arguments, so its placeholders must start
    // again at the first and match those arguments alone.
    Fragment del{"DELETE FROM " + table, {}};
    Fragment w = st.WhereClause();
    del.sql += w.sql;
    del.args = std::move(w.args);
    CheckSql(d, Finish(d, del), input);
  } catch (const std::exception& e) {
    testkit::fuzz::Fail("translation threw", std::string(e.what()) + "\ninput: " + std::string(input));
  }
}

// Text that doesn't parse as a query option is skipped. Each other input is translated four times
// per dialect: bare, with column descriptions, with the record schema, and with schema,
// descriptions and column kinds together.
void Run(std::string_view text) {
  QueryOption q;
  if (json::Unmarshal(text, q)) return;
  ColumnDescriptions cols;
  cols["due"].Format = "date";
  cols["stamp"].Format = "custom";
  cols["stamp"].Layout = "YYYY/MM/DD hh:mm";
  for (const Dialect* d : {&MySQLDialect(), &PostgresDialect()}) {
    Translate(*d, q, nullptr, nullptr, text);
    Translate(*d, q, nullptr, &cols, text);
    Translate(*d, q, &SchemaOf<FuzzRow>(), nullptr, text);
    // with the table's columns known, as the store's operations know them
    const bool my = d->Name() == "mysql";
    // "stamp" is described above but absent here, while "due" is in both, so described columns
    // occur with and without a known kind. "on" is an SQL word missing from Keywords(), so it
    // passes only when quoted.
    std::map<std::string, ColumnInfo> known = {
        {"id", *ColumnInfoOf(*d, "text", "text")},
        {"name", *ColumnInfoOf(*d, "text", "text")},
        {"n", *ColumnInfoOf(*d, "bigint", "bigint(20)")},
        {"small", *ColumnInfoOf(*d, "smallint", "smallint(6)")},
        {"on", *ColumnInfoOf(*d, my ? "tinyint" : "boolean", "tinyint(1)")},
        {"price", *ColumnInfoOf(*d, my ? "double" : "double precision", "double")},
        {"createTime", *ColumnInfoOf(*d, my ? "datetime" : "timestamp with time zone", "datetime(6)")},
        {"due", *ColumnInfoOf(*d, my ? "datetime" : "timestamp without time zone", "datetime(6)")},
    };
    std::vector<std::string> names;
    // The names must be collected before known is moved into TableColumns below.
    for (const auto& [name, info] : known) names.push_back(name);
    Translate(*d, q, &SchemaOf<FuzzRow>(), &cols, text,
              std::make_shared<const TableColumns>(std::move(known), names, d->FoldsColumnNames()));
  }
}

}  // namespace
}  // namespace service::ormdb

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  testkit::fuzz::QuietLog();
  return 0;
}

// libFuzzer calls this once per input. Findings are reported through the checks, not the return
// value, which stays 0 for rejected input as well.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  service::ormdb::Run(testkit::fuzz::Text(data, size));
  return 0;
}
