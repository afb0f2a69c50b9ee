/*
 * Converts cells to and from JSON and reads typed values out of a Row. The getters share one
 * pattern: they find the column, try the cell kinds they can convert, and otherwise return a
 * neutral result. Absent, null and inconvertible cells therefore look alike to the caller, who
 * must search the Row itself to tell them apart.
 */
#include "metadb/value.h"

#include <fmt/format.h>

#include <cctype>
#include <charconv>

namespace ds::metadb {

Value ValueFromJson(const nlohmann::json& j) {
  switch (j.type()) {
    case nlohmann::json::value_t::null:
      return Value{};
    case nlohmann::json::value_t::boolean:
      return j.get<bool>();
    case nlohmann::json::value_t::number_integer:
      return j.get<int64_t>();
    case nlohmann::json::value_t::number_unsigned: {
      auto u = j.get<uint64_t>();
      // INT64_MAX itself still fits; one more, 9223372036854775808, becomes a double, which keeps
      // the magnitude where a cast would turn it negative.
      if (u > static_cast<uint64_t>(INT64_MAX)) return static_cast<double>(u);
      return static_cast<int64_t>(u);
    }
    case nlohmann::json::value_t::number_float:
      return j.get<double>();
    case nlohmann::json::value_t::string:
      return j.get<std::string>();
    // Arrays and objects are stored as their JSON text. ValueToJson gives that text back as a
    // string, not as the structure.
    default:
      return j.dump();
  }
}

nlohmann::json ValueToJson(const Value& v) {
  if (IsNull(v)) return nullptr;
  if (auto* b = std::get_if<bool>(&v)) return *b;
  if (auto* i = std::get_if<int64_t>(&v)) return *i;
  if (auto* d = std::get_if<double>(&v)) return *d;
  if (auto* s = std::get_if<std::string>(&v)) return *s;
  if (auto* b = std::get_if<Bytes>(&v)) return std::string(b->begin(), b->end());
  // Time is the one kind left here; std::get would throw for a kind added to Value without a
  // branch above.
  return FormatRfc3339Local(std::get<Time>(v));
}

std::string GetString(const Row& row, const std::string& column) {
  auto it = row.find(column);
  if (it == row.end()) return {};
  if (auto* s = std::get_if<std::string>(&it->second)) return *s;
  if (auto* i = std::get_if<int64_t>(&it->second)) return std::to_string(*i);
  if (auto* d = std::get_if<double>(&it->second)) return fmt::format("{}", *d);
  if (auto* b = std::get_if<bool>(&it->second)) return *b ? "true" : "false";
  if (auto* t = std::get_if<Time>(&it->second)) return FormatLocalTime(*t);
  if (auto* b = std::get_if<Bytes>(&it->second)) return std::string(b->begin(), b->end());
  return {};
}

int64_t GetInt(const Row& row, const std::string& column) {
  auto it = row.find(column);
  if (it == row.end()) return 0;
  if (auto* i = std::get_if<int64_t>(&it->second)) return *i;
  if (auto* d = std::get_if<double>(&it->second)) return static_cast<int64_t>(*d);
  if (auto* b = std::get_if<bool>(&it->second)) return *b;
  if (auto* s = std::get_if<std::string>(&it->second)) {
    // Stays 0 when the text has no leading number or overflows. "12abc" gives 12, but from_chars
    // accepts neither leading spaces nor a plus sign.
    int64_t v = 0;
    std::from_chars(s->data(), s->data() + s->size(), v);
    return v;
  }
  return 0;
}

double GetDouble(const Row& row, const std::string& column) {
  auto it = row.find(column);
  if (it == row.end()) return 0;
  if (auto* d = std::get_if<double>(&it->second)) return *d;
  if (auto* i = std::get_if<int64_t>(&it->second)) return static_cast<double>(*i);
  if (auto* s = std::get_if<std::string>(&it->second)) return std::strtod(s->c_str(), nullptr);
  return 0;
}

bool GetBool(const Row& row, const std::string& column) {
  auto it = row.find(column);
  if (it == row.end()) return false;
  if (auto* b = std::get_if<bool>(&it->second)) return *b;
  if (auto* i = std::get_if<int64_t>(&it->second)) return *i != 0;
  // Exact, lower-case matches only, the same three texts that the bool codec of Record accepts.
  if (auto* s = std::get_if<std::string>(&it->second)) return *s == "1" || *s == "t" || *s == "true";
  return false;
}

std::optional<Time> GetTime(const Row& row, const std::string& column) {
  auto it = row.find(column);
  if (it == row.end()) return std::nullopt;
  if (auto* t = std::get_if<Time>(&it->second)) return *t;
  // Times held as text are parsed here; text that does not parse gives nullopt, like an absent
  // column.
  if (auto* s = std::get_if<std::string>(&it->second)) return ParseTimeText(*s);
  return std::nullopt;
}

}  // namespace ds::metadb
