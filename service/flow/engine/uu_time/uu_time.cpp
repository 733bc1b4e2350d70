/*
 * Creates the process-wide Stamper on first use, seeded with five random bytes, and aborts when
 * the random source fails.
 */
#include "service/flow/engine/uu_time/uu_time.h"

#include <openssl/rand.h>

#include <cstdio>
#include <cstdlib>

namespace service::flow::engine::uu_time {

namespace {

Stamper* Seed() {
  unsigned char unique = 0;
  unsigned char counter[4] = {};
  if (RAND_bytes(&unique, 1) != 1 || RAND_bytes(counter, sizeof counter) != 1) {
    std::fprintf(stderr, "uu_time: cannot initialise from the system's cryptographic random source\n");
    std::abort();
  }
  // The first byte is the lowest: bytes 1, 2, 0, 0 give 1 + 2 × 256 = 513.
  const uint32_t start =
      uint32_t(counter[0]) | uint32_t(counter[1]) << 8 | uint32_t(counter[2]) << 16 | uint32_t(counter[3]) << 24;
  return new Stamper(unique, start);
}

}  // namespace

Stamper& Default() {
  // Never destroyed: stamps may be taken until the process ends.
  static Stamper* s = Seed();
  return *s;
}

}  // namespace service::flow::engine::uu_time
