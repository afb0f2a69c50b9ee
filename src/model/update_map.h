// The update-map formatter applied to every partial update of a metadata store: the keys syncMode,
// driverType and biType (in any spelling whose lower-camel form is one of them, e.g. "sync_mode")
// get their enumeration's stored form under the lower-camel key; values that cannot be converted
// drop the key; every other key stays as given; lastEdit is set to now.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "common/clock.h"
#include "metadb/value.h"

namespace ds::model {

using KeyValues = std::vector<std::pair<std::string, nlohmann::json>>;

// Leading/trailing blanks removed, first character lower-cased, letters after a digit, blank, "-",
// "_" or "." upper-cased, everything that is neither letter nor digit removed.
std::string LowerCamel(std::string_view key);

metadb::Row FormatUpdateMap(const KeyValues& pairs, const Clock& clock);

}  // namespace ds::model
