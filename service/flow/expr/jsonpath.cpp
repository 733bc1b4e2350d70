#include "service/flow/expr/jsonpath.h"

#include <array>
#include <charconv>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace service::flow::expr {

namespace {

using Kind = PathResult::Kind;

// Masks of one 16-byte block: its quotes, backslashes, and braces or brackets.
struct Block {
  unsigned quotes = 0, escapes = 0, nesting = 0;
};

Block Classify(const char* p) {
  Block b;
#if defined(__SSE2__)
  // '[' and ']' differ from '{' and '}' only in the 0x20 bit.
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  const __m128i folded = _mm_or_si128(v, _mm_set1_epi8(0x20));
  b.quotes = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_set1_epi8('"'))));
  b.escapes = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_set1_epi8('\\'))));
  b.nesting = static_cast<unsigned>(_mm_movemask_epi8(
      _mm_or_si128(_mm_cmpeq_epi8(folded, _mm_set1_epi8('{')), _mm_cmpeq_epi8(folded, _mm_set1_epi8('}')))));
#else
  for (int k = 0; k < 16; ++k) {
    const char c = p[k];
    b.quotes |= unsigned(c == '"') << k;
    b.escapes |= unsigned(c == '\\') << k;
    b.nesting |= unsigned(c == '{' || c == '}' || c == '[' || c == ']') << k;
  }
#endif
  return b;
}

// Walks [i, size) 16 bytes at a time, keeping track of strings, escapes and nesting: just past the
// byte where `depth` (the open containers) falls to 0, or just past the closing quote when `inString`
// starts true and `depth` is 0; npos when the text ends first.
size_t Walk(std::string_view s, size_t i, bool inString, int depth) {
  const char* base = s.data();
  bool skipNext = false;  // the byte after a backslash at the end of the previous block
  auto step = [&](char c, unsigned& mask, unsigned bit) -> bool {
    if (inString) {
      if (c == '\\') {
        if (bit == 15) {
          skipNext = true;
        } else {
          mask &= ~(1u << (bit + 1));
        }
      } else if (c == '"') {
        inString = false;
        if (depth == 0) return true;
      }
      return false;
    }
    if (c == '"') {
      inString = true;
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      if (--depth == 0) return true;
    }
    return false;
  };
  while (i + 16 <= s.size()) {
    Block b = Classify(base + i);
    unsigned mask = b.quotes | b.escapes | b.nesting;
    if (skipNext) {
      mask &= ~1u;
      skipNext = false;
    }
    while (mask) {
      const unsigned bit = static_cast<unsigned>(__builtin_ctz(mask));
      mask &= mask - 1;
      if (step(base[i + bit], mask, bit)) return i + bit + 1;
    }
    i += 16;
  }
  for (; i < s.size(); ++i) {
    if (skipNext) {
      skipNext = false;
      continue;
    }
    const char c = base[i];
    if (c != '"' && c != '\\' && c != '{' && c != '}' && c != '[' && c != ']') continue;
    unsigned none = 0;
    if (inString && c == '\\') {
      skipNext = true;
      continue;
    }
    if (step(c, none, 0)) return i + 1;
  }
  return std::string_view::npos;
}

class Scanner {
 public:
  explicit Scanner(std::string_view s) : s_(s) {}

  size_t SkipSpace(size_t i) const {
    while (i < s_.size() && (s_[i] == ' ' || s_[i] == '\n' || s_[i] == '\r' || s_[i] == '\t')) ++i;
    return i;
  }
  // `i` at the opening quote: just past the closing one, or npos.
  size_t SkipString(size_t i) const { return Walk(s_, i + 1, true, 0); }
  // `i` at a value's first byte: just past the value, or npos.
  size_t SkipValue(size_t i) const {
    if (i >= s_.size()) return std::string_view::npos;
    const char c = s_[i];
    if (c == '"') return SkipString(i);
    if (c == '{' || c == '[') return Walk(s_, i + 1, false, 1);
    // A number or a literal: up to the next delimiter.
    size_t j = i;
    while (j < s_.size() && s_[j] != ',' && s_[j] != '}' && s_[j] != ']' && s_[j] != ' ' && s_[j] != '\n' &&
           s_[j] != '\r' && s_[j] != '\t') {
      ++j;
    }
    return j == i ? std::string_view::npos : j;
  }
  std::string_view Slice(size_t from, size_t to) const { return s_.substr(from, to - from); }
  char At(size_t i) const { return i < s_.size() ? s_[i] : '\0'; }

 private:
  std::string_view s_;
};

// Whether the JSON text key `raw` (quotes included) reads as `want`.
bool KeyIs(std::string_view raw, std::string_view want) {
  std::string_view inner = raw.substr(1, raw.size() - 2);
  if (inner.find('\\') == std::string_view::npos) return inner == want;
  auto v = json::Parse(raw);
  return v && v->is_string() && v->get_ref<const std::string&>() == want;
}

bool AllDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// The member `key` of the object at `i`, or npos; `end` gets the end of the member's value.
size_t Member(const Scanner& sc, size_t i, std::string_view key, size_t& end) {
  i = sc.SkipSpace(i + 1);
  if (sc.At(i) == '}') return std::string_view::npos;
  for (;;) {
    if (sc.At(i) != '"') return std::string_view::npos;
    size_t k = sc.SkipString(i);
    if (k == std::string_view::npos) return k;
    const bool match = KeyIs(sc.Slice(i, k), key);
    k = sc.SkipSpace(k);
    if (sc.At(k) != ':') return std::string_view::npos;
    size_t v = sc.SkipSpace(k + 1);
    size_t e = sc.SkipValue(v);
    if (e == std::string_view::npos) return e;
    if (match) {
      end = e;
      return v;
    }
    i = sc.SkipSpace(e);
    if (sc.At(i) != ',') return std::string_view::npos;
    i = sc.SkipSpace(i + 1);
  }
}

// The element `index` of the list at `i`, or npos.
size_t Element(const Scanner& sc, size_t i, size_t index, size_t& end) {
  i = sc.SkipSpace(i + 1);
  if (sc.At(i) == ']') return std::string_view::npos;
  for (size_t n = 0;; ++n) {
    size_t e = sc.SkipValue(i);
    if (e == std::string_view::npos) return e;
    if (n == index) {
      end = e;
      return i;
    }
    i = sc.SkipSpace(e);
    if (sc.At(i) != ',') return std::string_view::npos;
    i = sc.SkipSpace(i + 1);
  }
}

Kind KindOf(std::string_view raw) {
  switch (raw.front()) {
    case '{':
      return Kind::kObject;
    case '[':
      return Kind::kArray;
    case '"':
      return Kind::kString;
    case 't':
      return raw == "true" ? Kind::kTrue : Kind::kNone;
    case 'f':
      return raw == "false" ? Kind::kFalse : Kind::kNone;
    case 'n':
      return raw == "null" ? Kind::kNull : Kind::kNone;
    default:
      return (raw.front() == '-' || (raw.front() >= '0' && raw.front() <= '9')) ? Kind::kNumber : Kind::kNone;
  }
}

}  // namespace

PathResult GetPath(std::string_view document, std::string_view path) {
  Scanner sc(document);
  size_t at = sc.SkipSpace(0);
  size_t end = sc.SkipValue(at);
  if (end == std::string_view::npos) return {};
  for (;;) {
    const size_t dot = path.find('.');
    const std::string_view seg = path.substr(0, dot);
    const char c = sc.At(at);
    if (c == '{') {
      at = Member(sc, at, seg, end);
    } else if (c == '[' && AllDigits(seg) && seg.size() < 10) {
      at = Element(sc, at, std::stoul(std::string(seg)), end);
    } else {
      return {};
    }
    if (at == std::string_view::npos) return {};
    if (dot == std::string_view::npos) break;
    path.remove_prefix(dot + 1);
  }
  PathResult r;
  r.raw = sc.Slice(at, end);
  r.kind = r.raw.empty() ? Kind::kNone : KindOf(r.raw);
  return r;
}

std::string PathResult::Text() const {
  switch (kind) {
    case Kind::kNone:
    case Kind::kNull:
      return {};
    case Kind::kString: {
      if (raw.find('\\') == std::string_view::npos) return std::string(raw.substr(1, raw.size() - 2));
      auto v = json::Parse(raw);
      return v && v->is_string() ? v->get<std::string>() : std::string();
    }
    default:
      return std::string(raw);
  }
}

json::Value PathResult::Native() const {
  switch (kind) {
    case Kind::kNone:
    case Kind::kNull:
      return nullptr;
    case Kind::kTrue:
      return true;
    case Kind::kFalse:
      return false;
    case Kind::kString:
      if (raw.find('\\') == std::string_view::npos) return std::string(raw.substr(1, raw.size() - 2));
      break;
    case Kind::kNumber: {
      // Plain integers without the general reader.
      int64_t n = 0;
      auto [end, ec] = std::from_chars(raw.data(), raw.data() + raw.size(), n);
      if (ec == std::errc() && end == raw.data() + raw.size()) return n;
      break;
    }
    default:
      break;
  }
  auto v = json::Parse(raw);
  return v ? std::move(*v) : json::Value();
}

}  // namespace service::flow::expr
