/*
 * Turns the key/value pairs of a partial update into a metadata row. FormatUpdateMap normalises
 * each key with LowerCamel to recognise the three enumeration keys, sends their values to the
 * matching converter, and copies other pairs under their original key. A converter answers nullopt
 * for a value it cannot take, which leaves the pair out of the row.
 */
#include "model/update_map.h"

#include <cctype>
#include <optional>

#include "model/bi_type.h"
#include "model/db_type.h"
#include "model/sync_mode.h"

namespace ds::model {
namespace {

using json = nlohmann::json;

bool IsInteger(const json& v) {
  return v.is_number_integer() || v.is_number_unsigned();
}

// Stored forms: SyncMode its number, DBType its text form, BIType its name.
std::optional<metadb::Value> ConvertSyncMode(const json& v) {
  if (v.is_string()) {
    auto m = model::SyncModeFromStored(v.get<std::string>());
    if (!m.ok()) return std::nullopt;
    return metadb::Value(static_cast<int64_t>(m.value()));
  }
  if (IsInteger(v)) {
    const int64_t n = v.get<int64_t>();
    // An integer out of range becomes 0 instead of dropping the key, unlike text: 5 is stored as
    // 0, while "5" gives nullopt.
    return metadb::Value(n == 1 || n == 2 ? n : int64_t{0});
  }
  return std::nullopt;
}

std::optional<metadb::Value> ConvertDriverType(const json& v) {
  if (v.is_string()) return metadb::Value(std::string(ToString(DBTypeFromString(v.get<std::string>()))));
  if (IsInteger(v)) {
    const int64_t n = v.get<int64_t>();
    // The range is checked before the cast: 14 and -1 are both stored as the text form of type 0.
    return metadb::Value(std::string(ToString(static_cast<DBType>(n >= 1 && n <= 13 ? n : 0))));
  }
  return std::nullopt;
}

std::optional<metadb::Value> ConvertBIType(const json& v) {
  if (v.is_string()) return metadb::Value(model::BITypeToStored(model::ParseBIType(v.get<std::string>())));
  if (IsInteger(v)) {
    const int64_t n = v.get<int64_t>();
    return metadb::Value(model::BITypeToStored(static_cast<model::BIType>(n >= 1 && n <= 6 ? n : 0)));
  }
  return std::nullopt;
}

}  // namespace

std::string LowerCamel(std::string_view key) {
  while (!key.empty() && std::isspace(static_cast<unsigned char>(key.front()))) key.remove_prefix(1);
  while (!key.empty() && std::isspace(static_cast<unsigned char>(key.back()))) key.remove_suffix(1);
  std::string out;
  // Set by a separator or digit and used up by the next letter: "sync_mode" gives "syncMode" and
  // "sync2mode" gives "sync2Mode". Other letters after the first keep their case, so "SYNC_MODE"
  // gives "sYNCMODE", which matches no special key.
  bool upper_next = false;
  for (size_t i = 0; i < key.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(key[i]);
    if (std::isalpha(c)) {
      if (i == 0)
        out += static_cast<char>(std::tolower(c));
      else
        out += upper_next ? static_cast<char>(std::toupper(c)) : static_cast<char>(c);
      upper_next = false;
    } else if (std::isdigit(c)) {
      out += static_cast<char>(c);
      upper_next = true;
    } else {
      upper_next = c == ' ' || c == '-' || c == '_' || c == '.';
    }
  }
  return out;
}

metadb::Row FormatUpdateMap(const KeyValues& pairs, const Clock& clock) {
  metadb::Row row;
  for (const auto& [k, v] : pairs) {
    const std::string camel = LowerCamel(k);
    std::optional<metadb::Value> converted;
    bool special = true;
    if (camel == "syncMode")
      converted = ConvertSyncMode(v);
    else if (camel == "driverType")
      converted = ConvertDriverType(v);
    else if (camel == "biType")
      converted = ConvertBIType(v);
    else
      special = false;
    if (!special) {
      row[k] = metadb::ValueFromJson(v);
      continue;
    }
    // Matters when k is already the lower-camel form: an unconvertible "syncMode" removes the
    // value an earlier "sync_mode" left, whereas an unconvertible "sync_mode" leaves an earlier
    // "syncMode" in place.
    row.erase(k);
    if (converted) row[camel] = *converted;
  }
  // Written last so that it overrides a lastEdit passed in the pairs.
  row["lastEdit"] = ToTime(clock.Now());
  return row;
}

}  // namespace ds::model
