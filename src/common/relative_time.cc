#include "common/relative_time.h"

#include <fmt/format.h>

#include <charconv>
#include <ctime>
#include <regex>
#include <string>
#include <vector>

#include "common/time_text.h"

namespace ds {

std::optional<TimeUnit> TimeUnitFromLetter(std::string_view s) {
  if (s == "s") return TimeUnit::kSecond;
  if (s == "m") return TimeUnit::kMinute;
  if (s == "h") return TimeUnit::kHour;
  if (s == "d") return TimeUnit::kDay;
  if (s == "w") return TimeUnit::kWeek;
  if (s == "M") return TimeUnit::kMonth;
  if (s == "Q") return TimeUnit::kQuarter;
  if (s == "Y") return TimeUnit::kYear;
  return std::nullopt;
}

// The unit word at the end of s, if any; its length in bytes goes to *len.
std::optional<TimeUnit> TimeUnitWordSuffix(std::string_view s, size_t* len) {
  static const std::pair<const char*, TimeUnit> kWords[] = {
      {"季度", TimeUnit::kQuarter}, {"秒", TimeUnit::kSecond}, {"分", TimeUnit::kMinute},
      {"时", TimeUnit::kHour},      {"天", TimeUnit::kDay},    {"周", TimeUnit::kWeek},
      {"月", TimeUnit::kMonth},     {"年", TimeUnit::kYear},
  };
  for (const auto& [w, u] : kWords) {
    std::string_view word(w);
    if (s.size() >= word.size() && s.substr(s.size() - word.size()) == word) {
      *len = word.size();
      return u;
    }
  }
  return std::nullopt;
}

namespace {

std::tm Local(TimePoint t) {
  std::time_t tt =
      std::chrono::system_clock::to_time_t(std::chrono::time_point_cast<std::chrono::seconds>(t));
  std::tm tm{};
  localtime_r(&tt, &tm);
  return tm;
}

TimePoint FromTm(std::tm tm) {
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(mktime(&tm));
}

}  // namespace

// The start of the unit containing t; the second is t itself.
TimePoint StartOfUnit(TimeUnit u, TimePoint t) {
  if (u == TimeUnit::kSecond) return t;
  std::tm tm = Local(t);
  tm.tm_sec = 0;
  if (u != TimeUnit::kMinute) tm.tm_min = 0;
  if (u != TimeUnit::kMinute && u != TimeUnit::kHour) tm.tm_hour = 0;
  switch (u) {
    case TimeUnit::kWeek:
      tm.tm_mday -= (tm.tm_wday + 6) % 7;  // back to Monday
      break;
    case TimeUnit::kMonth:
      tm.tm_mday = 1;
      break;
    case TimeUnit::kQuarter:
      tm.tm_mday = 1;
      tm.tm_mon = tm.tm_mon / 3 * 3;
      break;
    case TimeUnit::kYear:
      tm.tm_mday = 1;
      tm.tm_mon = 0;
      break;
    default:
      break;
  }
  return FromTm(tm);
}

TimePoint AddUnits(TimeUnit u, TimePoint t, int64_t n) {
  using namespace std::chrono;
  switch (u) {
    case TimeUnit::kSecond:
      return t + seconds(n);
    case TimeUnit::kMinute:
      return t + minutes(n);
    case TimeUnit::kHour:
      return t + hours(n);
    default:
      break;
  }
  const auto sub = t - time_point_cast<seconds>(t);
  std::tm tm = Local(t);
  switch (u) {
    case TimeUnit::kDay:
      tm.tm_mday += static_cast<int>(n);
      break;
    case TimeUnit::kWeek:
      tm.tm_mday += static_cast<int>(7 * n);
      break;
    case TimeUnit::kMonth:
      tm.tm_mon += static_cast<int>(n);
      break;
    case TimeUnit::kQuarter:
      tm.tm_mon += static_cast<int>(3 * n);
      break;
    case TimeUnit::kYear:
      tm.tm_year += static_cast<int>(n);
      break;
    default:
      break;
  }
  return FromTm(tm) + sub;
}

namespace {

RelativeTime Range(TimePoint a, TimePoint b) {
  return RelativeTime{false, a, b};
}
RelativeTime Instant(TimePoint t) {
  return RelativeTime{true, t, t};
}

Result<int64_t> ParseCount(std::string_view s) {
  if (s.empty()) return Error::Plain(fmt::format("时间周期转数字失败:{}", s));
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9' || v > 1000000) return Error::Plain(fmt::format("时间周期转数字失败:{}", s));
    v = v * 10 + (c - '0');
  }
  return v;
}

std::vector<std::string_view> Fields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && s[i] == ' ') ++i;
    size_t j = i;
    while (j < s.size() && s[j] != ' ') ++j;
    if (j > i) out.push_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

Result<RelativeTime> ExpandNow(std::string_view text, TimePoint now) {
  auto f = Fields(text);
  const std::string_view head = f[0];
  auto bad = [&] { return Error::Plain(fmt::format("无法解析的时间:{}", text)); };
  if (f.size() == 2) {
    auto u = TimeUnitFromLetter(f[1]);
    if (!u) return bad();
    TimePoint start = StartOfUnit(*u, now);
    if (head == "nowinstant") return Instant(start);
    if (head == "now" || head == "nowzero") return Range(start, AddUnits(*u, start, 1));
    return bad();
  }
  if (f.size() != 4 || (f[1] != "+" && f[1] != "-")) return bad();
  auto u = TimeUnitFromLetter(f[3]);
  if (!u) return bad();
  DS_ASSIGN_OR_RETURN(int64_t n, ParseCount(f[2]));
  const bool plus = f[1] == "+";
  if (head == "nowinstant") return Instant(AddUnits(*u, StartOfUnit(*u, now), plus ? n : -n));
  if (head == "now") return plus ? Range(now, AddUnits(*u, now, n)) : Range(AddUnits(*u, now, -n), now);
  if (head == "nowzero") {
    TimePoint start = StartOfUnit(*u, now);
    return plus ? Range(start, AddUnits(*u, start, n)) : Range(AddUnits(*u, start, -n), start);
  }
  return bad();
}

}  // namespace

Result<RelativeTime> ParseRelativeTime(std::string_view text, TimePoint now) {
  if (text == "今天")
    return Range(StartOfUnit(TimeUnit::kDay, now),
                 AddUnits(TimeUnit::kDay, StartOfUnit(TimeUnit::kDay, now), 1));
  if (text == "昨天")
    return Range(AddUnits(TimeUnit::kDay, StartOfUnit(TimeUnit::kDay, now), -1),
                 StartOfUnit(TimeUnit::kDay, now));
  if (text == "明天")
    return Range(AddUnits(TimeUnit::kDay, StartOfUnit(TimeUnit::kDay, now), 1),
                 AddUnits(TimeUnit::kDay, StartOfUnit(TimeUnit::kDay, now), 2));
  if (text == "本周")
    return Range(StartOfUnit(TimeUnit::kWeek, now),
                 AddUnits(TimeUnit::kWeek, StartOfUnit(TimeUnit::kWeek, now), 1));
  if (text == "上周")
    return Range(AddUnits(TimeUnit::kWeek, StartOfUnit(TimeUnit::kWeek, now), -1),
                 StartOfUnit(TimeUnit::kWeek, now));
  if (text == "今年" || text == "去年" || text == "明年") {
    const int64_t shift = text == "今年" ? 0 : (text == "去年" ? -1 : 1);
    TimePoint start = AddUnits(TimeUnit::kYear, StartOfUnit(TimeUnit::kMonth, now), shift);
    return Range(start, AddUnits(TimeUnit::kYear, start, 1));
  }
  if (text.starts_with("now")) return ExpandNow(text, now);
  if (text.starts_with("当前")) {
    size_t len = 0;
    auto u = TimeUnitWordSuffix(text, &len);
    if (u && text.size() == 6 + len) {  // "当前" is 6 bytes
      TimePoint start = StartOfUnit(*u, now);
      return Range(start, AddUnits(*u, start, 1));
    }
  }
  if (text.starts_with("前") || text.starts_with("后")) {
    const bool before = text.starts_with("前");
    std::string_view rest = text.substr(3);
    const bool from_now = rest.ends_with("当前");
    if (from_now) rest.remove_suffix(6);
    size_t len = 0;
    if (auto u = TimeUnitWordSuffix(rest, &len)) {
      DS_ASSIGN_OR_RETURN(int64_t n, ParseCount(rest.substr(0, rest.size() - len)));
      TimePoint base = from_now ? now : StartOfUnit(*u, now);
      return before ? Range(AddUnits(*u, base, -n), base) : Range(base, AddUnits(*u, base, n));
    }
  }
  if (auto t = ParseTimeText(text)) return Instant(*t);
  return Error::Plain(fmt::format("无法解析的时间:{}", text));
}

namespace {

// Adds calendar months in local time (normalised like a calendar's date arithmetic).
TimePoint AddMonths(TimePoint t, long months) {
  const std::time_t tt = std::chrono::system_clock::to_time_t(t);
  const auto frac = t - std::chrono::system_clock::from_time_t(tt);
  std::tm tm{};
  localtime_r(&tt, &tm);
  tm.tm_mon += static_cast<int>(months);
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(mktime(&tm)) + frac;
}

TimePoint LocalMidnight(TimePoint t, int month_step) {
  const std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  tm.tm_mday = 1;
  tm.tm_hour = tm.tm_min = tm.tm_sec = 0;
  if (month_step == 12) tm.tm_mon = 0;
  if (month_step == 3) tm.tm_mon = tm.tm_mon / 3 * 3;
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(mktime(&tm));
}

// Seconds from 0001-01-01 UTC to the Unix epoch: units below a month are counted from there.
constexpr long long kYearOneToUnix = 62135596800LL;

TimePoint TruncateUtc(TimePoint t, long long unit_secs) {
  using namespace std::chrono;
  const long long ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  long long s = ns / 1000000000;
  if (ns < 0 && ns % 1000000000 != 0) --s;
  long long since = s + kYearOneToUnix;
  since -= ((since % unit_secs) + unit_secs) % unit_secs;
  return TimePoint(duration_cast<TimePoint::duration>(seconds(since - kYearOneToUnix)));
}

}  // namespace

Result<std::pair<TimePoint, TimePoint>> ParseRelativeRange(TimePoint now, std::string_view text) {
  const std::string s(text);
  bool zero;
  if (s.rfind("nowzero ", 0) == 0) {
    zero = true;
  } else if (s.rfind("now ", 0) == 0) {
    zero = false;
  } else {
    return Error::Plain(fmt::format("时间段样式错误: {}", s));
  }
  static const std::regex kZero(R"(nowzero\s*([+-]?)\s*(\d*)\s*([smhdwMQY]))");
  static const std::regex kNow(R"(now\s*([+-]?)\s*(\d*)\s*([smhdwMQY]))");
  std::smatch m;
  if (!std::regex_search(s, m, zero ? kZero : kNow))
    return Error::Plain(fmt::format("invalid input format: {}", s));
  const std::string sign = m[1], digits = m[2];
  const char unit = m[3].str()[0];
  long long n = 1;
  if (!digits.empty()) {
    auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    if (ec != std::errc()) return Error::Plain(fmt::format("parsing \"{}\": value out of range", digits));
  }
  long long secs = 0;
  int months = 0;
  switch (unit) {
    case 's':
      secs = 1;
      break;
    case 'm':
      secs = 60;
      break;
    case 'h':
      secs = 3600;
      break;
    case 'd':
      secs = 86400;
      break;
    case 'w':
      secs = 7 * 86400;
      break;
    case 'M':
      months = 1;
      break;
    case 'Q':
      months = 3;
      break;
    default:
      months = 12;
      break;
  }
  TimePoint p = now;
  if (zero) p = months ? LocalMidnight(now, months) : TruncateUtc(now, secs);
  long long k;
  if (sign == "+") {
    k = zero ? 1 : 0;
  } else if (sign == "-") {
    k = -n;
  } else {
    k = 0;
    n = 1;
  }
  auto add = [&](long long units) {
    if (months) return AddMonths(p, static_cast<long>(units * months));
    return p + std::chrono::seconds(units * secs);
  };
  return std::make_pair(add(k), add(k + n));
}

std::optional<TimePoint> RelativeInstantDay(TimePoint now, std::string_view s) {
  if (s.size() < 10 || s.rfind("nowinstant", 0) != 0) return std::nullopt;
  int days;
  if (s == "nowinstant + 1d") {
    days = 1;
  } else if (s == "nowinstant - 1d") {
    days = -1;
  } else if (s == "nowinstant d") {
    days = 0;
  } else {
    return std::nullopt;
  }
  const std::time_t tt = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  localtime_r(&tt, &tm);
  tm.tm_mday += days;
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(mktime(&tm));
}

}  // namespace ds
