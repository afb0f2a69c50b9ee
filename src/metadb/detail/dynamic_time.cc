#include "metadb/detail/dynamic_time.h"

#include <fmt/format.h>

#include <ctime>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "common/log.h"
#include "common/relative_time.h"
#include "metadb/value.h"

namespace ds::metadb::detail {
namespace {

nlohmann::json Range(TimePoint a, TimePoint b) {
  return nlohmann::json{{"$gte", FormatLocalTime(ToTime(a))}, {"$lt", FormatLocalTime(ToTime(b))}};
}

const std::set<std::string>& TimeKeys() {
  static const std::set<std::string> k = {"time",        "startTime",         "endTime",     "printTime",
                                          "handleTime",  "modifyTime",        "updateTime",  "createTime",
                                          "exportTime",  "processTime",       "confirmTime", "timeoutTime",
                                          "connectTime", "createTime_default"};
  return k;
}

// A time-column value: a text is replaced by its expansion; in a map each text member is. A range
// given to a "$gt"/"$gte" member contributes its start, to "$lt"/"$lte" its end; any other member
// is replaced by the range itself.
nlohmann::json ExpandValue(const nlohmann::json& v, const Clock& clock) {
  auto expand = [&](const std::string& text) -> std::optional<nlohmann::json> {
    auto r = ExpandTimeText(text, clock);
    if (!r.ok()) {
      log::Error("时间字段解析失败:{}", r.error().Text());
      return std::nullopt;
    }
    return std::move(r).value();
  };
  if (v.is_string()) {
    auto e = expand(v.get<std::string>());
    return e ? *e : v;
  }
  if (!v.is_object()) return v;
  nlohmann::json out = nlohmann::json::object();
  for (const auto& [k, m] : v.items()) {
    if (!m.is_string()) {
      out[k] = m;
      continue;
    }
    auto e = expand(m.get<std::string>());
    if (!e) {
      out[k] = m;
    } else if (e->is_string()) {
      out[k] = *e;
    } else if (k == "$gt" || k == "$gte") {
      out[k] = (*e)["$gte"];
    } else if (k == "$lt" || k == "$lte") {
      out[k] = (*e)["$lt"];
    } else {
      out["$gte"] = (*e)["$gte"];
      out["$lt"] = (*e)["$lt"];
    }
  }
  return out;
}

nlohmann::json ExpandMap(const nlohmann::json& m, const Clock& clock, bool top) {
  if (!m.is_object()) return m;
  nlohmann::json out = m;
  for (auto& [k, v] : out.items()) {
    if (TimeKeys().count(k)) {
      v = ExpandValue(v, clock);
    } else if ((k == "$or" && top) || (k == "$and" && !top)) {
      if (v.is_array()) {
        for (auto& e : v) e = ExpandMap(e, clock, false);
      }
    }
  }
  return out;
}

}  // namespace

Result<nlohmann::json> ExpandTimeText(std::string_view text, const Clock& clock) {
  DS_ASSIGN_OR_RETURN(RelativeTime t, ParseRelativeTime(text, clock.Now()));
  if (t.instant) return nlohmann::json(FormatLocalTime(ToTime(t.start)));
  return Range(t.start, t.end);
}

nlohmann::json ExpandDynamicTimes(const nlohmann::json& filter, const Clock& clock) {
  return ExpandMap(filter, clock, true);
}

}  // namespace ds::metadb::detail
