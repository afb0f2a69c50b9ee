// The text forms of a record's creation time: what clients may send (layout chosen by the text's
// length; any zone written is matched but not applied: the time is always local) and the RFC 3339 text
// answers carry.
#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace ds::catalog {

using TimePoint = std::chrono::system_clock::time_point;

std::optional<TimePoint> ParseCreateTime(const std::string& text);
// "YYYY-MM-DD hh:mm:ss" in local time (the createTime values of list filters).
std::optional<TimePoint> ParseLocalDateTime(const std::string& text);
// RFC 3339 in local time without a fraction: date, "T", time, then "Z" or the offset.
std::string FormatCreateTime(TimePoint t);

}  // namespace ds::catalog
