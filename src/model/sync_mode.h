// How a dataset reaches its data, and the text forms of that mode. Plain values; thread-safe.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "common/result.h"

namespace ds::model {

enum SyncMode : int {
  SYNC_Illegal = 0,  // not set; illegal as a configured value
  SYNC_Direct = 1,   // queries run on the data source itself
  SYNC_Cron = 2,     // data read from the built-in data source
};

// The JSON input rule: 0..2, anything else "invalid sync mode %d".
Result<SyncMode> SyncModeFromInt(int64_t v);
// JSON input must be a number (then SyncModeFromInt); other JSON values fail.
Result<SyncMode> SyncModeFromJson(const nlohmann::json& j);
// Stored form: the decimal text of the number, e.g. "2".
inline std::string SyncModeToStored(SyncMode m) {
  return std::to_string(static_cast<int>(m));
}
// Reading a stored text or byte string: the decimal number, then the JSON input rule.
Result<SyncMode> SyncModeFromStored(std::string_view stored);
inline Result<SyncMode> SyncModeFromStored(int64_t stored) {
  return SyncModeFromInt(stored);
}

// nlohmann adapters: output is a JSON number; from_json throws nlohmann::json::other_error (501)
// for an out-of-range number and type_error for a non-number.
void to_json(nlohmann::json& j, const SyncMode& m);
void from_json(const nlohmann::json& j, SyncMode& m);

}  // namespace ds::model
