// Dynamic time values of filters ("今天", "now - 3 d", "前2月当前", …): expanded against a clock into
// a range {"$gte": start, "$lt": end} or a single time text "2006-01-02 15:04:05" (local time).
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "common/clock.h"
#include "common/result.h"

namespace ds::metadb::detail {

// The expansion of one text: a JSON object {"$gte", "$lt"} or a JSON string.
Result<nlohmann::json> ExpandTimeText(std::string_view text, const Clock& clock);

// Expands the time-column entries of a filter (also inside the maps of a top-level "$or" list and
// their "$and" lists). Texts that cannot be expanded are logged and left unchanged.
nlohmann::json ExpandDynamicTimes(const nlohmann::json& filter, const Clock& clock);

}  // namespace ds::metadb::detail
