// The checksums behind the scripts' crc helpers. All run right-shifting (reflected) table updates over
// polynomials in reversed notation; tables are made once per polynomial and kept per VM.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <unordered_map>

namespace jsvm::crc {

template <class T>
using Table = std::array<T, 256>;

// The table of a reversed polynomial: entry i is the register after shifting the byte i out bit by bit.
template <class T>
Table<T> MakeTable(T poly) {
  Table<T> t{};
  for (unsigned i = 0; i < 256; ++i) {
    T c = static_cast<T>(i);
    for (int k = 0; k < 8; ++k) c = (c & 1) ? static_cast<T>((c >> 1) ^ poly) : static_cast<T>(c >> 1);
    t[i] = c;
  }
  return t;
}

// Tables by polynomial, safe for concurrent use; a table is computed once.
template <class T>
class TableCache {
 public:
  const Table<T>& Get(T poly) {
    {
      std::shared_lock lk(mu_);
      if (auto it = tables_.find(poly); it != tables_.end()) return *it->second;
    }
    std::unique_lock lk(mu_);
    auto& slot = tables_[poly];
    if (!slot) slot = std::make_unique<const Table<T>>(MakeTable(poly));
    return *slot;
  }
  size_t Size() const {
    std::shared_lock lk(mu_);
    return tables_.size();
  }

 private:
  mutable std::shared_mutex mu_;
  std::unordered_map<T, std::unique_ptr<const Table<T>>> tables_;
};

// Start 0xFFFF, no final XOR. With 0xA001 this is CRC-16/MODBUS, with 0x8408 CRC-16/MCRF4XX.
uint16_t Checksum16(std::span<const uint8_t> data, const Table<uint16_t>& table);
// Start and final XOR all ones. With 0xEDB88320 this is CRC-32/ISO-HDLC.
uint32_t Checksum32(std::span<const uint8_t> data, const Table<uint32_t>& table);
// Start and final XOR all ones. With 0xC96C5158B5BCC8D9 this is CRC-64/XZ.
uint64_t Checksum64(std::span<const uint8_t> data, const Table<uint64_t>& table);

inline constexpr uint16_t kModbusPoly = 0xA001;  // 0x8005 reversed

}  // namespace jsvm::crc
