/*
 * Turns a level, a message and its fields into one line of output and hands it to a Writer.
 * Handler::Handle reads the clock and calls Format, which builds the complete record in memory as
 * JSON, key=value text or a plain dated line; the writer then receives it in a single call. The
 * helpers supply the timestamps and the quoting that the forms share. FdOut writes to standard
 * output or standard error, with a mutex keeping concurrent records apart.
 */
#include "logger/handler.h"

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <mutex>

#include <unistd.h>

#include "errors/quote.h"
#include "errors/utf8.h"

namespace logger::detail {

namespace {

// Does not close the descriptor. The mutex belongs to the object, so records stay whole only among
// callers sharing one FdOut, which is why FdWriter hands out shared instances.
class FdOut final : public Writer {
 public:
  explicit FdOut(int fd) : fd_(fd) {}
  void Write(std::string_view rec) override {
    // Held across the whole loop: a record may take several write calls, and another thread's
    // record must not land between them.
    std::lock_guard lk(mu_);
    const char* p = rec.data();
    size_t left = rec.size();
    while (left > 0) {
      ssize_t n = ::write(fd_, p, left);
      if (n < 0) {
        if (errno == EINTR) continue;
        return;  // a record that cannot be written is lost
      }
      // A write may accept only part of the data: if 60 of 100 bytes go out, the next pass sends
      // the remaining 40.
      p += n;
      left -= static_cast<size_t>(n);
    }
  }

 private:
  int fd_;
  std::mutex mu_;
};

const char* LevelName(Level l) {
  switch (l) {
    case Level::kDebug:
      return "DEBUG";
    case Level::kInfo:
      return "INFO";
    case Level::kWarn:
      return "WARN";
    case Level::kError:
      return "ERROR";
  }
  // Reached only by a value outside the enumerators, such as a cast integer.
  return "INFO";
}

struct Civil {
  std::tm tm{};
  long offset = 0;  // seconds east of UTC
  int64_t nanos = 0;
};

// Breaks the time down in the process's local time zone, with the offset in force at that moment.
Civil Local(ctx::Time t) {
  Civil c;
  auto since = t.time_since_epoch();
  // Floor rather than truncation keeps nanos between 0 and 999999999 even before 1970: -0.25 s
  // becomes second -1 plus 750000000 ns.
  auto secs = std::chrono::floor<std::chrono::seconds>(since);
  c.nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs).count();
  std::time_t tt = static_cast<std::time_t>(secs.count());
  localtime_r(&tt, &c.tm);
  c.offset = c.tm.tm_gmtoff;
  return c;
}

// The sign is taken off first so that division and remainder work on a positive number: -12600
// gives 3 hours and 30 minutes, written "-03:30". Leftover seconds are dropped.
void AppendZone(std::string& out, long offset) {
  if (offset == 0) {
    out.push_back('Z');
    return;
  }
  char sign = offset < 0 ? '-' : '+';
  long a = offset < 0 ? -offset : offset;
  fmt::format_to(std::back_inserter(out), "{}{:02}:{:02}", sign, a / 3600, (a % 3600) / 60);
}

// std::tm counts years from 1900 and months from 0, hence the two additions.
void AppendDateTime(std::string& out, const std::tm& tm, char date_sep, char mid) {
  fmt::format_to(std::back_inserter(out), "{:04}{}{:02}{}{:02}{}{:02}:{:02}:{:02}", tm.tm_year + 1900, date_sep,
                 tm.tm_mon + 1, date_sep, tm.tm_mday, mid, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// RFC 3339 with nanoseconds, trailing zeros of the fraction dropped.
void AppendRFC3339Nano(std::string& out, ctx::Time t) {
  Civil c = Local(t);
  AppendDateTime(out, c.tm, '-', 'T');
  if (c.nanos != 0) {
    // Padding to nine digits keeps the place value: 5000000 ns is "005000000", trimmed to "005".
    // Without it the fraction would read ".5".
    std::string frac = fmt::format("{:09}", c.nanos);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out.push_back('.');
    out += frac;
  }
  AppendZone(out, c.offset);
}

// RFC 3339 with exactly three digits of milliseconds.
void AppendRFC3339Millis(std::string& out, ctx::Time t) {
  Civil c = Local(t);
  AppendDateTime(out, c.tm, '-', 'T');
  // Integer division cuts off rather than rounds, so 999999999 ns gives ".999" and never carries
  // into the next second.
  fmt::format_to(std::back_inserter(out), ".{:03}", c.nanos / 1000000);
  AppendZone(out, c.offset);
}

void AppendTextString(std::string& out, std::string_view s) {
  if (NeedsQuoting(s)) {
    AppendGoQuoted(out, s);
  } else {
    out += s;
  }
}

// A value that can't be marshalled becomes a JSON string holding the error, so the surrounding
// record remains valid JSON.
std::string ValueJson(const json::Value& v) {
  auto r = json::Marshal(v);
  if (r) return std::move(*r);
  std::string out;
  errors::AppendQuoted(out, fmt::format("!ERROR: {}", errors::Text(r.error())));
  return out;
}

// Strings skip Marshal, which would add JSON quotes of its own. Other values are marshalled first
// and then quoted if needed: 42 stays bare, while an array of strings is quoted because its text
// contains double quotes.
void AppendTextValue(std::string& out, const json::Value& v) {
  if (v.is_string()) {
    AppendTextString(out, v.get_ref<const std::string&>());
  } else {
    auto r = json::Marshal(v);
    AppendTextString(out, r ? *r : fmt::format("!ERROR: {}", errors::Text(r.error())));
  }
}

// Code points the text form shows escaped: controls, invisible separators and the BOM.
bool Unprintable(uint32_t cp) {
  return cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp <= 0xA0) || cp == 0xAD || cp == 0x2028 || cp == 0x2029 ||
         cp == 0xFEFF;
}

}  // namespace

std::shared_ptr<Writer> FdWriter(int fd) {
  // Created once on first use and not deleted, so code that logs while static objects are being
  // destroyed still has a live writer.
  static auto* out = new std::shared_ptr<Writer>(std::make_shared<FdOut>(1));
  static auto* err = new std::shared_ptr<Writer>(std::make_shared<FdOut>(2));
  // Any descriptor other than 2 gets the standard output writer.
  return fd == 2 ? *err : *out;
}

// An empty string needs quotes to show up as a value, and spaces and equals signs would blur the
// key=value boundaries. Invalid UTF-8 also forces quoting. A backslash alone doesn't, so a\b is
// written bare.
bool NeedsQuoting(std::string_view s) {
  if (s.empty()) return true;
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (c == ' ' || c == '=' || c == '"' || c < 0x20 || c == 0x7F) return true;
      ++i;
      continue;
    }
    uint32_t cp;
    size_t n = errors::Utf8Decode(s, i, cp);
    if (n == 0 || Unprintable(cp)) return true;
    i += n;
  }
  return false;
}

void AppendGoQuoted(std::string& out, std::string_view s) {
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    uint32_t cp;
    size_t n = errors::Utf8Decode(s, i, cp);
    // Not valid UTF-8: escape this one byte, as in \xff, and resume decoding at the next.
    if (n == 0) {
      fmt::format_to(std::back_inserter(out), "\\x{:02x}", static_cast<unsigned char>(s[i]));
      ++i;
      continue;
    }
    switch (cp) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\v':
        out += "\\v";
        break;
      default:
        if (!Unprintable(cp)) {
          out.append(s.substr(i, n));
        } else if (cp < 0x80) {
          fmt::format_to(std::back_inserter(out), "\\x{:02x}", cp);
        } else {
          // Four digits are enough, since the highest code point Unprintable accepts is 0xFEFF.
          fmt::format_to(std::back_inserter(out), "\\u{:04x}", cp);
        }
    }
    i += n;
  }
  out.push_back('"');
}

// A null fields pointer means no fields. Each form ends the record with a newline.
std::string Handler::Format(Level l, ctx::Time t, std::string_view msg, const std::vector<Field>* fields) const {
  std::string out;
  out.reserve(128 + msg.size());
  switch (form) {
    case Form::kJson:
      out += "{\"time\":\"";
      AppendRFC3339Nano(out, t);
      out += "\",\"level\":\"";
      out += LevelName(l);
      out += "\",\"msg\":";
      errors::AppendQuoted(out, msg);
      if (fields) {
        for (const auto& f : *fields) {
          out.push_back(',');
          errors::AppendQuoted(out, f.key);
          out.push_back(':');
          out += ValueJson(f.value);
        }
      }
      out += "}\n";
      break;
    case Form::kText:
      out += "time=";
      AppendRFC3339Millis(out, t);
      out += " level=";
      out += LevelName(l);
      out += " msg=";
      AppendTextString(out, msg);
      if (fields) {
        for (const auto& f : *fields) {
          out.push_back(' ');
          AppendTextString(out, f.key);
          out.push_back('=');
          AppendTextValue(out, f.value);
        }
      }
      out.push_back('\n');
      break;
    case Form::kStd: {
      Civil c = Local(t);
      AppendDateTime(out, c.tm, '/', ' ');
      out.push_back(' ');
      out += LevelName(l);
      out.push_back(' ');
      // The message goes in as it is here, while the text form quotes it when needed. Field keys
      // and values follow the text form's rules.
      out += msg;
      if (fields) {
        for (const auto& f : *fields) {
          out.push_back(' ');
          AppendTextString(out, f.key);
          out.push_back('=');
          AppendTextValue(out, f.value);
        }
      }
      out.push_back('\n');
      break;
    }
  }
  return out;
}

// Without a writer the record is dropped before the clock is read or anything is formatted. No
// level filtering happens here, and clock must not be null once out is set.
void Handler::Handle(Level l, std::string_view msg, const std::vector<Field>* fields) const {
  if (!out) return;
  out->Write(Format(l, clock->Now(), msg, fields));
}

}  // namespace logger::detail
