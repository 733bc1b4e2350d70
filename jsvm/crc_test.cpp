/*
 * Holds the table-driven checksums to known results: the digits 1 to 9 under five bit-reversed
 * polynomials, empty input, and a table cache read by eight threads at once. Each case builds its
 * own tables, so the cases do not depend on each other.
 */
#include "jsvm/crc.h"

#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace jsvm::crc {
namespace {

std::span<const uint8_t> Bytes(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

constexpr std::string_view kCheck = "123456789";  // the catalogue's check input

TEST(Crc, PublishedCheckValues) {
  EXPECT_EQ(Checksum16(Bytes(kCheck), MakeTable<uint16_t>(kModbusPoly)), 0x4B37);      // CRC-16/MODBUS
  EXPECT_EQ(Checksum16(Bytes(kCheck), MakeTable<uint16_t>(0x8408)), 0x6F91);           // CRC-16/MCRF4XX
  EXPECT_EQ(Checksum32(Bytes(kCheck), MakeTable<uint32_t>(0xEDB88320)), 0xCBF43926u);  // CRC-32/ISO-HDLC
  EXPECT_EQ(Checksum32(Bytes(kCheck), MakeTable<uint32_t>(0x82F63B78)), 0xE3069283u);  // CRC-32C
  EXPECT_EQ(Checksum64(Bytes(kCheck), MakeTable<uint64_t>(0xC96C5795D7870F42)), 0x995DC9BBDF1939FAull);  // CRC-64/XZ
}

TEST(Crc, NoBytesGiveTheStartValueAfterTheFinalXor) {
  EXPECT_EQ(Checksum16({}, MakeTable<uint16_t>(kModbusPoly)), 0xFFFF);
  // Starting from all ones and inverting at the end cancel out when no byte comes between, which
  // leaves zero.
  EXPECT_EQ(Checksum32({}, MakeTable<uint32_t>(0xEDB88320)), 0u);
  EXPECT_EQ(Checksum64({}, MakeTable<uint64_t>(0xC96C5795D7870F42)), 0u);
}

TEST(Crc, CacheComputesEachTableOnceAcrossThreads) {
  TableCache<uint32_t> cache;
  std::vector<const Table<uint32_t>*> seen(8);
  std::vector<std::thread> ts;
  for (int i = 0; i < 8; ++i) ts.emplace_back([&, i] { seen[i] = &cache.Get(0xEDB88320); });
  for (auto& t : ts) t.join();
  for (auto* p : seen) EXPECT_EQ(p, seen[0]);
  EXPECT_EQ(cache.Size(), 1u);
  EXPECT_NE(&cache.Get(0x82F63B78), seen[0]);
  EXPECT_EQ(cache.Size(), 2u);
  // Checked after a second table went in: adding one must neither move nor change the first.
  EXPECT_EQ(*seen[0], MakeTable<uint32_t>(0xEDB88320));
}

}  // namespace
}  // namespace jsvm::crc
