/*
 * Reads time texts into clock fields and turns those into instants, writes instants as RFC 3339
 * text, and reads duration texts. The readers share one path: a text becomes a Civil and a Zone,
 * Validate checks the fields, and ResolveSeconds applies the zone. Callers that need a ctx::Time
 * go on through Resolve, which adds the range check; those that want plain seconds stop before it
 * and so reach further years. Zone names and local field conversions sit beside this path, the
 * latter resting on the helpers of civil.h.
 */
#include "service/util/timex/timex.h"

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>

#include <fmt/format.h>

#include "service/util/timex/civil.h"

namespace service::timex {

namespace {

// Characters that are tokens of the layout notation when copied text is placed into a layout.
bool IsLayoutLetter(char c) {
  return c == 'Y' || c == 'M' || c == 'D' || c == 'h' || c == 'm' || c == 's' || c == 'f' || c == '\\';
}

// Escapes copied text so that ReadFields matches it character by character. "+hh:mm" becomes
// "+\h\h:\m\m"; unescaped, its letters would be taken for an hour and a minute field and would
// demand digits.
std::string Literal(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (IsLayoutLetter(c)) out += '\\';
    out += c;
  }
  return out;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Reads exactly n digits at text[pos].
std::optional<int64_t> Digits(std::string_view text, size_t pos, size_t n) {
  // Callers may pass a pos beyond the end; the sum is then too large as well, and no character is
  // read.
  if (pos + n > text.size()) return std::nullopt;
  int64_t v = 0;
  for (size_t k = 0; k < n; ++k) {
    char c = text[pos + k];
    if (!IsDigit(c)) return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return v;
}

// The digits after the '.' at text[pos] as nanoseconds (those past the ninth dropped), pos moved past
// them; nullopt when no digit follows the dot.
std::optional<int64_t> Fraction(std::string_view text, size_t& pos) {
  size_t k = 0;
  int64_t ns = 0;
  for (; pos + 1 + k < text.size() && IsDigit(text[pos + 1 + k]); ++k) {
    // Digits past the ninth are still walked over, so pos ends at the zone text, but they do not
    // enter ns, which stays below one second.
    if (k < 9) ns = ns * 10 + (text[pos + 1 + k] - '0');
  }
  if (k == 0) return std::nullopt;
  // Scales a short fraction up to nine digits: ".5" arrives here as 5 with k = 1, and eight
  // multiplications make it 500000000.
  for (size_t n = k; n < 9; ++n) ns *= 10;
  pos += 1 + k;
  return ns;
}

// "+hh:mm" / "-hh:mm" as seconds east of UTC.
std::optional<int> Offset(std::string_view s) {
  // The length test comes first, so the indexed characters exist. "-02:30" has six characters and
  // yields -(2 * 3600 + 30 * 60) = -9000.
  if (s.size() != 6 || (s[0] != '+' && s[0] != '-') || s[3] != ':') return std::nullopt;
  auto hh = Digits(s, 1, 2);
  auto mm = Digits(s, 4, 2);
  if (!hh || !mm || *hh > 23 || *mm > 59) return std::nullopt;
  int off = static_cast<int>(*hh * 3600 + *mm * 60);
  return s[0] == '-' ? -off : off;
}

errors::Error RangeError(std::string_view text, std::string_view what) {
  return errors::Errorf("parsing time \"{}\": {} out of range", text, what);
}

// Month and day start at 1 and the clock at midnight, so a text that stops early names the first
// moment of its period: "2024" is 1 January 00:00:00.
struct Civil {
  int64_t year = 0;
  int month = 1, day = 1, hour = 0, minute = 0, second = 0;
  int64_t nanos = 0;
};

// The fields come from digit runs and cannot be negative, so the clock fields need an upper bound
// only. The month is checked before the day because DaysInMonth is asked about that month; 30
// February fails there.
errors::Error Validate(const Civil& c, std::string_view text) {
  if (c.month < 1 || c.month > 12) return RangeError(text, "month");
  if (c.day < 1 || c.day > DaysInMonth(c.year, c.month)) return RangeError(text, "day");
  if (c.hour > 23) return RangeError(text, "hour");
  if (c.minute > 59) return RangeError(text, "minute");
  if (c.second > 59) return RangeError(text, "second");
  return nullptr;
}

// Whole seconds since the epoch of validated clock fields read in `zone`.
errors::Result<int64_t> ResolveSeconds(const Civil& c, Zone zone, std::string_view text) {
  // The offset of the local zone can change with the date, so the C library has to find it from
  // the fields themselves.
  if (zone.kind == Zone::Kind::kLocal) {
    auto s = LocalToUnix(c.year, c.month, c.day, c.hour, c.minute, c.second);
    if (!s) return errors::Fail(RangeError(text, "time"));
    return *s;
  }
  // Subtracting the offset goes from the wall clock to UTC: 2024-03-01 10:20:30 at +08:00 is 19783
  // * 86400 + 37230 - 28800 = 1709259630. The day count is an int64_t, so the product does not
  // overflow for four-digit years.
  return DaysFromCivil(c.year, c.month, c.day) * 86400 + c.hour * 3600 + c.minute * 60 + c.second - zone.offset_seconds;
}

// The instant of validated clock fields read in `zone`.
errors::Result<ctx::Time> Resolve(const Civil& c, Zone zone, std::string_view text) {
  auto secs = ResolveSeconds(c, zone, text);
  if (!secs) return errors::Fail(secs.error());
  // Must come before FromUnix: a four-digit year can lie outside what ctx::Time holds, and this
  // turns it into an error.
  if (!InRange(*secs)) return errors::Fail(RangeError(text, "time"));
  return FromUnix(*secs, c.nanos);
}

// ToUnix rounds the seconds down, so the fraction counts forward even before the epoch: half a
// second before it is second -1 plus 500000000 ns, written 23:59:59.5.
std::string Format(ctx::Time t, Zone zone, bool nanos) {
  auto [secs, ns] = ToUnix(t);
  int64_t off = 0;
  int64_t y = 0;
  int mo = 0, d = 0, h = 0, mi = 0, s = 0;
  if (zone.kind == Zone::Kind::kLocal) {
    auto f = LocalFromUnix(secs);
    y = f.year, mo = f.month, d = f.day, h = f.hour, mi = f.minute, s = f.second;
    off = f.offset_seconds;
  } else {
    off = zone.offset_seconds;
    int64_t wall = secs + off;
    // Rounding down keeps rem within 0 to 86399 for negative times too. A wall value of -1 gives
    // day -1 and rem 86399, which is 23:59:59; plain division would give day 0 and a negative
    // clock.
    int64_t days = FloorDiv<int64_t>(wall, 86400);
    int64_t rem = wall - days * 86400;
    CivilFromDays(days, y, mo, d);
    h = static_cast<int>(rem / 3600), mi = static_cast<int>(rem / 60 % 60), s = static_cast<int>(rem % 60);
  }
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", y, mo, d, h, mi, s);
  if (nanos && ns != 0) {
    // Padding to nine digits keeps leading zeros: 5000000 ns becomes "005000000" and then ".005".
    // Since ns is not 0, the trimming loop meets another digit before the string runs out.
    std::string frac = fmt::format("{:09d}", ns);
    while (frac.back() == '0') frac.pop_back();
    out += '.';
    out += frac;
  }
  int64_t minutes = off / 60;  // an offset with seconds shows its whole minutes
  if (minutes == 0) {
    out += 'Z';
  } else {
    // The sign is taken off before the division, or -150 minutes would put a minus on both the
    // hours and the minutes instead of giving -02:30.
    char sign = minutes < 0 ? '-' : '+';
    if (minutes < 0) minutes = -minutes;
    out += fmt::format("{}{:02d}:{:02d}", sign, minutes / 60, minutes % 60);
  }
  return out;
}

}  // namespace

// Infers the shape from the length alone, apart from the presence of 'T' and 'Z', and does not
// check the characters; ReadFields does that when the layout is applied.
std::string FormatTimeFormat(std::string_view text) {
  const size_t n = text.size();
  if (n == 4) return "YYYY";
  if (n == 7) return "YYYY-MM";
  if (n == 10) return "YYYY-MM-DD";
  std::string base = text.find('T') != std::string_view::npos ? "YYYY-MM-DDThh:mm:ss" : "YYYY-MM-DD hh:mm:ss";
  if (text.find('Z') == std::string_view::npos) {
    if (n == 25) return base + Literal(text.substr(n - 6));
    if (n < 27) return base;
    // Nineteen characters of date and clock, the dot and a six-character offset make 26; the rest
    // are fraction digits. "2024-03-01T10:20:30.1+08:00" has 27 and so gets one f.
    return base + "." + std::string(n - 26, 'f') + Literal(text.substr(n - 6));
  }
  if (n == 20) return base + "Z";
  if (n < 22) return base;
  // Here the fixed part is 19 characters, the dot and the 'Z', 21 in all.
  return base + "." + std::string(n - 21, 'f') + "Z";
}

namespace {

// Reads the clock fields of `text` and the zone it names (or `zone`).
errors::Result<std::pair<Civil, Zone>> ReadFields(std::string_view layout, std::string_view text, Zone zone) {
  // Two cursors move together, i through the layout and j through the text. Each round takes one
  // element off the layout: a field, a run of f's or one literal character.
  Civil c;
  std::string tail;  // the literal text after the last field, which may name the zone
  size_t i = 0, j = 0;
  // Captures j by reference, so the message quotes the text from where reading stopped.
  auto mismatch = [&](std::string_view elem) {
    return errors::Fail(errors::Errorf("parsing time \"{}\" as \"{}\": cannot parse \"{}\" as \"{}\"", text, layout,
                                       text.substr(j), elem));
  };
  while (i < layout.size()) {
    std::string_view rest = layout.substr(i);
    struct Field {
      std::string_view token;
      size_t width;
    };
    // Matching is case-sensitive, which tells MM from mm. A letter that does not complete a token,
    // such as a single Y, is matched as a literal.
    static constexpr Field kFields[] = {{"YYYY", 4}, {"MM", 2}, {"DD", 2}, {"hh", 2}, {"mm", 2}, {"ss", 2}};
    const Field* field = nullptr;
    for (const auto& f : kFields) {
      if (rest.starts_with(f.token)) {
        field = &f;
        break;
      }
    }
    if (field) {
      auto v = Digits(text, j, field->width);
      if (!v) return mismatch(field->token);
      switch (field->token[0]) {
        case 'Y':
          c.year = *v;
          break;
        case 'M':
          c.month = static_cast<int>(*v);
          break;
        case 'D':
          c.day = static_cast<int>(*v);
          break;
        case 'h':
          c.hour = static_cast<int>(*v);
          break;
        case 'm':
          c.minute = static_cast<int>(*v);
          break;
        default:
          c.second = static_cast<int>(*v);
          break;
      }
      i += field->token.size();
      j += field->width;
      // Dropping the literals before this field leaves only the text after the last one in tail,
      // so a 'Z' in the middle of a layout does not set the zone.
      tail.clear();
      continue;
    }
    if (rest[0] == 'f') {
      size_t k = rest.find_first_not_of('f');
      if (k == std::string_view::npos) k = rest.size();
      if (j + k > text.size()) return mismatch(rest.substr(0, k));
      int64_t ns = 0;
      for (size_t d = 0; d < k; ++d) {
        char ch = text[j + d];
        if (!IsDigit(ch)) return mismatch(rest.substr(0, k));
        // Each f demands a digit, but only the first nine count; a tenth would be below a
        // nanosecond.
        if (d < 9) ns = ns * 10 + (ch - '0');
      }
      for (size_t d = k; d < 9; ++d) ns *= 10;
      c.nanos = ns;
      i += k;
      j += k;
      tail.clear();
      continue;
    }
    char lit = rest[0];
    size_t width = 1;
    // A backslash that ends the layout has nothing to escape and stands for itself.
    if (lit == '\\' && rest.size() > 1) {
      lit = rest[1];
      width = 2;
    }
    if (j >= text.size() || text[j] != lit) return mismatch(rest.substr(0, width));
    tail += lit;
    i += width;
    ++j;
  }
  if (j < text.size()) {
    return errors::Fail(errors::Errorf("parsing time \"{}\": extra text: \"{}\"", text, text.substr(j)));
  }
  // Waits until the whole text is read, because the day's limit depends on year and month, and a
  // layout may put those after the day.
  if (auto err = Validate(c, text)) return errors::Fail(err);
  std::string_view t = tail;
  if (t.ends_with('Z')) {
    zone = Zone::UTC();
  } else if (t.size() >= 6) {
    // When the last six characters are no numeric offset, as with a copied " local", the caller's
    // zone stays in force.
    if (auto off = Offset(t.substr(t.size() - 6))) zone = Zone::Fixed(*off);
  }
  return std::pair{c, zone};
}

}  // namespace

errors::Result<ctx::Time> ConvertStringToTime(std::string_view layout, std::string_view text, Zone zone) {
  auto f = ReadFields(layout, text, zone);
  if (!f) return errors::Fail(f.error());
  return Resolve(f->first, f->second, text);
}

errors::Result<int64_t> ConvertStringToUnix(std::string_view layout, std::string_view text, Zone zone) {
  auto f = ReadFields(layout, text, zone);
  if (!f) return errors::Fail(f.error());
  // No InRange here, so the year 9999 gives seconds where ConvertStringToTime gives an error.
  return ResolveSeconds(f->first, f->second, text);
}

std::string FormatRFC3339(ctx::Time t, Zone zone) { return Format(t, zone, false); }
std::string FormatRFC3339Nano(ctx::Time t, Zone zone) { return Format(t, zone, true); }

errors::Result<ctx::Time> ParseRFC3339(std::string_view text) {
  auto bad = [&] { return errors::Fail(errors::Errorf("parsing time \"{}\": not an RFC 3339 time", text)); };
  // The shortest form is 19 characters of date and clock plus "Z". This keeps the fixed positions
  // below, up to text[19], within the text.
  if (text.size() < 20) return bad();
  Civil c;
  auto y = Digits(text, 0, 4), mo = Digits(text, 5, 2), d = Digits(text, 8, 2), h = Digits(text, 11, 2),
       mi = Digits(text, 14, 2), s = Digits(text, 17, 2);
  if (!y || !mo || !d || !h || !mi || !s || text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' ||
      text[16] != ':') {
    return bad();
  }
  c.year = *y;
  c.month = static_cast<int>(*mo);
  c.day = static_cast<int>(*d);
  c.hour = static_cast<int>(*h);
  c.minute = static_cast<int>(*mi);
  c.second = static_cast<int>(*s);
  size_t pos = 19;
  if (text[pos] == '.') {
    auto ns = Fraction(text, pos);
    if (!ns) return bad();
    c.nanos = *ns;
  }
  // Everything left must be the zone, so "Zjunk" is refused without a separate check for trailing
  // text.
  std::string_view zone = text.substr(pos);
  Zone z;
  if (zone == "Z") {
    z = Zone::UTC();
  } else if (auto off = Offset(zone)) {
    z = Zone::Fixed(*off);
  } else {
    return bad();
  }
  if (auto err = Validate(c, text)) return errors::Fail(err);
  return Resolve(c, z, text);
}

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// The clock fields and the zone of a time text, as ParseTime reads them.
errors::Result<std::pair<Civil, Zone>> ReadTimeText(std::string_view text, Zone zone) {
  // Blanks are trimmed from this view only; error messages quote text as it was given.
  std::string_view s = text;
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  auto bad = [&] { return errors::Fail(errors::Errorf("parsing time \"{}\": not a time", text)); };
  size_t pos = 0;
  // `n` digits at pos, after the separator `sep` when it is not 0
  auto field = [&](char sep, size_t n) -> std::optional<int64_t> {
    if (sep) {
      if (pos >= s.size() || s[pos] != sep) return std::nullopt;
      ++pos;
    }
    auto v = Digits(s, pos, n);
    // After a failed read pos may already be past the separator. The callers refuse the text then,
    // so nothing resumes from there.
    if (v) pos += n;
    return v;
  };
  auto more = [&] { return pos < s.size(); };
  Civil c;
  auto year = field(0, 4);
  if (!year) return bad();
  c.year = *year;
  // Each part is asked for only while text remains. "2024-05" ends after the month and keeps day
  // 1, while a zone straight after the date is refused, since a clock reading must come first.
  if (more()) {
    auto month = field('-', 2);
    if (!month) return bad();
    c.month = static_cast<int>(*month);
  }
  if (more()) {
    auto day = field('-', 2);
    if (!day) return bad();
    c.day = static_cast<int>(*day);
  }
  if (more()) {
    // a clock reading follows a whole date
    if (pos != 10 || (s[pos] != ' ' && s[pos] != 'T')) return bad();
    ++pos;
    // Both reads move pos. Declarators in one declaration are evaluated from left to right, so the
    // hour is taken before the minute.
    auto hour = field(0, 2), minute = field(':', 2);
    if (!hour || !minute) return bad();
    c.hour = static_cast<int>(*hour);
    c.minute = static_cast<int>(*minute);
    if (more() && s[pos] == ':') {
      auto second = field(':', 2);
      if (!second) return bad();
      c.second = static_cast<int>(*second);
      if (more() && s[pos] == '.') {
        auto ns = Fraction(s, pos);
        if (!ns) return bad();
        c.nanos = *ns;
      }
    }
  }
  if (more()) {
    const char sign = s[pos];
    if (sign == 'Z' && pos + 1 == s.size()) {
      zone = Zone::UTC();
    } else if (sign == '+' || sign == '-') {
      // +hh, +hhmm, +hh:mm and +hh:mm:ss
      ++pos;
      auto hh = field(0, 2);
      // Parts not written count as 0; a part that is present but malformed becomes nullopt and
      // fails the check below.
      std::optional<int64_t> mm = 0, ss = 0;
      if (more()) mm = s[pos] == ':' ? field(':', 2) : field(0, 2);
      if (more()) ss = field(':', 2);
      if (!hh || !mm || !ss || more() || *hh > 23 || *mm > 59 || *ss > 59) return bad();
      // Seconds count too: +08:05:43 is 28800 + 300 + 43 = 29143.
      const int off = static_cast<int>(*hh * 3600 + *mm * 60 + *ss);
      zone = Zone::Fixed(sign == '-' ? -off : off);
    } else {
      return bad();
    }
  }
  if (auto err = Validate(c, text)) return errors::Fail(err);
  return std::pair{c, zone};
}

}  // namespace

errors::Result<ctx::Time> ParseTime(std::string_view text, Zone zone) {
  auto f = ReadTimeText(text, zone);
  if (!f) return errors::Fail(f.error());
  return Resolve(f->first, f->second, text);
}

errors::Result<std::pair<int64_t, int64_t>> ParseTimeUnix(std::string_view text, Zone zone) {
  auto f = ReadTimeText(text, zone);
  if (!f) return errors::Fail(f.error());
  auto secs = ResolveSeconds(f->first, f->second, text);
  if (!secs) return errors::Fail(secs.error());
  // The seconds skip the range check of Resolve, and the fraction is returned apart from them.
  return std::pair{*secs, f->first.nanos};
}

// TZ, when set, decides alone, even if it yields no name; the system files are consulted only
// without it. A name is returned only if a zone file exists for it, apart from "UTC" for an empty
// TZ.
std::string LocalZoneName() {
  namespace fs = std::filesystem;
  const char* dir_env = std::getenv("TZDIR");
  const fs::path dir = dir_env && *dir_env ? fs::path(dir_env) : fs::path("/usr/share/zoneinfo");
  auto known = [&](const std::string& name) {
    // Refusing ".." keeps the lookup below the zone directory.
    if (name.empty() || name.find("..") != std::string::npos) return false;
    for (char c : name) {
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '/' && c != '_' && c != '-' && c != '+') return false;
    }
    // The error_code overload reports a failed lookup as false instead of throwing.
    std::error_code ec;
    return fs::is_regular_file(dir / name, ec);
  };
  auto from_path = [&](const std::string& path) -> std::string {
    auto at = path.find("zoneinfo/");
    if (at == std::string::npos) return {};
    // "zoneinfo/" is nine characters long, so the name starts at + 9. The posix/ and right/
    // subtrees repeat the same zones and their prefix is not part of the name.
    std::string name = path.substr(at + 9);
    for (std::string_view pre : {"posix/", "right/"}) {
      if (name.starts_with(pre)) name = name.substr(pre.size());
    }
    return known(name) ? name : std::string();
  };
  if (const char* tz = std::getenv("TZ")) {
    std::string v = tz;
    if (v.empty()) return "UTC";
    // POSIX lets an implementation-defined value begin with a colon, which is not part of the
    // name.
    if (v[0] == ':') v.erase(0, 1);
    if (!v.empty() && v[0] == '/') return from_path(v);
    return known(v) ? v : std::string();
  }
  std::error_code ec;
  if (auto target = fs::read_symlink("/etc/localtime", ec); !ec) {
    // A link that leads to no known name falls through to /etc/timezone.
    if (auto name = from_path(target.string()); !name.empty()) return name;
  }
  std::ifstream f("/etc/timezone");
  std::string line;
  if (f && std::getline(f, line) && known(line)) return line;
  return {};
}

LocalFields ToLocal(ctx::Time t) { return LocalFromUnix(ToUnix(t).first); }

ctx::Time FromLocal(int64_t year, int64_t month, int64_t day, int64_t hour, int64_t minute, int64_t second) {
  // The arguments widen to __int128 here, which leaves room for carries between fields that
  // int64_t would overflow on.
  return NormalisedLocal(year, month, day, hour, minute, second);
}

// Adds up number and unit pairs in nanoseconds and applies the sign to the whole sum: "1m30s" is
// 60e9 + 30e9, and "-1.5h" is -5400e9.
errors::Result<std::chrono::nanoseconds> ParseDuration(std::string_view text) {
  auto invalid = [&] { return errors::Fail(errors::Errorf("time: invalid duration \"{}\"", text)); };
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Zero is the one number accepted without a unit; "10" reaches the missing-unit error.
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return invalid();
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  long double total = 0;
  while (!s.empty()) {
    size_t i = 0;
    while (i < s.size() && digit(s[i])) ++i;
    size_t whole = i;
    bool point = i < s.size() && s[i] == '.';
    if (point) {
      ++i;
      while (i < s.size() && digit(s[i])) ++i;
    }
    // With no digits before the dot, i must go past the dot: ".5s" has i = 2 and passes, "." has i
    // = 1 and fails.
    if (whole == 0 && i <= (point ? 1u : 0u)) return invalid();  // no digits at all
    long double n = std::strtold(std::string(s.substr(0, i)).c_str(), nullptr);
    s.remove_prefix(i);
    // The unit runs to the next digit or dot. In "1..5s" the number is "1." and the second dot
    // leaves an empty unit.
    size_t j = 0;
    while (j < s.size() && s[j] != '.' && !digit(s[j])) ++j;
    std::string_view unit = s.substr(0, j);
    s.remove_prefix(j);
    long double mul;
    if (unit == "ns")
      mul = 1;
    else if (unit == "us" || unit == "\xC2\xB5s" || unit == "\xCE\xBCs")
      mul = 1e3;
    else if (unit == "ms")
      mul = 1e6;
    else if (unit == "s")
      mul = 1e9;
    else if (unit == "m")
      mul = 60e9;
    else if (unit == "h")
      mul = 3600e9;
    else if (unit.empty())
      return errors::Fail(errors::Errorf("time: missing unit in duration \"{}\"", text));
    else
      return errors::Fail(errors::Errorf("time: unknown unit \"{}\" in duration \"{}\"", unit, text));
    total += n * mul;
  }
  // Compared before the cast, because converting a value that int64_t cannot hold is undefined.
  // "3000000h" is 1.08e19 ns, above the maximum of about 9.22e18.
  if (total > static_cast<long double>(std::numeric_limits<int64_t>::max())) return invalid();
  auto ns = static_cast<int64_t>(total);
  return std::chrono::nanoseconds(neg ? -ns : ns);
}

}  // namespace service::timex
