// Reading the cells of a query result: every column has a BIType code (or -1 when the database
// reported no column types) and the value-conversion map decides how a cell of that code is read
// and what value it becomes. Pure functions over immutable tables; thread-safe.
#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "sql/translator.h"
#include "sqldb/value.h"

namespace ds::provider {

// A converted row: one JSON value per result column (texts, integers, floats, booleans, null; times
// as RFC 3339 texts with fractional seconds).
using Row = std::vector<nlohmann::json>;
using Rows = std::vector<Row>;

// `dataExtractorMap`: converts one cell read as the code prescribes. Codes 0 to 4 read nullable
// text, time, integer, float and boolean (NULL gives null); every other code reads raw bytes as text
// (NULL and zero-length bytes give ""). A cell that cannot be read as its code fails.
Result<nlohmann::json> ConvertCell(int code, const sqldb::Value& cell);

// `ExtractData1`: converts every row. A cell that cannot be read stops the reading: the rows before
// it are kept in `out` and the error is returned.
Status ExtractData1(const std::vector<int>& codes, const std::vector<std::vector<sqldb::Value>>& rows,
                    Rows& out);

// `Extract2JSONFrom2D1`: the rows as a JSON array of objects keyed by column name, written as one
// text; `count` receives the number of rows. A cell that cannot be read gives the error and no text.
Result<std::string> Extract2JSONFrom2D1(const std::vector<std::string>& names, const std::vector<int>& codes,
                                        const std::vector<std::vector<sqldb::Value>>& rows,
                                        std::size_t* count);

// Writes converted rows as JSON text at the end of one string while they are read, the same text a
// dump of ExtractData1's rows would give: an answer is written without a table of rows in between.
// Not thread-safe; one per answer.
class JsonRowWriter {
 public:
  explicit JsonRowWriter(std::string& out);
  // Appends the row, after a comma unless it is the first: [c1,c2,…], or {"name1":c1,…} when `names`
  // is not null. A cell that cannot be read fails and leaves `out` as it was before the row.
  Status Append(const std::vector<int>& codes, const std::vector<sqldb::Value>& cells,
                const std::vector<std::string>* names = nullptr);
  std::size_t rows() const { return rows_; }

 private:
  void Write(const nlohmann::json& v);

  std::string& out_;
  // Writes straight into `out_`: no text is made per cell.
  nlohmann::detail::serializer<nlohmann::json> serializer_;
  std::size_t rows_ = 0;
};

// The clock time of a cell for the display precision of its column: a time value gives its hour,
// minute and second in UTC (the time zone the drivers hand times in); anything else gives none.
std::optional<sql::TimeSample> SampleOf(const sqldb::Value& cell);

}  // namespace ds::provider
