#include "metadb/detail/dynamic_time.h"

#include <fmt/format.h>

#include <ctime>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "common/log.h"
#include "metadb/value.h"

namespace ds::metadb::detail {
namespace {

using Time = ds::Time;

enum class Unit { kSecond, kMinute, kHour, kDay, kWeek, kMonth, kQuarter, kYear };

std::optional<Unit> UnitFromLetter(std::string_view s) {
  if (s == "s") return Unit::kSecond;
  if (s == "m") return Unit::kMinute;
  if (s == "h") return Unit::kHour;
  if (s == "d") return Unit::kDay;
  if (s == "w") return Unit::kWeek;
  if (s == "M") return Unit::kMonth;
  if (s == "Q") return Unit::kQuarter;
  if (s == "Y") return Unit::kYear;
  return std::nullopt;
}

// The unit word at the end of s, if any; its length in bytes goes to *len.
std::optional<Unit> UnitWordSuffix(std::string_view s, size_t* len) {
  static const std::pair<const char*, Unit> kWords[] = {
      {"季度", Unit::kQuarter}, {"秒", Unit::kSecond}, {"分", Unit::kMinute}, {"时", Unit::kHour},
      {"天", Unit::kDay},       {"周", Unit::kWeek},   {"月", Unit::kMonth},  {"年", Unit::kYear},
  };
  for (const auto& [w, u] : kWords) {
    std::string_view word(w);
    if (s.size() >= word.size() && s.substr(s.size() - word.size()) == word) {
      *len = word.size();
      return u;
    }
  }
  return std::nullopt;
}

std::tm Local(Time t) {
  std::time_t tt =
      std::chrono::system_clock::to_time_t(std::chrono::time_point_cast<std::chrono::seconds>(t));
  std::tm tm{};
  localtime_r(&tt, &tm);
  return tm;
}

Time FromTm(std::tm tm) {
  tm.tm_isdst = -1;
  return Time(std::chrono::seconds(mktime(&tm)));
}

// The start of the unit containing t; the second is t itself.
Time StartOf(Unit u, Time t) {
  if (u == Unit::kSecond) return t;
  std::tm tm = Local(t);
  tm.tm_sec = 0;
  if (u != Unit::kMinute) tm.tm_min = 0;
  if (u != Unit::kMinute && u != Unit::kHour) tm.tm_hour = 0;
  switch (u) {
    case Unit::kWeek:
      tm.tm_mday -= (tm.tm_wday + 6) % 7;  // back to Monday
      break;
    case Unit::kMonth:
      tm.tm_mday = 1;
      break;
    case Unit::kQuarter:
      tm.tm_mday = 1;
      tm.tm_mon = tm.tm_mon / 3 * 3;
      break;
    case Unit::kYear:
      tm.tm_mday = 1;
      tm.tm_mon = 0;
      break;
    default:
      break;
  }
  return FromTm(tm);
}

Time Add(Unit u, Time t, int64_t n) {
  using namespace std::chrono;
  switch (u) {
    case Unit::kSecond:
      return t + seconds(n);
    case Unit::kMinute:
      return t + minutes(n);
    case Unit::kHour:
      return t + hours(n);
    default:
      break;
  }
  const auto sub = t - time_point_cast<seconds>(t);
  std::tm tm = Local(t);
  switch (u) {
    case Unit::kDay:
      tm.tm_mday += static_cast<int>(n);
      break;
    case Unit::kWeek:
      tm.tm_mday += static_cast<int>(7 * n);
      break;
    case Unit::kMonth:
      tm.tm_mon += static_cast<int>(n);
      break;
    case Unit::kQuarter:
      tm.tm_mon += static_cast<int>(3 * n);
      break;
    case Unit::kYear:
      tm.tm_year += static_cast<int>(n);
      break;
    default:
      break;
  }
  return FromTm(tm) + sub;
}

nlohmann::json Range(Time a, Time b) {
  return nlohmann::json{{"$gte", FormatLocalTime(a)}, {"$lt", FormatLocalTime(b)}};
}

Result<int64_t> ParseCount(std::string_view s) {
  if (s.empty()) return Error::Plain(fmt::format("时间周期转数字失败:{}", s));
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9' || v > 1000000) return Error::Plain(fmt::format("时间周期转数字失败:{}", s));
    v = v * 10 + (c - '0');
  }
  return v;
}

std::vector<std::string_view> Fields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && s[i] == ' ') ++i;
    size_t j = i;
    while (j < s.size() && s[j] != ' ') ++j;
    if (j > i) out.push_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

Result<nlohmann::json> ExpandNow(std::string_view text, Time now) {
  auto f = Fields(text);
  const std::string_view head = f[0];
  auto bad = [&] { return Error::Plain(fmt::format("无法解析的时间:{}", text)); };
  if (f.size() == 2) {
    auto u = UnitFromLetter(f[1]);
    if (!u) return bad();
    Time start = StartOf(*u, now);
    if (head == "nowinstant") return nlohmann::json(FormatLocalTime(start));
    if (head == "now" || head == "nowzero") return Range(start, Add(*u, start, 1));
    return bad();
  }
  if (f.size() != 4 || (f[1] != "+" && f[1] != "-")) return bad();
  auto u = UnitFromLetter(f[3]);
  if (!u) return bad();
  DS_ASSIGN_OR_RETURN(int64_t n, ParseCount(f[2]));
  const bool plus = f[1] == "+";
  if (head == "nowinstant") return nlohmann::json(FormatLocalTime(Add(*u, StartOf(*u, now), plus ? n : -n)));
  if (head == "now") return plus ? Range(now, Add(*u, now, n)) : Range(Add(*u, now, -n), now);
  if (head == "nowzero") {
    Time start = StartOf(*u, now);
    return plus ? Range(start, Add(*u, start, n)) : Range(Add(*u, start, -n), start);
  }
  return bad();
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
  const Time now = ToTime(clock.Now());
  if (text == "今天") return Range(StartOf(Unit::kDay, now), Add(Unit::kDay, StartOf(Unit::kDay, now), 1));
  if (text == "昨天") return Range(Add(Unit::kDay, StartOf(Unit::kDay, now), -1), StartOf(Unit::kDay, now));
  if (text == "明天")
    return Range(Add(Unit::kDay, StartOf(Unit::kDay, now), 1), Add(Unit::kDay, StartOf(Unit::kDay, now), 2));
  if (text == "本周") return Range(StartOf(Unit::kWeek, now), Add(Unit::kWeek, StartOf(Unit::kWeek, now), 1));
  if (text == "上周")
    return Range(Add(Unit::kWeek, StartOf(Unit::kWeek, now), -1), StartOf(Unit::kWeek, now));
  if (text == "今年" || text == "去年" || text == "明年") {
    const int64_t shift = text == "今年" ? 0 : (text == "去年" ? -1 : 1);
    Time start = Add(Unit::kYear, StartOf(Unit::kMonth, now), shift);
    return Range(start, Add(Unit::kYear, start, 1));
  }
  if (text.starts_with("now")) return ExpandNow(text, now);
  if (text.starts_with("当前")) {
    size_t len = 0;
    auto u = UnitWordSuffix(text, &len);
    if (u && text.size() == 6 + len) {  // "当前" is 6 bytes
      Time start = StartOf(*u, now);
      return Range(start, Add(*u, start, 1));
    }
  }
  if (text.starts_with("前") || text.starts_with("后")) {
    const bool before = text.starts_with("前");
    std::string_view rest = text.substr(3);
    const bool from_now = rest.ends_with("当前");
    if (from_now) rest.remove_suffix(6);
    size_t len = 0;
    if (auto u = UnitWordSuffix(rest, &len)) {
      DS_ASSIGN_OR_RETURN(int64_t n, ParseCount(rest.substr(0, rest.size() - len)));
      Time base = from_now ? now : StartOf(*u, now);
      return before ? Range(Add(*u, base, -n), base) : Range(base, Add(*u, base, n));
    }
  }
  if (auto t = ParseTimeText(text)) return nlohmann::json(FormatLocalTime(*t));
  return Error::Plain(fmt::format("无法解析的时间:{}", text));
}

nlohmann::json ExpandDynamicTimes(const nlohmann::json& filter, const Clock& clock) {
  return ExpandMap(filter, clock, true);
}

}  // namespace ds::metadb::detail
