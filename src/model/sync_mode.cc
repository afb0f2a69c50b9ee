/*
 * Converts integers, JSON values and stored text to a SyncMode. Numbers pass through the range
 * check of SyncModeFromInt; stored text is parsed to JSON first and then follows the JSON path.
 * Failures travel as Result errors, except in from_json, which throws the exceptions nlohmann
 * callers expect.
 */
#include "model/sync_mode.h"

#include <fmt/format.h>

#include <charconv>
#include <nlohmann/json.hpp>

#include "common/json_text.h"

namespace ds::model {

Result<SyncMode> SyncModeFromInt(int64_t v) {
  // Zero passes, so SYNC_Illegal is a possible result here; a caller that needs a configured mode
  // has to check for it.
  if (v < 0 || v > 2) return Error::Plain(fmt::format("invalid sync mode {}", v));
  return static_cast<SyncMode>(v);
}

Result<SyncMode> SyncModeFromJson(const nlohmann::json& j) {
  if (j.is_number_integer()) return SyncModeFromInt(j.get<int64_t>());
  if (j.is_number_unsigned()) {
    const auto u = j.get<uint64_t>();
    return u > 2 ? Error::Plain(fmt::format("invalid sync mode {}", u))
                 : SyncModeFromInt(static_cast<int64_t>(u));
  }
  return Error::Plain("cannot read a sync mode from a JSON " + std::string(j.type_name()));
}

Result<SyncMode> SyncModeFromStored(std::string_view stored) {
  // The stored text is read as JSON, so surrounding blanks are tolerated and anything else fails.
  nlohmann::json j = ParseJsonOrDiscarded(stored);
  if (j.is_discarded()) return Error::Plain("invalid stored sync mode: " + std::string(stored));
  // The text 2 gives a mode, while the same digit inside JSON quotes is a string and fails.
  return SyncModeFromJson(j);
}

void to_json(nlohmann::json& j, const SyncMode& m) {
  j = static_cast<int>(m);
}

void from_json(const nlohmann::json& j, SyncMode& m) {
  if (!j.is_number_integer()) throw nlohmann::json::type_error::create(302, "sync mode must be a number", &j);
  auto r = SyncModeFromJson(j);
  if (!r.ok()) throw nlohmann::json::other_error::create(501, r.error().Text(), &j);
  m = *r;
}

}  // namespace ds::model
