/*
 * Writes a JSON string by copying runs of unchanged bytes in one piece and breaking the run
 * wherever a byte or sequence must be escaped or replaced.
 */
#include "errors/quote.h"

#include <cstdint>

#include "errors/utf8.h"

namespace errors {
namespace {

constexpr char kHex[] = "0123456789abcdef";

}  // namespace

void AppendQuoted(std::string& out, std::string_view s) {
  // Room for the text and two quotes; escapes may grow it further.
  out.reserve(out.size() + s.size() + 2);
  out.push_back('"');
  size_t start = 0;  // start of the run of bytes copied unchanged
  size_t i = 0;
  auto flush = [&](size_t to) {
    if (to > start) out.append(s.data() + start, to - start);
  };
  while (i < s.size()) {
    uint8_t c = static_cast<uint8_t>(s[i]);
    if (c >= 0x20 && c < 0x80 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&') {
      ++i;
      continue;
    }
    if (c < 0x80) {
      flush(i);
      switch (c) {
        case '"':
          out.append("\\\"");
          break;
        case '\\':
          out.append("\\\\");
          break;
        case '\n':
          out.append("\\n");
          break;
        case '\r':
          out.append("\\r");
          break;
        case '\t':
          out.append("\\t");
          break;
        default:
          out.append("\\u00");
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
      }
      start = ++i;
      continue;
    }
    size_t n = Utf8Len(s, i);
    // One replacement per bad byte, then scanning resumes at the next byte, so valid text after it
    // survives.
    if (n == 0) {
      flush(i);
      out.append("\\ufffd");
      start = ++i;
      continue;
    }
    // The two separators are E2 80 A8 and E2 80 A9; masking the last bit matches both. A length of
    // 3 guarantees that s[i + 2] exists.
    if (n == 3 && c == 0xE2 && static_cast<uint8_t>(s[i + 1]) == 0x80 &&
        (static_cast<uint8_t>(s[i + 2]) & 0xFE) == 0xA8) {  // U+2028, U+2029
      flush(i);
      out.append(static_cast<uint8_t>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029");
      i += 3;
      start = i;
      continue;
    }
    i += n;
  }
  flush(i);
  out.push_back('"');
}

}  // namespace errors
