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

#include "common/time_text.h"
#include "sqldb/value.h"

namespace ds::metadb {

// The cells of the metadata database are those of every database client (sqldb::Value), and its
// times the service's one Time.
using Time = ds::Time;
using Value = sqldb::Value;
using sqldb::Bytes;
using sqldb::IsNull;

using Row = std::map<std::string, Value>;

// The date-time texts (local time for storage on SQLite and for dynamic filter values) are those of
// common/time_text.h.
using ds::FormatLocalTime;
using ds::FormatLocalTimeWithZone;
using ds::ParseTimeText;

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
