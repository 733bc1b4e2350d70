/*
 * Builds 12-byte ids written as 24 hex characters. Both kinds open with the second of the given
 * time; a new id adds the process's random bytes and the next counter value, while a report id
 * adds the front of a SHA-256 of its key and touches no shared state.
 */
#include "internal/model/model/record_ids.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>

namespace internal::model {

namespace {

struct ProcessPart {
  std::array<uint8_t, 5> random{};
  std::atomic<uint32_t> counter{0};
  ProcessPart() {
    std::array<uint8_t, 8> seed{};
    RAND_bytes(random.data(), static_cast<int>(random.size()));
    RAND_bytes(seed.data(), static_cast<int>(seed.size()));
    counter = static_cast<uint32_t>(seed[0]) << 16 | static_cast<uint32_t>(seed[1]) << 8 | seed[2];
  }
};

// Made on first use, which C++ guards against races, so concurrent callers share one set of random
// bytes and one counter.
ProcessPart& Part() {
  static ProcessPart p;
  return p;
}

std::string Hex(const std::array<uint8_t, 12>& b) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(24, '0');
  for (size_t i = 0; i < b.size(); ++i) {
    out[2 * i] = kHex[b[i] >> 4];
    out[2 * i + 1] = kHex[b[i] & 0xf];
  }
  return out;
}

void PutSecond(std::array<uint8_t, 12>& b, ctx::Time at) {
  auto t = static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::seconds>(at.time_since_epoch()).count());
  // High byte first, each assignment keeping the low 8 bits: 0x01020304 is stored as 01 02 03 04,
  // so text order follows time.
  b[0] = t >> 24, b[1] = t >> 16, b[2] = t >> 8, b[3] = t;
}

}  // namespace

std::string NewObjectID(const ctx::Clock& clock) { return NewObjectID(clock.Now()); }

std::string NewObjectID(ctx::Time now) {
  auto& p = Part();
  uint32_t n = p.counter.fetch_add(1, std::memory_order_relaxed);
  std::array<uint8_t, 12> b{};
  PutSecond(b, now);
  for (size_t i = 0; i < p.random.size(); ++i) b[4 + i] = p.random[i];
  // Three bytes are kept, so the count 0x01000000 is written as 000000.
  b[9] = n >> 16, b[10] = n >> 8, b[11] = n;
  return Hex(b);
}

std::string ReportObjectID(ctx::Time at, std::string_view key) {
  std::array<uint8_t, 12> b{};
  PutSecond(b, at);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(key.data(), key.size(), digest, &len, EVP_sha256(), nullptr);
  for (size_t i = 4; i < b.size(); ++i) b[i] = digest[i - 4];
  return Hex(b);
}

}  // namespace internal::model
