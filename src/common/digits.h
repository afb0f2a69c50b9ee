// Reading fixed-width decimal fields out of date and time texts.
#pragma once

#include <cctype>
#include <cstddef>
#include <string_view>

namespace ds {

// The n digits of s starting at pos as a number; false when s is too short or any of them is not a digit.
inline bool ReadDigits(std::string_view s, size_t pos, size_t n, int* out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (!std::isdigit(static_cast<unsigned char>(s[i]))) return false;
    v = v * 10 + (s[i] - '0');
  }
  *out = v;
  return true;
}

}  // namespace ds
