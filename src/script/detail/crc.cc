/*
 * Computes checksums over byte buffers, by table lookup per byte except for the Modbus variant,
 * which works bit by bit and so takes no lock. The table-driven functions fetch the polynomial's
 * 256-entry table first, then fold the data in without holding the lock. With size 0 the data
 * pointer is never read.
 */
#include "script/detail/crc.h"

#include <array>
#include <map>
#include <memory>
#include <mutex>

namespace ds::script::detail {

namespace {

template <typename T>
using Table = std::array<T, 256>;

// Tables by polynomial, built on first use.
template <typename T, typename Build>
const Table<T>& CachedTable(T polynomial, Build build) {
  static std::mutex mu;  // guards tables
  static std::map<T, std::unique_ptr<Table<T>>> tables;
  // Held while building too, so concurrent first users of a polynomial build its table once.
  std::lock_guard lock(mu);
  auto& slot = tables[polynomial];
  if (!slot) slot = std::make_unique<Table<T>>(build(polynomial));
  // The reference stays valid after unlocking: entries are never removed or rewritten, and each
  // table has its own heap allocation.
  return *slot;
}

Table<std::uint16_t> BuildTable16(std::uint16_t poly) {
  Table<std::uint16_t> t{};
  for (unsigned i = 0; i < 256; ++i) {
    std::uint16_t crc = static_cast<std::uint16_t>(i << 8);
    for (int k = 0; k < 8; ++k) {
      // With poly 0x1021, crc 0x1000 shares a bit, so it becomes 0x2000 ^ 0x1021 = 0x3021 although
      // its top bit is clear.
      crc = (poly & crc) != 0 ? static_cast<std::uint16_t>((crc << 1) ^ poly)
                              : static_cast<std::uint16_t>(crc << 1);
    }
    t[i] = crc;
  }
  return t;
}

template <typename T>
Table<T> BuildReflected(T poly) {
  Table<T> t{};
  for (unsigned i = 0; i < 256; ++i) {
    T crc = i;
    // Entry 0x80 shifts down to 1 in seven steps, and the eighth yields poly itself.
    for (int k = 0; k < 8; ++k) crc = (crc & 1) ? (crc >> 1) ^ poly : crc >> 1;
    t[i] = crc;
  }
  return t;
}

template <typename T>
T Reflected(const Table<T>& t, const std::uint8_t* data, std::size_t size) {
  T crc = ~T{0};
  for (std::size_t i = 0; i < size; ++i) crc = t[(crc ^ data[i]) & 0xFF] ^ (crc >> 8);
  // Empty input gives 0, as the two complements cancel.
  return ~crc;
}

}  // namespace

std::uint16_t Checksum16(const std::uint8_t* data, std::size_t size, std::uint16_t polynomial) {
  const auto& t = CachedTable<std::uint16_t>(polynomial, BuildTable16);
  std::uint16_t crc = 0xFFFF;
  // The index is the low byte and the value shifts right, although the table was built shifting
  // left; both directions determine the result.
  for (std::size_t i = 0; i < size; ++i)
    crc = static_cast<std::uint16_t>((crc >> 8) ^ t[(data[i] ^ crc) & 0xFF]);
  return crc;
}

std::uint32_t Checksum32(const std::uint8_t* data, std::size_t size, std::uint32_t polynomial) {
  return Reflected(CachedTable<std::uint32_t>(polynomial, BuildReflected<std::uint32_t>), data, size);
}

std::uint64_t Checksum64(const std::uint8_t* data, std::size_t size, std::uint64_t polynomial) {
  return Reflected(CachedTable<std::uint64_t>(polynomial, BuildReflected<std::uint64_t>), data, size);
}

std::uint16_t ChecksumModbus(const std::uint8_t* data, std::size_t size) {
  std::uint16_t crc = 0xFFFF;
  for (std::size_t i = 0; i < size; ++i) {
    crc ^= data[i];
    for (int k = 0; k < 8; ++k) crc = (crc & 1) ? static_cast<std::uint16_t>((crc >> 1) ^ 0xA001) : crc >> 1;
  }
  return crc;
}

}  // namespace ds::script::detail
