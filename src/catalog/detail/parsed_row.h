// What the model cache keeps for a group or an interface: the stored row and its parsed form, made
// once when the row enters the cache. Warm reads (every invocation looks its interface and group up)
// copy the parsed form instead of parsing the row's JSON texts again.
#pragma once

#include <memory>
#include <utility>

#include "common/result.h"

namespace ds::catalog::detail {

template <typename Row, typename Schema>
struct ParsedRow {
  Row row;
  Result<Schema> schema;  // the row's parse, or why it does not parse
};

template <typename Row, typename Schema, typename Parse>
std::shared_ptr<const ParsedRow<Row, Schema>> MakeParsedRow(Row row, Parse&& parse) {
  auto schema = parse(row);
  return std::make_shared<const ParsedRow<Row, Schema>>(
      ParsedRow<Row, Schema>{std::move(row), std::move(schema)});
}

// The row of a cached entry, sharing the entry's ownership.
template <typename Row, typename Schema>
std::shared_ptr<const Row> RowOf(const std::shared_ptr<const ParsedRow<Row, Schema>>& entry) {
  return std::shared_ptr<const Row>(entry, &entry->row);
}

}  // namespace ds::catalog::detail
