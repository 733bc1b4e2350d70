// Relative and absolute time texts ("前3天", "now - 1d", "nowinstant M", "2024-05-01 08:00:00") resolved
// by both readers of them, the store's filter times and the flows' filter times, against reference
// times from everyday ones to the ends of the calendar. The first byte of the input picks the
// reference time, the rest is the text.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "ctx/clock.h"
#include "ctx/context.h"
#include "service/flow/relative_time.h"
#include "service/util/formatx/dynamic_time.h"
#include "service/util/timex/timex.h"
#include "testkit/fuzz/fuzz.h"
#include "testkit/fuzz/quiet_log.h"

namespace service::flow {
namespace {

ctx::Time Reference(uint8_t pick) {
  static const std::array<ctx::Time, 8> times = {
      service::timex::FromLocal(2024, 5, 15, 10, 20, 30),  service::timex::FromLocal(2024, 2, 29, 23, 59, 59),
      service::timex::FromLocal(2023, 12, 31, 23, 59, 59), service::timex::FromLocal(1970, 1, 1, 0, 0, 0),
      service::timex::FromLocal(1, 1, 1, 0, 0, 0),         service::timex::FromLocal(9999, 12, 31, 23, 59, 59),
      service::timex::FromLocal(2262, 4, 11, 23, 47, 16),  service::timex::FromLocal(1677, 9, 21, 0, 12, 44),
  };
  return times[pick % times.size()];
}

void CheckText(const json::Value& v, std::string_view text) {
  FUZZ_CHECK(v.is_string() || v.is_null(), v.dump() + "\ntext: " + std::string(text));
}

void Run(std::string_view input) {
  if (input.empty()) return;
  const ctx::Time now = Reference(static_cast<uint8_t>(input[0]));
  const std::string_view text = input.substr(1);

  auto dyn = service::formatx::GenerateDynamicFormatTime(now, text);
  if (dyn) {
    FUZZ_CHECK(dyn->range.is_object(), dyn->range.dump());
    for (const auto& [k, v] : dyn->range.items()) {
      FUZZ_CHECK(k == "$gte" || k == "$lt", k);
      FUZZ_CHECK(service::formatx::ValueTime(v).has_value() || v.is_string() || v.is_null(), v.dump());
    }
    CheckText(dyn->value, text);
  }

  auto flow = ResolveRelativeTime(text, now, "flow-fuzz", ctx::Context::Background());
  if (flow) {
    if (flow->is_object()) {
      for (const auto& [k, v] : flow->items()) {
        FUZZ_CHECK(k == "$gte" || k == "$lt", k);
        CheckText(v, text);
      }
    } else {
      CheckText(*flow, text);
    }
  }
}

}  // namespace
}  // namespace service::flow

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  testkit::fuzz::QuietLog();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  service::flow::Run(testkit::fuzz::Text(data, size));
  return 0;
}
