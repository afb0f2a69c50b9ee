// The relative-time grammar of filters, once for the metadata query options and the SQL filters:
// the calendar units ("s m h d w M Q Y" and the words 秒 分 时 天 周 月 季度 年), their local-time
// arithmetic, and the two written forms:
// - the metadata filter form: "今天", "昨天", "明天", "本周", "上周", "今年", "去年", "明年",
//   "now U", "nowzero U", "nowinstant U", "now ± N U", "nowzero ± N U", "nowinstant ± N U",
//   "当前<unit>", "前N<unit>[当前]", "后N<unit>[当前]" — a range [start, end) or one instant;
// - the SQL filter form: "now[ ±N]U" and "nowzero[ ±N]U" ranges and the "nowinstant ± 1d" day.
// Everything is computed against the given "now" in the process's local time zone. Thread-safe.
// The texts come from requests: each reader makes one pass over at most kMaxRelativeTimeBytes bytes (a
// longer text is refused before it is looked at), without recursion or backtracking, and a count
// whose shift leaves the range a TimePoint holds is refused rather than computed.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include "common/result.h"

namespace ds {

using TimePoint = std::chrono::system_clock::time_point;

enum class TimeUnit { kSecond, kMinute, kHour, kDay, kWeek, kMonth, kQuarter, kYear };

// The longest text any reader here looks at; the longest form that means something is far shorter.
inline constexpr size_t kMaxRelativeTimeBytes = 256;

// "s", "m", "h", "d", "w", "M", "Q", "Y".
std::optional<TimeUnit> TimeUnitFromLetter(std::string_view s);
// The unit word at the end of s (秒 分 时 天 周 月 季度 年); its length in bytes goes to *len.
std::optional<TimeUnit> TimeUnitWordSuffix(std::string_view s, size_t* len);
// The start of the unit containing t in local time (weeks start on Monday); a second is t itself.
TimePoint StartOfUnit(TimeUnit u, TimePoint t);
// t plus n units, calendar units in local time (normalised as a calendar's date arithmetic); nullopt
// when the result lies outside the range a TimePoint holds (about 1678 to 2261).
std::optional<TimePoint> AddUnits(TimeUnit u, TimePoint t, int64_t n);

// One expansion of the metadata filter form: an instant, or the range [start, end).
struct RelativeTime {
  bool instant = false;
  TimePoint start;
  TimePoint end;
};
// The metadata filter form; a plain date-time text is an instant when a TimePoint holds it (years
// 1678 to 2261; "9999-12-31" is no time here, and a filter keeps it as the literal it was). Fails with
// "无法解析的时间:<text>"
// (a text longer than kMaxRelativeTimeBytes: "无法解析的时间:<n>字节超过<max>字节", without the text),
// or "时间周期转数字失败:<n>" for a count that is not a small whole number or moves the time out of range.
Result<RelativeTime> ParseRelativeTime(std::string_view text, TimePoint now);

// The written parts of the SQL filter form, before any arithmetic. The text must start with "now " or
// "nowzero "; then the first place where the keyword ("now", or "nowzero" for the second) is followed by
// blanks (space, \t, \n, \v, \f, \r), an optional sign, blanks, optional digits, blanks and a unit letter
// "smhdwMQY" gives the parts, and whatever follows is ignored ("now -30m trailing" reads "now -30m").
// The views point into the text.
struct RelativeRangeText {
  bool zero = false;        // "nowzero"
  char sign = 0;            // '+', '-', or 0 for none
  std::string_view digits;  // the count as written; may be empty
  char unit = 0;            // 's' 'm' 'h' 'd' 'w' 'M' 'Q' 'Y'
};
// Fails with "时间段样式错误: <text>" when the text does not start so (a text longer than
// kMaxRelativeTimeBytes: "时间段样式错误: <n>字节超过<max>字节", without the text), and with
// "invalid input format: <text>" when no place matches.
Result<RelativeRangeText> ReadRelativeRange(std::string_view text);
// The SQL filter form "now[ ±N]U" / "nowzero[ ±N]U": [start, end). Units below a month of "nowzero"
// are counted from 0001-01-01 UTC. A sign takes the count (1 when it has no digits): "-" is the N units
// before, "+" the N units after ("nowzero": starting with the next unit); without a sign the range is
// one unit, whatever the digits. Fails as ReadRelativeRange, or with "parsing \"<digits>\": value out of
// range" for a count that does not fit 64 bits or moves the range out of what a TimePoint holds.
Result<std::pair<TimePoint, TimePoint>> ParseRelativeRange(TimePoint now, std::string_view text);
// "nowinstant + 1d", "nowinstant - 1d", "nowinstant d": the day it names (local); nullopt otherwise.
std::optional<TimePoint> RelativeInstantDay(TimePoint now, std::string_view text);

}  // namespace ds
