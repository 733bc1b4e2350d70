// Helpers of the fuzz targets: a check that ends the run as a crash (libFuzzer keeps the input), and
// the input cut into parts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace testkit::fuzz {

[[noreturn]] inline void Fail(const char* check, std::string_view detail) {
  std::fprintf(stderr, "fuzz check failed: %s\n%.*s\n", check, static_cast<int>(detail.size()), detail.data());
  std::abort();
}

inline std::string_view Text(const uint8_t* data, size_t size) { return {reinterpret_cast<const char*>(data), size}; }

// The input cut at every `sep`, at most `max` parts (the last takes the rest).
inline std::vector<std::string_view> Split(std::string_view in, char sep, size_t max) {
  std::vector<std::string_view> parts;
  while (parts.size() + 1 < max) {
    size_t at = in.find(sep);
    if (at == std::string_view::npos) break;
    parts.push_back(in.substr(0, at));
    in.remove_prefix(at + 1);
  }
  parts.push_back(in);
  return parts;
}

}  // namespace testkit::fuzz

// Ends the run when `cond` does not hold; `detail` (a text) says what was seen.
#define FUZZ_CHECK(cond, detail)                                    \
  do {                                                              \
    if (!(cond)) ::testkit::fuzz::Fail(#cond, std::string(detail)); \
  } while (0)
