// The one point-in-time type of the service's stored and exchanged values, and its text forms: the
// database layouts ("2006-01-02 15:04:05[.ffffff]", with "T" or a zone), local time for storage on
// zone-less columns and for dynamic filter values, RFC 3339 for JSON. Every module reads and writes
// date-time texts through these functions.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace ds {

// Microsecond resolution keeps every date the databases hold (year 1 to 9999) representable.
using Time = std::chrono::sys_time<std::chrono::microseconds>;

inline Time ToTime(std::chrono::system_clock::time_point t) {
  return std::chrono::floor<std::chrono::microseconds>(t);
}

// How a text without a zone is read: as UTC or as the process's local time.
enum class Zone { kUtc, kLocal };

// Reads "YYYY", "YYYY-MM", "YYYY-MM-DD", then optionally a blank or "T" and "hh:mm[:ss]", a fraction
// after "." or ",", and "Z" or an offset "+hh", "+hhmm", "+hh:mm". Surrounding blanks are ignored.
// A zone-less text is read in `zone`. "0000-00-00…" (MySQL's zero date) gives year 1; impossible
// dates ("2024-02-30") give nullopt.
std::optional<Time> ParseDateTime(std::string_view text, Zone zone = Zone::kUtc);
// Local time; the reading of stored zone-less texts and of clients' texts.
inline std::optional<Time> ParseTimeText(std::string_view text) {
  return ParseDateTime(text, Zone::kLocal);
}

// "YYYY-MM-DD hh:mm:ss.ffffff" in UTC.
std::string FormatDateTime(Time t);
// Local time "2006-01-02 15:04:05" (with_fraction adds ".000000").
std::string FormatLocalTime(Time t, bool with_fraction = false);
// Local time with the zone offset, "2006-01-02 15:04:05.000000+08:00".
std::string FormatLocalTimeWithZone(Time t);
// RFC 3339 in local time with microseconds and offset: "2006-01-02T15:04:05.000000+08:00".
std::string FormatRfc3339Local(Time t);
// RFC 3339 in local time, whole seconds, "Z" for a zero offset: "2006-01-02T15:04:05+08:00".
std::string FormatRfc3339LocalSeconds(Time t);
// RFC 3339 in UTC with the fraction's trailing zeros dropped: "2006-01-02T07:04:05.5Z".
std::string FormatRfc3339Utc(Time t);

// RFC 3339 in local time, "Z" when the offset is zero: "2006-01-02T15:04:05+08:00"; with `fraction`
// the microseconds follow, trailing zeros cut, when the instant has any.
std::string FormatRfc3339(Time t, bool fraction = false);
// Strict RFC 3339: "YYYY-MM-DDThh:mm:ss", an optional fraction (digits past microseconds are cut)
// and "Z" or "+hh:mm"/"-hh:mm". Anything else gives nullopt.
std::optional<Time> ParseRfc3339(std::string_view text);

// The time members of records: an unset time is held as Time{} and written as the zero time
// "0001-01-01T00:00:00Z", which (in any offset) reads back as Time{}; others as FormatRfc3339 with
// the fraction.
inline constexpr std::string_view kZeroTimeText = "0001-01-01T00:00:00Z";
std::string FormatRecordTime(Time t);
std::optional<Time> ParseRecordTime(std::string_view text);
// "2006-01-02" of local time.
std::string FormatLocalDate(Time t);

}  // namespace ds
