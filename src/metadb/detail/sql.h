// Statement text under construction: trusted text pieces, quoted identifiers and bound values.
// Placeholders are numbered only when the whole statement is rendered, so fragments compose freely.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "metadb/settings.h"
#include "metadb/table.h"
#include "metadb/value.h"

namespace ds::metadb::detail {

// The quoting of the dialect's database family (sqldb/quote.h): backticks on MySQL and SQLite,
// double quotes on PostgreSQL. A name that is already a well-formed quoted identifier of the dialect
// is used unchanged.
std::string QuoteIdent(Dialect d, std::string_view name);
// A text literal of the family (sqldb/quote.h).
std::string QuoteLiteral(Dialect d, std::string_view text);
// `P`.`T` (MySQL), "P"."T" (PostgreSQL), "T" (SQLite).
std::string QualifiedTable(Dialect d, const std::string& project, const std::string& table);
// The column type for CREATE TABLE / ADD COLUMN.
std::string ColumnSqlType(Dialect d, const Column& c);

class Sql {
 public:
  Sql() = default;
  explicit Sql(std::string text) { Raw(std::move(text)); }

  Sql& Raw(std::string_view text) {
    if (!parts_.empty() && parts_.back().index() == 0)
      std::get<0>(parts_.back()) += text;
    else
      parts_.emplace_back(std::string(text));
    return *this;
  }
  Sql& Param(Value v) {
    parts_.emplace_back(std::move(v));
    return *this;
  }
  Sql& Append(const Sql& other) {
    for (const auto& p : other.parts_) {
      if (p.index() == 0)
        Raw(std::get<0>(p));
      else
        parts_.push_back(p);
    }
    return *this;
  }
  bool empty() const { return parts_.empty(); }

  // Statement text with "?" (MySQL, SQLite) or "$n" (PostgreSQL) placeholders, and the arguments.
  std::pair<std::string, std::vector<Value>> Render(Dialect d) const;

 private:
  std::vector<std::variant<std::string, Value>> parts_;
};

}  // namespace ds::metadb::detail
