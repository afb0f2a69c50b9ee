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

// What "op range" means as conditions on the column, for a range [start, end): inside it for
// equality and membership, outside it for their negations, and for an order comparison the side
// of the whole range ("after today" starts tomorrow). Members that hold no time ("$regex",
// "$exists", "$or", "$and") are never expanded.
std::vector<std::pair<std::string, nlohmann::json>> RangeReading(const std::string& op,
                                                                 const nlohmann::json& range) {
  const nlohmann::json& start = range["$gte"];
  const nlohmann::json& end = range["$lt"];
  if (op == "$gte") return {{"$gte", start}};
  if (op == "$gt") return {{"$gte", end}};
  if (op == "$lt") return {{"$lt", start}};
  if (op == "$lte") return {{"$lt", end}};
  if (op == "$ne" || op == "$nin" || op == "$not") return {{"$not", range}};  // C < start or C >= end
  return {{"$gte", start}, {"$lt", end}};  // "$eq", "$in" and keys read as equality
}

// A time-column value: a text is replaced by its expansion; in a map each text member (and each
// text member of a "$not" map) is replaced by its reading. A condition whose operator the map
// already holds goes to an "$and" list of the field, so no condition is lost.
nlohmann::json ExpandValue(const std::string& field, const nlohmann::json& v, const Clock& clock) {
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
  std::vector<std::pair<std::string, nlohmann::json>> conds;
  for (const auto& [k, m] : v.items()) {
    if (k == "$not" && m.is_object()) {
      conds.emplace_back(k, ExpandValue(field, m, clock));
      continue;
    }
    std::optional<nlohmann::json> e;
    if (m.is_string() && k != "$regex" && k != "$exists" && k != "$or" && k != "$and")
      e = expand(m.get<std::string>());
    if (!e || e->is_string()) {
      conds.emplace_back(k, e ? *e : m);
      continue;
    }
    for (auto& c : RangeReading(k, *e)) conds.push_back(std::move(c));
  }
  nlohmann::json out = nlohmann::json::object();
  nlohmann::json more = nlohmann::json::array();
  for (auto& [k, c] : conds) {
    if (out.contains(k))
      more.push_back({{field, {{k, std::move(c)}}}});
    else
      out[k] = std::move(c);
  }
  if (!more.empty()) {
    if (out.contains("$and")) more.push_back({{field, {{"$and", out["$and"]}}}});
    out["$and"] = std::move(more);
  }
  return out;
}

nlohmann::json ExpandMap(const nlohmann::json& m, const Clock& clock, bool top) {
  if (!m.is_object()) return m;
  nlohmann::json out = m;
  for (auto& [k, v] : out.items()) {
    if (TimeKeys().count(k)) {
      v = ExpandValue(k, v, clock);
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
