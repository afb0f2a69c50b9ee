// Redis Cluster key slots: CRC16 (XMODEM) of the key, or of its hash tag, modulo 16384.
#pragma once

#include <cstdint>
#include <string_view>

namespace ds::redis {

inline constexpr int kClusterSlots = 16384;

// The hash tag is the text between the first "{" and the next "}" when that text is not empty;
// keys with the same tag share a slot.
uint16_t KeySlot(std::string_view key);

}  // namespace ds::redis
