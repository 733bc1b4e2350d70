// Time stamps of flow starts that are unique within the process: Unix nanoseconds whose last six
// digits are replaced by two digits of a per-process random byte and four of an atomic counter, so a
// stamp never leaves the millisecond it was taken in.
#pragma once

#include <atomic>
#include <cstdint>

#include "ctx/clock.h"

namespace service::flow::engine::uu_time {

class Stamper {
 public:
  Stamper(uint8_t processUnique, uint32_t objectIDCounter)
      : processUnique_(processUnique), objectIDCounter_(objectIDCounter) {}

  // m × 1000000 + (processUnique mod 99) × 10000 + (counter after one more step, mod 9999), where m is
  // the time in whole milliseconds. Lock-free; the counter wraps from 2^32 - 1 to 0.
  int64_t GetFromTimestamp(ctx::Time t) {
    const int64_t m = std::chrono::floor<std::chrono::milliseconds>(t.time_since_epoch()).count();
    const int64_t p = processUnique_ % 99;
    const uint32_t next = objectIDCounter_.fetch_add(1, std::memory_order_relaxed) + 1;
    const int64_t c = next % 9999;
    return m * 1000000 + p * 10000 + c;
  }

 private:
  const uint8_t processUnique_;
  std::atomic<uint32_t> objectIDCounter_;
};

// The process's stamper, seeded once from the system's cryptographic random source; the process
// stops when that source fails.
Stamper& Default();

inline int64_t GetFromTimestamp(ctx::Time t) { return Default().GetFromTimestamp(t); }
inline int64_t GetTime() { return GetFromTimestamp(ctx::SystemClock().Now()); }

}  // namespace service::flow::engine::uu_time
