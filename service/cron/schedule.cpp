/*
 * Turns a schedule text into an object that tells when the next activation after a given time
 * falls. A six-field expression is split on white space, and each field becomes a 64-bit set with
 * one bit per allowed value; a descriptor goes through a fixed expression of the same form or
 * gives a plain delay. Next then walks the local calendar from the following second, coarsest
 * field first, until the sets agree. Bad text comes back as an error, while a search that finds
 * nothing gives the zero time.
 */
#include "service/cron/schedule.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/ranges.h>

#include "service/util/array/array.h"
#include "service/util/timex/civil.h"
#include "service/util/timex/timex.h"

namespace service::cron {
namespace {

namespace timex = service::timex;

// Values go no higher than 59, so this bit can't be mistaken for one; it matters only to the day
// rule in SpecSchedule::Next.
constexpr uint64_t kStar = uint64_t(1) << 63;

struct Bounds {
  int min, max;
  const char* const* names;  // lower case, index = value - names_base
  int names_base;
  int names_count;
};

// The position gives the value, so the order must stay: "mar" at index 2 plus names_base 1 is
// month 3.
const char* const kMonths[] = {"jan", "feb", "mar", "apr", "may", "jun", "jul", "aug", "sep", "oct", "nov", "dec"};
const char* const kDays[] = {"sun", "mon", "tue", "wed", "thu", "fri", "sat"};

const Bounds kSecond{0, 59, nullptr, 0, 0};
const Bounds kMinute{0, 59, nullptr, 0, 0};
const Bounds kHour{0, 23, nullptr, 0, 0};
const Bounds kDom{1, 31, nullptr, 0, 0};
const Bounds kMonth{1, 12, kMonths, 1, 12};
// Sunday is 0, as in Weekday; 7 is above the maximum and is refused.
const Bounds kDow{0, 6, kDays, 0, 7};

std::vector<std::string> Fields(std::string_view s) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    size_t j = i;
    while (j < s.size() && !std::isspace(static_cast<unsigned char>(s[j]))) ++j;
    // Trailing spaces leave j equal to i, and this test keeps them from adding an empty field.
    if (j > i) out.emplace_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

errors::Result<int> ParseInt(const std::string& s) {
  int v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // from_chars stops at the first character it can't use, so p must reach the end: "5x" fails, as
  // does a number too large for int.
  if (s.empty() || ec != std::errc() || p != s.data() + s.size()) {
    return errors::Fail(errors::Errorf("failed to parse int from {}", s));
  }
  if (v < 0) return errors::Fail(errors::Errorf("negative number ({}) not allowed: {}", v, s));
  return v;
}

errors::Result<int> Value(const std::string& s, const Bounds& b) {
  if (b.names != nullptr) {
    std::string low;
    for (char ch : s) low.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(ch))));
    // Only a whole name matches, in any letter case: "MON" gives 1, while "monday" falls through
    // to ParseInt and fails there.
    for (int i = 0; i < b.names_count; ++i) {
      if (low == b.names[i]) return b.names_base + i;
    }
  }
  return ParseInt(s);
}

// Reads one list item. For seconds, "5-30/10" gives 5, 15 and 25, "5/20" runs on to 59 and gives
// 5, 25 and 45, and a bare "5" sets bit 5 alone.
errors::Result<uint64_t> ParseRange(const std::string& expr, const Bounds& b) {
  auto range_step = service::array::Split(expr, '/');
  auto low_high = service::array::Split(range_step[0], '-');
  bool single = low_high.size() == 1;
  int start = 0, end = 0;
  uint64_t extra = 0;
  if (low_high[0] == "*" || low_high[0] == "?") {
    start = b.min;
    end = b.max;
    extra = kStar;
  } else {
    auto s = Value(low_high[0], b);
    if (!s) return errors::Fail(s.error());
    start = *s;
    if (low_high.size() == 1) {
      end = start;
    } else if (low_high.size() == 2) {
      auto e = Value(low_high[1], b);
      if (!e) return errors::Fail(e.error());
      end = *e;
    } else {
      return errors::Fail(errors::Errorf("too many hyphens: {}", expr));
    }
  }
  int step = 1;
  if (range_step.size() == 2) {
    auto st = ParseInt(range_step[1]);
    if (!st) return errors::Fail(st.error());
    step = *st;
    // "N/step" means "N-max/step".
    if (single) end = b.max;
    if (step > 1) extra = 0;
  } else if (range_step.size() > 2) {
    return errors::Fail(errors::Errorf("too many slashes: {}", expr));
  }
  if (start < b.min)
    return errors::Fail(errors::Errorf("beginning of range ({}) below minimum ({}): {}", start, b.min, expr));
  if (end > b.max) return errors::Fail(errors::Errorf("end of range ({}) above maximum ({}): {}", end, b.max, expr));
  if (start > end)
    return errors::Fail(errors::Errorf("beginning of range ({}) beyond end of range ({}): {}", start, end, expr));
  // With a step of 0 the loop below would never end.
  if (step <= 0) return errors::Fail(errors::Errorf("step of range should be a positive number: {}", expr));
  uint64_t bits = extra;
  for (int i = start; i <= end; i += step) bits |= uint64_t(1) << i;
  return bits;
}

// Joins the list items by OR: "1,3-5" sets bits 1, 3, 4 and 5. One bad item fails the whole field.
errors::Result<uint64_t> ParseField(const std::string& field, const Bounds& b) {
  uint64_t bits = 0;
  for (const auto& expr : service::array::Split(field, ',')) {
    auto r = ParseRange(expr, b);
    if (!r) return errors::Fail(r.error());
    bits |= *r;
  }
  return bits;
}

bool Has(uint64_t bits, int v) { return (bits >> v) & 1; }

// Adding 11 keeps the sum positive for dates before 1970: day 0 gives 11 % 7 = 4, and day -1 gives
// 10 % 7 = 3, a Wednesday.
int Weekday(int64_t y, int m, int d) {
  int64_t days = timex::DaysFromCivil<int64_t>(y, m, d);
  return static_cast<int>(((days % 7) + 11) % 7);  // 1970-01-01 was a Thursday
}

// The results are dereferenced without a check, so fields must hold six valid fields, as the
// literals in Parse do.
std::shared_ptr<Schedule> Spec(const char* fields) {
  auto f = Fields(fields);
  auto s = std::make_shared<SpecSchedule>();
  s->Second = *ParseField(f[0], kSecond);
  s->Minute = *ParseField(f[1], kMinute);
  s->Hour = *ParseField(f[2], kHour);
  s->Dom = *ParseField(f[3], kDom);
  s->Month = *ParseField(f[4], kMonth);
  s->Dow = *ParseField(f[5], kDow);
  return s;
}

}  // namespace

errors::Result<std::shared_ptr<Schedule>> Parse(std::string_view spec) {
  if (spec.starts_with("@")) {
    std::string d(spec);
    if (d == "@yearly" || d == "@annually") return Spec("0 0 0 1 1 *");
    if (d == "@monthly") return Spec("0 0 0 1 * *");
    if (d == "@weekly") return Spec("0 0 0 * * 0");
    if (d == "@daily" || d == "@midnight") return Spec("0 0 0 * * *");
    if (d == "@hourly") return Spec("0 0 * * * *");
    if (d.starts_with("@every ")) {
      auto dur = service::timex::ParseDuration(std::string_view(d).substr(7));
      if (!dur) return errors::Fail(errors::Errorf("failed to parse duration {}: {}", d, dur.error()));
      auto s = std::make_shared<ConstantDelaySchedule>();
      auto secs = std::chrono::duration_cast<std::chrono::seconds>(*dur);
      // The cast drops the fraction, so 1.5 s becomes 1 s. Zero and negative durations are raised
      // to 1 s too, or Next would not move forward.
      s->Delay = secs < std::chrono::seconds(1) ? std::chrono::seconds(1) : secs;
      return std::shared_ptr<Schedule>(s);
    }
    return errors::Fail(errors::Errorf("unrecognized descriptor: {}", d));
  }
  auto f = Fields(spec);
  if (f.empty()) return errors::Fail(errors::Plain("empty spec string"));
  if (f.size() != 6) {
    return errors::Fail(errors::Errorf("expected exactly 6 fields, found {}: [{}]", f.size(), fmt::join(f, " ")));
  }
  auto s = std::make_shared<SpecSchedule>();
  // bounds and out follow the order of the fields in the text; all three must stay in step.
  const Bounds* bounds[] = {&kSecond, &kMinute, &kHour, &kDom, &kMonth, &kDow};
  uint64_t* out[] = {&s->Second, &s->Minute, &s->Hour, &s->Dom, &s->Month, &s->Dow};
  for (int i = 0; i < 6; ++i) {
    auto r = ParseField(f[i], *bounds[i]);
    if (!r) return errors::Fail(r.error());
    *out[i] = *r;
  }
  return std::shared_ptr<Schedule>(s);
}

ctx::Time ConstantDelaySchedule::Next(ctx::Time t) const {
  // the clock counts nanoseconds, which end in 2262: a delay that reaches past them has no activation
  const auto from = std::chrono::floor<std::chrono::seconds>(t);
  if (Delay > std::chrono::floor<std::chrono::seconds>(ctx::Time::max()) - from) return ctx::Time{};
  // Counts from the start of the current second: 10:00:00.7 with a delay of 5 s gives 10:00:05.
  return from + Delay;
}

ctx::Time SpecSchedule::Next(ctx::Time t) const {
  auto start = std::chrono::floor<std::chrono::seconds>(t) + std::chrono::seconds(1);
  auto lf = timex::ToLocal(start);
  int64_t y = lf.year;
  int mo = lf.month, d = lf.day, h = lf.hour, mi = lf.minute, s = lf.second;
  const int64_t limit = y + 5;

  // With a star in either day field both tests must hold, so the other field decides. With none,
  // one match is enough: "0 0 0 13 * 5" fires on each 13th and on each Friday.
  auto day_matches = [&] {
    bool dom = Has(Dom, d), dow = Has(Dow, Weekday(y, mo, d));
    if ((Dom & kStar) || (Dow & kStar)) return dom && dow;
    return dom || dow;
  };
  auto next_month = [&] {
    d = 1;
    h = mi = s = 0;
    if (++mo > 12) {
      mo = 1;
      ++y;
    }
  };
  auto next_day = [&] {
    h = mi = s = 0;
    if (++d > timex::DaysInMonth(y, mo)) next_month();
  };
  auto next_hour = [&] {
    mi = s = 0;
    if (++h > 23) next_day();
  };
  auto next_minute = [&] {
    s = 0;
    if (++mi > 59) next_hour();
  };
  auto next_second = [&] {
    if (++s > 59) next_minute();
  };

  // Each mismatch raises one field, resets the finer ones and starts again from the month, since a
  // carry may have changed it. For "0 30 9 * * *" from 10:15:21, the hours run out, the next day
  // starts at 00:00:00, and hour and minute climb to 09:30:00.
  while (y <= limit) {
    if (!Has(Month, mo)) {
      next_month();
      continue;
    }
    if (!day_matches()) {
      next_day();
      continue;
    }
    if (!Has(Hour, h)) {
      next_hour();
      continue;
    }
    if (!Has(Minute, mi)) {
      next_minute();
      continue;
    }
    if (!Has(Second, s)) {
      next_second();
      continue;
    }
    // Converting back exposes a reading that local time lacks. The test against start keeps a
    // reading that occurs twice from giving an instant at or before t.
    auto cand = timex::FromLocal(y, mo, d, h, mi, s);
    auto back = timex::ToLocal(cand);
    // A clock reading skipped by a daylight-saving change does not exist: look further on.
    if (back.year != y || back.month != mo || back.day != d || back.hour != h || back.minute != mi ||
        back.second != s || cand < start) {
      next_second();
      continue;
    }
    return cand;
  }
  // Reached by dates that never occur, such as "0 0 0 30 2 *": each field is valid alone, but no
  // February has a day 30.
  return ctx::Time{};
}

}  // namespace service::cron
