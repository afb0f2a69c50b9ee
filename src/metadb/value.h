// Cells and rows of the metadata database: a bound statement argument or a read column is a Value;
// a record travels between a store and the client as a Row (column name to value). Plain value types.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace ds::metadb {

using Time = std::chrono::system_clock::time_point;

// Null, flag, integer, floating point, text, point in time.
using Value = std::variant<std::monostate, bool, int64_t, double, std::string, Time>;

using Row = std::map<std::string, Value>;

inline bool IsNull(const Value& v) {
  return v.index() == 0;
}

// Local-time texts used for storage on SQLite and for dynamic filter values:
// "2006-01-02 15:04:05" (with_fraction adds ".000000").
std::string FormatLocalTime(Time t, bool with_fraction = false);
// Local time with the zone offset, "2006-01-02 15:04:05.000000+08:00" (PostgreSQL parameters).
std::string FormatLocalTimeWithZone(Time t);
// Reads the date and date-time texts the databases and clients write: "2006", "2006-01",
// "2006-01-02", date and time separated by a blank or "T", optional fraction, optional "Z" or
// offset. Without a zone the text is local time.
std::optional<Time> ParseTimeText(std::string_view text);

// JSON number kinds are kept apart: integers become int64, other numbers double.
Value ValueFromJson(const nlohmann::json& j);
nlohmann::json ValueToJson(const Value& v);  // times as RFC 3339 local text

// Helpers for stores reading a Row.
std::string GetString(const Row& row, const std::string& column);
int64_t GetInt(const Row& row, const std::string& column);
double GetDouble(const Row& row, const std::string& column);
bool GetBool(const Row& row, const std::string& column);
std::optional<Time> GetTime(const Row& row, const std::string& column);

}  // namespace ds::metadb
