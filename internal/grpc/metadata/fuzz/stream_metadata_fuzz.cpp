// The identity a driver process gives on its streams: metadata keys in any case, their values hex
// texts. It is accepted exactly when the four keys each have a first value that is hex of an even
// length, and then each member is the bytes of that value; a refusal is a missing key (NotFound) or a
// bad value (Unavailable), never a throw. The input is one metadata entry a line, "key:value" (a line
// without ":" is a key without values); every value is also decoded on its own.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>
#include <string_view>

#include "apiclient/driver/status.h"
#include "apiclient/metadata/metadata.h"
#include "internal/grpc/metadata/metadata.h"
#include "testkit/fuzz/fuzz.h"

namespace internal::grpc::metadata {
namespace {

using apiclient::driver::Code;
using apiclient::metadata::MD;

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& ch : out) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return out;
}

std::string Hex(std::string_view bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char ch : bytes) out += {kDigits[ch >> 4], kDigits[ch & 15]};
  return out;
}

bool IsHex(std::string_view s) {
  if (s.size() % 2 != 0) return false;
  for (unsigned char ch : s) {
    if (!std::isxdigit(ch)) return false;
  }
  return true;
}

void CheckDecode(std::string_view text) {
  auto bytes = DecodeHex(text);
  FUZZ_CHECK(bytes.has_value() == IsHex(text), std::string(text));
  if (bytes) {
    FUZZ_CHECK(Hex(*bytes) == Lower(text), std::string(text));
  } else {
    FUZZ_CHECK(!errors::Text(bytes.error()).empty(), std::string(text));
  }
}

// The first value of a key in any letter case, nullptr when there is none.
const std::string* First(const MD& md, std::string_view key) {
  for (const auto& [k, values] : md) {
    if (Lower(k) == Lower(key) && !values.empty()) return &values.front();
  }
  return nullptr;
}

void Run(std::string_view input) {
  MD md;
  for (std::string_view line : testkit::fuzz::Split(input, '\n', 64)) {
    const size_t colon = line.find(':');
    auto& values = md[std::string(line.substr(0, colon))];
    if (colon != std::string_view::npos) {
      values.emplace_back(line.substr(colon + 1));
      CheckDecode(values.back());
    }
  }
  CheckDecode(input);

  bool missing = false, bad = false;
  for (const char* key : {kProjectId, kDriverId, kDriverName, kServiceId}) {
    const std::string* v = First(md, key);
    missing = missing || v == nullptr;
    bad = bad || (v != nullptr && !IsHex(*v));
  }
  try {
    auto m = GetMetaData(apiclient::metadata::WithIncoming(ctx::Context::Background(), md));
    FUZZ_CHECK(m.has_value() == (!missing && !bad), m ? "accepted" : errors::Text(m.error()));
    if (!m) {
      const Code code = apiclient::driver::CodeOf(m.error());
      FUZZ_CHECK((code == Code::NotFound && missing) || (code == Code::Unavailable && bad), errors::Text(m.error()));
      return;
    }
    FUZZ_CHECK(Hex(m->ProjectId) == Lower(*First(md, kProjectId)), m->ProjectId);
    FUZZ_CHECK(Hex(m->DriverId) == Lower(*First(md, kDriverId)), m->DriverId);
    FUZZ_CHECK(Hex(m->DriverName) == Lower(*First(md, kDriverName)), m->DriverName);
    FUZZ_CHECK(Hex(m->ServiceId) == Lower(*First(md, kServiceId)), m->ServiceId);
    (void)fmt::format("{}", *m);
    FUZZ_CHECK(json::Marshal(*m).has_value(), fmt::format("{}", *m));
  } catch (const std::exception& e) {
    testkit::fuzz::Fail("stream identity threw", e.what());
  }
}

}  // namespace
}  // namespace internal::grpc::metadata

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  internal::grpc::metadata::Run(testkit::fuzz::Text(data, size));
  return 0;
}
