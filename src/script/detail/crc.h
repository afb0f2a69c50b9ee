// Checksums offered to scripts through the `crc` object. Tables are built once per polynomial and
// kept for the life of the process. Thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ds::script::detail {

// Table-driven 16-bit checksum starting at 0xFFFF. The table of a polynomial tests the polynomial
// against the whole running value at each step (not the top bit alone), as the device protocols
// that use it expect.
std::uint16_t Checksum16(const std::uint8_t* data, std::size_t size, std::uint16_t polynomial);
// Reflected CRC-32; polynomial in reversed bit order (0xEDB88320 for the common CRC-32).
std::uint32_t Checksum32(const std::uint8_t* data, std::size_t size, std::uint32_t polynomial);
// Reflected CRC-64, same conventions (0xC96C5795D7870F42 gives CRC-64/XZ).
std::uint64_t Checksum64(const std::uint8_t* data, std::size_t size, std::uint64_t polynomial);
// CRC-16/MODBUS: reflected polynomial 0xA001, initial 0xFFFF, no final exclusive-or.
std::uint16_t ChecksumModbus(const std::uint8_t* data, std::size_t size);

}  // namespace ds::script::detail
