/*
 * Generates object ids and checks the form of UUIDs. Each id joins the current second with random
 * bytes drawn once per process and a counter, so ids made within one second differ by the counter.
 */
#include "catalog/object_id.h"

#include <array>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <random>

namespace ds::catalog {
namespace {

struct ProcessPart {
  std::array<uint8_t, 5> random{};
  std::atomic<uint32_t> counter{0};
  ProcessPart() {
    std::random_device rd;
    for (auto& b : random) b = static_cast<uint8_t>(rd());
    // The start value is cut to 24 bits, the width the id has for it.
    counter = rd() & 0xffffff;
  }
};

ProcessPart& Part() {
  static ProcessPart p;
  return p;
}

}  // namespace

std::string NewObjectId() {
  static const char* kHex = "0123456789abcdef";
  auto& p = Part();
  uint32_t secs = static_cast<uint32_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
  // fetch_add hands concurrent callers different numbers without a lock.
  uint32_t n = p.counter.fetch_add(1) + 1;
  std::array<uint8_t, 12> b{};
  b[0] = secs >> 24;
  b[1] = secs >> 16;
  b[2] = secs >> 8;
  b[3] = secs;
  for (int i = 0; i < 5; ++i) b[4 + i] = p.random[i];
  // Just the low 24 bits are written, high byte first, so after 0xffffff the id's counter part
  // continues at 0.
  b[9] = n >> 16;
  b[10] = n >> 8;
  b[11] = n;
  std::string out;
  out.reserve(24);
  for (uint8_t v : b) {
    out += kHex[v >> 4];
    out += kHex[v & 15];
  }
  return out;
}

// Checks the 8-4-4-4-12 layout only: both letter cases pass, and version and variant digits are
// not looked at.
bool IsCanonicalUUID(std::string_view s) {
  if (s.size() != 36) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (s[i] != '-') return false;
    } else if (!std::isxdigit(static_cast<unsigned char>(s[i]))) {
      return false;
    }
  }
  return true;
}

}  // namespace ds::catalog
