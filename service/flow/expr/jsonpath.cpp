#include "service/flow/expr/jsonpath.h"

#include <array>
#include <cstring>

namespace service::flow::expr {

namespace {

using Kind = PathResult::Kind;

// Bytes that matter while a container is skipped.
constexpr std::array<bool, 256> kStructural = [] {
  std::array<bool, 256> t{};
  for (unsigned char c : {'"', '{', '}', '[', ']'}) t[c] = true;
  return t;
}();

class Scanner {
 public:
  explicit Scanner(std::string_view s) : s_(s) {}

  size_t SkipSpace(size_t i) const {
    while (i < s_.size() && (s_[i] == ' ' || s_[i] == '\n' || s_[i] == '\r' || s_[i] == '\t')) ++i;
    return i;
  }
  // `i` at the opening quote: just past the closing one, or npos.
  size_t SkipString(size_t i) const {
    ++i;
    for (;;) {
      const char* p = static_cast<const char*>(memchr(s_.data() + i, '"', s_.size() - i));
      if (p == nullptr) return std::string_view::npos;
      size_t q = static_cast<size_t>(p - s_.data());
      // A quote after an odd number of backslashes is escaped.
      size_t back = 0;
      while (q - back > i && s_[q - back - 1] == '\\') ++back;
      if (back % 2 == 0) return q + 1;
      i = q + 1;
    }
  }
  // `i` at a value's first byte: just past the value, or npos.
  size_t SkipValue(size_t i) const {
    if (i >= s_.size()) return std::string_view::npos;
    const char c = s_[i];
    if (c == '"') return SkipString(i);
    if (c == '{' || c == '[') {
      int depth = 0;
      while (i < s_.size()) {
        const unsigned char b = static_cast<unsigned char>(s_[i]);
        if (!kStructural[b]) {
          ++i;
          continue;
        }
        if (b == '"') {
          i = SkipString(i);
          if (i == std::string_view::npos) return i;
          continue;
        }
        depth += (b == '{' || b == '[') ? 1 : -1;
        ++i;
        if (depth == 0) return i;
      }
      return std::string_view::npos;
    }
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
    case '{': return Kind::kObject;
    case '[': return Kind::kArray;
    case '"': return Kind::kString;
    case 't': return raw == "true" ? Kind::kTrue : Kind::kNone;
    case 'f': return raw == "false" ? Kind::kFalse : Kind::kNone;
    case 'n': return raw == "null" ? Kind::kNull : Kind::kNone;
    default: return (raw.front() == '-' || (raw.front() >= '0' && raw.front() <= '9')) ? Kind::kNumber : Kind::kNone;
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
    case Kind::kNull: return {};
    case Kind::kString: {
      if (raw.find('\\') == std::string_view::npos) return std::string(raw.substr(1, raw.size() - 2));
      auto v = json::Parse(raw);
      return v && v->is_string() ? v->get<std::string>() : std::string();
    }
    default: return std::string(raw);
  }
}

json::Value PathResult::Native() const {
  switch (kind) {
    case Kind::kNone:
    case Kind::kNull: return nullptr;
    case Kind::kTrue: return true;
    case Kind::kFalse: return false;
    case Kind::kString:
      if (raw.find('\\') == std::string_view::npos) return std::string(raw.substr(1, raw.size() - 2));
      [[fallthrough]];
    default: {
      auto v = json::Parse(raw);
      return v ? std::move(*v) : json::Value();
    }
  }
}

}  // namespace service::flow::expr
