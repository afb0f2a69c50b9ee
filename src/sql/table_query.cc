/*
 * Turns document-style query options into a QueryParam, and a filter object into a tree of
 * ConditionLists. QueryOption2QParam reads paging, sorting and projected columns itself, hands the
 * filter to QueryOption2ConditionList and finishes with groups and aggregated columns. One
 * FilterConverter walks the filter: its Convert recurses into nested objects while the current
 * column and the negation travel down as arguments. Pieces it rejects are left out and raise a
 * flag that is copied into the result, whereas FromJson and Parse report bad options as a failed
 * Result.
 */
#include "sql/table_query.h"

#include <array>
#include <cctype>
#include <cmath>

#include "common/json_text.h"
#include "common/log.h"
#include "common/relative_time.h"
#include "common/time_text.h"

namespace ds::sql {
namespace {

using nlohmann::json;

// Keys accepted inside a groupFields entry; SQLMethodName uses the same set to decide which names
// lose their "$" and go to upper case.
constexpr std::array<std::string_view, 7> kAggregators = {"$avg",  "$sum",   "$max",  "$min",
                                                          "$last", "$count", "$first"};
// $and, $or and $not are absent because Convert handles them before OperatorEntry consults this
// list.
constexpr std::array<std::string_view, 9> kOperators = {"$eq",  "$ne", "$gt",  "$gte",  "$lt",
                                                        "$lte", "$in", "$nin", "$regex"};

// Operator names and the names of their negations.
constexpr std::array<std::pair<std::string_view, std::string_view>, 13> kNegations = {{
    {"lt", "gte"},
    {"gte", "lt"},
    {"gt", "lte"},
    {"lte", "gt"},
    {"eq", "ne"},
    {"ne", "eq"},
    {"isin", "notin"},
    {"notin", "isin"},
    {"isnull", "notnull"},
    {"between", "notbetween"},
    {"notbetween", "between"},
    {"contains", "notcontains"},
    {"notcontains", "contains"},
}};

template <std::size_t N>
bool OneOf(const std::array<std::string_view, N>& set, std::string_view s) {
  for (auto v : set)
    if (v == s) return true;
  return false;
}

bool StartsWith(std::string_view s, std::string_view prefix) {
  // substr clamps the length, so a text shorter than the prefix just compares unequal.
  return s.substr(0, prefix.size()) == prefix;
}

// Numbers of the options arrive as doubles; whole ones are compared as integers so the literal reads
// as the client wrote it (1, not 1.0).
json Normalized(const json& v) {
  if (v.is_number_float()) {
    const double d = v.get<double>();
    // Below 2^53 a whole double converts to int64_t exactly. The checks also keep NaN, infinity
    // and huge values away from the cast, which is undefined for values the integer cannot hold.
    if (std::isfinite(d) && std::trunc(d) == d && std::fabs(d) < 9007199254740992.0)
      return static_cast<int64_t>(d);
    return v;
  }
  // Elements are normalised one by one, so [1.0, 2.5] becomes [1, 2.5].
  if (v.is_array()) {
    json out = json::array();
    for (const auto& e : v) out.push_back(Normalized(e));
    return out;
  }
  return v;
}

ConditionField Condition(const std::string& name, std::string_view op, json value) {
  ConditionField c;
  c.Name = name;
  c.Value = Normalized(value);
  c.Op = ParseOperator(op);
  // Names outside the enumeration ("in") are kept for the message that drops them later.
  if (c.Op == Operator::kNone) c.RawOp = std::string(op);
  return c;
}

// Holds the state of one filter conversion. Each step appends to the list it is given, and a
// negation is never stored as a node: it is pushed down until it reaches a condition, whose
// operator is then replaced.
class FilterConverter {
 public:
  explicit FilterConverter(Time now) : now_(now) {}

  bool flawed() const { return flawed_; }

  // `convertOneFilterObject2`: one entry of a filter object into `out`.
  void Convert(const std::string& key, const json& value, const std::string& column, bool negate,
               ConditionList& out) {
    if (key == "$and" || key == "$or") {
      // Under a negation the lists swap their kind, so NOT (a OR b) reads NOT a AND NOT b.
      ConditionList group;
      group.orType = (key == "$or") != negate;
      if (!value.is_array()) {
        flawed_ = true;
        return;
      }
      for (const auto& element : value) {
        if (!element.is_object()) {
          flawed_ = true;
          continue;
        }
        // The keys of one element are joined by AND, so under a negation this list becomes an OR:
        // NOT (a AND b) is NOT a OR NOT b.
        ConditionList inner;
        inner.orType = negate;
        for (const auto& [k, v] : element.items()) Convert(k, v, "", negate, inner);
        group.Add(std::move(inner));
      }
      out.Add(std::move(group));
      return;
    }
    if (key == "$not") {
      Not(value, column, negate, out);
      return;
    }
    // Must follow the checks for the logical keys, which also begin with "$" and would be rejected
    // as unknown operators.
    if (StartsWith(key, "$")) {
      OperatorEntry(key, value, column, negate, out);
      return;
    }
    ColumnKey(key, value, negate, out);
  }

 private:
  // A $not inside a negation negates back.
  void Not(const json& value, const std::string& column, bool negate, ConditionList& out) {
    if (!value.is_object()) {
      flawed_ = true;
      return;
    }
    // One entry is converted with the flag flipped: {"a": {"$not": {"$gt": 5}}} arrives with
    // column "a" and gives a lte 5. An empty object adds nothing and raises no flag.
    if (value.size() <= 1) {
      for (const auto& [k, v] : value.items()) Convert(k, v, column, !negate, out);
      return;
    }
    log::Warn("multiple conditions inside $not, parse as not between: {}", value.dump());
    const json* start = nullptr;
    const json* end = nullptr;
    // The prefixes also match $gte and $lte, so {"$gte": 1, "$lte": 5} gives notbetween [1, 5].
    // Both bounds must be present, or the condition is dropped.
    for (const auto& [k, v] : value.items()) {
      if (StartsWith(k, "$gt")) start = &v;
      if (StartsWith(k, "$lt")) end = &v;
    }
    if (start == nullptr || end == nullptr) {
      log::Warn("condition expected to be not between: {}", value.dump());
      flawed_ = true;
      return;
    }
    out.Add(Condition(column, negate ? "between" : "notbetween", json::array({*start, *end})));
  }

  void OperatorEntry(const std::string& key, const json& value, const std::string& column, bool negate,
                     ConditionList& out) {
    if (!OneOf(kOperators, key)) {
      log::Warn("queryOption中存在未知符号: {}", key);
      flawed_ = true;
      return;
    }
    std::string op;
    json v = value;
    // Null is accepted for $regex alone, where it becomes a null test.
    if (v.is_null()) {
      if (key != "$regex") {
        log::Warn("value is nil but operator is not $regex: {}", key);
        flawed_ = true;
        return;
      }
      op = "isnull";
    } else if (v.is_string() && key == "$regex") {
      // The text is not run as a pattern; its anchor picks the operator and is stripped. "^ab"
      // gives startswith "ab", "ab$" gives endswith "ab", and "ab" gives contains "ab".
      std::string text = v.get<std::string>();
      if (StartsWith(text, "^")) {
        op = "startswith";
        text.erase(0, text.find_first_not_of('^'));
      } else if (!text.empty() && text.back() == '$') {
        op = "endswith";
        const auto last = text.find_last_not_of('$');
        text.erase(last == std::string::npos ? 0 : last + 1);
      } else {
        op = "contains";
      }
      v = text;
    }
    if (v.is_string()) {
      const std::string& text = v.get_ref<const std::string&>();
      // A relative day is resolved against now_ here, so the condition carries a plain date text.
      // One that cannot be resolved drops the condition.
      if (text.size() >= 10 && StartsWith(text, "nowinstant")) {
        auto day = RelativeInstantDay(now_, text);
        if (!day) {
          log::Warn("无法处理相对时间: {}", text);
          flawed_ = true;
          return;
        }
        v = FormatLocalDate(ToTime(*day));
      }
    }
    // The null and regex branches have already chosen op. Otherwise it is the key without "$", as
    // in "gte" from "$gte"; $nin is the exception, since the negation table spells it "notin".
    if (op.empty()) op = key == "$nin" ? "notin" : key.substr(1);
    if (negate) {
      std::string_view negated;
      // "$nin" has become "notin" and turns into "isin" here. A name without an entry, such as
      // "startswith", drops the condition, because adding it unchanged would select the opposite
      // rows.
      for (const auto& [from, to] : kNegations)
        if (from == op) negated = to;
      if (negated.empty()) {
        log::Warn("{}无法取反", op);
        flawed_ = true;
        return;
      }
      op = std::string(negated);
    }
    out.Add(Condition(column, op, std::move(v)));
  }

  void ColumnKey(const std::string& key, const json& value, bool negate, ConditionList& out) {
    if (value.is_string()) {
      const std::string& text = value.get_ref<const std::string&>();
      // Such a text describes a range, so it is kept whole as the value of a between. The space in
      // each prefix keeps ordinary words like "nowhere" out.
      if (StartsWith(text, "now ") || StartsWith(text, "nowzero ")) {
        out.Add(Condition(key, negate ? "notbetween" : "between", value));
        return;
      }
    }
    // The entries share this column and get a list of their own: {"a": {"$gt": 1, "$lt": 5}} gives
    // a gt 1 AND a lt 5, and negated a lte 1 OR a gte 5.
    if (value.is_object()) {
      ConditionList inner;
      inner.orType = negate;
      for (const auto& [k, v] : value.items()) Convert(k, v, key, negate, inner);
      out.Add(std::move(inner));
      return;
    }
    // A negated direct value compares for inequality (a direct array is NOT IN, null IS NOT NULL).
    out.Add(Condition(key, negate ? "ne" : "eq", value));
  }

  Time now_;
  // Once set it stays set, so one dropped piece marks the whole conversion.
  bool flawed_ = false;
};

}  // namespace

// The base class reads its own keys first, and its error ends the call. A null useAugment counts
// as absent, while any other non-boolean is an error; a bad `where` also fails the whole parse.
Result<AugmentQueryOption> AugmentQueryOption::FromJson(const json& j) {
  DS_ASSIGN_OR_RETURN(metadb::QueryOption base, metadb::QueryOption::FromJson(j));
  AugmentQueryOption o;
  static_cast<metadb::QueryOption&>(o) = std::move(base);
  if (!j.is_object()) return o;
  if (auto it = j.find("useAugment"); it != j.end() && !it->is_null()) {
    if (!it->is_boolean()) return Error::Plain("query option: useAugment must be a boolean");
    o.useAugment = it->get<bool>();
  }
  if (auto it = j.find("where"); it != j.end()) {
    DS_ASSIGN_OR_RETURN(o.where, WhereFilterFromJson(*it));
  }
  return o;
}

Result<AugmentQueryOption> AugmentQueryOption::Parse(std::string_view text) {
  DS_ASSIGN_OR_RETURN(json j, ParseJsonText(text));
  return FromJson(j);
}

json AugmentQueryOption::ToJson() const {
  json j = metadb::QueryOption::ToJson();
  // False and empty are what FromJson assumes for missing keys, so they are not written.
  if (useAugment) j["useAugment"] = true;
  if (!where.empty()) j["where"] = where;
  return j;
}

std::string SQLMethodName(std::string_view op) {
  if (!OneOf(kAggregators, op)) return std::string(op);
  std::string out(op.substr(1));
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// The outer list keeps orType false, which joins the top-level keys by AND. nlohmann::json
// iterates objects in key order, so conditions follow that order. A filter that is no object gives
// an empty list without the flag.
ConvertedConditions QueryOption2ConditionList(const json& filter, Time now) {
  ConvertedConditions out;
  if (!filter.is_object()) return out;
  FilterConverter conv(now);
  for (const auto& [k, v] : filter.items()) conv.Convert(k, v, "", false, out.list);
  out.flawed = conv.flawed();
  return out;
}

ConvertedParam QueryOption2QParam(const AugmentQueryOption& option, Time now) {
  ConvertedParam out;
  QueryParam& p = out.param;
  if (option.skip && *option.skip >= 0) p.Offset = static_cast<uint64_t>(*option.skip);
  if (option.limit && *option.limit >= 0) p.Limit = static_cast<uint64_t>(*option.limit);
  auto add_order = [&](const metadb::SortSpec& spec) {
    // Direction 1 is ascending; every other value sorts descending.
    for (const auto& [name, dir] : spec) p.Order.push_back(OrderByField{name, dir != 1});
  };
  add_order(option.sort);
  for (const auto& s : option.sorts) add_order(s);

  ConvertedConditions conds = QueryOption2ConditionList(option.filter, now);
  out.flawed = conds.flawed;
  if (!conds.list.IsEmpty()) p.FilterList = std::move(conds.list);

  for (const auto& [key, value] : option.project.items()) {
    SelectField f;
    f.Name = key;
    p.Fields.push_back(std::move(f));
  }

  // Aggregation needs both parts. With only one of them, that part is ignored and the projected
  // columns stand alone.
  if (option.group_by.empty() || option.group_fields.empty()) {
    p.NoGroupBy = true;
    return out;
  }
  for (const auto& [key, value] : option.group_by.items()) {
    if (!value.is_string() || value.get_ref<const std::string&>().empty()) {
      out.flawed = true;
      continue;
    }
    // Drops the leading "$", so "$city" becomes "city"; the check above matters because substr(1)
    // throws on an empty string. Group and GroupAlias grow together, which keeps them the same
    // length as ViewSQL requires.
    p.Group.push_back(value.get<std::string>().substr(1));
    p.GroupAlias.push_back(key);
  }
  for (const auto& [key, value] : option.group_fields.items()) {
    if (!value.is_object()) {
      out.flawed = true;
      continue;
    }
    // Each output column takes one aggregator: the first usable entry ends the loop, and rejected
    // ones let it go on. {"avgPrice": {"$avg": "$price"}} gives field price, aggregator AVG and
    // alias avgPrice.
    for (const auto& [op, arg] : value.items()) {
      if (!OneOf(kAggregators, op)) {
        out.flawed = true;
        continue;
      }
      SelectField f;
      f.Alias = key;
      if (arg.is_string()) {
        const std::string& text = arg.get_ref<const std::string&>();
        if (text.empty()) {
          out.flawed = true;
          continue;
        }
        f.Name = text.substr(1);
        f.Option = SelectFieldOption{SQLMethodName(op), nullptr, false, std::nullopt};
      } else if (arg.is_number()) {
        if (op != "$sum") {
          out.flawed = true;
          continue;
        }
        // {"$sum": 1} counts the rows of each group.
        f.Name = "*";
        f.Option = SelectFieldOption{"COUNT", nullptr, false, std::nullopt};
      } else {
        continue;
      }
      p.Fields.push_back(std::move(f));
      break;
    }
  }
  return out;
}

// Goes depth first and passes each condition by reference, so a visitor can rewrite names or
// values in place.
void ForEachCondition(ConditionList& list, const std::function<void(ConditionField&)>& visit) {
  for (auto& e : list.Elements) {
    if (e.Cond) visit(*e.Cond);
    for (auto& l : e.List) ForEachCondition(l, visit);
  }
}

}  // namespace ds::sql
