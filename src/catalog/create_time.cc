#include "catalog/create_time.h"

#include <cctype>
#include <string_view>

#include "common/digits.h"
#include "common/time_text.h"

namespace ds::catalog {
namespace {

// "+hh:mm" or "-hh:mm", the whole of s.
bool IsOffset(std::string_view s) {
  int h, m;
  return s.size() == 6 && (s[0] == '+' || s[0] == '-') && ReadDigits(s, 1, 2, &h) && s[3] == ':' &&
         ReadDigits(s, 4, 2, &m);
}

std::optional<TimePoint> Local(std::string_view text) {
  auto t = ParseTimeText(text);
  if (!t) return std::nullopt;
  return TimePoint(*t);
}

}  // namespace

std::optional<TimePoint> ParseCreateTime(const std::string& text) {
  const std::string_view s = text;
  // The accepted layouts are told apart by length: a year, a month, a day, or a date and time with
  // an optional fraction and then "Z" or an offset (a fraction needs the zone).
  if (s.size() == 4 || s.size() == 7 || s.size() == 10) return Local(s);
  if (s.size() < 19 || (s[10] != 'T' && s[10] != ' ')) return std::nullopt;
  std::string_view rest = s.substr(19);
  size_t fraction = 0;
  if (!rest.empty() && rest[0] == '.') {
    fraction = 1;
    while (fraction < rest.size() && std::isdigit(static_cast<unsigned char>(rest[fraction]))) ++fraction;
    if (fraction == 1) return std::nullopt;
  }
  const std::string_view zone = rest.substr(fraction);
  if (zone.empty() ? fraction != 0 : zone != "Z" && !IsOffset(zone)) return std::nullopt;
  // A zone written is matched but not applied: the time is read as local time.
  return Local(s.substr(0, 19 + fraction));
}

std::optional<TimePoint> ParseLocalDateTime(const std::string& s) {
  if (s.size() != 19 || s[10] != ' ') return std::nullopt;
  return Local(s);
}

std::string FormatCreateTime(TimePoint t) {
  // Whole seconds only: the cache holds nanoseconds, the databases milliseconds or microseconds, and
  // one record must read the same from either.
  return FormatRfc3339LocalSeconds(std::chrono::floor<std::chrono::seconds>(t));
}

}  // namespace ds::catalog
