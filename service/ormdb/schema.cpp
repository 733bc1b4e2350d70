#include "service/ormdb/schema.h"

#include <ctime>

#include <fmt/format.h>

#include "service/util/timex/timex.h"

namespace service::ormdb {

std::string FormatDBTime(ctx::Time t) {
  using namespace std::chrono;
  auto us = duration_cast<microseconds>(t.time_since_epoch()).count();
  int64_t secs = us / 1000000, frac = us % 1000000;
  if (frac < 0) {
    frac += 1000000;
    --secs;
  }
  std::time_t tt = static_cast<std::time_t>(secs);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}.{:06}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec, frac);
}

errors::Result<ctx::Time> ParseDBTime(std::string_view s) {
  std::tm tm{};
  int y, mo, d, h, mi, se;
  std::string text(s);
  if (std::sscanf(text.c_str(), "%d-%d-%d %d:%d:%d", &y, &mo, &d, &h, &mi, &se) != 6 &&
      std::sscanf(text.c_str(), "%d-%d-%dT%d:%d:%d", &y, &mo, &d, &h, &mi, &se) != 6)
    return errors::Fail(errors::Errorf("时间格式不正确: {}", s));
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = se;
  int64_t us = 0;
  if (text.size() > 19 && text[19] == '.') {
    int digits = 0;
    for (size_t i = 20; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i, ++digits) {
      if (digits < 6) us = us * 10 + (text[i] - '0');
    }
    for (; digits < 6; ++digits) us *= 10;
  }
  // the sessions run in UTC, so the text carries no other offset
  std::time_t secs = timegm(&tm);
  return ctx::Time(std::chrono::seconds(secs)) + std::chrono::microseconds(us);
}

errors::Result<bool> ParseDBBool(std::string_view s) {
  if (s == "t" || s == "true" || s == "1" || s == "TRUE") return true;
  if (s == "f" || s == "false" || s == "0" || s == "FALSE") return false;
  return errors::Fail(errors::Errorf("列值不是布尔值: {}", s));
}

errors::Error ScanRow(const Schema& s, const Rows& rows, size_t row, void* rec) {
  const auto& r = rows.rows[row];
  for (size_t j = 0; j < rows.columns.size(); ++j) {
    const Column* col = s.Find(rows.columns[j]);
    if (!col) continue;
    if (auto e = col->set(rec, r[j])) return errors::WrapText(e, fmt::format("列 {}: {}", col->name, errors::Text(e)));
  }
  return nullptr;
}

errors::Result<bool> Dest::Take(const Rows& rows, size_t i) const {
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
    slot = text;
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
