/*
 * Writes instants as RFC 3339 text in local time and reads them back. Writing splits an instant
 * into calendar fields and nanoseconds, then adds the zone offset. Reading first works in plain
 * seconds and nanoseconds since 1970, which can express dates the clock cannot hold, and converts
 * to Time only after a range check. The record forms wrap this pair and map the unset time to a
 * fixed text in year 1.
 */
#include "dataset/time_text.h"

#include <fmt/format.h>

#include <cstdio>
#include <ctime>

namespace ds::dataset {
namespace {

struct Split {
  std::tm tm{};
  long nanos = 0;
};

Split ToLocal(Time t) {
  using namespace std::chrono;
  auto ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  long long secs = ns / 1000000000;
  long nanos = static_cast<long>(ns % 1000000000);
  // Division rounds towards zero, so instants before 1970 leave a negative remainder. Half a
  // second before 1970 gives secs 0 and nanos -500000000, which becomes secs -1 and nanos
  // 500000000.
  if (nanos < 0) {
    nanos += 1000000000;
    --secs;
  }
  Split s;
  const std::time_t tt = static_cast<std::time_t>(secs);
  localtime_r(&tt, &s.tm);
  s.nanos = nanos;
  return s;
}

}  // namespace

std::string FormatRfc3339(Time t, bool fraction) {
  const Split s = ToLocal(t);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", s.tm.tm_year + 1900, s.tm.tm_mon + 1,
                                s.tm.tm_mday, s.tm.tm_hour, s.tm.tm_min, s.tm.tm_sec);
  if (fraction && s.nanos != 0) {
    // Padding to nine digits keeps the place value: 5000000 ns becomes "005000000" and, once the
    // zeros are cut, ".005".
    std::string f = fmt::format("{:09}", s.nanos);
    while (!f.empty() && f.back() == '0') f.pop_back();
    out += "." + f;
  }
  const long off = s.tm.tm_gmtoff;
  if (off == 0) return out + "Z";
  // The sign is taken off first so that hours and minutes both come out positive: -12600 gives 3
  // and 30, written "-03:30".
  const long a = off < 0 ? -off : off;
  return out + fmt::format("{}{:02}:{:02}", off < 0 ? '-' : '+', a / 3600, (a % 3600) / 60);
}

namespace {

// Seconds since 1970 (UTC) and nanoseconds of an RFC 3339 text.
struct Instant {
  long long secs = 0;
  long nanos = 0;
};

std::optional<Instant> ParseInstant(std::string_view text) {
  std::tm tm{};
  int consumed = 0;
  std::string s(text);
  // %n stores how many characters were read and does not count towards the six. Requiring 19
  // refuses shortened fields: "2024-1-02T03:04:05" ends at 18.
  if (std::sscanf(s.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%n", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour,
                  &tm.tm_min, &tm.tm_sec, &consumed) != 6 ||
      consumed != 19)
    return std::nullopt;
  size_t i = 19;
  long nanos = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    int digits = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      // Digits after the ninth are skipped, not rounded. Shorter fractions are scaled up below:
      // ".5" reads as 5 and becomes 500000000.
      if (digits < 9) {
        nanos = nanos * 10 + (s[i] - '0');
        ++digits;
      }
      ++i;
    }
    if (digits == 0) return std::nullopt;
    for (; digits < 9; ++digits) nanos *= 10;
  }
  long offset = 0;
  if (i < s.size() && (s[i] == 'Z' || s[i] == 'z')) {
    ++i;
  } else if (i + 6 == s.size() && (s[i] == '+' || s[i] == '-') && s[i + 3] == ':') {
    const int hh = std::atoi(s.substr(i + 1, 2).c_str());
    const int mm = std::atoi(s.substr(i + 4, 2).c_str());
    // "+08:00" gives 28800. The offset is subtracted at the end, so 08:00 at +08:00 becomes
    // midnight UTC.
    offset = (hh * 3600L + mm * 60L) * (s[i] == '-' ? -1 : 1);
    i += 6;
  } else {
    return std::nullopt;
  }
  if (i != s.size()) return std::nullopt;
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  // timegm reads the fields as UTC, so the process's time zone has no influence on parsing.
  return Instant{static_cast<long long>(timegm(&tm)) - offset, nanos};
}

// 0001-01-01T00:00:00Z.
constexpr long long kZeroTimeSecs = -62135596800LL;

}  // namespace

std::optional<Time> ParseRfc3339(std::string_view text) {
  auto i = ParseInstant(text);
  if (!i) return std::nullopt;
  using Secs = std::chrono::duration<long long>;
  constexpr long long kLimit =
      std::chrono::duration_cast<Secs>(Time::duration::max()).count() - 1;  // room for the fraction
  // Must come before the conversion below, which would overflow for instants outside the clock's
  // range.
  if (i->secs > kLimit || i->secs < -kLimit) return std::nullopt;
  return Time(std::chrono::duration_cast<Time::duration>(std::chrono::seconds(i->secs) +
                                                         std::chrono::nanoseconds(i->nanos)));
}

std::string FormatRecordTime(Time t) {
  return t == Time{} ? std::string(kZeroTimeText) : FormatRfc3339(t, true);
}

std::optional<Time> ParseRecordTime(std::string_view text) {
  // Checked before ParseRfc3339, whose range check refuses year 1 on a nanosecond clock. Comparing
  // instants instead of text also accepts "0001-01-01T08:00:00+08:00".
  if (auto i = ParseInstant(text); i && i->secs == kZeroTimeSecs && i->nanos == 0) return Time{};
  return ParseRfc3339(text);
}

std::string FormatLocalDate(Time t) {
  const Split s = ToLocal(t);
  return fmt::format("{:04}-{:02}-{:02}", s.tm.tm_year + 1900, s.tm.tm_mon + 1, s.tm.tm_mday);
}

}  // namespace ds::dataset
