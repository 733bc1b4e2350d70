/*
 * Turns JSON text into Value trees and writes values back out as JSON text. On the way in,
 * ParseWith has Prepare repair the text, then lets the nlohmann parser send its events to Builder,
 * which fills the tree in place and can also note the document order of object members. On the way
 * out, Writer appends to a single buffer; JSON that is already text passes through Compactor,
 * which checks it while copying. The helpers in detail serve typed records: they merge the members
 * of embedded records, match names to members and word the errors. Faults travel as Error values,
 * and the first mismatch in a DecodeState is the one kept.
 */
#include "json/json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

#include "errors/quote.h"
#include "json/base64.h"
#include "json/decode_error.h"
#include "errors/utf8.h"

namespace json {
namespace {

// Prepare and Compactor both use this limit and must agree on it: 10000 open brackets pass and the
// next one is refused. It also bounds recursion over a parsed tree, such as that of
// Writer::Untyped.
constexpr size_t kMaxDepth = 10000;
constexpr char kHex[] = "0123456789abcdef";
constexpr char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Bytes that a JSON text carries unchanged.
struct PlainTable {
  bool plain[256] = {};
  constexpr PlainTable() {
    // Control characters stay false because JSON must escape them, and bytes from 0x80 on stay
    // false because UTF-8 sequences need a closer look. 0x7F counts as plain.
    for (int c = 0x20; c < 0x80; ++c) plain[c] = true;
    plain[static_cast<int>('"')] = plain[static_cast<int>('\\')] = false;
    plain[static_cast<int>('<')] = plain[static_cast<int>('>')] = plain[static_cast<int>('&')] = false;
  }
};
constexpr PlainTable kPlain;

// The shortest digits that read back as v (as a float when f32), laid out in plain decimal or, with
// `exponent`, as d.ddde±x: what the platform's encoders write. Plain decimal pads the shortest digits
// with zeros, so 1.2345678901234567e19 is 12345678901234567000, not its exact value.
void AppendShortest(std::string& out, double v, bool f32, bool exponent) {
  // v must be finite, since the steps below rely on the 'e' that infinities and NaN lack. The
  // longest double, such as -1.7976931348623157e+308, takes 24 characters, so the buffer suffices
  // and r.ec needs no test.
  char buf[64];
  auto r = f32 ? std::to_chars(buf, buf + sizeof buf, static_cast<float>(v), std::chars_format::scientific)
               : std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(r.ptr - buf));
  size_t e_at = sci.find('e');
  bool neg = sci.front() == '-';
  std::string_view mant = sci.substr(neg ? 1 : 0, e_at - (neg ? 1 : 0));
  int exp10 = 0;
  // from_chars takes a minus sign but no plus sign, so a '+' is stepped over: "e+21" is read from
  // "21", "e-07" from "-07".
  std::from_chars(sci.data() + e_at + (sci[e_at + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exp10);
  if (exponent) {
    out.append(sci.data(), e_at + 2);  // sign, digits, "e", exponent sign
    std::string_view ed = sci.substr(e_at + 2);
    // to_chars writes at least two exponent digits, so there is at most one zero to drop.
    if (ed.size() > 1 && ed.front() == '0') ed.remove_prefix(1);  // e-07 becomes e-7
    out.append(ed);
    return;
  }
  // The shortest form of a double has at most 17 digits. Without the point they stand for d.ddd
  // times ten to exp10, and the three branches below only choose where the point goes.
  char digits[24];
  size_t n = 0;
  for (char c : mant) {
    if (c != '.') digits[n++] = c;
  }
  if (neg) out.push_back('-');
  // No digit falls behind the point: 1.5e+03 has digits "15" and exp10 3, so 3 - 1 = 2 zeros
  // follow and the text is 1500.
  if (exp10 >= static_cast<int>(n) - 1) {
    out.append(digits, n);
    out.append(static_cast<size_t>(exp10 - (static_cast<int>(n) - 1)), '0');
  } else if (exp10 >= 0) {
    // The point falls among the digits: 1.25e+01 has digits "125" and exp10 1, so two digits go
    // before it, giving 12.5.
    out.append(digits, static_cast<size_t>(exp10) + 1);
    out.push_back('.');
    out.append(digits + exp10 + 1, n - static_cast<size_t>(exp10) - 1);
  } else {
    // The number is below one: 1.5e-03 gets 3 - 1 = 2 zeros after "0.", giving 0.0015.
    out.append("0.", 2);
    out.append(static_cast<size_t>(-exp10 - 1), '0');
    out.append(digits, n);
  }
}

// JSON's float text: plain decimal, or the exponent form for magnitudes below 1e-6 or from 1e21 on
// (compared in the value's own width).
void AppendFloat(std::string& out, double v, bool f32) {
  double a = std::fabs(v);
  bool exp = false;
  // Zero is below 1e-6 as well, but has to stay "0" and not take the exponent form.
  if (a != 0) {
    if (f32) {
      // The float nearest to 1e-6 is slightly smaller than the double 1e-6. Compared as doubles it
      // would switch to the exponent form; compared as floats it stays 0.000001.
      float fa = static_cast<float>(a);
      exp = fa < 1e-6f || fa >= 1e21f;
    } else {
      exp = a < 1e-6 || a >= 1e21;
    }
  }
  AppendShortest(out, v, f32, exp);
}

std::string NumberText(const Value& j) {
  // Unsigned has to be asked first, because is_number_integer() is true for unsigned numbers too
  // and 18446744073709551615 would then be printed as -1.
  if (j.is_number_unsigned()) return std::to_string(j.get<uint64_t>());
  if (j.is_number_integer()) return std::to_string(j.get<int64_t>());
  std::string s;
  AppendFloat(s, j.get<double>(), false);
  return s;
}

const char* KindName(const Value& j) {
  switch (j.type()) {
    case Value::value_t::boolean:
      return "bool";
    case Value::value_t::number_integer:
    case Value::value_t::number_unsigned:
    case Value::value_t::number_float:
      return "number";
    case Value::value_t::string:
      return "string";
    case Value::value_t::array:
      return "array";
    case Value::value_t::object:
      return "object";
    // Takes null and also the kinds that JSON text cannot produce, such as binary.
    default:
      return "null";
  }
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool Hex4(std::string_view s, size_t at, uint32_t& v) {
  // Callers may pass a position at or past the end; this test makes that a plain "no". After a
  // false result v may hold part of the digits and must not be used.
  if (at + 4 > s.size()) return false;
  v = 0;
  for (size_t k = at; k < at + 4; ++k) {
    char c = s[k];
    uint32_t d;
    if (c >= '0' && c <= '9') {
      d = static_cast<uint32_t>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      d = static_cast<uint32_t>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      d = static_cast<uint32_t>(c - 'A' + 10);
    } else {
      return false;
    }
    v = v << 4 | d;
  }
  return true;
}

// Whether a number "-0" ends before this character (a fraction, an exponent or a digit would go on).
bool MinusZeroEnds(char c) {
  return c == ',' || c == ']' || c == '}' || c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// Text a parser accepts: invalid UTF-8 bytes and unpaired surrogate escapes become U+FFFD, and
// nesting is bounded; the number -0 is written -0.0, since the parser would read it as the integer 0
// and lose its sign. `fixed` receives the changed text; `changed` says whether there is one. `nul`
// says whether a NUL byte stands outside a text.
Error Prepare(std::string_view s, std::string& fixed, bool& changed, bool& nul) {
  changed = false;
  nul = false;
  size_t depth = 0;
  bool in_string = false;
  // Everything before this offset is already in `fixed`. Replacements therefore have to come in
  // ascending order, and a text that needs none is never copied. For the five bytes "a?b" in
  // quotes with 0xFF in place of the question mark, replace(2, 1, ...) copies the quote and the a,
  // adds U+FFFD and sets this to 3; the rest follows after the loop.
  size_t copied = 0;
  auto replace = [&](size_t from, size_t len, std::string_view with) {
    if (!changed) {
      fixed.reserve(s.size() + 16);
      changed = true;
    }
    fixed.append(s.data() + copied, from - copied);
    fixed.append(with);
    copied = from + len;
  };
  size_t n = s.size();
  for (size_t i = 0; i < n;) {
    uint8_t c = static_cast<uint8_t>(s[i]);
    if (c >= 0x80) {
      size_t l = errors::Utf8Len(s, i);
      if (l == 0) {
        // One bad byte is replaced at a time and scanning resumes at the next byte, so two bad
        // bytes in a row give two replacement characters.
        replace(i, 1, "\xEF\xBF\xBD");
        ++i;
      } else {
        i += l;
      }
      continue;
    }
    if (in_string) {
      if (c == '"') {
        in_string = false;
      } else if (c == '\\' && i + 1 < n) {
        uint32_t cp = 0;
        if (s[i + 1] == 'u' && Hex4(s, i + 2, cp)) {
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            uint32_t lo = 0;
            if (i + 12 <= n && s[i + 6] == '\\' && s[i + 7] == 'u' && Hex4(s, i + 8, lo) && lo >= 0xDC00 &&
                lo <= 0xDFFF) {
              i += 12;
              continue;
            }
            replace(i, 6, "\\ufffd");
          } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
            replace(i, 6, "\\ufffd");
          }
          i += 6;
          continue;
        }
        i += 2;
        continue;
      }
      ++i;
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '-' && i + 1 < n && s[i + 1] == '0' && (i + 2 == n || MinusZeroEnds(s[i + 2]))) {
      replace(i, 2, "-0.0");
      i += 2;
      continue;
    } else if (c == 0) {
      nul = true;
    } else if (c == '[' || c == '{') {
      // Brackets are only counted here, not matched; a '[' closed by '}' is left to the parser.
      // Brackets inside strings never get this far.
      if (++depth > kMaxDepth) return errors::Plain("exceeded max depth");
    } else if (c == ']' || c == '}') {
      // A surplus closing bracket must not wrap the unsigned counter, which would trip the depth
      // limit at the next opening one.
      if (depth > 0) --depth;
    }
    ++i;
  }
  if (changed) fixed.append(s.data() + copied, n - copied);
  return nullptr;
}

std::string QuoteChar(char c) {
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  if (c >= 0x20 && c < 0x7F) return std::string{'\'', c, '\''};
  uint8_t u = static_cast<uint8_t>(c);
  // Control characters and bytes from 0x7F on are shown by their code: byte 0x01 becomes '\x01'.
  return std::string{'\'', '\\', 'x', kHex[u >> 4], kHex[u & 0xF], '\''};
}

// Checks JSON text and appends it without insignificant white space, with the escapes of our own
// output inside texts.
class Compactor {
 public:
  Compactor(std::string_view s, std::string& out) : s_(s), out_(out) {}

  // Keeps the open brackets in a vector instead of recursing, so deep nesting costs heap and not
  // call stack. The outer loop expects a value, the inner one what may follow a value. In [1, {}]
  // the '[' is pushed, 1 is copied, the comma leads back to the outer loop, {} is written without
  // a push, and ']' empties the stack. Output is appended while checking, so after a false result
  // out_ holds a partial text that the caller has to discard.
  bool Run() {
    std::vector<char> stack;
    for (;;) {
      // a value is expected here
      Ws();
      if (i_ >= s_.size()) return Bad("looking for beginning of value");
      char c = s_[i_];
      if (c == '{' || c == '[') {
        if (stack.size() >= kMaxDepth) {
          err_ = "exceeded max depth";
          return false;
        }
        out_.push_back(c);
        ++i_;
        Ws();
        char close = c == '{' ? '}' : ']';
        // The closing bracket is accepted directly only here, right after the opening one. After a
        // comma the outer loop wants a value, so [] passes while [1,] is refused.
        if (i_ < s_.size() && s_[i_] == close) {
          out_.push_back(close);
          ++i_;
        } else {
          stack.push_back(c);
          if (c == '{' && !Key()) return false;
          continue;
        }
      } else if (c == '"') {
        if (!Str()) return false;
      } else if (c == '-' || (c >= '0' && c <= '9')) {
        if (!Num()) return false;
      } else if (c == 't' || c == 'f' || c == 'n') {
        std::string_view lit = c == 't' ? "true" : c == 'f' ? "false" : "null";
        if (s_.substr(i_, lit.size()) != lit) {
          // Moves to the first character that differs, since Bad names the one at i_: "trux" is
          // reported at 'x', and "tru" as an unexpected end.
          size_t k = 0;
          while (i_ + k < s_.size() && k < lit.size() && s_[i_ + k] == lit[k]) ++k;
          i_ += k;
          return Bad("in literal");
        }
        out_.append(lit);
        i_ += lit.size();
      } else {
        return Bad("looking for beginning of value");
      }
      // after a value
      for (;;) {
        Ws();
        if (stack.empty()) {
          if (i_ < s_.size()) return Bad("after top-level value");
          return true;
        }
        char top = stack.back();
        if (i_ >= s_.size()) return Bad("");
        c = s_[i_];
        if (c == ',') {
          out_.push_back(',');
          ++i_;
          if (top == '{' && !Key()) return false;
          break;
        }
        if (c == (top == '{' ? '}' : ']')) {
          out_.push_back(c);
          ++i_;
          // The container just closed is itself a finished value, so the inner loop goes on with
          // what may follow it in its parent.
          stack.pop_back();
          continue;
        }
        return Bad(top == '{' ? "after object key:value pair" : "after array element");
      }
    }
  }

  const std::string& err() const { return err_; }

 private:
  void Ws() {
    while (i_ < s_.size() && IsSpace(s_[i_])) ++i_;
  }
  // i_ must already stand on the character at fault, or at the end of the text, in which case the
  // context is not used. The result is false so that callers can return it directly.
  bool Bad(std::string_view context) {
    if (i_ >= s_.size()) {
      err_ = "unexpected end of JSON input";
    } else {
      err_ = "invalid character " + QuoteChar(s_[i_]) + " " + std::string(context);
    }
    return false;
  }
  // Called after '{' and after each comma in an object, and leaves i_ behind the colon. A trailing
  // comma as in {"a":1,} fails here, because '}' does not open a string.
  bool Key() {
    Ws();
    if (i_ >= s_.size() || s_[i_] != '"') return Bad("looking for beginning of object key string");
    if (!Str()) return false;
    Ws();
    if (i_ >= s_.size() || s_[i_] != ':') return Bad("after object key");
    out_.push_back(':');
    ++i_;
    return true;
  }
  // i_ must stand on the opening quote. Valid escapes are copied as written, except for unpaired
  // surrogates, so \/ stays \/.
  bool Str() {
    out_.push_back('"');
    ++i_;
    while (i_ < s_.size()) {
      uint8_t c = static_cast<uint8_t>(s_[i_]);
      if (c == '"') {
        out_.push_back('"');
        ++i_;
        return true;
      }
      if (c == '\\') {
        if (i_ + 1 >= s_.size()) break;
        char e = s_[i_ + 1];
        if (e == 'u') {
          uint32_t cp;
          if (!Hex4(s_, i_ + 2, cp)) {
            i_ += 2;
            while (i_ < s_.size() && std::strchr("0123456789abcdefABCDEF", s_[i_]) && s_[i_]) ++i_;
            return Bad("in \\u hexadecimal character escape");
          }
          uint32_t lo = 0;
          if (cp >= 0xD800 && cp <= 0xDBFF && i_ + 12 <= s_.size() && s_[i_ + 6] == '\\' && s_[i_ + 7] == 'u' &&
              Hex4(s_, i_ + 8, lo) && lo >= 0xDC00 && lo <= 0xDFFF) {
            // Both halves are copied together; looked at alone, the second one would count as
            // unpaired.
            out_.append(s_.data() + i_, 12);
            i_ += 12;
          } else if (cp >= 0xD800 && cp <= 0xDFFF) {  // unpaired half of a surrogate pair
            out_.append("\\ufffd");
            i_ += 6;
          } else {
            out_.append(s_.data() + i_, 6);
            i_ += 6;
          }
          continue;
        }
        // The separate test for 0 is needed because strchr matches the terminator of the list.
        if (std::strchr("\"\\/bfnrt", e) == nullptr || e == 0) {
          ++i_;
          return Bad("in string escape code");
        }
        out_.append(s_.data() + i_, 2);
        i_ += 2;
        continue;
      }
      if (c < 0x20) return Bad("in string literal");
      if (c == '<' || c == '>' || c == '&') {
        out_.append("\\u00");
        out_.push_back(kHex[c >> 4]);
        out_.push_back(kHex[c & 0xF]);
        ++i_;
        continue;
      }
      if (c < 0x80) {
        out_.push_back(static_cast<char>(c));
        ++i_;
        continue;
      }
      size_t n = errors::Utf8Len(s_, i_);
      if (n == 0) {
        out_.append("\\ufffd");
        ++i_;
      } else if (n == 3 && c == 0xE2 && static_cast<uint8_t>(s_[i_ + 1]) == 0x80 &&
                 (static_cast<uint8_t>(s_[i_ + 2]) & 0xFE) == 0xA8) {
        // U+2028 and U+2029 are E2 80 A8 and E2 80 A9 in UTF-8, which is why the mask above
        // ignores the lowest bit. JSON allows them bare, but older JavaScript takes them for line
        // ends.
        out_.append(static_cast<uint8_t>(s_[i_ + 2]) == 0xA8 ? "\\u2028" : "\\u2029");
        i_ += 3;
      } else {
        out_.append(s_.data() + i_, n);
        i_ += n;
      }
    }
    return Bad("");
  }
  bool Digits() {
    size_t start = i_;
    while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
    return i_ > start;
  }
  bool Num() {
    size_t start = i_;
    if (s_[i_] == '-') ++i_;
    if (i_ >= s_.size()) return Bad("");
    // After a leading zero no further digit is taken, so in "01" the number ends at 0 and Run then
    // refuses the '1' as following a value.
    if (s_[i_] == '0') {
      ++i_;
    } else if (!Digits()) {
      return Bad("in numeric literal");
    }
    if (i_ < s_.size() && s_[i_] == '.') {
      ++i_;
      if (!Digits()) return Bad("after decimal point in numeric literal");
    }
    if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      ++i_;
      if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
      if (!Digits()) return Bad("in exponent of numeric literal");
    }
    // The number is copied as spelled and its size is not looked at: 1e999 passes here although no
    // double can hold it.
    out_.append(s_.data() + start, i_ - start);
    return true;
  }

  std::string_view s_;
  std::string& out_;
  size_t i_ = 0;
  std::string err_;
};

void Newline(std::string& out, std::string_view prefix, std::string_view indent, size_t depth) {
  out.push_back('\n');
  out.append(prefix);
  for (size_t k = 0; k < depth; ++k) out.append(indent);
}

}  // namespace

// Plain decimal whatever the magnitude: 1e300 is written as a 1 and 300 zeros. v must be finite.
void AppendFloatText(std::string& out, double v) { AppendShortest(out, v, false, false); }

// ---- Writer ----------------------------------------------------------------------------------------

void Writer::Int(int64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, static_cast<size_t>(r.ptr - buf));
}

void Writer::Uint(uint64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, static_cast<size_t>(r.ptr - buf));
}

void Writer::Double(double v) {
  if (!std::isfinite(v)) {
    // The fault goes to Fail, and null is still written so that a value stands at this place in
    // the text.
    Fail(errors::Plain(std::string("json: unsupported value: ") + (std::isnan(v) ? "NaN" : v > 0 ? "+Inf" : "-Inf")));
    Null();
    return;
  }
  AppendFloat(out_, v, false);
}

void Writer::Float(float v) {
  if (!std::isfinite(v)) {
    Double(v);
    return;
  }
  // Formatted in float width: 0.1f gives 0.1, whereas widened to double it would give
  // 0.10000000149011612.
  AppendFloat(out_, v, true);
}

void Writer::String(std::string_view s) { detail::AppendQuotedString(out_, s); }

void Writer::Base64(const Bytes& b) {
  size_t n = b.size();
  size_t at = out_.size();
  // Grows the buffer once, by two quotes and four characters per started group of three bytes: 5
  // bytes need (5 + 2) / 3 * 4 = 8, plus 2. The writes below go through p, so nothing may append
  // to out_ until they are done.
  out_.resize(at + 2 + (n + 2) / 3 * 4);
  char* p = out_.data() + at;
  *p++ = '"';
  size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    uint32_t v = uint32_t(b[i]) << 16 | uint32_t(b[i + 1]) << 8 | b[i + 2];
    *p++ = kBase64[v >> 18];
    *p++ = kBase64[(v >> 12) & 63];
    *p++ = kBase64[(v >> 6) & 63];
    *p++ = kBase64[v & 63];
  }
  if (i < n) {
    // One or two bytes are left, and the absent ones count as zero bits. "hi" gives 0x686900,
    // whose first three sextets 26, 6 and 36 are "aGk", and one '=' fills the group. A single byte
    // takes two.
    uint32_t v = uint32_t(b[i]) << 16 | (i + 1 < n ? uint32_t(b[i + 1]) << 8 : 0);
    *p++ = kBase64[v >> 18];
    *p++ = kBase64[(v >> 12) & 63];
    *p++ = i + 1 < n ? kBase64[(v >> 6) & 63] : '=';
    *p++ = '=';
  }
  *p++ = '"';
}

void Writer::RawText(std::string_view text) {
  if (text.empty()) {
    Null();
    return;
  }
  // Compactor writes straight into out_, so the length is noted and a failed check cut back to it
  // before null takes the place. The text must not be a view into out_, which may move as it
  // grows.
  size_t at = out_.size();
  Compactor c(text, out_);
  if (!c.Run()) {
    out_.resize(at);
    Fail(errors::Plain("json: error calling MarshalJSON for type json.Raw: " + c.err()));
    Null();
  }
}

// Recurses once per level of nesting. Parsed values are bounded by kMaxDepth; a value built in
// code has to keep its own depth reasonable.
void Writer::Untyped(const Value& v) {
  switch (v.type()) {
    case Value::value_t::boolean:
      Bool(v.get<bool>());
      return;
    case Value::value_t::number_integer:
      Int(v.get<int64_t>());
      return;
    case Value::value_t::number_unsigned:
      Uint(v.get<uint64_t>());
      return;
    case Value::value_t::number_float:
      Double(v.get<double>());
      return;
    case Value::value_t::string:
      String(v.get_ref<const std::string&>());
      return;
    case Value::value_t::binary:
      Base64(v.get_binary());
      return;
    case Value::value_t::array: {
      const auto& arr = v.get_ref<const Value::array_t&>();
      out_.push_back('[');
      bool first = true;
      for (const Value& e : arr) {
        if (!first) out_.push_back(',');
        first = false;
        Untyped(e);
      }
      out_.push_back(']');
      return;
    }
    case Value::value_t::object: {
      const auto& obj = v.get_ref<const Value::object_t&>();
      out_.push_back('{');
      bool first = true;
      for (const auto& [k, e] : obj) {
        if (!first) out_.push_back(',');
        first = false;
        detail::AppendQuotedString(out_, k);
        out_.push_back(':');
        Untyped(e);
      }
      out_.push_back('}');
      return;
    }
    default:
      Null();
      return;
  }
}

namespace detail {

void AppendQuotedString(std::string& out, std::string_view s) {
  const char* p = s.data();
  size_t n = s.size();
  size_t i = 0;
  while (i < n && kPlain.plain[static_cast<uint8_t>(p[i])]) ++i;
  // Nothing needs escaping, the empty text included, so the bytes are copied in one go. A single
  // byte that is not plain sends the whole text, from its start, through errors::AppendQuoted
  // instead.
  if (i == n) {
    size_t at = out.size();
    out.resize(at + n + 2);
    char* d = out.data() + at;
    d[0] = '"';
    std::memcpy(d + 1, p, n);
    d[n + 1] = '"';
    return;
  }
  errors::AppendQuoted(out, s);
}

// ---- decoding errors ---------------------------------------------------------------------------------

void DecodeState::Mismatch(std::string_view what, const std::string& type) {
  // Later mismatches are ignored, so the error kept names the first one reported.
  if (first) return;
  Error text = record != nullptr ? errors::Errorf("json: cannot unmarshal {} into Go struct field {}.{} of type {}",
                                                  what, record, path, type)
                                 : errors::Errorf("json: cannot unmarshal {} into Go value of type {}", what, type);
  first = std::make_shared<DecodeError>(std::move(text), path, type, std::string(what));
}

void DecodeState::MismatchKind(const Value& j, const std::string& type) { Mismatch(KindName(j), type); }

// The number is written from the parsed value and not from its source text, so 1.50 is reported as
// "number 1.5".
void DecodeState::MismatchNumber(const Value& j, const std::string& type) { Mismatch("number " + NumberText(j), type); }

Error StringTagError(const Value& j, const std::string& type) {
  if (!j.is_string()) {
    return errors::Errorf("json: invalid use of ,string struct tag, trying to unmarshal unquoted value into {}", type);
  }
  std::string q;
  errors::AppendQuoted(q, j.get_ref<const std::string&>());
  return errors::Errorf("json: invalid use of ,string struct tag, trying to unmarshal {} into {}", q, type);
}

// ---- helpers of the templates ------------------------------------------------------------------------

std::string IntTypeName(bool is_signed, size_t bytes) {
  return (is_signed ? "int" : "uint") + std::to_string(bytes * 8);
}

Error DecodeBase64(std::string_view text, Bytes& out) {
  auto d = base64::Decode(text, base64::kStd);
  if (d.bad_at) {
    // Decode hands back the bytes before the fault as well; they are dropped, so `out` is empty
    // after an error.
    out.clear();
    return errors::Errorf("illegal base64 data at input byte {}", *d.bad_at);
  }
  out.assign(d.bytes.begin(), d.bytes.end());
  return nullptr;
}

namespace {
// Folds ASCII letters only and does not depend on the locale, so accented letters in different
// case stay different names.
char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
}  // namespace

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i] != b[i] && Lower(a[i]) != Lower(b[i])) return false;
  }
  return true;
}

bool FoldLess(std::string_view a, std::string_view b) {
  size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    // Compares as unsigned bytes, so the order does not depend on whether char is signed. Names
    // that are equal under EqualFold are equivalent in this order and end up side by side after a
    // sort, which Builder::Record relies on.
    auto x = static_cast<uint8_t>(Lower(a[i])), y = static_cast<uint8_t>(Lower(b[i]));
    if (x != y) return x < y;
  }
  return a.size() < b.size();
}

bool ExactName(const RecordInfo& info, std::string_view k) {
  for (const FieldInfo& f : info.fields) {
    if (k == f.name) return true;
  }
  return false;
}

const Value* FindField(const Value::object_t& obj, const RecordInfo& info, const FieldInfo& f) {
  // An exact match wins over a folded one. The fallback passes over keys that are the exact name
  // of another member: with members "id" and "ID", the key "ID" is never taken for "id". If
  // several keys fold to the name, the first in the object's own order is returned, which need not
  // be the document's. The pointer refers into obj.
  auto it = obj.find(std::string_view(f.name));
  if (it != obj.end()) return &it->second;
  if (!f.fold_first) return nullptr;  // a name that folds to it belongs to an earlier member
  for (const auto& [k, v] : obj) {
    if (EqualFold(k, f.name) && !ExactName(info, k)) return &v;
  }
  return nullptr;
}

const FieldInfo* FieldOf(const RecordInfo& info, std::string_view k) {
  // The opposite direction of FindField, from a key to its member. All exact names are tried
  // before any folding, so an earlier member cannot take a key that a later one matches exactly.
  for (const FieldInfo& f : info.fields) {
    if (k == f.name) return &f;
  }
  for (const FieldInfo& f : info.fields) {
    if (f.fold_first && EqualFold(k, f.name)) return &f;
  }
  return nullptr;
}

std::string IntKeyText(int64_t v) { return std::to_string(v); }
std::string UintKeyText(uint64_t v) { return std::to_string(v); }

bool ParseIntKey(std::string_view s, int64_t& v) {
  if (s.empty()) return false;
  const char* b = s.data();
  if (*b == '+') ++b;
  auto r = std::from_chars(b, s.data() + s.size(), v);
  // The whole key has to be used up: "12x" stops at the 'x' and is refused, though v already holds
  // 12. v counts only after a true result.
  return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

bool ParseUintKey(std::string_view s, uint64_t& v) {
  if (s.empty()) return false;
  const char* b = s.data();
  if (*b == '+') ++b;
  // For an unsigned type from_chars accepts no minus sign, so "-5" is refused and does not wrap.
  auto r = std::from_chars(b, s.data() + s.size(), v);
  return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

std::string EncodeUntyped(const Value& v) {
  Writer w;
  w.Untyped(v);
  return w.Take();
}

FieldInfo MakeFieldInfo(const char* name, unsigned flags, EncodeFn e, EmptyFn m, DecodeFn d) {
  FieldInfo f;
  // Only the pointer is kept, so the name has to outlive the record's description. The quoted name
  // with its colon is built once here, in f.key, and need not be escaped again for each record
  // written.
  f.name = name;
  AppendQuotedString(f.key, name);
  f.key.push_back(':');
  f.flags = flags;
  f.encode = e;
  f.empty = m;
  f.decode = d;
  return f;
}

void AddEmbedded(std::vector<FieldInfo>& all, const RecordInfo& sub, SubFn to_sub) {
  for (const FieldInfo& f : sub.fields) {
    FieldInfo c = f;
    // The path lists the steps from the outer record to the member. The paths in `sub` start at
    // the embedded record, so the step leading to it goes in front. The length of the path is also
    // the member's depth, which Resolve compares.
    c.path.insert(c.path.begin(), to_sub);
    all.push_back(std::move(c));
  }
}

RecordInfo Resolve(const char* name, std::vector<FieldInfo> all) {
  RecordInfo r;
  r.name = name;
  r.fields.reserve(all.size());
  for (size_t i = 0; i < all.size(); ++i) {
    bool keep = true;
    for (size_t j = 0; j < all.size() && keep; ++j) {
      // A member is dropped if another of the same name lies at its depth or above. An outer "id"
      // (path length 0) thus beats an embedded one (length 1), while two embedded ones of equal
      // depth drop each other and the name disappears.
      if (j != i && std::strcmp(all[i].name, all[j].name) == 0 && all[j].path.size() <= all[i].path.size()) {
        keep = false;
      }
    }
    if (keep) r.fields.push_back(all[i]);
  }
  // A name that matches no member exactly goes to the first member it folds to.
  for (size_t i = 0; i < r.fields.size(); ++i) {
    r.fields[i].fold_first = true;
    for (size_t j = 0; j < i; ++j) {
      if (EqualFold(r.fields[j].name, r.fields[i].name)) r.fields[i].fold_first = false;
    }
  }
  return r;
}

Error ExceptionError(const std::exception& e) { return errors::Plain(std::string("json: ") + e.what()); }

bool ValidUtf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    size_t n = errors::Utf8Len(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

Result<std::string> Finish(Writer& w) {
  // An error takes precedence over the text, so a document with null standing in for a failed
  // value is not returned as a success.
  if (w.error()) return errors::Fail(w.error());
  return w.Take();
}

}  // namespace detail

// ---- parsing and layout --------------------------------------------------------------------------------

namespace {

// Two different names can fold together only if at least one has an upper-case ASCII letter. This
// cheap test spares objects with lower-case names the sort in Builder::Record.
bool HasUpper(std::string_view k) {
  for (char c : k) {
    if (c >= 'A' && c <= 'Z') return true;
  }
  return false;
}

// An integer below the 64-bit range is the double below it, not the one of -2^63 that the nearest double
// would be (-9223372036854775809 rounds to it): a number compared with 64-bit integers stays beyond them,
// as one above the range does.
double BeyondInt64(double v, const std::string& text) {
  constexpr double kMin = -9223372036854775808.0;
  // A point or an exponent marks a number that was not written as an integer, which keeps its
  // value. For -9223372036854775809 the result is the next double down, -9223372036854777856.
  if (v != kMin || text.find_first_of(".eE") != std::string::npos) return v;
  // -2^63 itself is read as an integer; this text is an integer below it
  return std::nextafter(kMin, -HUGE_VAL);
}

// Builds the value from the parser's events. With `order`, it also keeps the document order of the
// members of every object in which two names fold to the same name, for typed decoding.
class Builder {
 public:
  Builder(Value& root, detail::KeyOrder* order) : root_(root), order_(order) {}

  bool null() { return Put(Value(nullptr)); }
  bool boolean(bool b) { return Put(Value(b)); }
  bool number_integer(Value::number_integer_t v) { return Put(Value(v)); }
  bool number_unsigned(Value::number_unsigned_t v) { return Put(Value(v)); }
  bool number_float(Value::number_float_t v, const std::string& text) { return Put(Value(BeyondInt64(v, text))); }
  bool string(std::string& v) { return Put(Value(std::move(v))); }
  bool binary(Value::binary_t& v) { return Put(Value::binary(std::move(v))); }
  bool start_object(size_t) {
    // Assigning a fresh object discards what an earlier use of the same name left in the slot:
    // {"a":{"x":1},"a":{"y":2}} keeps only y.
    Value* v = Slot();
    *v = Value::object();
    frames_.push_back({v, keys_.size(), false});
    return true;
  }
  bool key(std::string& k) {
    Frame& f = frames_.back();
    auto& obj = f.value->get_ref<Value::object_t&>();
    auto it = obj.try_emplace(std::move(k)).first;  // a repeated name: the last value stays
    // The value event that comes next writes here, through Slot.
    pending_ = &it->second;
    if (order_) {
      // Points to the key inside the object and not to the parser's buffer. A repeated name gives
      // the same pointer again, so within one object equal pointers mean equal names.
      keys_.push_back(&it->first);
      if (!f.folded && HasUpper(it->first)) f.folded = true;
    }
    return true;
  }
  bool end_object() {
    Frame f = frames_.back();
    frames_.pop_back();
    if (order_) {
      // All open objects share keys_, each owning the part from its own start. Inner objects have
      // removed their names by now, so what lies beyond f.keys belongs to this object; the resize
      // removes it in turn.
      if (f.folded && keys_.size() - f.keys > 1) Record(f);
      keys_.resize(f.keys);
    }
    return true;
  }
  bool start_array(size_t) {
    Value* v = Slot();
    *v = Value::array();
    frames_.push_back({v, keys_.size(), false});
    return true;
  }
  bool end_array() {
    frames_.pop_back();
    return true;
  }
  bool parse_error(size_t, const std::string&, const nlohmann::detail::exception& ex) {
    error_ = ex.what();
    // Returning false stops the parser, and sax_parse then returns false; ParseWith picks up the
    // message from error().
    return false;
  }
  const std::string& error() const { return error_; }

 private:
  struct Frame {
    // Points into the tree. An array may move its elements when it grows, but it gets a new
    // element only after the frame of the previous one is gone, so the pointers of open frames
    // stay valid.
    Value* value;
    size_t keys;  // where its names begin in keys_
    bool folded;  // a name that another name may fold to
  };

  Value* Slot() {
    // No open container means that the value is the document itself. Inside an array each call
    // appends an element, so it must be called once per value.
    if (frames_.empty()) return &root_;
    Value& top = *frames_.back().value;
    if (top.is_array()) {
      auto& arr = top.get_ref<Value::array_t&>();
      arr.emplace_back();
      return &arr.back();
    }
    return pending_;
  }
  bool Put(Value&& v) {
    *Slot() = std::move(v);
    return true;
  }
  // Keeps the names in document order, each at its last occurrence, when two of them fold together.
  void Record(const Frame& f) {
    std::vector<const std::string*> names(keys_.begin() + static_cast<std::ptrdiff_t>(f.keys), keys_.end());
    std::vector<const std::string*> sorted = names;
    auto less = [](const std::string* a, const std::string* b) { return detail::FoldLess(*a, *b); };
    std::sort(sorted.begin(), sorted.end(), less);
    bool collide = false;
    for (size_t i = 1; i < sorted.size() && !collide; ++i) {
      // Sorting puts names that fold together next to each other, so comparing neighbours is
      // enough. Equal pointers are one name repeated, which is no collision.
      collide = sorted[i] != sorted[i - 1] && detail::EqualFold(*sorted[i], *sorted[i - 1]);
    }
    if (!collide) return;
    std::vector<const std::string*> last;
    // Walks backwards so that the last occurrence of a name is the one met first, then restores
    // the order: a, A, a is collected as a, A and ends up as A, a.
    for (size_t i = names.size(); i-- > 0;) {
      if (std::find(last.begin(), last.end(), names[i]) == last.end()) last.push_back(names[i]);
    }
    std::reverse(last.begin(), last.end());
    order_->objects[&f.value->get_ref<const Value::object_t&>()] = std::move(last);
  }

  Value& root_;
  detail::KeyOrder* order_;
  std::vector<Frame> frames_;
  std::vector<const std::string*> keys_;
  Value* pending_ = nullptr;
  std::string error_;
};

Result<Value> ParseWith(std::string_view text, detail::KeyOrder* order) {
  std::string fixed;
  bool changed = false;
  bool nul = false;
  if (Error e = Prepare(text, fixed, changed, nul)) return errors::Fail(std::move(e));
  // s may refer to `fixed`, which has to live until parsing is done.
  std::string_view s = changed ? std::string_view(fixed) : text;
  size_t k = 0;
  while (k < s.size() && IsSpace(s[k])) ++k;
  if (k == s.size()) return errors::Fail(errors::Plain("unexpected end of JSON input"));
  // a byte-order mark is no JSON (the parser would skip one at the very start)
  if (s.substr(k).starts_with("\xEF\xBB\xBF")) {
    return errors::Fail(errors::Plain("invalid character '\u00ef' looking for beginning of value"));
  }
  if (nul) {
    // the parser would take a NUL byte for the end of the text and accept "1\0x"; no JSON text has
    // one outside a string, so the checker names the first fault
    std::string sink;
    Compactor c(s, sink);
    if (!c.Run()) return errors::Fail(errors::Plain(c.err()));
  }
  Value root;
  Builder b(root, order);
  bool ok = false;
  // Syntax faults arrive through parse_error and leave ok false; the catch is for what is thrown
  // on the way, such as a failed allocation.
  try {
    ok = Value::sax_parse(s.begin(), s.end(), &b);
  } catch (const std::exception& ex) {
    return errors::Fail(detail::ExceptionError(ex));
  }
  if (ok) return root;
  std::string m = b.error();
  if (m.find("unexpected end of input") != std::string::npos) {
    return errors::Fail(errors::Plain("unexpected end of JSON input"));
  }
  // Removes the library's tag in square brackets, so that the message starts with its own words,
  // for example "number overflow".
  if (!m.empty() && m[0] == '[') {
    size_t close = m.find("] ");
    if (close != std::string::npos) m.erase(0, close + 2);
  }
  return errors::Fail(errors::Plain(std::move(m)));
}

}  // namespace

Result<Value> Parse(std::string_view text) { return ParseWith(text, nullptr); }

namespace detail {

// The entries in `order` point to objects and names inside the returned tree, so they are usable
// only while that tree exists and is not changed.
Result<Value> ParseOrdered(std::string_view text, KeyOrder& order) { return ParseWith(text, &order); }

thread_local const KeyOrder* tl_key_order = nullptr;

}  // namespace detail

// Expects valid JSON and does not check it. White space outside strings is dropped first, so text
// that is already indented can be laid out anew. With two spaces as indent, {"a":[]} becomes three
// lines: "{", then "a": [] indented by two spaces, then "}". The prefix is not put before the
// first line, and no line break ends the text.
std::string Indent(std::string_view src, std::string_view prefix, std::string_view indent) {
  std::string out;
  out.reserve(src.size() * 2);
  size_t depth = 0;
  bool need_indent = false;
  bool in_string = false;
  bool escaped = false;
  for (char c : src) {
    if (in_string) {
      out.push_back(c);
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (IsSpace(c)) continue;
    // The line break owed since the opening bracket is written once a first member or element
    // appears. Closing brackets are left to the switch, which then knows that the container is
    // empty.
    if (need_indent && c != ']' && c != '}') {
      need_indent = false;
      ++depth;
      Newline(out, prefix, indent, depth);
    }
    switch (c) {
      case '"':
        in_string = true;
        out.push_back(c);
        break;
      case '{':
      case '[':
        need_indent = true;  // held back so that empty objects and lists stay "{}" and "[]"
        out.push_back(c);
        break;
      case ',':
        out.push_back(c);
        Newline(out, prefix, indent, depth);
        break;
      case ':':
        out.push_back(c);
        out.push_back(' ');
        break;
      case '}':
      case ']':
        if (need_indent) {
          need_indent = false;
        } else {
          if (depth > 0) --depth;
          Newline(out, prefix, indent, depth);
        }
        out.push_back(c);
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

}  // namespace json
