// Contexts for tests of what the service does at a request's deadline.
#pragma once

#include <thread>
#include <utility>

#include "ctx/clock.h"
#include "ctx/context.h"

namespace ctx::testing {

// A context whose deadline has passed by the clock while its timer has not fired (as under load, when
// the timer thread lags): its deadline is on `clock`, which the test never moves, so Err() stays empty.
inline Context PassedUnfired(FakeClock& clock, const Context& parent = Context()) {
  auto made = WithTimeout(parent, clock, std::chrono::milliseconds(1));
  while (*made.first.Remaining() > Duration::zero()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return made.first;
}

}  // namespace ctx::testing
