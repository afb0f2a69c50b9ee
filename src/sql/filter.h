// Filter conditions, relative times and aggregates of view and table-style queries. A condition is
// rendered text with its own outer parentheses, e.g. ("c" = 'x'). Values reach the text only through
// the dialect's literals. Stateless functions; "now" comes from the injected clock.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "common/clock.h"
#include "common/result.h"
#include "dataset/records.h"
#include "sql/dialect.h"
#include "sql/query_param.h"

namespace ds::sql {

// Instants of the relative-time grammar (common/relative_time.h).
using Time = std::chrono::system_clock::time_point;

struct ExprEnv {
  const Dialect& dialect;
  const Clock& clock;
};

// Joins conditions: none gives "", one stands alone, several are "(a OP b ...)".
std::string JoinConditions(const std::vector<std::string>& conds, std::string_view op);

// The SQL condition for one condition over a column expression.
Result<std::string> FilterExpression(const ExprEnv& env, std::string_view column, const ConditionField& cond);
// FilterExpression with a column that must be present ("nil field identifier").
Result<std::string> ToExpression(const ExprEnv& env, const std::string* column, const ConditionField& cond);

// Start and end of a relative range such as "now - 7d" or "nowzero M".
Result<std::pair<Time, Time>> ParseTimeDuration(Time now, std::string_view text);
// "nowinstant + 1d", "nowinstant - 1d" and "nowinstant d" become a local date text; else unchanged.
nlohmann::json releventTimeValue(Time now, const nlohmann::json& value);

// Turns a condition's name into a column expression, or fails.
using Cond2Col = std::function<Result<std::string>(const ConditionField&)>;
// The condition of a whole tree; "" when nothing remains.
Result<std::string> ToExpression(const ExprEnv& env, const ConditionList& list, const Cond2Col& mapper);

// Column expression of a dataset field: its prepared computed expression, else «T».«originalName».
std::string FieldColumn(const Dialect& d, const dataset::DatasetField& f);

// WHERE of a view filter (groups ORed, conditions ANDed); "" for none.
Result<std::string> WhereExpWF(const ExprEnv& env, const std::vector<dataset::DatasetField>& fields,
                               const WhereFilter& where);
// WHERE of a condition tree, names resolved among the dataset's fields.
Result<std::string> WhereExpCL(const ExprEnv& env, const std::vector<dataset::DatasetField>& fields,
                               const ConditionList& list);
// The tree when the query has one, else the view filter. Zero or one condition.
Result<std::vector<std::string>> WhereExp(const ExprEnv& env,
                                          const std::vector<dataset::DatasetField>& fields,
                                          const QueryParam& param);

// Aggregate of a selected column over `column` (empty: no column expression).
Result<std::string> AggregationExp(const Dialect& d, std::string_view column, const SelectField& field);
// HAVING conditions of the columns whose option carries a filter, in order.
Result<std::vector<std::string>> HavingExp(const ExprEnv& env, const std::vector<SelectField>& fields);

}  // namespace ds::sql
