// Text forms of instants in the process's local time zone (TZ), as the JSON records and the
// relative-time filters write them. Thread-safe (uses the reentrant libc conversions).
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace ds::dataset {

using Time = std::chrono::system_clock::time_point;

// 2006-01-02T15:04:05+08:00 (numeric offset, "Z" for UTC); nanoseconds appended (trailing zeros cut)
// when `fraction` is set and the instant has any.
std::string FormatRfc3339(Time t, bool fraction = false);
// Reads RFC 3339 with an optional fraction and a "Z" or numeric offset; instants the clock cannot
// hold (about 292 years either side of 1970) fail.
std::optional<Time> ParseRfc3339(std::string_view text);

// The time members of the records: an unset time is held as Time{} and written as the zero time
// "0001-01-01T00:00:00Z", which (in any offset) reads back as Time{}; others as FormatRfc3339 with
// the fraction.
inline constexpr std::string_view kZeroTimeText = "0001-01-01T00:00:00Z";
std::string FormatRecordTime(Time t);
std::optional<Time> ParseRecordTime(std::string_view text);
// 2006-01-02 of local time.
std::string FormatLocalDate(Time t);

}  // namespace ds::dataset
