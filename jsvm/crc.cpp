/*
 * Folds data into a CRC register one byte at a time, each step using the caller's table, which
 * must be built for the same width.
 */
#include "jsvm/crc.h"

namespace jsvm::crc {

uint16_t Checksum16(std::span<const uint8_t> data, const Table<uint16_t>& table) {
  // Empty data gives 0xFFFF here, but 0 in both wider sums.
  uint16_t c = 0xFFFF;
  for (uint8_t b : data) c = static_cast<uint16_t>((c >> 8) ^ table[(c ^ b) & 0xFF]);
  return c;
}

uint32_t Checksum32(std::span<const uint8_t> data, const Table<uint32_t>& table) {
  uint32_t c = ~uint32_t{0};
  for (uint8_t b : data) c = (c >> 8) ^ table[(c ^ b) & 0xFF];
  return ~c;
}

uint64_t Checksum64(std::span<const uint8_t> data, const Table<uint64_t>& table) {
  uint64_t c = ~uint64_t{0};
  for (uint8_t b : data) c = (c >> 8) ^ table[(c ^ b) & 0xFF];
  return ~c;
}

}  // namespace jsvm::crc
