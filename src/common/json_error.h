// The text of a JSON reader's error as answers and logs show it: nlohmann prefixes every message
// with its exception id ("[json.exception.other_error.501] invalid sync mode 7"), which is the
// library's detail, not the record's message. Header-only; thread-safe.
#pragma once

#include <exception>
#include <string>
#include <string_view>

namespace ds {

inline std::string JsonErrorText(const std::exception& e) {
  std::string_view text = e.what();
  static constexpr std::string_view kPrefix = "[json.exception.";
  if (text.substr(0, kPrefix.size()) == kPrefix) {
    if (auto end = text.find("] "); end != std::string_view::npos) text.remove_prefix(end + 2);
  }
  return std::string(text);
}

}  // namespace ds
