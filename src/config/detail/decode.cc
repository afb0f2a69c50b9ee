/*
 * Turns the loose scalars of a configuration document into typed values: booleans, durations in
 * seconds, plain text and comma-separated lists. The two parsers report a bad text by returning
 * false and leave the message to the caller, while the text and list helpers accept whatever they
 * are given.
 */
#include "config/detail/decode.h"

#include <cstdlib>

namespace ds::config::detail {

std::string ToLower(std::string s) {
  // std::tolower is undefined for negative values other than EOF, so bytes pass through as
  // unsigned char.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

bool ParseBool(const std::string& t, bool* out) {
  // Only these exact spellings count: "yes", "on" or "tRUE" match neither list, and *out stays as
  // it was.
  static const char* kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
  static const char* kFalse[] = {"0", "f", "F", "FALSE", "false", "False"};
  for (auto* s : kTrue) {
    if (t == s) return *out = true, true;
  }
  for (auto* s : kFalse) {
    if (t == s) return *out = false, true;
  }
  return false;
}

bool ParseDurationSeconds(const std::string& text, double* out) {
  if (text.empty()) return false;
  char* end = nullptr;
  double bare = std::strtod(text.c_str(), &end);
  // strtod must have consumed the whole text; "30" ends here as 30, while "1m30s" stops at the m
  // and goes on to the unit loop.
  if (end && *end == '\0') {
    *out = bare;
    return true;
  }
  size_t i = 0;
  double total = 0;
  bool neg = false;
  if (text[i] == '-' || text[i] == '+') neg = text[i++] == '-';
  if (i >= text.size()) return false;
  // Each round takes a number and its unit and adds them up: "1m30s" gives 1 * 60 + 30 * 1 = 90. A
  // last number without a unit fails, so "1m30" is refused.
  while (i < text.size()) {
    size_t start = i;
    while (i < text.size() && (std::isdigit(static_cast<unsigned char>(text[i])) || text[i] == '.')) ++i;
    if (start == i) return false;
    double num = std::strtod(text.substr(start, i - start).c_str(), nullptr);
    size_t us = i;
    while (i < text.size() && std::isalpha(static_cast<unsigned char>(text[i]))) ++i;
    std::string unit = text.substr(us, i - us);
    if (text.compare(us, 2, "µs") == 0) unit = "us", i = us + 3;
    double scale;
    if (unit == "ns")
      scale = 1e-9;
    else if (unit == "us")
      scale = 1e-6;
    else if (unit == "ms")
      scale = 1e-3;
    else if (unit == "s")
      scale = 1;
    else if (unit == "m")
      scale = 60;
    else if (unit == "h")
      scale = 3600;
    else
      return false;
    total += num * scale;
  }
  *out = neg ? -total : total;
  return true;
}

std::string ScalarText(const nlohmann::json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return "";
  if (v.is_number_float()) {
    double d = v.get<double>();
    // A whole number loses its fraction, so 5432.0 reads as "5432" and not "5432.0"; the bound
    // keeps the cast within long long.
    if (d == std::floor(d) && std::fabs(d) < 1e15) return std::to_string(static_cast<long long>(d));
  }
  // Texts of a document need not be UTF-8 (YAML and XML pass bytes through); an error message must
  // still be printable rather than stop start-up with an exception.
  return v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::vector<std::string> SplitList(const std::string& text) {
  std::vector<std::string> out;
  if (text.empty()) return out;
  size_t start = 0;
  while (true) {
    auto comma = text.find(',', start);
    std::string item = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    auto b = item.find_first_not_of(" \t");
    auto e = item.find_last_not_of(" \t");
    // Blank items are kept as empty texts: "a, ,b" gives three items, and a trailing comma adds an
    // empty one.
    out.push_back(b == std::string::npos ? "" : item.substr(b, e - b + 1));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return out;
}

}  // namespace ds::config::detail
