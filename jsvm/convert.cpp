// Values between the script and the service, and the texts of script errors.
#include <charconv>
#include <cmath>
#include <cstring>
#include <string_view>

#include "errors/codes.h"
#include "jsvm/engine.h"

namespace jsvm {
namespace {

// Limits ExportInto, where each list, object and toJSON result counts as one level. A value that
// refers to itself therefore ends in an error instead of exhausting the native stack.
constexpr int kMaxDepth = 200;
// 2^63 is exact as a double, while INT64_MAX is not, so range tests compare against this value
// before any cast to int64_t.
constexpr double kTwo63 = 9223372036854775808.0;

// ORs all bytes together and tests the high bit once at the end. An empty text counts as ASCII.
bool IsAscii(const char* p, size_t n) {
  unsigned char any = 0;
  for (size_t i = 0; i < n; ++i) any |= static_cast<unsigned char>(p[i]);
  return any < 0x80;
}

// Same bytes as String::Utf8Value, written straight into `out`: most texts (JSON of a handler's
// result above all) are plain ASCII, which takes one copy and no UTF-8 length pass.
void Utf8Into(v8::Isolate* iso, v8::Local<v8::Value> v, std::string& out) {
  // A value that is not a string is converted first, which can run script code and fail; a failed
  // conversion leaves `out` empty.
  if (!v->IsString()) {
    v8::String::Utf8Value s(iso, v);
    if (*s) {
      out.assign(*s, static_cast<size_t>(s.length()));
    } else {
      out.clear();
    }
    return;
  }
  auto str = v.As<v8::String>();
  if (str->IsOneByte()) {
    int n = str->Length();
    out.resize(static_cast<size_t>(n));
    str->WriteOneByte(iso, reinterpret_cast<uint8_t*>(out.data()), 0, n, v8::String::NO_NULL_TERMINATION);
    // One-byte strings are Latin-1, so bytes from 0x80 up are not yet UTF-8. In that case the copy
    // is dropped and the encoding below overwrites it.
    if (IsAscii(out.data(), out.size())) return;
  }
  int n = str->Length();
  if (n <= 1024) {  // room for the longest encoding saves the length pass
    // One UTF-16 unit needs at most 3 bytes, and a surrogate pair needs 4 for its two units. 1024
    // units thus reserve 3072 bytes, and the second resize cuts the text to what was written.
    out.resize(static_cast<size_t>(n) * 3);
    int len = str->WriteUtf8(iso, out.data(), n * 3, nullptr, v8::String::NO_NULL_TERMINATION);
    out.resize(static_cast<size_t>(len));
    return;
  }
  int len = str->Utf8Length(iso);
  out.resize(static_cast<size_t>(len));
  str->WriteUtf8(iso, out.data(), len, nullptr, v8::String::NO_NULL_TERMINATION);
}

std::string Utf8(v8::Isolate* iso, v8::Local<v8::Value> v) {
  std::string out;
  Utf8Into(iso, v, out);
  return out;
}

// ---- JSON texts between the engine and json::Value ----

// Reads the JSON.stringify output of a result into the value json::Value::parse would give: integers
// that fit 64 bits as unsigned (or signed when negative), other numbers as doubles, text escapes
// decoded. Gives up (false) on anything else, lone surrogates and deep nesting included; the caller
// then takes json::Value::parse.
class JsonReader {
 public:
  explicit JsonReader(std::string_view s) : p_(s.data()), end_(s.data() + s.size()) {}

  // The text must be used up to its end. No whitespace is skipped anywhere, which suits
  // JSON.stringify without an indent: "[1, 2]" gives false at the blank. After false, `out` may be
  // half filled and must be dropped.
  bool Read(json::Value& out) { return Value(out, 0) && p_ == end_; }

 private:
  bool Value(json::Value& out, int depth) {
    if (p_ == end_) return false;
    switch (*p_) {
      case '{': {
        // Bounds the recursion: lists and objects are taken at depths 0 to 128, so 129 levels pass
        // and the next one gives up.
        if (depth > 128) return false;
        ++p_;
        out = json::Value::object();
        auto& map = out.get_ref<json::Value::object_t&>();
        if (p_ != end_ && *p_ == '}') {
          ++p_;
          return true;
        }
        std::string key;
        for (;;) {
          // The order of the tests matters: String expects to stand on the opening quote, and each
          // read of *p_ comes after a test against end_. The last test also steps over the colon.
          if (p_ == end_ || *p_ != '"' || !String(key) || p_ == end_ || *p_++ != ':') return false;
          json::Value v;
          if (!Value(v, depth + 1)) return false;
          // A repeated key keeps its last value. The moved-from key can be used again because
          // String clears it first.
          map.insert_or_assign(std::move(key), std::move(v));
          if (p_ == end_) return false;
          char ch = *p_++;
          if (ch == '}') return true;
          if (ch != ',') return false;
        }
      }
      case '[': {
        if (depth > 128) return false;
        ++p_;
        out = json::Value::array();
        auto& list = out.get_ref<json::Value::array_t&>();
        if (p_ != end_ && *p_ == ']') {
          ++p_;
          return true;
        }
        for (;;) {
          // The element is parsed in place. The reference from back() holds during the nested
          // call, since only this loop grows this list.
          list.emplace_back();
          if (!Value(list.back(), depth + 1) || p_ == end_) return false;
          char ch = *p_++;
          if (ch == ']') return true;
          if (ch != ',') return false;
        }
      }
      case '"': {
        std::string s;
        if (!String(s)) return false;
        out = std::move(s);
        return true;
      }
      case 't':
        // The comma expression assigns only after the word matched, and yields true whatever was
        // assigned; for "false" the assigned value itself would read as a failure.
        return Word("true") && (out = true, true);
      case 'f':
        return Word("false") && (out = false, true);
      case 'n':
        return Word("null") && (out = nullptr, true);
      default:
        return Number(out);
    }
  }

  bool Word(std::string_view w) {
    if (static_cast<size_t>(end_ - p_) < w.size() || std::string_view(p_, w.size()) != w) return false;
    p_ += w.size();
    return true;
  }

  bool Number(json::Value& out) {
    const char* start = p_;
    if (p_ != end_ && *p_ == '-') ++p_;
    bool whole = true;
    const char* digits = p_;
    // Collects every character a number may contain without checking their order. The from_chars
    // calls then have to consume the whole run, so "1-2" is collected here and refused at the end,
    // because parsing stops before the second sign.
    while (p_ != end_ &&
           ((*p_ >= '0' && *p_ <= '9') || *p_ == '.' || *p_ == 'e' || *p_ == 'E' || *p_ == '+' || *p_ == '-')) {
      if (*p_ < '0' || *p_ > '9') whole = false;
      ++p_;
    }
    if (p_ == digits || *digits < '0' || *digits > '9') return false;
    if (whole) {
      if (*start == '-') {
        int64_t i = 0;
        auto r = std::from_chars(start, p_, i);
        if (r.ec == std::errc() && r.ptr == p_) {
          out = i;
          return true;
        }
      } else {
        uint64_t u = 0;
        // Too large an integer is no error here: 2^64 is written by JSON.stringify as
        // 18446744073709552000, overflows uint64_t and goes on to the double conversion below.
        auto r = std::from_chars(start, p_, u);
        if (r.ec == std::errc() && r.ptr == p_) {
          out = u;
          return true;
        }
      }
    }
    double d = 0;  // a fraction, an exponent, or an integer beyond 64 bits
    auto r = std::from_chars(start, p_, d);
    if (r.ec != std::errc() || r.ptr != p_) return false;
    out = d;
    return true;
  }

  static int Hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }
  bool Unit(uint32_t& u) {
    if (end_ - p_ < 4) return false;
    u = 0;
    for (int i = 0; i < 4; ++i) {
      int h = Hex(*p_++);
      if (h < 0) return false;
      u = u << 4 | static_cast<uint32_t>(h);
    }
    return true;
  }

  // At the opening quote.
  bool String(std::string& out) {
    ++p_;
    out.clear();
    for (;;) {
      // Stretches without escapes are appended in one go; the loop stops only at a quote, a
      // backslash or a raw control character, which JSON does not allow inside a text.
      const char* run = p_;
      while (p_ != end_ && *p_ != '"' && *p_ != '\\') {
        if (static_cast<unsigned char>(*p_) < 0x20) return false;
        ++p_;
      }
      out.append(run, p_);
      if (p_ == end_) return false;
      if (*p_++ == '"') return true;
      if (p_ == end_) return false;
      switch (*p_++) {
        case '"':
          out += '"';
          break;
        case '\\':
          out += '\\';
          break;
        case '/':
          out += '/';
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        case 'u': {
          uint32_t u = 0;
          if (!Unit(u)) return false;
          // JSON.stringify writes a lone surrogate as an escape, so a result holding one leaves
          // the fast reader here. A high surrogate must be followed directly by an escaped low
          // one.
          if (u >= 0xDC00 && u <= 0xDFFF) return false;
          if (u >= 0xD800 && u <= 0xDBFF) {
            uint32_t lo = 0;
            if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return false;
            p_ += 2;
            if (!Unit(lo) || lo < 0xDC00 || lo > 0xDFFF) return false;
            // Joins the ten payload bits of each half: for D83D and DE00 it is 0x10000 + (0x3D <<
            // 10) + 0x200 = 0x1F600.
            u = 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00);
          }
          AppendUtf8(out, u);
          break;
        }
        default:
          return false;
      }
    }
  }

  // The lead byte tells the length and each further byte carries six bits: 0x20AC becomes E2 82
  // AC. Shifts bind tighter than & and |, so `0xE0 | u >> 12` shifts first.
  static void AppendUtf8(std::string& out, uint32_t u) {
    if (u < 0x80) {
      out += static_cast<char>(u);
    } else if (u < 0x800) {
      out += static_cast<char>(0xC0 | u >> 6);
      out += static_cast<char>(0x80 | (u & 0x3F));
    } else if (u < 0x10000) {
      out += static_cast<char>(0xE0 | u >> 12);
      out += static_cast<char>(0x80 | (u >> 6 & 0x3F));
      out += static_cast<char>(0x80 | (u & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | u >> 18);
      out += static_cast<char>(0x80 | (u >> 12 & 0x3F));
      out += static_cast<char>(0x80 | (u >> 6 & 0x3F));
      out += static_cast<char>(0x80 | (u & 0x3F));
    }
  }

  const char* p_;
  const char* end_;
};

// Whether a text is valid UTF-8 (json::Value's dump replaces what is not, differently from V8).
bool IsUtf8(const unsigned char* p, size_t n) {
  size_t i = 0;
  while (i < n) {
    unsigned char b = p[i];
    if (b < 0x80) {
      ++i;
      continue;
    }
    // Zero marks bytes that cannot start a character: the continuation bytes 0x80 to 0xBF, and
    // 0xC0 and 0xC1, which could only begin overlong forms of ASCII.
    size_t len = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC2 ? 2 : 0;
    // The length test has to come before p[i + 1] is read, or a text cut off inside a character
    // would be read past its end.
    if (len == 0 || b > 0xF4 || i + len > n) return false;
    unsigned char b1 = p[i + 1];
    if ((b1 & 0xC0) != 0x80) return false;
    if (b == 0xE0 && b1 < 0xA0) return false;  // overlong
    if (b == 0xED && b1 > 0x9F) return false;  // surrogates
    if (b == 0xF0 && b1 < 0x90) return false;  // overlong
    if (b == 0xF4 && b1 > 0x8F) return false;  // beyond U+10FFFF
    for (size_t k = 2; k < len; ++k) {
      if ((p[i + k] & 0xC0) != 0x80) return false;
    }
    i += len;
  }
  return true;
}

// A text for the script, or empty when it is not valid UTF-8. Names are internalized, as JSON.parse
// makes its keys.
v8::MaybeLocal<v8::String> ImportText(v8::Isolate* iso, const std::string& s, v8::NewStringType type) {
  // Beyond the engine's limit no string can be made; the test also keeps the casts to int below
  // exact.
  if (s.size() > static_cast<size_t>(v8::String::kMaxLength)) return {};
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  // Only ASCII may take the one-byte way. The engine reads those bytes as Latin-1, so C3 A9 would
  // become two characters instead of one.
  if (IsAscii(s.data(), s.size())) {
    return v8::String::NewFromOneByte(iso, p, type, static_cast<int>(s.size()));
  }
  if (!IsUtf8(p, s.size())) return {};
  return v8::String::NewFromUtf8(iso, s.data(), type, static_cast<int>(s.size()));
}

// Builds lists and objects through the API, giving what JSON.parse of their dump would: non-finite
// numbers inside them become null. Gives up (empty) on binary or discarded members, texts that are
// not valid UTF-8, or deep nesting; the caller then takes the dump. Its texts stay one-byte where
// they can, which JSON.parse does not do for short ones, and JSON.stringify of results holding them
// is faster for it.
v8::MaybeLocal<v8::Value> ImportDirect(v8::Isolate* iso, v8::Local<v8::Context> c, const json::Value& v, int depth) {
  switch (v.type()) {
    case json::Value::value_t::null:
      return v8::Null(iso);
    case json::Value::value_t::boolean:
      return v8::Boolean::New(iso, v.get<bool>()).As<v8::Value>();
    case json::Value::value_t::number_integer:
      // Script numbers are doubles, so integers beyond 2^53 may be rounded: 9007199254740993
      // arrives as 9007199254740992.
      return v8::Number::New(iso, static_cast<double>(v.get<int64_t>())).As<v8::Value>();
    case json::Value::value_t::number_unsigned:
      return v8::Number::New(iso, static_cast<double>(v.get<uint64_t>())).As<v8::Value>();
    case json::Value::value_t::number_float: {
      double d = v.get<double>();
      if (!std::isfinite(d)) return v8::Null(iso);
      return v8::Number::New(iso, d).As<v8::Value>();
    }
    case json::Value::value_t::string: {
      v8::Local<v8::String> s;
      if (!ImportText(iso, v.get_ref<const std::string&>(), v8::NewStringType::kNormal).ToLocal(&s)) return {};
      return s;
    }
    case json::Value::value_t::array: {
      if (depth > 64) return {};
      const auto& list = v.get_ref<const json::Value::array_t&>();
      constexpr size_t kInline = 16;
      // Up to 16 elements are gathered in this stack array; from 17 on, the vector is used. The
      // array is created only once all its elements exist.
      v8::Local<v8::Value> inline_items[kInline];
      std::vector<v8::Local<v8::Value>> heap_items;
      v8::Local<v8::Value>* items = inline_items;
      if (list.size() > kInline) {
        heap_items.resize(list.size());
        items = heap_items.data();
      }
      for (size_t i = 0; i < list.size(); ++i) {
        if (!ImportDirect(iso, c, list[i], depth + 1).ToLocal(&items[i])) return {};
      }
      return v8::Array::New(iso, items, list.size());
    }
    case json::Value::value_t::object: {
      if (depth > 64) return {};
      auto o = v8::Object::New(iso);
      for (const auto& [k, e] : v.get_ref<const json::Value::object_t&>()) {
        v8::Local<v8::String> name;
        v8::Local<v8::Value> ev;
        // CreateDataProperty defines an own member without running setters, so a key such as
        // "__proto__" stays plain data, as with JSON.parse.
        if (!ImportText(iso, k, v8::NewStringType::kInternalized).ToLocal(&name) ||
            !ImportDirect(iso, c, e, depth + 1).ToLocal(&ev) || !o->CreateDataProperty(c, name, ev).FromMaybe(false)) {
          return {};
        }
      }
      return o;
    }
    default:  // binary and discarded members dump as something else than their top-level form
      return {};
  }
}

// A per-thread text buffer for the conversions, kept between calls unless it grew large. A nested
// use (a host helper converting while a conversion runs) takes a buffer of its own.
class Scratch {
 public:
  Scratch() {
    // The first Scratch on a thread claims the shared buffer, and busy_ stays set until that
    // object is destroyed. One made in the meantime sees the flag and uses own_, so the outer text
    // is not overwritten.
    if (!busy_) {
      busy_ = true;
      s_ = &buffer_;
      s_->clear();
    } else {
      s_ = &own_;
    }
  }
  ~Scratch() {
    // Only the object that claimed the shared buffer may release it; a nested one must leave busy_
    // set for its outer user.
    if (s_ != &buffer_) return;
    // Above 1 MiB the memory is given back by swapping with a new string, as clear() would keep
    // the capacity.
    if (buffer_.capacity() > (size_t{1} << 20)) std::string().swap(buffer_);
    busy_ = false;
  }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  std::string& get() { return *s_; }

 private:
  static thread_local std::string buffer_;
  static thread_local bool busy_;
  std::string own_;
  std::string* s_;
};
thread_local std::string Scratch::buffer_;
thread_local bool Scratch::busy_ = false;

// Whole numbers become signed integers: 3.0 gives 3, 3.5 stays a double, and 2^63 stays a double
// because the cast would overflow. JsonReader gives unsigned values for 0 and up, so users of
// Export must accept both kinds.
json::Value NumberValue(double d) {
  if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < kTwo63) return json::Value(static_cast<int64_t>(d));
  return json::Value(d);
}

json::Value BigIntValue(v8::Isolate* iso, v8::Local<v8::BigInt> b) {
  bool lossless = false;
  // Signed is tried first, then unsigned: 2^63 fits only the second, and 2^64 fits neither and
  // becomes the text "18446744073709551616".
  int64_t i = b->Int64Value(&lossless);
  if (lossless) return json::Value(i);
  uint64_t u = b->Uint64Value(&lossless);
  if (lossless) return json::Value(u);
  return json::Value(Utf8(iso, b));  // beyond 64 bits: its decimal text
}

// Reading the member can run a getter. If that throws, the local TryCatch swallows the exception
// and the answer is false, so the value is walked like any other.
bool HasToJSON(v8::Isolate* iso, v8::Local<v8::Context> c, v8::Local<v8::Object> o) {
  v8::TryCatch tc(iso);
  v8::Local<v8::Value> fn;
  return o->Get(c, Str(iso, "toJSON")).ToLocal(&fn) && fn->IsFunction();
}

errors::Error Thrown(v8::Isolate* iso, v8::TryCatch& tc) {
  // Termination is tested first, since ExceptionText may call toString in the script, which cannot
  // run while the engine is being terminated.
  if (tc.HasTerminated()) return errors::Plain("script terminated");
  return errors::Plain(ExceptionText(iso, tc));
}

// Leaves `out` untouched (and gives true in `skip`) for values JSON.stringify leaves out of objects.
errors::Error ExportInto(v8::Isolate* iso, v8::Local<v8::Context> c, v8::Local<v8::Value> v, int depth,
                         json::Value& out, bool& skip) {
  skip = false;
  if (depth > kMaxDepth) return errors::Plain("value nested too deeply");
  if (v->IsUndefined() || v->IsFunction() || v->IsSymbol()) {
    // Both outputs are set because the callers differ: objects drop the member on `skip`, lists
    // ignore it and store the null, and Export returns the null for a top-level undefined,
    // function or symbol.
    skip = true;
    out = nullptr;
    return nullptr;
  }
  if (v->IsNull()) {
    out = nullptr;
  } else if (v->IsBoolean()) {
    out = v->IsTrue();
  } else if (v->IsNumber()) {
    out = NumberValue(v.As<v8::Number>()->Value());
  } else if (v->IsBigInt()) {
    out = BigIntValue(iso, v.As<v8::BigInt>());
  } else if (v->IsString()) {
    out = Utf8(iso, v);
  } else if (v->IsObject() && HasToJSON(iso, c, v.As<v8::Object>())) {
    // Dates, Buffers, moments and the like: what their toJSON gives, as JSON.stringify does.
    v8::TryCatch tc(iso);
    auto obj = v.As<v8::Object>();
    v8::Local<v8::Value> fn, r;
    if (!obj->Get(c, Str(iso, "toJSON")).ToLocal(&fn) || !fn.As<v8::Function>()->Call(c, obj, 0, nullptr).ToLocal(&r)) {
      return Thrown(iso, tc);
    }
    // `skip` is passed through, so a member whose toJSON returns undefined is dropped. The added
    // level bounds a toJSON that keeps returning objects with a toJSON of their own.
    if (auto err = ExportInto(iso, c, r, depth + 1, out, skip)) return err;
  } else if (v->IsArray()) {
    auto obj = v.As<v8::Object>();
    // The length is read once. Elements that a getter adds during the walk are not visited, and
    // removed ones or holes read as undefined and become null.
    uint32_t n = v.As<v8::Array>()->Length();
    out = json::Value::array();
    v8::TryCatch tc(iso);
    for (uint32_t i = 0; i < n; ++i) {
      v8::Local<v8::Value> e;
      if (!obj->Get(c, i).ToLocal(&e)) return Thrown(iso, tc);
      json::Value ev;
      bool s = false;
      if (auto err = ExportInto(iso, c, e, depth + 1, ev, s)) return err;
      out.push_back(std::move(ev));  // left-out values are null in lists
    }
  } else if (v->IsObject()) {
    auto obj = v.As<v8::Object>();
    v8::TryCatch tc(iso);
    v8::Local<v8::Array> keys;
    // Takes the object's own enumerable string keys, with index keys converted to text. Inherited
    // members and symbols stay out, as in JSON.stringify.
    if (!obj->GetOwnPropertyNames(c, static_cast<v8::PropertyFilter>(v8::ONLY_ENUMERABLE | v8::SKIP_SYMBOLS),
                                  v8::KeyConversionMode::kConvertToString)
             .ToLocal(&keys)) {
      return Thrown(iso, tc);
    }
    out = json::Value::object();
    for (uint32_t i = 0; i < keys->Length(); ++i) {
      v8::Local<v8::Value> k, e;
      if (!keys->Get(c, i).ToLocal(&k) || !obj->Get(c, k).ToLocal(&e)) return Thrown(iso, tc);
      json::Value ev;
      bool s = false;
      if (auto err = ExportInto(iso, c, e, depth + 1, ev, s)) return err;
      if (!s) out[Utf8(iso, k)] = std::move(ev);
    }
  } else {
    out = nullptr;
  }
  return nullptr;
}

// Prints the shortest digits that read back as the same double. The scientific form is made first,
// only to learn the exponent: 123456.5 has exponent 5 and prints in full, 1000000.0 has 6 and
// prints as 1e+06.
void GoFloat(std::string& out, double d) {
  if (std::isnan(d)) {
    out += "NaN";
    return;
  }
  if (std::isinf(d)) {
    out += d > 0 ? "+Inf" : "-Inf";
    return;
  }
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, r.ptr - buf);
  int exp = 0;
  auto e = sci.find('e');
  // from_chars refuses a leading plus, so it is stepped over, while a minus is kept: "1.5e+07" is
  // parsed from "07" and "1e-05" from "-05".
  std::from_chars(sci.data() + e + (sci[e + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exp);
  if (exp < -4 || exp >= 6) {  // shortest %g switches to the exponent form there
    out += sci;
    return;
  }
  // This overwrites the characters `sci` points to, so `sci` must not be used afterwards. With
  // exponents from -4 to 5 the plain form fits well into the buffer.
  r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  out.append(buf, r.ptr);
}

// Texts and keys are written without quotes: {"a":[1,"x"]} gives map[a:[1 x]]. The result is for
// reading and cannot be parsed back reliably.
void GoFormatInto(std::string& out, const json::Value& v) {
  switch (v.type()) {
    case json::Value::value_t::null:
      out += "<nil>";
      break;
    case json::Value::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      break;
    case json::Value::value_t::number_integer:
      out += std::to_string(v.get<int64_t>());
      break;
    case json::Value::value_t::number_unsigned:
      out += std::to_string(v.get<uint64_t>());
      break;
    case json::Value::value_t::number_float:
      GoFloat(out, v.get<double>());
      break;
    case json::Value::value_t::string:
      out += v.get_ref<const std::string&>();
      break;
    case json::Value::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ' ';
        first = false;
        GoFormatInto(out, e);
      }
      out += ']';
      break;
    }
    case json::Value::value_t::object: {
      out += "map[";
      bool first = true;
      for (const auto& [k, e] : v.items()) {
        if (!first) out += ' ';
        first = false;
        out += k;
        out += ':';
        GoFormatInto(out, e);
      }
      out += ']';
      break;
    }
    default:
      out += v.dump();
  }
}

}  // namespace

// The text must not exceed String::kMaxLength: ToLocalChecked ends the process on an empty handle.
// Invalid UTF-8 does not fail but turns into U+FFFD.
v8::Local<v8::String> Str(v8::Isolate* iso, std::string_view s) {
  return v8::String::NewFromUtf8(iso, s.data(), v8::NewStringType::kNormal, static_cast<int>(s.size()))
      .ToLocalChecked();
}

errors::Result<json::Value> Export(v8::Local<v8::Context> c, v8::Local<v8::Value> v) {
  v8::Isolate* iso = c->GetIsolate();
  if (v->IsObject() && !v->IsFunction()) {
    // The engine's own JSON.stringify is several times faster than walking the value through the API;
    // its text is read back by JsonReader (json::Value::parse for what that does not take), and values
    // it refuses (BigInts, cycles) or that do not read back take the walk below.
    v8::TryCatch tc(iso);
    v8::Local<v8::String> text;
    if (v8::JSON::Stringify(c, v).ToLocal(&text)) {
      Scratch buf;
      Utf8Into(iso, text, buf.get());
      json::Value out;
      if (JsonReader(buf.get()).Read(out)) return out;
      // With exceptions off, a bad text gives a discarded value instead of a throw, and control
      // goes on to the walk.
      auto parsed = json::Value::parse(buf.get(), nullptr, false);
      if (!parsed.is_discarded()) return parsed;
    } else if (tc.HasTerminated()) {
      return errors::Fail(Thrown(iso, tc));
    }
  }
  // Primitives and functions come straight here. For objects that fell through, getters and toJSON
  // methods may already have run inside JSON.stringify and now run again.
  json::Value out;
  bool skip = false;
  if (auto err = ExportInto(iso, c, v, 0, out, skip)) return errors::Fail(err);
  return out;
}

namespace {
// Declared ahead because Import and ImportSlow call each other.
v8::Local<v8::Value> ImportSlow(v8::Isolate* iso, const json::Value& v);
}  // namespace

v8::Local<v8::Value> Import(v8::Isolate* iso, const json::Value& v) {
  switch (v.type()) {
    case json::Value::value_t::null:
    case json::Value::value_t::discarded:
      return v8::Null(iso);
    case json::Value::value_t::boolean:
      return v8::Boolean::New(iso, v.get<bool>());
    case json::Value::value_t::number_integer:
      return v8::Number::New(iso, static_cast<double>(v.get<int64_t>()));
    case json::Value::value_t::number_unsigned:
      return v8::Number::New(iso, static_cast<double>(v.get<uint64_t>()));
    case json::Value::value_t::number_float:
      // A NaN or infinity passed in on its own stays as it is, whereas ImportDirect turns those
      // inside lists and objects into null.
      return v8::Number::New(iso, v.get<double>());
    case json::Value::value_t::string:
      return Str(iso, v.get_ref<const std::string&>());
    // Binary data becomes a list of byte numbers: the bytes 01 FF give [1, 255].
    case json::Value::value_t::binary: {
      const auto& b = v.get_binary();
      auto a = v8::Array::New(iso, static_cast<int>(b.size()));
      auto c = iso->GetCurrentContext();
      for (size_t i = 0; i < b.size(); ++i)
        a->Set(c, static_cast<uint32_t>(i), v8::Integer::New(iso, b[i])).FromMaybe(false);
      return a;
    }
    case json::Value::value_t::array:
    case json::Value::value_t::object: {
      // Built through the API: faster than dumping and JSON.parse for the small values handlers take.
      auto c = iso->GetCurrentContext();
      v8::Local<v8::Value> out;
      v8::TryCatch tc(iso);
      if (ImportDirect(iso, c, v, 0).ToLocal(&out)) return out;
      if (tc.HasTerminated()) return v8::Undefined(iso);
      // Clears whatever exception the abandoned direct build left, so that the parse below starts
      // without one.
      tc.Reset();
      // The rest as JSON.parse of the dump.
      Scratch buf;
      std::string& text = buf.get();
      // The `replace` handler puts U+FFFD in place of invalid UTF-8; the default handler would
      // throw a C++ exception here.
      text = v.dump(-1, ' ', false, json::Value::error_handler_t::replace);
      v8::Local<v8::String> src;
      if (IsAscii(text.data(), text.size())) {  // skips the UTF-8 decoder
        src = v8::String::NewFromOneByte(iso, reinterpret_cast<const uint8_t*>(text.data()), v8::NewStringType::kNormal,
                                         static_cast<int>(text.size()))
                  .ToLocalChecked();
      } else {
        src = Str(iso, text);
      }
      if (v8::JSON::Parse(c, src).ToLocal(&out)) {
        return out;
      }
      return ImportSlow(iso, v);
    }
  }
  return v8::Undefined(iso);
}

namespace {
// Element by element, for documents the engine's parser refuses (nesting too deep).
v8::Local<v8::Value> ImportSlow(v8::Isolate* iso, const json::Value& v) {
  switch (v.type()) {
    case json::Value::value_t::array: {
      auto c = iso->GetCurrentContext();
      auto a = v8::Array::New(iso, static_cast<int>(v.size()));
      uint32_t i = 0;
      // Each element goes back through Import, so after one level is peeled off, the direct build
      // and the parser get another try at what lies inside.
      for (const auto& e : v) a->Set(c, i++, Import(iso, e)).FromMaybe(false);
      return a;
    }
    case json::Value::value_t::object: {
      auto c = iso->GetCurrentContext();
      auto o = v8::Object::New(iso);
      for (const auto& [k, e] : v.items()) o->CreateDataProperty(c, Str(iso, k), Import(iso, e)).FromMaybe(false);
      return o;
    }
    default:
      // Import handles these types without calling ImportSlow, so the two cannot call each other
      // endlessly here.
      return Import(iso, v);
  }
}
}  // namespace

std::string GoFormat(const json::Value& v) {
  std::string out;
  GoFormatInto(out, v);
  return out;
}

std::string ToText(v8::Isolate* iso, v8::Local<v8::Context> c, v8::Local<v8::Value> v) {
  v8::TryCatch tc(iso);
  v8::Local<v8::String> s;
  // Runs the script's own toString, which may throw; symbols throw here too. ToDetailString then
  // gives a description without calling script code, and termination gives an empty text.
  if (v->ToString(c).ToLocal(&s)) return Utf8(iso, s);
  if (tc.HasTerminated()) return {};
  tc.Reset();
  if (v->ToDetailString(c).ToLocal(&s)) return Utf8(iso, s);
  return "<value>";
}

std::string ExceptionText(v8::Isolate* iso, v8::TryCatch& tc) {
  auto c = iso->GetCurrentContext();
  std::string text = tc.Exception().IsEmpty() ? "script error" : ToText(iso, c, tc.Exception());
  auto msg = tc.Message();
  if (!msg.IsEmpty()) {
    int line = msg->GetLineNumber(c).FromMaybe(0);
    if (line > 0) {
      std::string name = ToText(iso, c, msg->GetScriptResourceName());
      text += fmt::format(" at {}:{}:{}", name, line, msg->GetStartColumn() + 1);
    }
  }
  return text;
}

bool IsBuffer(v8::Local<v8::Context> c, v8::Local<v8::Value> v) {
  if (!v->IsObject()) return false;  // undefined, null and NaN are not objects either
  v8::Isolate* iso = c->GetIsolate();
  v8::TryCatch tc(iso);
  // Has also looks at the prototype chain, where typed arrays keep `buffer`. Any object with a
  // member of that name counts; BufferToBytes checks what it really holds.
  return v.As<v8::Object>()->Has(c, Str(iso, "buffer")).FromMaybe(false);
}

// The span points into the script's ArrayBuffer and copies nothing. The caller must keep that
// buffer reachable and attached as long as the span is used. Both `offset` and `length` are taken
// as bytes.
errors::Result<std::span<uint8_t>> BufferToBytes(v8::Local<v8::Context> c, v8::Local<v8::Value> v) {
  namespace code = errors::code;
  v8::Isolate* iso = c->GetIsolate();
  if (!v->IsObject()) return errors::Fail(errors::Coded(code::kJsNotObject));
  auto obj = v.As<v8::Object>();
  v8::TryCatch tc(iso);
  if (!obj->Has(c, Str(iso, "buffer")).FromMaybe(false)) {
    return errors::Fail(errors::Coded(code::kJsNoBuffer));
  }
  v8::Local<v8::Value> buf;
  if (!obj->Get(c, Str(iso, "buffer")).ToLocal(&buf) || !buf->IsArrayBuffer()) {
    return errors::Fail(errors::Coded(code::kJsNotArrayBuffer));
  }
  auto integer = [&](const char* name) -> int64_t {
    v8::Local<v8::Value> p;
    // A missing, unreadable or non-finite member becomes -1, which the range test below refuses.
    if (!obj->Get(c, Str(iso, name)).ToLocal(&p) || p->IsUndefined()) return -1;
    double d = p->NumberValue(c).FromMaybe(-1);
    if (!std::isfinite(d)) return -1;
    // Casting a double outside the int64_t range is undefined, so such values are clamped: 1e300
    // becomes INT64_MAX and then fails the range test. Fractions are cut off, 2.9 giving 2.
    return d >= kTwo63 ? INT64_MAX : d <= -kTwo63 ? INT64_MIN : static_cast<int64_t>(d);
  };
  int64_t offset = integer("offset");
  int64_t length = integer("length");
  // The size is read after both members, because their getters can run script code that changes
  // the buffer.
  auto store = buf.As<v8::ArrayBuffer>()->GetBackingStore();
  auto size = static_cast<int64_t>(store->ByteLength());
  // Subtracting avoids the overflow that offset + length could have. With size 8 and offset 4,
  // length 4 passes and 5 fails. An offset equal to the size is refused, and so is every empty
  // buffer.
  if (offset < 0 || length < 0 || offset >= size || length > size - offset) {
    return errors::Fail(errors::CodedWithData(code::kJsBufferRange, {{"offset", offset}, {"length", length}},
                                              "offset {} 或 length {} 超出 buffer 大小", offset, length));
  }
  return std::span<uint8_t>(static_cast<uint8_t*>(store->Data()) + offset, static_cast<size_t>(length));
}

}  // namespace jsvm
