#include "metadb/value.h"

#include <fmt/format.h>

#include <cctype>
#include <charconv>
#include <ctime>

#include "common/digits.h"

namespace ds::metadb {
namespace {

std::tm LocalTm(Time t, int64_t* micros) {
  using namespace std::chrono;
  auto us = duration_cast<microseconds>(t.time_since_epoch()).count();
  int64_t secs = us / 1000000;
  int64_t frac = us % 1000000;
  if (frac < 0) {
    frac += 1000000;
    --secs;
  }
  if (micros) *micros = frac;
  std::time_t tt = static_cast<std::time_t>(secs);
  std::tm tm{};
  localtime_r(&tt, &tm);
  return tm;
}

}  // namespace

std::string FormatLocalTime(Time t, bool with_fraction) {
  int64_t micros = 0;
  std::tm tm = LocalTm(t, &micros);
  std::string s = fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1,
                              tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (with_fraction) s += fmt::format(".{:06}", micros);
  return s;
}

std::string FormatLocalTimeWithZone(Time t) {
  int64_t micros = 0;
  std::tm tm = LocalTm(t, &micros);
  long off = tm.tm_gmtoff;
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}.{:06}{}{:02}:{:02}", tm.tm_year + 1900,
                     tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, micros, sign, off / 3600,
                     (off % 3600) / 60);
}

std::optional<Time> ParseTimeText(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  std::tm tm{};
  tm.tm_mday = 1;
  int year = 0, mon = 1, day = 1, hour = 0, min = 0, sec = 0;
  if (!ReadDigits(s, 0, 4, &year)) return std::nullopt;
  size_t pos = 4;
  if (pos < s.size()) {
    if (s[pos] != '-' || !ReadDigits(s, pos + 1, 2, &mon)) return std::nullopt;
    pos += 3;
  }
  if (pos < s.size()) {
    if (s[pos] != '-' || !ReadDigits(s, pos + 1, 2, &day)) return std::nullopt;
    pos += 3;
  }
  int64_t micros = 0;
  bool has_zone = false;
  long offset = 0;
  if (pos < s.size()) {
    if (s[pos] != ' ' && s[pos] != 'T') return std::nullopt;
    if (!ReadDigits(s, pos + 1, 2, &hour) || s.size() < pos + 6 || s[pos + 3] != ':' ||
        !ReadDigits(s, pos + 4, 2, &min))
      return std::nullopt;
    pos += 6;
    if (pos < s.size() && s[pos] == ':') {
      if (!ReadDigits(s, pos + 1, 2, &sec)) return std::nullopt;
      pos += 3;
    }
    if (pos < s.size() && (s[pos] == '.' || s[pos] == ',')) {
      ++pos;
      int digits = 0;
      while (pos < s.size() && std::isdigit(static_cast<unsigned char>(s[pos]))) {
        if (digits < 6) micros = micros * 10 + (s[pos] - '0');
        ++digits;
        ++pos;
      }
      if (digits == 0) return std::nullopt;
      for (int i = digits; i < 6; ++i) micros *= 10;
    }
    if (pos < s.size()) {
      if (s[pos] == 'Z') {
        has_zone = true;
        ++pos;
      } else if (s[pos] == '+' || s[pos] == '-') {
        const int sign = s[pos] == '-' ? -1 : 1;
        int oh = 0, om = 0;
        if (!ReadDigits(s, pos + 1, 2, &oh)) return std::nullopt;
        pos += 3;
        if (pos < s.size() && s[pos] == ':') ++pos;
        if (pos < s.size()) {
          if (!ReadDigits(s, pos, 2, &om)) return std::nullopt;
          pos += 2;
        }
        has_zone = true;
        offset = sign * (oh * 3600L + om * 60L);
      }
    }
    if (pos != s.size()) return std::nullopt;
  }
  if (mon < 1 || mon > 12 || day < 1 || day > 31 || hour > 23 || min > 59 || sec > 60) return std::nullopt;
  tm.tm_year = year - 1900;
  tm.tm_mon = mon - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = min;
  tm.tm_sec = sec;
  std::time_t tt;
  if (has_zone) {
    tt = timegm(&tm) - offset;
  } else {
    tm.tm_isdst = -1;
    tt = mktime(&tm);
  }
  return Time(std::chrono::seconds(tt)) + std::chrono::microseconds(micros);
}

Value ValueFromJson(const nlohmann::json& j) {
  switch (j.type()) {
    case nlohmann::json::value_t::null:
      return Value{};
    case nlohmann::json::value_t::boolean:
      return j.get<bool>();
    case nlohmann::json::value_t::number_integer:
      return j.get<int64_t>();
    case nlohmann::json::value_t::number_unsigned: {
      auto u = j.get<uint64_t>();
      if (u > static_cast<uint64_t>(INT64_MAX)) return static_cast<double>(u);
      return static_cast<int64_t>(u);
    }
    case nlohmann::json::value_t::number_float:
      return j.get<double>();
    case nlohmann::json::value_t::string:
      return j.get<std::string>();
    default:
      return j.dump();
  }
}

nlohmann::json ValueToJson(const Value& v) {
  if (IsNull(v)) return nullptr;
  if (auto* b = std::get_if<bool>(&v)) return *b;
  if (auto* i = std::get_if<int64_t>(&v)) return *i;
  if (auto* d = std::get_if<double>(&v)) return *d;
  if (auto* s = std::get_if<std::string>(&v)) return *s;
  auto text = FormatLocalTimeWithZone(std::get<Time>(v));
  text[10] = 'T';
  return text;
}

std::string GetString(const Row& row, const std::string& column) {
  auto it = row.find(column);
  if (it == row.end()) return {};
  if (auto* s = std::get_if<std::string>(&it->second)) return *s;
  if (auto* i = std::get_if<int64_t>(&it->second)) return std::to_string(*i);
  if (auto* d = std::get_if<double>(&it->second)) return fmt::format("{}", *d);
  if (auto* b = std::get_if<bool>(&it->second)) return *b ? "true" : "false";
  if (auto* t = std::get_if<Time>(&it->second)) return FormatLocalTime(*t);
  return {};
}

int64_t GetInt(const Row& row, const std::string& column) {
  auto it = row.find(column);
  if (it == row.end()) return 0;
  if (auto* i = std::get_if<int64_t>(&it->second)) return *i;
  if (auto* d = std::get_if<double>(&it->second)) return static_cast<int64_t>(*d);
  if (auto* b = std::get_if<bool>(&it->second)) return *b;
  if (auto* s = std::get_if<std::string>(&it->second)) {
    int64_t v = 0;
    std::from_chars(s->data(), s->data() + s->size(), v);
    return v;
  }
  return 0;
}

double GetDouble(const Row& row, const std::string& column) {
  auto it = row.find(column);
  if (it == row.end()) return 0;
  if (auto* d = std::get_if<double>(&it->second)) return *d;
  if (auto* i = std::get_if<int64_t>(&it->second)) return static_cast<double>(*i);
  if (auto* s = std::get_if<std::string>(&it->second)) return std::strtod(s->c_str(), nullptr);
  return 0;
}

bool GetBool(const Row& row, const std::string& column) {
  auto it = row.find(column);
  if (it == row.end()) return false;
  if (auto* b = std::get_if<bool>(&it->second)) return *b;
  if (auto* i = std::get_if<int64_t>(&it->second)) return *i != 0;
  if (auto* s = std::get_if<std::string>(&it->second)) return *s == "1" || *s == "t" || *s == "true";
  return false;
}

std::optional<Time> GetTime(const Row& row, const std::string& column) {
  auto it = row.find(column);
  if (it == row.end()) return std::nullopt;
  if (auto* t = std::get_if<Time>(&it->second)) return *t;
  if (auto* s = std::get_if<std::string>(&it->second)) return ParseTimeText(*s);
  return std::nullopt;
}

}  // namespace ds::metadb
