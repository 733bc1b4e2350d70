// Cron expressions, descriptors, durations and times of day as plans and settings give them: the
// six-field and descriptor parser with the activations of what it accepts, the extended form with "L"
// and a year field, and the interval jobs of the plans. The first four bytes of the input are the
// interval count (a signed number, little-endian), the fifth the weekday or day of month, the rest the
// text.
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "ctx/clock.h"
#include "service/cron/cron.h"
#include "service/cron/interval.h"
#include "service/cron/schedule.h"
#include "service/util/timex/timex.h"
#include "testkit/fuzz/fuzz.h"
#include "testkit/fuzz/quiet_log.h"

namespace service::cron {
namespace {

ctx::FakeClock& Clock() {
  static ctx::FakeClock clock(service::timex::FromLocal(2024, 1, 31, 23, 59, 59));
  return clock;
}

void CheckActivations(const Schedule& s, std::string_view text) {
  static const std::array<ctx::Time, 4> from = {
      service::timex::FromLocal(2024, 1, 31, 23, 59, 59), service::timex::FromLocal(2024, 2, 29, 12, 0, 0),
      service::timex::FromLocal(1970, 1, 1, 0, 0, 0), service::timex::FromLocal(2099, 12, 31, 23, 59, 59)};
  for (ctx::Time t : from) {
    for (int i = 0; i < 4; ++i) {
      ctx::Time next = s.Next(t);
      if (next == ctx::Time{}) break;  // none within five years
      FUZZ_CHECK(next > t, "activation not after its start: " + std::string(text));
      t = next;
    }
  }
}

void Run(std::string_view input) {
  if (input.size() < 5) return;
  uint32_t u = 0;
  for (int i = 3; i >= 0; --i) u = u << 8 | static_cast<uint8_t>(input[i]);
  const int n = static_cast<int32_t>(u);
  const int day = static_cast<uint8_t>(input[4]) % 40 - 5;
  const std::string_view text = input.substr(5);

  if (auto s = Parse(text)) CheckActivations(**s, text);
  (void)service::timex::ParseDuration(text);
  (void)interval::ParseTimeOfDay(text);

  static auto custom = InitCustomCron(std::make_shared<Cron>(Clock(), 1));
  if (auto id = custom->AddFuncExt(text, [] {})) {
    auto e = custom->Entry(*id);
    FUZZ_CHECK(e.Valid() && e.Schedule, std::string(text));
    CheckActivations(*e.Schedule, text);
    custom->Remove(*id);
  }

  static interval::Scheduler plans(Clock(), 1);
  const ctx::Time now = Clock().Now();
  auto check = [&](const errors::Result<interval::JobPtr>& j) {
    if (j) FUZZ_CHECK(*j && ((*j)->NextRun() > now || (*j)->NextRun() == ctx::Time{}), std::string(input));
  };
  check(plans.EveryDays(n, text, [] {}));
  check(plans.EveryWeeks(n, day, text, [] {}));
  check(plans.EveryMonths(n, day, text, [] {}));
  check(plans.Cron(text, [] {}));
  plans.Clear();
}

}  // namespace
}  // namespace service::cron

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  testkit::fuzz::QuietLog();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  service::cron::Run(testkit::fuzz::Text(data, size));
  return 0;
}
