// Turns a QueryOption into statements on one table. Nothing of the option becomes statement text
// except quoted identifiers, fixed function and format names, and numbers it gives as aggregate
// arguments; every value is a bound parameter.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "common/clock.h"
#include "metadb/detail/sql.h"
#include "metadb/query_option.h"

namespace ds::metadb::detail {

// The conditions of a filter (dynamic times expanded first), without "WHERE"; empty when none.
Sql BuildFilter(Dialect d, const nlohmann::json& filter, const Clock& clock);

struct SelectPlan {
  std::string from;                 // qualified table
  std::vector<std::string> select;  // select expressions; empty: every column
  bool distinct = false;
  Sql where;  // without "WHERE"
  std::vector<std::string> group_by;
  std::vector<std::string> order_by;
  std::optional<int64_t> limit;
  std::optional<int64_t> offset;

  Sql Rows() const;   // the rows of the page
  Sql Count() const;  // the number of rows of the filter scope (groups when grouped)
};

SelectPlan PlanSelect(Dialect d, const std::string& qualified_table, const TableDef& table,
                      const QueryOption& option, const Clock& clock);

}  // namespace ds::metadb::detail
