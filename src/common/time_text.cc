/*
 * Converts between microsecond UTC instants and date-time text. Reading walks the text with a byte
 * position, gathers the fields as integers, checks them against the calendar and only then
 * computes an instant; text that breaks the grammar gives nullopt. Writing goes through LocalTm
 * for local-time forms and through chrono's calendar types for UTC ones. The RFC 3339 and record
 * readers share one strict parser and differ in how they treat the year 1 zero time. Local results
 * depend on the process's time zone.
 */
#include "common/time_text.h"

#include <fmt/format.h>

#include <cctype>
#include <ctime>

#include "common/digits.h"

namespace ds {
namespace {

// Splits t into whole seconds for localtime_r and a remainder in 0..999999, stored through micros
// unless that is null. The returned tm also carries tm_gmtoff, which the callers that print an
// offset need.
std::tm LocalTm(Time t, std::int64_t* micros) {
  using namespace std::chrono;
  const auto us = t.time_since_epoch().count();
  std::int64_t secs = us / 1000000;
  std::int64_t frac = us % 1000000;
  // Integer division truncates towards zero, so instants before 1970 need a borrow: -1 µs gives
  // secs 0 and frac -1, corrected to secs -1 and frac 999999.
  if (frac < 0) {
    frac += 1000000;
    --secs;
  }
  if (micros) *micros = frac;
  const std::time_t tt = static_cast<std::time_t>(secs);
  std::tm tm{};
  localtime_r(&tt, &tm);
  return tm;
}

}  // namespace

std::optional<Time> ParseDateTime(std::string_view s, Zone zone) {
  using namespace std::chrono;
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  // Month and day start at 1 and the clock at 0, so "2024" alone means 2024-01-01 00:00:00.
  int y = 0, mo = 1, d = 1, h = 0, mi = 0, sec = 0;
  if (!ReadDigits(s, 0, 4, &y)) return std::nullopt;
  size_t pos = 4;
  if (pos < s.size() && s[pos] == '-') {
    if (!ReadDigits(s, pos + 1, 2, &mo)) return std::nullopt;
    pos += 3;
    if (pos < s.size() && s[pos] == '-') {
      if (!ReadDigits(s, pos + 1, 2, &d)) return std::nullopt;
      pos += 3;
    }
  }
  std::int64_t micros = 0;
  bool has_zone = false;
  long offset_sec = 0;
  if (pos < s.size()) {
    if (s[pos] != ' ' && s[pos] != 'T') return std::nullopt;
    // The size test must come before s[pos + 3] is read; it guarantees the six bytes of " hh:mm".
    if (!ReadDigits(s, pos + 1, 2, &h) || s.size() < pos + 6 || s[pos + 3] != ':' ||
        !ReadDigits(s, pos + 4, 2, &mi)) {
      return std::nullopt;
    }
    pos += 6;
    if (pos < s.size() && s[pos] == ':') {
      if (!ReadDigits(s, pos + 1, 2, &sec)) return std::nullopt;
      pos += 3;
    }
    if (pos < s.size() && (s[pos] == '.' || s[pos] == ',')) {
      ++pos;
      int n = 0;
      while (pos < s.size() && std::isdigit(static_cast<unsigned char>(s[pos]))) {
        // Digits after the sixth are consumed but not stored, so ".1234567" gives 123456.
        if (n < 6) micros = micros * 10 + (s[pos] - '0');
        ++n;
        ++pos;
      }
      if (n == 0) return std::nullopt;
      // Scales a short fraction to microseconds: ".5" leaves micros 5 and n 1, and five more steps
      // make 500000.
      for (; n < 6; ++n) micros *= 10;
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
        // The colon is optional, so "+0530" and "+05:30" both reach the minutes here.
        if (pos < s.size() && s[pos] == ':') ++pos;
        if (pos < s.size()) {
          if (!ReadDigits(s, pos, 2, &om)) return std::nullopt;
          pos += 2;
        }
        has_zone = true;
        offset_sec = sign * (oh * 3600L + om * 60L);
      }
    }
    if (pos != s.size()) return std::nullopt;
  }
  // Must precede the calendar check, which would reject month 0. Any time of day or offset in the
  // text is dropped.
  if (y == 0 && mo == 0 && d == 0) return Time(sys_days(year{1} / 1 / 1));
  // Second 60 is let through for leap seconds; the arithmetic below carries it into the next
  // minute.
  if (h > 23 || mi > 59 || sec > 60) return std::nullopt;
  const year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  if (!ymd.ok()) return std::nullopt;
  if (!has_zone && zone == Zone::kLocal) {
    std::tm tm{};
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = sec;
    // -1 makes mktime work out for itself whether daylight saving time applies on that date.
    tm.tm_isdst = -1;
    const std::time_t tt = mktime(&tm);
    return Time(seconds(tt)) + microseconds(micros);
  }
  // An offset is local minus UTC, hence the subtraction: 12:00 at "-03:30" has offset_sec -12600
  // and becomes 15:30 UTC.
  return Time(sys_days(ymd)) + hours(h) + minutes(mi) + seconds(sec) + microseconds(micros) -
         seconds(offset_sec);
}

std::string FormatDateTime(Time t) {
  using namespace std::chrono;
  // floor rounds down before 1970 as well, which keeps the time of day non-negative: -1 µs is
  // 1969-12-31 23:59:59.999999.
  const auto day = floor<days>(t);
  const year_month_day ymd(day);
  const hh_mm_ss<microseconds> tod(t - day);
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}.{:06}", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                     tod.hours().count(), tod.minutes().count(), tod.seconds().count(),
                     tod.subseconds().count());
}

std::string FormatLocalTime(Time t, bool with_fraction) {
  std::int64_t micros = 0;
  const std::tm tm = LocalTm(t, &micros);
  std::string s = fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1,
                              tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (with_fraction) s += fmt::format(".{:06}", micros);
  return s;
}

std::string FormatLocalTimeWithZone(Time t) {
  std::int64_t micros = 0;
  const std::tm tm = LocalTm(t, &micros);
  long off = tm.tm_gmtoff;
  const char sign = off < 0 ? '-' : '+';
  // The sign is kept apart so that the divisions work on a positive number: -12600 prints as
  // "-03:30".
  if (off < 0) off = -off;
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}.{:06}{}{:02}:{:02}", tm.tm_year + 1900,
                     tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, micros, sign, off / 3600,
                     (off % 3600) / 60);
}

std::string FormatRfc3339Local(Time t) {
  std::string text = FormatLocalTimeWithZone(t);
  // Index 10 is the blank after the date, which holds as long as the year takes four characters.
  text[10] = 'T';
  return text;
}

std::string FormatRfc3339LocalSeconds(Time t) {
  const std::tm tm = LocalTm(t, nullptr);
  std::string s = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1,
                              tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  long off = tm.tm_gmtoff;
  if (off == 0) return s + "Z";
  const char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  return s + fmt::format("{}{:02}:{:02}", sign, off / 3600, (off % 3600) / 60);
}

std::string FormatRfc3339Utc(Time t) {
  std::string s = FormatDateTime(t);  // "YYYY-MM-DD hh:mm:ss.ffffff"
  s[10] = 'T';
  while (s.back() == '0') s.pop_back();
  // The point stops the trimming, so zeros of the seconds survive: "07:04:10.000000" ends as
  // "07:04:10".
  if (s.back() == '.') s.pop_back();
  return s + "Z";
}

}  // namespace ds

namespace ds {
namespace {

// Microseconds since 1970 (UTC) of a strict RFC 3339 text.
std::optional<std::int64_t> ParseRfc3339Micros(std::string_view s) {
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, sec = 0;
  // Twenty bytes is the shortest valid text, nineteen for date and time plus "Z"; testing that
  // first keeps the fixed indexes below in bounds.
  if (s.size() < 20 || !ReadDigits(s, 0, 4, &y) || s[4] != '-' || !ReadDigits(s, 5, 2, &mo) || s[7] != '-' ||
      !ReadDigits(s, 8, 2, &d) || (s[10] != 'T' && s[10] != 't') || !ReadDigits(s, 11, 2, &h) ||
      s[13] != ':' || !ReadDigits(s, 14, 2, &mi) || s[16] != ':' || !ReadDigits(s, 17, 2, &sec)) {
    return std::nullopt;
  }
  size_t i = 19;
  std::int64_t micros = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    int digits = 0;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) {
      // Unlike in ParseDateTime, the counter stops at six; further digits are only skipped.
      if (digits < 6) {
        micros = micros * 10 + (s[i] - '0');
        ++digits;
      }
      ++i;
    }
    if (digits == 0) return std::nullopt;
    for (; digits < 6; ++digits) micros *= 10;
  }
  std::int64_t offset = 0;
  if (i < s.size() && (s[i] == 'Z' || s[i] == 'z')) {
    ++i;
  } else if (i + 6 == s.size() && (s[i] == '+' || s[i] == '-') && s[i + 3] == ':') {
    int oh = 0, om = 0;
    if (!ReadDigits(s, i + 1, 2, &oh) || !ReadDigits(s, i + 4, 2, &om)) return std::nullopt;
    offset = (oh * 3600LL + om * 60LL) * (s[i] == '-' ? -1 : 1);
    i += 6;
  } else {
    return std::nullopt;
  }
  if (i != s.size() || mo < 1 || mo > 12 || d < 1 || h > 23 || mi > 59 || sec > 60) return std::nullopt;
  using namespace std::chrono;
  const year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  if (!ymd.ok()) return std::nullopt;
  const std::int64_t days = sys_days{ymd}.time_since_epoch().count();
  // The offset is removed in whole seconds before scaling: 15:04:05+08:00 subtracts 28800 and
  // gives 07:04:05 UTC. Four-digit years stay well inside 64 bits.
  return ((days * 86400 + h * 3600LL + mi * 60LL + sec) - offset) * 1000000 + micros;
}

// 0001-01-01T00:00:00Z in microseconds since 1970.
constexpr std::int64_t kZeroTimeMicros = -62135596800LL * 1000000;

}  // namespace

std::string FormatRfc3339(Time t, bool fraction) {
  std::int64_t micros = 0;
  const std::tm tm = LocalTm(t, &micros);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1,
                                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (fraction && micros != 0) {
    // micros is non-zero here, so at least one digit remains after the trimming: 500000 becomes
    // "5".
    std::string f = fmt::format("{:06}", micros);
    while (!f.empty() && f.back() == '0') f.pop_back();
    out += "." + f;
  }
  const long off = tm.tm_gmtoff;
  if (off == 0) return out + "Z";
  const long a = off < 0 ? -off : off;
  return out + fmt::format("{}{:02}:{:02}", off < 0 ? '-' : '+', a / 3600, (a % 3600) / 60);
}

// Keeps the zero time as a real year 1 instant, where ParseRecordTime turns it into Time{}.
std::optional<Time> ParseRfc3339(std::string_view text) {
  auto us = ParseRfc3339Micros(text);
  if (!us) return std::nullopt;
  return Time(std::chrono::microseconds(*us));
}

std::string FormatRecordTime(Time t) {
  // Time{} is the 1970 epoch and serves as the unset marker, so that exact instant is written as
  // the zero time.
  return t == Time{} ? std::string(kZeroTimeText) : FormatRfc3339(t, true);
}

std::optional<Time> ParseRecordTime(std::string_view text) {
  auto us = ParseRfc3339Micros(text);
  if (!us) return std::nullopt;
  // The comparison is made after the offset is applied, so "0001-01-01T08:00:00+08:00" also counts
  // as unset.
  if (*us == kZeroTimeMicros) return Time{};
  return Time(std::chrono::microseconds(*us));
}

// The day is the local one: 2006-01-01 20:00 UTC gives "2006-01-02" at +08:00.
std::string FormatLocalDate(Time t) {
  const std::tm tm = LocalTm(t, nullptr);
  return fmt::format("{:04}-{:02}-{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

}  // namespace ds
