#include "catalog/create_time.h"

#include <cctype>
#include <ctime>

#include "common/digits.h"

namespace ds::catalog {
namespace {

std::optional<TimePoint> Local(int y, int mo, int d, int h, int mi, int sec, long nanos) {
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || sec > 59) return std::nullopt;
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = sec;
  tm.tm_isdst = -1;
  std::tm check = tm;
  std::time_t t = std::mktime(&tm);
  if (t == -1 && !(y == 1969 && mo == 12 && d == 31)) return std::nullopt;
  if (tm.tm_mday != check.tm_mday || tm.tm_mon != check.tm_mon) return std::nullopt;  // 2023-02-30
  return std::chrono::system_clock::from_time_t(t) + std::chrono::nanoseconds(nanos);
}

// "YYYY-MM-DD?hh:mm:ss" at the start of s, with sep as the separator.
bool DateTime(const std::string& s, char sep, int v[6]) {
  return s.size() >= 19 && ReadDigits(s, 0, 4, &v[0]) && s[4] == '-' && ReadDigits(s, 5, 2, &v[1]) &&
         s[7] == '-' && ReadDigits(s, 8, 2, &v[2]) && s[10] == sep && ReadDigits(s, 11, 2, &v[3]) &&
         s[13] == ':' && ReadDigits(s, 14, 2, &v[4]) && s[16] == ':' && ReadDigits(s, 17, 2, &v[5]);
}

bool Fraction(const std::string& s, size_t pos, size_t n, long* nanos) {
  if (n == 0 || s[pos - 1] != '.') return false;
  long v = 0;
  size_t digits = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (!std::isdigit(static_cast<unsigned char>(s[i]))) return false;
    if (digits < 9) {
      v = v * 10 + (s[i] - '0');
      ++digits;
    }
  }
  while (digits++ < 9) v *= 10;
  *nanos = v;
  return true;
}

bool Offset(const std::string& s, size_t pos) {
  int h, m;
  return pos + 6 == s.size() && (s[pos] == '+' || s[pos] == '-') && ReadDigits(s, pos + 1, 2, &h) &&
         s[pos + 3] == ':' && ReadDigits(s, pos + 4, 2, &m);
}

}  // namespace

std::optional<TimePoint> ParseCreateTime(const std::string& s) {
  int v[6] = {0, 1, 1, 0, 0, 0};
  switch (s.size()) {
    case 4:
      if (!ReadDigits(s, 0, 4, &v[0])) return std::nullopt;
      return Local(v[0], 1, 1, 0, 0, 0, 0);
    case 7:
      if (!ReadDigits(s, 0, 4, &v[0]) || s[4] != '-' || !ReadDigits(s, 5, 2, &v[1])) return std::nullopt;
      return Local(v[0], v[1], 1, 0, 0, 0, 0);
    case 10:
      if (!ReadDigits(s, 0, 4, &v[0]) || s[4] != '-' || !ReadDigits(s, 5, 2, &v[1]) || s[7] != '-' ||
          !ReadDigits(s, 8, 2, &v[2]))
        return std::nullopt;
      return Local(v[0], v[1], v[2], 0, 0, 0, 0);
    default:
      break;
  }
  const char sep = s.find('T') != std::string::npos ? 'T' : ' ';
  if (!DateTime(s, sep, v)) return std::nullopt;
  long nanos = 0;
  if (s.find('Z') != std::string::npos) {
    if (s.size() == 20) {
      if (s[19] != 'Z') return std::nullopt;
    } else if (s.size() >= 22) {
      if (s.back() != 'Z' || !Fraction(s, 20, s.size() - 21, &nanos)) return std::nullopt;
    } else {
      return std::nullopt;
    }
  } else if (s.size() == 19) {
    // date and time only
  } else if (s.size() == 25) {
    if (!Offset(s, 19)) return std::nullopt;
  } else if (s.size() >= 27) {
    if (!Fraction(s, 20, s.size() - 26, &nanos) || !Offset(s, s.size() - 6)) return std::nullopt;
  } else {
    return std::nullopt;
  }
  return Local(v[0], v[1], v[2], v[3], v[4], v[5], nanos);
}

std::optional<TimePoint> ParseLocalDateTime(const std::string& s) {
  int v[6];
  if (s.size() != 19 || !DateTime(s, ' ', v)) return std::nullopt;
  return Local(v[0], v[1], v[2], v[3], v[4], v[5], 0);
}

std::string FormatCreateTime(TimePoint t) {
  // Whole seconds only: the cache holds nanoseconds, the databases milliseconds or microseconds, and
  // one record must read the same from either.
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  if (std::chrono::system_clock::from_time_t(secs) > t) --secs;  // floor for times before 1970
  std::tm tm{};
  localtime_r(&secs, &tm);
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out = buf;
  long off = tm.tm_gmtoff;
  if (off == 0) return out + "Z";
  char z[32];
  std::snprintf(z, sizeof z, "%c%02ld:%02ld", off < 0 ? '-' : '+', std::labs(off) / 3600,
                (std::labs(off) % 3600) / 60);
  return out + z;
}

}  // namespace ds::catalog
