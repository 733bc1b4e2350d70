// A query filter document whose time values are rewritten in place: by the store's pass (relative
// texts become ranges of points in time) and by the flows' pass (ranges of time texts), with described
// time columns and without. Neither throws, and both leave a document that still encodes.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <map>
#include <string>

#include "ctx/clock.h"
#include "ctx/context.h"
#include "json/json.h"
#include "service/flow/flow_filter.h"
#include "service/util/formatx/dynamic_time.h"
#include "service/util/timex/timex.h"
#include "testkit/fuzz/fuzz.h"
#include "testkit/fuzz/quiet_log.h"

namespace service::flow {
namespace {

void Run(std::string_view text) {
  auto doc = json::Parse(text);
  if (!doc) return;
  static const ctx::FakeClock clock(service::timex::FromLocal(2024, 5, 15, 10, 20, 30));
  std::map<std::string, ExcelColNameTypeExt> cols_described;
  cols_described["due"].Format = "date";
  cols_described["stamp"].Format = "custom";
  cols_described["stamp"].Layout = "YYYY/MM/DD hh:mm";
  cols_described["time"].Format = "";
  const std::map<std::string, ExcelColNameTypeExt> none;
  const auto& described = cols_described;
  try {
    for (const auto* cols : {&none, &described}) {
      json::Value a = *doc;
      service::formatx::FormatDynamicTimeRangeMap(a, *cols, clock);
      auto ea = json::Marshal(a);
      FUZZ_CHECK(ea.has_value(), errors::Text(ea.error()));

      json::Value b = *doc;
      FormatTableDataFilterInMap(ctx::Context::Background(), b, *cols, "flow-fuzz", clock);
      auto eb = json::Marshal(b);
      FUZZ_CHECK(eb.has_value(), errors::Text(eb.error()));
    }
    if (doc->is_object()) {
      json::Value c = *doc;
      service::formatx::FormatDynamicTimeLoopMap(c, clock);
      auto ec = json::Marshal(c);
      FUZZ_CHECK(ec.has_value(), errors::Text(ec.error()));
    }
  } catch (const std::exception& e) {
    testkit::fuzz::Fail("the rewrite threw", std::string(e.what()) + "\ninput: " + std::string(text));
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
