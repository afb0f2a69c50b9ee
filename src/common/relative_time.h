// The relative-time grammar of filters, once for the metadata query options and the SQL filters:
// the calendar units ("s m h d w M Q Y" and the words 秒 分 时 天 周 月 季度 年), their local-time
// arithmetic, and the two written forms:
// - the metadata filter form: "今天", "昨天", "明天", "本周", "上周", "今年", "去年", "明年",
//   "now U", "nowzero U", "nowinstant U", "now ± N U", "nowzero ± N U", "nowinstant ± N U",
//   "当前<unit>", "前N<unit>[当前]", "后N<unit>[当前]" — a range [start, end) or one instant;
// - the SQL filter form: "now[ ±N]U" and "nowzero[ ±N]U" ranges and the "nowinstant ± 1d" day.
// Everything is computed against the given "now" in the process's local time zone. Thread-safe.
#pragma once

#include <chrono>
#include <optional>
#include <string_view>
#include <utility>

#include "common/result.h"

namespace ds {

using TimePoint = std::chrono::system_clock::time_point;

enum class TimeUnit { kSecond, kMinute, kHour, kDay, kWeek, kMonth, kQuarter, kYear };

// "s", "m", "h", "d", "w", "M", "Q", "Y".
std::optional<TimeUnit> TimeUnitFromLetter(std::string_view s);
// The unit word at the end of s (秒 分 时 天 周 月 季度 年); its length in bytes goes to *len.
std::optional<TimeUnit> TimeUnitWordSuffix(std::string_view s, size_t* len);
// The start of the unit containing t in local time (weeks start on Monday); a second is t itself.
TimePoint StartOfUnit(TimeUnit u, TimePoint t);
// t plus n units, calendar units in local time (normalised as a calendar's date arithmetic).
TimePoint AddUnits(TimeUnit u, TimePoint t, int64_t n);

// One expansion of the metadata filter form: an instant, or the range [start, end).
struct RelativeTime {
  bool instant = false;
  TimePoint start;
  TimePoint end;
};
// The metadata filter form; a plain date-time text is an instant. Fails with "无法解析的时间:<text>"
// (or "时间周期转数字失败:<n>" for a count that is not a small whole number).
Result<RelativeTime> ParseRelativeTime(std::string_view text, TimePoint now);

// The SQL filter form "now[ ±N]U" / "nowzero[ ±N]U": [start, end). Units below a month of "nowzero"
// are counted from 0001-01-01 UTC.
Result<std::pair<TimePoint, TimePoint>> ParseRelativeRange(TimePoint now, std::string_view text);
// "nowinstant + 1d", "nowinstant - 1d", "nowinstant d": the day it names (local); nullopt otherwise.
std::optional<TimePoint> RelativeInstantDay(TimePoint now, std::string_view text);

}  // namespace ds
