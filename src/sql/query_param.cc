/*
 * Converts view queries between their structs, JSON and stored text, and holds the rules for
 * operators and aliases. The nested to_json and from_json overloads call each other through the
 * JSON library, with QueryParam at the top. They report bad input by throwing, while
 * WhereFilterFromJson and QueryParamFromStored catch those JSON exceptions and return an Error.
 */
#include "sql/query_param.h"

#include <array>
#include <cctype>
#include <optional>

#include "common/json_error.h"
#include "common/json_text.h"
#include "dataset/json_util.h"

namespace ds::sql {
namespace {

using dataset::GetIf;
using nlohmann::json;

// Serves both directions, so an operator missing here can be neither written nor read. Names match
// exactly: "EQ" parses to kNone.
constexpr std::array<std::pair<Operator, std::string_view>, 18> kOps = {{
    {Operator::kEq, "eq"},
    {Operator::kNe, "ne"},
    {Operator::kGt, "gt"},
    {Operator::kGte, "gte"},
    {Operator::kLt, "lt"},
    {Operator::kLte, "lte"},
    {Operator::kIs, "is"},
    {Operator::kIsNot, "isnot"},
    {Operator::kIsIn, "isin"},
    {Operator::kNotIn, "notin"},
    {Operator::kIsNull, "isnull"},
    {Operator::kNotNull, "notnull"},
    {Operator::kBetween, "between"},
    {Operator::kNotBetween, "notbetween"},
    {Operator::kContains, "contains"},
    {Operator::kNotContains, "notcontains"},
    {Operator::kStartsWith, "startswith"},
    {Operator::kEndsWith, "endswith"},
}};

}  // namespace

// kNone has no entry and gives "", which ParseOperator turns back into kNone.
std::string_view OperatorName(Operator op) {
  for (const auto& [o, n] : kOps)
    if (o == op) return n;
  return "";
}

Operator ParseOperator(std::string_view name) {
  for (const auto& [o, n] : kOps)
    if (n == name) return o;
  return Operator::kNone;
}

// Lists the refusals, so an operator added later is accepted unless it is named here, and kNone is
// accepted too. WorkWithMeasure lists the acceptances and has the opposite default.
bool WorkWithDimension(Operator op) {
  switch (op) {
    case Operator::kGt:
    case Operator::kGte:
    case Operator::kLt:
    case Operator::kLte:
    case Operator::kBetween:
    case Operator::kNotBetween:
      return false;
    default:
      return true;
  }
}

bool WorkWithMeasure(Operator op) {
  switch (op) {
    case Operator::kEq:
    case Operator::kNe:
    case Operator::kGt:
    case Operator::kGte:
    case Operator::kLt:
    case Operator::kLte:
    case Operator::kIs:
    case Operator::kIsNot:
    case Operator::kIsNull:
    case Operator::kBetween:
    case Operator::kNotBetween:
      return true;
    default:
      return false;
  }
}

// Case is ignored, so "count" and "Count" both match; a field without an option never does.
bool SelectField::IsCountField() const {
  if (!Option) return false;
  std::string a = Option->Aggregator;
  for (char& c : a) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return a == "COUNT";
}

// An explicit alias wins, then "count" for a count of rows, then the caller's choice.
std::string SelectField::AliasName(std::string_view preferred) const {
  if (!Alias.empty()) return Alias;
  if (IsCountStar()) return "count";
  return std::string(preferred);
}

void to_json(json& j, const Operator& v) {
  j = std::string(OperatorName(v));
}
void from_json(const json& j, Operator& v) {
  // An unknown name or a value that is not a string becomes kNone instead of failing the whole
  // document.
  v = j.is_string() ? ParseOperator(j.get<std::string>()) : Operator::kNone;
}

void to_json(json& j, const ConditionField& v) {
  j = json{{"name", v.Name}, {"value", v.Value}, {"op", v.Op}};
}
void from_json(const json& j, ConditionField& v) {
  GetIf(j, "name", v.Name);
  // Copied as raw JSON of any type; an explicit null overwrites the value, while an absent key
  // leaves it alone.
  if (j.contains("value")) v.Value = j["value"];
  GetIf(j, "op", v.Op);
}

// Members at their default are left out to keep the JSON short; reading them back relies on the
// struct's defaults.
void to_json(json& j, const SelectFieldOption& v) {
  j = json{{"aggregator", v.Aggregator}};
  if (!v.DefaultValue.is_null()) j["defaultValue"] = v.DefaultValue;
  if (v.Distinct) j["distinct"] = true;
  if (v.Filter) j["filter"] = *v.Filter;
}
void from_json(const json& j, SelectFieldOption& v) {
  GetIf(j, "aggregator", v.Aggregator);
  GetIf(j, "defaultValue", v.DefaultValue);
  GetIf(j, "distinct", v.Distinct);
  // A null filter counts as absent. Without this test it would become an engaged, empty condition.
  if (j.contains("filter") && !j["filter"].is_null()) v.Filter = j["filter"].get<ConditionField>();
}

void to_json(json& j, const SelectField& v) {
  j = json{{"name", v.Name}};
  if (!v.Alias.empty()) j["alias"] = v.Alias;
  if (v.Option) j["option"] = *v.Option;
}
void from_json(const json& j, SelectField& v) {
  GetIf(j, "name", v.Name);
  GetIf(j, "alias", v.Alias);
  if (j.contains("option") && !j["option"].is_null()) v.Option = j["option"].get<SelectFieldOption>();
}

void to_json(json& j, const OrderByField& v) {
  j = json{{"name", v.Name}};
  if (v.Desc) j["desc"] = true;
}
void from_json(const json& j, OrderByField& v) {
  GetIf(j, "name", v.Name);
  GetIf(j, "desc", v.Desc);
}

// Null and object forms both give an empty filter; other forms are converted, and a mismatch comes
// back as an Error.
Result<WhereFilter> WhereFilterFromJson(const json& j) {
  if (j.is_null()) return WhereFilter{};
  if (j.is_object()) {
    // The older form; stored views that still carry it query without conditions.
    return WhereFilter{};
  }
  try {
    return j.get<WhereFilter>();
  } catch (const json::exception& e) {
    return Error::Plain(JsonErrorText(e));
  }
}

void to_json(json& j, const QueryParam& v) {
  j = json::object();
  if (!v.Fields.empty()) j["fields"] = v.Fields;
  if (!v.Where.empty()) j["where"] = v.Where;
  if (!v.Group.empty()) j["group"] = v.Group;
  // Tests presence, so a limit of 0 is written and survives a round trip.
  if (v.Limit) j["limit"] = *v.Limit;
  if (v.Offset) j["offset"] = *v.Offset;
  if (!v.Order.empty()) j["order"] = v.Order;
  j["echartType"] = v.EchartType;
  j["noGroupBy"] = v.NoGroupBy;
  if (!v.Stack.empty()) j["stack"] = v.Stack;
  if (!v.Drill.empty()) j["drill"] = v.Drill;
  if (!v.GroupAlias.empty()) j["groupAlias"] = v.GroupAlias;
}

void from_json(const json& j, QueryParam& v) {
  GetIf(j, "fields", v.Fields);
  if (j.contains("where")) {
    auto w = WhereFilterFromJson(j["where"]);
    // from_json can report failure only by throwing, so the Error is turned back into a JSON
    // exception for the caller to catch.
    if (!w.ok()) throw json::type_error::create(302, w.error().Text(), &j);
    v.Where = std::move(w).value();
  }
  GetIf(j, "group", v.Group);
  // A count of rows: a negative number would wrap to 2^64 and a fraction would be cut, so both are
  // refused rather than read as something the caller did not ask for.
  auto count = [&j](const char* key) -> std::optional<uint64_t> {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return std::nullopt;
    // Tested before the signed case, since a value above the int64 range is only held as unsigned.
    if (it->is_number_unsigned()) return it->get<uint64_t>();
    if (it->is_number_integer() && it->get<int64_t>() >= 0) return static_cast<uint64_t>(it->get<int64_t>());
    if (it->is_number_float()) {
      const double d = it->get<double>();
      // Accepts 20.0 as 20 and refuses 2.5, whose cast gives 2. The bound lies just below 2^64,
      // about 1.845e19, because casting a larger double is undefined; && makes sure the range is
      // tested before the cast.
      if (d >= 0 && d < 1.8e19 && d == static_cast<double>(static_cast<uint64_t>(d)))
        return static_cast<uint64_t>(d);
    }
    throw json::type_error::create(302, std::string(key) + " must be a whole number of at least 0", &j);
  };
  v.Limit = count("limit");
  v.Offset = count("offset");
  GetIf(j, "order", v.Order);
  GetIf(j, "echartType", v.EchartType);
  GetIf(j, "noGroupBy", v.NoGroupBy);
  GetIf(j, "stack", v.Stack);
  GetIf(j, "drill", v.Drill);
  GetIf(j, "groupAlias", v.GroupAlias);
}

// dump throws if a string is not valid UTF-8, and that exception reaches the caller.
std::string QueryParamToStored(const QueryParam& p) {
  return json(p).dump();
}

Result<QueryParam> QueryParamFromStored(std::string_view text) {
  json j = ParseJsonOrDiscarded(text);
  // Text that does not parse is caught here; JSON that parses but has the wrong shape fails in the
  // conversion below.
  if (j.is_discarded()) return Error::Plain("invalid JSON in stored query parameters");
  try {
    return j.get<QueryParam>();
  } catch (const json::exception& e) {
    return Error::Plain(JsonErrorText(e));
  }
}

}  // namespace ds::sql
