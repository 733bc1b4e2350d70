/*
 * Converts between bytes and base64 text, four characters to three bytes, with the alphabet,
 * padding, strictness and newline handling taken from the Encoding. Decode reports the first bad
 * position in bad_at and keeps the bytes decoded before it.
 */
#include "json/base64.h"

#include <array>
#include <cstdint>

namespace json::base64 {
namespace {

constexpr uint8_t kNone = 0xFF;

std::array<uint8_t, 256> Table(const Encoding& enc) {
  std::array<uint8_t, 256> t{};
  t.fill(kNone);
  for (int i = 0; i < 64; ++i) t[static_cast<uint8_t>(enc.alphabet[i])] = static_cast<uint8_t>(i);
  return t;
}

// Character 62 tells the two alphabets apart; the tables are built once, on the first call.
const std::array<uint8_t, 256>& TableOf(const Encoding& enc) {
  static const auto std_table = Table(kStd);
  static const auto url_table = Table(kRawURLStrict);
  return enc.alphabet[62] == '-' ? url_table : std_table;
}

}  // namespace

Decoded Decode(std::string_view src, const Encoding& enc) {
  const auto& map = TableOf(enc);
  Decoded out;
  out.bytes.reserve(src.size() / 4 * 3 + 2);
  auto newline = [&](char c) { return enc.skip_newlines && (c == '\n' || c == '\r'); };
  auto fail = [&](size_t at) {
    out.bad_at = at;
    return std::move(out);
  };
  size_t si = 0;
  for (;;) {
    uint8_t q[4] = {0, 0, 0, 0};
    size_t len = 4;
    std::optional<size_t> trailing;
    for (size_t j = 0; j < 4; ++j) {
      if (si == src.size()) {
        if (j == 0) return out;
        // A lone character carries 6 bits, less than a byte, and a padded encoding must fill its
        // group with '='.
        if (j == 1 || enc.padded) return fail(si - j);
        len = j;
        break;
      }
      char in = src[si++];
      uint8_t v = map[static_cast<uint8_t>(in)];
      if (v != kNone) {
        q[j] = v;
        continue;
      }
      if (newline(in)) {
        // The newline takes no slot: at j == 0 the unsigned counter wraps, and the loop's ++j
        // returns it to 0.
        --j;
        continue;
      }
      if (!enc.padded || in != '=' || j < 2) return fail(si - 1);
      if (j == 2) {  // "xx==": the second '=' must follow
        while (si < src.size() && newline(src[si])) ++si;
        if (si == src.size()) return fail(src.size());
        if (src[si] != '=') return fail(si - 1);
        ++si;
      }
      while (si < src.size() && newline(src[si])) ++si;
      if (si < src.size()) trailing = si;
      len = j;
      break;
    }
    uint32_t v = uint32_t{q[0]} << 18 | uint32_t{q[1]} << 12 | uint32_t{q[2]} << 6 | q[3];
    uint8_t b[3] = {static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
    // "TR==" gives 19 and 17, so b[0] is 0x4D and b[1] is 0x10: leftover bits, refused when
    // strict. "TQ==" leaves none.
    if (enc.strict && ((len == 3 && b[2] != 0) || (len == 2 && (b[1] != 0 || b[2] != 0)))) {
      return fail(si - (len == 3 ? 1 : 2));
    }
    out.bytes.append(reinterpret_cast<const char*>(b), len - 1);
    // Reported only now, so the last group's bytes are kept.
    if (trailing) return fail(*trailing);
    if (len < 4) return out;
  }
}

std::string Encode(std::string_view in, const Encoding& enc) {
  const char* t = enc.alphabet;
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    uint32_t v = uint32_t{uint8_t(in[i])} << 16 | uint32_t{uint8_t(in[i + 1])} << 8 | uint8_t(in[i + 2]);
    out += {t[v >> 18], t[v >> 12 & 63], t[v >> 6 & 63], t[v & 63]};
  }
  size_t rest = in.size() - i;
  if (rest == 0) return out;
  uint32_t v = uint32_t{uint8_t(in[i])} << 16 | (rest == 2 ? uint32_t{uint8_t(in[i + 1])} << 8 : 0);
  out += {t[v >> 18], t[v >> 12 & 63]};
  if (rest == 2) out += t[v >> 6 & 63];
  // One leftover byte gives two characters and "==", two give three and "=".
  if (enc.padded) out.append(3 - rest, '=');
  return out;
}

}  // namespace json::base64
