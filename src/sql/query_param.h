// Query records of views and table-style queries: filter conditions and their operators, the two
// filter shapes, selected columns with their aggregation option, and QueryParam itself. Plain values.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"

namespace ds::sql {

enum class Operator {
  kNone,  // the empty operator: any unknown name reads as this
  kEq,
  kNe,
  kGt,
  kGte,
  kLt,
  kLte,
  kIs,
  kIsNot,
  kIsIn,
  kNotIn,
  kIsNull,
  kNotNull,
  kBetween,
  kNotBetween,
  kContains,
  kNotContains,
  kStartsWith,
  kEndsWith,
};

// The JSON name ("eq", "notcontains", ...); "" for kNone.
std::string_view OperatorName(Operator op);
// Exact (case-sensitive) name; anything else gives kNone.
Operator ParseOperator(std::string_view name);
bool WorkWithDimension(Operator op);
bool WorkWithMeasure(Operator op);

struct ConditionField {
  std::string Name;  // original column name or field id
  nlohmann::json Value;
  Operator Op = Operator::kNone;
  // A condition produced by conversions that name operators outside the enumeration ("in", ...);
  // kept so the failure message can name it.
  std::string RawOp;
};

// Groups of conditions: AND inside a group, OR between groups.
using WhereFilter = std::vector<std::vector<ConditionField>>;

struct ConditionList;
struct ConditionElement {
  std::optional<ConditionField> Cond;
  std::vector<ConditionList> List;  // one nested list when Cond is empty
};
// An AND (orType false) or OR node over conditions and nested lists; built by table-style queries.
struct ConditionList {
  bool orType = false;
  std::vector<ConditionElement> Elements;

  void Add(ConditionField c) { Elements.push_back(ConditionElement{std::move(c), {}}); }
  void Add(ConditionList l) { Elements.push_back(ConditionElement{std::nullopt, {std::move(l)}}); }
  bool IsEmpty() const { return Elements.empty(); }
};

struct SelectFieldOption {
  std::string Aggregator;       // AVG, SUM, MAX, MIN, LAST, FIRST, COUNT (any case)
  nlohmann::json DefaultValue;  // null: absent
  bool Distinct = false;
  std::optional<ConditionField> Filter;  // HAVING on the aggregated value; its name is not used
};

struct SelectField {
  std::string Name;  // original column name, field id, or "*"
  std::string Alias;
  std::optional<SelectFieldOption> Option;
  // Transient, chosen while a statement is built.
  std::string As{};
  std::string AliasExpression{};
  int Idx = 0;

  bool IsCountField() const;
  bool IsCountStar() const { return IsCountField() && Name == "*"; }
  // The own alias, else "count" for COUNT(*), else `preferred`.
  std::string AliasName(std::string_view preferred) const;
};

struct OrderByField {
  std::string Name;
  bool Desc = false;
};

struct QueryParam {
  std::vector<SelectField> Fields;
  WhereFilter Where;
  std::vector<std::string> Group;
  std::optional<uint64_t> Limit;
  std::optional<uint64_t> Offset;
  std::vector<OrderByField> Order;
  std::string EchartType;
  bool NoGroupBy = false;
  std::vector<std::string> Stack;
  std::vector<std::string> Drill;
  std::vector<std::string> GroupAlias;
  std::optional<ConditionList> FilterList;  // never serialised

  bool IsEmpty() const { return Fields.empty(); }
};

void to_json(nlohmann::json& j, const Operator& v);
void from_json(const nlohmann::json& j, Operator& v);
void to_json(nlohmann::json& j, const ConditionField& v);
void from_json(const nlohmann::json& j, ConditionField& v);
void to_json(nlohmann::json& j, const SelectFieldOption& v);
void from_json(const nlohmann::json& j, SelectFieldOption& v);
void to_json(nlohmann::json& j, const SelectField& v);
void from_json(const nlohmann::json& j, SelectField& v);
void to_json(nlohmann::json& j, const OrderByField& v);
void from_json(const nlohmann::json& j, OrderByField& v);
void to_json(nlohmann::json& j, const QueryParam& v);
void from_json(const nlohmann::json& j, QueryParam& v);
// An array of arrays of conditions; the older object form ({"conditions": [...], "or": ...}) reads
// as an empty filter.
Result<WhereFilter> WhereFilterFromJson(const nlohmann::json& j);

// Stored form: the JSON text.
std::string QueryParamToStored(const QueryParam& p);
Result<QueryParam> QueryParamFromStored(std::string_view text);

}  // namespace ds::sql
