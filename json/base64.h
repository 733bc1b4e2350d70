// Base64 in the forms the service reads and writes: standard with padding (JSON byte strings, settings
// values) and URL-safe without padding (tokens). Decoding follows Go's encoding/base64, whose error
// offsets callers show.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace json::base64 {

struct Encoding {
  const char* alphabet;  // 64 characters
  bool padded;           // groups end in '='; without it the last group is short
  bool strict;           // unused low bits of the last group must be zero
  bool skip_newlines;    // '\r' and '\n' in the text are passed over
};
inline constexpr Encoding kStd{"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/", true, false, true};
// Tokens: one text per byte string, so a token cannot be rewritten into another that reads the same.
inline constexpr Encoding kRawURLStrict{"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_", false, true,
                                        false};

struct Decoded {
  std::string bytes;             // on a fault, the bytes decoded before it
  std::optional<size_t> bad_at;  // offset of the input byte at fault
};
Decoded Decode(std::string_view text, const Encoding& enc);
std::string Encode(std::string_view bytes, const Encoding& enc);

}  // namespace json::base64
