/*
 * Converts between database text and C++ values, and derives the index definitions of a schema. A
 * statement's answer arrives as rows of optional text; Dest::Take hands a row either to RowMap,
 * which types each value by the kind the server declared, or to ScanRow, which fills a record
 * through its columns' setters. The two treat unreadable text differently: RowMap keeps it as
 * text, ScanRow returns an error. Times without an offset are read as local time, and those with
 * one are converted through it.
 */
#include "service/ormdb/schema.h"

#include <algorithm>
#include <ctime>
#include <optional>

#include <fmt/format.h>

#include "service/util/timex/civil.h"
#include "service/util/timex/timex.h"

namespace service::ormdb {

namespace {

std::string LocalReading(ctx::Time t, bool with_offset) {
  using namespace std::chrono;
  auto us = duration_cast<microseconds>(t.time_since_epoch()).count();
  int64_t secs = us / 1000000, frac = us % 1000000;
  // Division truncates toward zero, so times before the epoch leave a negative remainder. One
  // microsecond before it gives 0 and -1, which becomes second -1 with fraction 999999.
  if (frac < 0) {
    frac += 1000000;
    --secs;
  }
  return FormatDBTimeAt(secs, frac, with_offset);
}

bool Digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::string FormatDBTimeAt(int64_t secs, int64_t frac, bool with_offset) {
  const auto f = service::timex::LocalFromUnix(secs);
  std::string out = fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}.{:06}", f.year, f.month, f.day, f.hour, f.minute,
                                f.second, frac);
  if (!with_offset) return out;
  int off = f.offset_seconds;
  const char sign = off < 0 ? '-' : '+';
  // The sign is taken off first so that the divisions below give positive parts: 29143 seconds
  // become +08:05:43.
  if (off < 0) off = -off;
  out += fmt::format("{}{:02}:{:02}", sign, off / 3600, off / 60 % 60);
  if (off % 60) out += fmt::format(":{:02}", off % 60);
  return out;
}

std::string FormatDBTime(ctx::Time t) { return LocalReading(t, true); }
std::string FormatDBLocalTime(ctx::Time t) { return LocalReading(t, false); }

errors::Result<ctx::Time> ParseDBTime(std::string_view s) {
  auto bad = [&] { return errors::Fail(errors::Errorf("时间格式不正确: {}", s)); };
  auto num = [&](size_t pos, size_t n) -> std::optional<int> {
    if (pos + n > s.size()) return std::nullopt;
    int v = 0;
    for (size_t k = 0; k < n; ++k) {
      if (!Digit(s[pos + k])) return std::nullopt;
      v = v * 10 + (s[pos + k] - '0');
    }
    return v;
  };
  auto y = num(0, 4), mo = num(5, 2), d = num(8, 2), h = num(11, 2), mi = num(14, 2), se = num(17, 2);
  // The number checks come first for a reason: seconds that were read prove at least 19
  // characters, so the separators can be indexed.
  if (!y || !mo || !d || !h || !mi || !se || s[4] != '-' || s[7] != '-' || (s[10] != ' ' && s[10] != 'T') ||
      s[13] != ':' || s[16] != ':') {
    return bad();
  }
  size_t pos = 19;
  int64_t us = 0;
  if (pos < s.size() && s[pos] == '.') {
    int digits = 0;
    for (++pos; pos < s.size() && Digit(s[pos]); ++pos, ++digits) {
      // Digits after the sixth are consumed but dropped, so the fraction is cut and not rounded.
      if (digits < 6) us = us * 10 + (s[pos] - '0');
    }
    if (digits == 0) return bad();
    // Pads short fractions to microseconds: ".5" becomes 500000.
    for (; digits < 6; ++digits) us *= 10;
  }
  // Stays empty when the text names no zone, which differs from an offset of zero: empty means
  // local time, zero means UTC.
  std::optional<int64_t> offset;
  if (pos < s.size()) {
    if (s[pos] == 'Z' && pos + 1 == s.size()) {
      offset = 0;
    } else if (s[pos] == '+' || s[pos] == '-') {
      // +hh, +hh:mm, +hh:mm:ss and +hhmm
      const int sign = s[pos] == '-' ? -1 : 1;
      auto oh = num(pos + 1, 2);
      if (!oh) return bad();
      int64_t secs = *oh * 3600;
      size_t p = pos + 3;
      // Reads minutes, then seconds, each with an optional colon before it: "+0530" gives 5 * 3600
      // + 30 * 60 = 19800.
      for (int part = 0; part < 2 && p < s.size(); ++part) {
        if (s[p] == ':') ++p;
        auto v = num(p, 2);
        if (!v) return bad();
        secs += part == 0 ? *v * 60 : *v;
        p += 2;
      }
      if (p != s.size()) return bad();
      offset = sign * secs;
    } else {
      return bad();
    }
  }
  int64_t secs = 0;
  if (offset) {
    // The offset is subtracted to reach UTC: 08:00 at +08:00 is 00:00.
    secs = service::timex::DaysFromCivil<int64_t>(*y, *mo, *d) * 86400 + *h * 3600 + *mi * 60 + *se - *offset;
  } else {
    auto local = service::timex::LocalToUnix(*y, *mo, *d, *h, *mi, *se);
    if (!local) return bad();
    secs = *local;
  }
  if (!service::timex::InRange(secs)) return bad();
  return ctx::Time(std::chrono::seconds(secs)) + std::chrono::microseconds(us);
}

errors::Result<bool> ParseDBBool(std::string_view s) {
  if (s == "t" || s == "true" || s == "1" || s == "TRUE") return true;
  if (s == "f" || s == "false" || s == "0" || s == "FALSE") return false;
  return errors::Fail(errors::Errorf("列值不是布尔值: {}", s));
}

std::vector<IndexDef> Schema::Indexes(std::string_view table) const {
  std::vector<IndexDef> out;
  for (const auto& c : columns) {
    if (c.primary()) continue;  // its key is its unique index
    // A column with both flags gets a single index, the unique one.
    if (c.flags & (kUniqueIndex | kIndex)) {
      out.push_back({fmt::format("idx_{}_{}", table, c.name), (c.flags & kUniqueIndex) != 0, {{c.name, kAsc}}});
    }
  }
  // Named indexes start here. The search below begins at this point, so a declared name never
  // merges with a column's own index.
  const size_t own = out.size();
  std::vector<std::vector<int>> positions;  // of the named indexes' columns
  for (const auto& c : columns) {
    for (const auto& ix : c.indexes) {
      auto it = std::find_if(out.begin() + static_cast<std::ptrdiff_t>(own), out.end(),
                             [&](const IndexDef& d) { return d.name == ix.name; });
      if (it == out.end()) {
        out.push_back({ix.name, ix.unique, {}});
        positions.emplace_back();
        it = out.end() - 1;
      }
      // One unique declaration is enough to make the whole index unique.
      it->unique = it->unique || ix.unique;
      auto& at = positions[static_cast<size_t>(it - out.begin()) - own];
      // behind every column of its position or a lower one, ahead of the higher ones
      auto before = std::upper_bound(at.begin(), at.end(), ix.position);
      it->columns.insert(it->columns.begin() + (before - at.begin()), {c.name, ix.sort});
      // Must mirror the insert into the columns above, because the next search relies on both
      // lists having the same order.
      at.insert(before, ix.position);
    }
  }
  return out;
}

errors::Error ScanRow(const Schema& s, const Rows& rows, size_t row, void* rec) {
  const auto& r = rows.rows[row];
  for (size_t j = 0; j < rows.columns.size(); ++j) {
    const Column* col = s.Find(rows.columns[j]);
    // Answer columns unknown to the record are skipped, and members the answer lacks keep their
    // values.
    if (!col) continue;
    if (auto e = col->set(rec, r[j])) return errors::WrapText(e, fmt::format("列 {}: {}", col->name, errors::Text(e)));
  }
  return nullptr;
}

errors::Result<bool> Dest::Take(const Rows& rows, size_t i) const {
  // Maps have to be handled first: Add returns null for them, which would read as a full
  // destination.
  if (maps_) {
    maps_->push_back(RowMap(rows, i));
    return true;
  }
  void* rec = Add();
  if (!rec) return false;
  if (auto e = ScanRow(*schema_, rows, i, rec)) return errors::Fail(e);
  return true;
}

json::Value RowMap(const Rows& rows, size_t row) {
  json::Value m = json::Value::object();
  const auto& r = rows.rows[row];
  for (size_t j = 0; j < rows.columns.size(); ++j) {
    auto& slot = m[rows.columns[j]];
    if (!r[j]) {
      slot = nullptr;
      continue;
    }
    const std::string& text = *r[j];
    // The text goes in first, so a conversion that fails or does not apply leaves it standing.
    slot = text;
    // The kinds may be empty when the connection does not report them; such columns count as text.
    ColumnKind kind = j < rows.kinds.size() ? rows.kinds[j] : ColumnKind::kText;
    try {
      switch (kind) {
        case ColumnKind::kBool:
          if (auto b = ParseDBBool(text)) slot = *b;
          break;
        case ColumnKind::kInt:
          slot = static_cast<int64_t>(std::stoll(text));
          break;
        case ColumnKind::kFloat:
          slot = std::stod(text);
          break;
        case ColumnKind::kTime:
          if (auto t = ParseDBTime(text)) slot = service::timex::FormatRFC3339Nano(*t);
          break;
        default:
          break;
      }
    } catch (const std::exception&) {
      // out of range or not a number after all: the text stays
    }
  }
  return m;
}

}  // namespace service::ormdb
