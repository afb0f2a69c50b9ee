// QueryOption: the table-query record of list requests (filter, projection, sort, paging, counting,
// distinct values, grouping), decoded from the JSON that clients send or built by stores, e.g.
//   QueryOption o; o.filter = {{"id", {{"$in", ids}}}};
// Filter operators: "$eq" "$ne" "$gt" "$gte" "$lt" "$lte" "$in" "$nin" "$regex" "$exists" "$or"
// "$and" "$not"; a key "a.b" compares the member b of the JSON text in column a.
// Plain value type.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/result.h"

namespace ds::metadb {

// Column name to 1 (ascending) or -1 (descending); other values add no order.
using SortSpec = std::vector<std::pair<std::string, int64_t>>;

struct QueryOption {
  std::optional<int64_t> limit;
  std::optional<int64_t> skip;
  SortSpec sort;
  nlohmann::json filter = nlohmann::json::object();
  bool with_count = false;
  nlohmann::json project = nlohmann::json::object();  // keys are the selected columns
  nlohmann::json group_by = nlohmann::json::object();
  nlohmann::json group_fields = nlohmann::json::object();
  bool without_body = false;
  bool with_tags = false;
  nlohmann::json distinct = nlohmann::json::object();
  std::vector<SortSpec> sorts;

  // Decodes the JSON form (keys "limit", "skip", "sort", "filter", "withCount", "project", "groupBy",
  // "groupFields", "withoutBody", "withTags", "distinct", "sorts"). Numbers inside filter, project,
  // groupBy, groupFields and distinct become doubles; sort values must be integers. Absent keys keep
  // their defaults; a value of the wrong kind is an error.
  static Result<QueryOption> FromJson(const nlohmann::json& j);
  static Result<QueryOption> Parse(std::string_view text);
  nlohmann::json ToJson() const;

  // A filter of plain equalities, e.g. FromPairs({{"name", "x"}, {"type", "db"}}).
  static QueryOption Where(nlohmann::json filter) {
    QueryOption o;
    o.filter = std::move(filter);
    return o;
  }
};

}  // namespace ds::metadb
