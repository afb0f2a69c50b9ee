// Table-style queries on datasets: the platform's table-query options (`AugmentQueryOption`, a
// `QueryOption` in a document-query style with "$" operators) translated into view query parameters
// (`QueryParam`) and a condition tree (`ConditionList`). The conversion never fails: what cannot be
// converted is left out, logged as a warning, and reported through the `flawed` flag, so the query
// runs with what could be converted. Names stay the caller's column keys; resolving them to fields is
// the caller's step. Pure functions ("now" is passed in); thread-safe.
//
//   DS_ASSIGN_OR_RETURN(auto opt, sql::AugmentQueryOption::Parse(R"({"filter": {"a": {"$gt": 1}}})"));
//   auto [param, flawed] = sql::QueryOption2QParam(opt, clock.Now());
#pragma once

#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>

#include "common/result.h"
#include "metadb/query_option.h"
#include "sql/filter.h"
#include "sql/query_param.h"

namespace ds::sql {

// A `QueryOption` with two further keys, `useAugment` and `where`; they, `withCount`, `withoutBody`,
// `withTags` and `distinct` are read and have no effect on a table query.
struct AugmentQueryOption : metadb::QueryOption {
  bool useAugment = false;
  WhereFilter where;

  // True when `project`, `groupBy` and `groupFields` are all empty.
  bool IsEmpty() const { return project.empty() && group_by.empty() && group_fields.empty(); }

  static Result<AugmentQueryOption> FromJson(const nlohmann::json& j);
  static Result<AugmentQueryOption> Parse(std::string_view text);
  nlohmann::json ToJson() const;
};

// `SQLMethodName`: "$avg", "$sum", "$max", "$min", "$last", "$count", "$first" give "AVG", "SUM",
// "MAX", "MIN", "LAST", "COUNT", "FIRST"; anything else is returned unchanged.
std::string SQLMethodName(std::string_view op);

struct ConvertedParam {
  QueryParam param;
  bool flawed = false;
};
// `QueryOption2QParam`: skip and limit (when 0 or more), the order of `sort` then `sorts`, the
// condition tree of `filter`, one column per `project` key, and groups with aggregated columns when
// both `groupBy` and `groupFields` have entries (otherwise `NoGroupBy`).
ConvertedParam QueryOption2QParam(const AugmentQueryOption& option, Time now);

struct ConvertedConditions {
  ConditionList list;  // an AND list
  bool flawed = false;
};
// `QueryOption2ConditionList`: the filter object as a condition tree. A negation ("$not") reaches
// every condition below it: operators are replaced by their opposites, direct values compare with
// "ne", and AND and OR lists swap (NOT (a OR b) is NOT a AND NOT b). Operators the filter
// expressions cannot write ("in", "notin", "isin") are kept here and dropped when the statement is
// built; a value given directly as an array compares with "eq", which is written as IN.
ConvertedConditions QueryOption2ConditionList(const nlohmann::json& filter, Time now);

// Calls `visit` on every condition of the tree, all nesting levels included.
void ForEachCondition(ConditionList& list, const std::function<void(ConditionField&)>& visit);

}  // namespace ds::sql
