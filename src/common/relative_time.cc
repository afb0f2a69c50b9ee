#include "common/relative_time.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <ctime>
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

// Whole seconds a TimePoint holds on either side of the epoch (its duration is nanoseconds here).
constexpr int64_t kMaxSeconds =
    std::chrono::duration_cast<std::chrono::seconds>(TimePoint::duration::max()).count() - 1;

// t plus d, or nullopt past the ends of TimePoint.
std::optional<TimePoint> Plus(TimePoint t, TimePoint::duration d) {
  TimePoint::rep r;
  if (__builtin_add_overflow(t.time_since_epoch().count(), d.count(), &r)) return std::nullopt;
  return TimePoint(TimePoint::duration(r));
}

// t plus n times `unit` seconds, or nullopt when that leaves the range of TimePoint.
std::optional<TimePoint> PlusSeconds(TimePoint t, int64_t n, int64_t unit = 1) {
  int64_t secs;
  if (__builtin_mul_overflow(n, unit, &secs) || secs > kMaxSeconds || secs < -kMaxSeconds)
    return std::nullopt;
  return Plus(t, std::chrono::duration_cast<TimePoint::duration>(std::chrono::seconds(secs)));
}

// The time of a time_t, or nullopt outside the range of TimePoint.
std::optional<TimePoint> FromTimeT(std::time_t tt) {
  return PlusSeconds(TimePoint{}, static_cast<int64_t>(tt));
}

// t moved by `months` and `days` on the local calendar (normalised as mktime normalises), keeping its
// fraction of a second; nullopt when the result lies outside the range of TimePoint.
std::optional<TimePoint> PlusCalendar(TimePoint t, int64_t months, int64_t days) {
  // TimePoint spans less than 600 years: a larger shift never fits, and mktime never sees one.
  constexpr int64_t kMaxMonths = 12 * 1000, kMaxDays = 366 * 1000;
  if (months > kMaxMonths || months < -kMaxMonths || days > kMaxDays || days < -kMaxDays) return std::nullopt;
  const auto whole = std::chrono::time_point_cast<std::chrono::seconds>(t);
  const auto sub = t - whole;
  std::tm tm = Local(t);
  tm.tm_mon += static_cast<int>(months);
  tm.tm_mday += static_cast<int>(days);
  tm.tm_isdst = -1;
  auto moved = FromTimeT(mktime(&tm));
  if (!moved) return std::nullopt;
  return Plus(*moved, sub);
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

std::optional<TimePoint> AddUnits(TimeUnit u, TimePoint t, int64_t n) {
  int64_t k;
  switch (u) {
    case TimeUnit::kSecond:
      return PlusSeconds(t, n);
    case TimeUnit::kMinute:
      return PlusSeconds(t, n, 60);
    case TimeUnit::kHour:
      return PlusSeconds(t, n, 3600);
    case TimeUnit::kDay:
      return PlusCalendar(t, 0, n);
    case TimeUnit::kWeek:
      if (__builtin_mul_overflow(n, 7, &k)) return std::nullopt;
      return PlusCalendar(t, 0, k);
    case TimeUnit::kMonth:
      return PlusCalendar(t, n, 0);
    case TimeUnit::kQuarter:
      if (__builtin_mul_overflow(n, 3, &k)) return std::nullopt;
      return PlusCalendar(t, k, 0);
    case TimeUnit::kYear:
      if (__builtin_mul_overflow(n, 12, &k)) return std::nullopt;
      return PlusCalendar(t, k, 0);
  }
  return std::nullopt;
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

// t moved by n units; a result outside the range of TimePoint is an error naming the count as written.
Result<TimePoint> Shift(TimeUnit u, TimePoint t, int64_t n, std::string_view count) {
  if (auto r = AddUnits(u, t, n)) return *r;
  return Error::Plain(fmt::format("时间周期转数字失败:{}", count));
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
    if (head == "now" || head == "nowzero") {
      DS_ASSIGN_OR_RETURN(TimePoint end, Shift(*u, start, 1, "1"));
      return Range(start, end);
    }
    return bad();
  }
  if (f.size() != 4 || (f[1] != "+" && f[1] != "-")) return bad();
  auto u = TimeUnitFromLetter(f[3]);
  if (!u) return bad();
  DS_ASSIGN_OR_RETURN(int64_t n, ParseCount(f[2]));
  const bool plus = f[1] == "+";
  if (head == "nowinstant") {
    DS_ASSIGN_OR_RETURN(TimePoint t, Shift(*u, StartOfUnit(*u, now), plus ? n : -n, f[2]));
    return Instant(t);
  }
  if (head != "now" && head != "nowzero") return bad();
  const TimePoint base = head == "now" ? now : StartOfUnit(*u, now);
  DS_ASSIGN_OR_RETURN(TimePoint other, Shift(*u, base, plus ? n : -n, f[2]));
  return plus ? Range(base, other) : Range(other, base);
}

// [base + from units, base + to units); a bound of 0 units is base itself.
Result<RelativeTime> Span(TimeUnit u, TimePoint base, int64_t from, int64_t to) {
  TimePoint start = base, end = base;
  if (from != 0) {
    DS_ASSIGN_OR_RETURN(start, Shift(u, base, from, std::to_string(from)));
  }
  if (to != 0) {
    DS_ASSIGN_OR_RETURN(end, Shift(u, base, to, std::to_string(to)));
  }
  return Range(start, end);
}

}  // namespace

Result<RelativeTime> ParseRelativeTime(std::string_view text, TimePoint now) {
  if (text.size() > kMaxRelativeTimeBytes)
    return Error::Plain(fmt::format("无法解析的时间:{}字节超过{}字节", text.size(), kMaxRelativeTimeBytes));
  if (text == "今天") return Span(TimeUnit::kDay, StartOfUnit(TimeUnit::kDay, now), 0, 1);
  if (text == "昨天") return Span(TimeUnit::kDay, StartOfUnit(TimeUnit::kDay, now), -1, 0);
  if (text == "明天") return Span(TimeUnit::kDay, StartOfUnit(TimeUnit::kDay, now), 1, 2);
  if (text == "本周") return Span(TimeUnit::kWeek, StartOfUnit(TimeUnit::kWeek, now), 0, 1);
  if (text == "上周") return Span(TimeUnit::kWeek, StartOfUnit(TimeUnit::kWeek, now), -1, 0);
  if (text == "今年" || text == "去年" || text == "明年") {
    const int64_t shift = text == "今年" ? 0 : (text == "去年" ? -1 : 1);
    // The year after the start (not the start plus shift + 1): the same arithmetic as before.
    DS_ASSIGN_OR_RETURN(TimePoint start, Shift(TimeUnit::kYear, StartOfUnit(TimeUnit::kMonth, now), shift,
                                               std::to_string(shift)));
    return Span(TimeUnit::kYear, start, 0, 1);
  }
  if (text.starts_with("now")) return ExpandNow(text, now);
  if (text.starts_with("当前")) {
    size_t len = 0;
    auto u = TimeUnitWordSuffix(text, &len);
    if (u && text.size() == 6 + len) {  // "当前" is 6 bytes
      return Span(*u, StartOfUnit(*u, now), 0, 1);
    }
  }
  if (text.starts_with("前") || text.starts_with("后")) {
    const bool before = text.starts_with("前");
    std::string_view rest = text.substr(3);
    const bool from_now = rest.ends_with("当前");
    if (from_now) rest.remove_suffix(6);
    size_t len = 0;
    if (auto u = TimeUnitWordSuffix(rest, &len)) {
      const std::string_view count = rest.substr(0, rest.size() - len);
      DS_ASSIGN_OR_RETURN(int64_t n, ParseCount(count));
      TimePoint base = from_now ? now : StartOfUnit(*u, now);
      DS_ASSIGN_OR_RETURN(TimePoint other, Shift(*u, base, before ? -n : n, count));
      return before ? Range(other, base) : Range(base, other);
    }
  }
  if (auto t = ParseTimeText(text)) {
    // A date-time text names years 0 to 9999; only those a TimePoint holds are instants here (a filter
    // keeps any other as the literal it was).
    const auto secs = std::chrono::floor<std::chrono::seconds>(t->time_since_epoch()).count();
    if (secs > -kMaxSeconds && secs < kMaxSeconds) return Instant(*t);
  }
  return Error::Plain(fmt::format("无法解析的时间:{}", text));
}

namespace {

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

// The blanks of the grammar: what \s is to the C locale (space, \t, \n, \v, \f, \r).
bool IsBlank(char c) {
  return c == ' ' || (c >= '\t' && c <= '\r');
}

bool IsUnitLetter(char c) {
  switch (c) {
    case 's':
    case 'm':
    case 'h':
    case 'd':
    case 'w':
    case 'M':
    case 'Q':
    case 'Y':
      return true;
    default:
      return false;
  }
}

// The parts after a keyword that ends at i: blanks, [+-]?, blanks, digits, blanks, a unit letter.
// Each class is read as far as it goes: the classes are disjoint, so no shorter reading could match
// where the longest does not. *stop is where reading stopped (the unit letter, or the first byte that
// fits none of the classes).
bool ReadPartsAt(std::string_view s, size_t i, RelativeRangeText* out, size_t* stop) {
  auto blanks = [&] {
    while (i < s.size() && IsBlank(s[i])) ++i;
  };
  blanks();
  out->sign = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) out->sign = s[i++];
  blanks();
  const size_t digits = i;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
  out->digits = s.substr(digits, i - digits);
  blanks();
  *stop = i;
  if (i >= s.size() || !IsUnitLetter(s[i])) return false;
  out->unit = s[i];
  return true;
}

}  // namespace

Result<RelativeRangeText> ReadRelativeRange(std::string_view text) {
  if (text.size() > kMaxRelativeTimeBytes)
    return Error::Plain(fmt::format("时间段样式错误: {}字节超过{}字节", text.size(), kMaxRelativeTimeBytes));
  RelativeRangeText out;
  if (text.starts_with("nowzero ")) {
    out.zero = true;
  } else if (!text.starts_with("now ")) {
    return Error::Plain(fmt::format("时间段样式错误: {}", text));
  }
  // The first place the keyword stands with the parts after it. A failed attempt read only blanks,
  // signs and digits, none of which starts a keyword, so the next search begins where it stopped:
  // every byte is looked at a bounded number of times.
  const std::string_view keyword = out.zero ? "nowzero" : "now";
  size_t from = 0;
  for (;;) {
    const size_t at = text.find(keyword, from);
    if (at == std::string_view::npos) break;
    size_t stop = 0;
    if (ReadPartsAt(text, at + keyword.size(), &out, &stop)) return out;
    from = std::max(stop, at + 1);
  }
  return Error::Plain(fmt::format("invalid input format: {}", text));
}

Result<std::pair<TimePoint, TimePoint>> ParseRelativeRange(TimePoint now, std::string_view text) {
  DS_ASSIGN_OR_RETURN(RelativeRangeText r, ReadRelativeRange(text));
  auto out_of_range = [&] {
    return Error::Plain(fmt::format("parsing \"{}\": value out of range", r.digits.empty() ? "1" : r.digits));
  };
  long long n = 1;
  if (!r.digits.empty()) {
    auto [p, ec] = std::from_chars(r.digits.data(), r.digits.data() + r.digits.size(), n);
    if (ec != std::errc()) return out_of_range();
  }
  long long secs = 0;
  int months = 0;
  switch (r.unit) {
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
  if (r.zero) p = months ? LocalMidnight(now, months) : TruncateUtc(now, secs);
  long long k;
  if (r.sign == '+') {
    k = r.zero ? 1 : 0;
  } else if (r.sign == '-') {
    k = -n;
  } else {
    k = 0;
    n = 1;
  }
  auto add = [&](long long units) -> std::optional<TimePoint> {
    if (!months) return PlusSeconds(p, units, secs);
    long long m;
    if (__builtin_mul_overflow(units, months, &m)) return std::nullopt;
    return PlusCalendar(p, m, 0);
  };
  long long end_units;
  if (__builtin_add_overflow(k, n, &end_units)) return out_of_range();
  auto start = add(k);
  auto end = add(end_units);
  if (!start || !end) return out_of_range();
  return std::make_pair(*start, *end);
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
