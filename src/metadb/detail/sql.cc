/*
 * Turns dialect-neutral names, types and statement fragments into the text a given database
 * understands. Quoting is passed on to sqldb once FamilyOf has mapped the dialect. The type names
 * chosen in ColumnSqlType must stay recognisable to ShapeOf in schema.cc, or migration would stop
 * comparing such columns or alter them again.
 */
#include "metadb/detail/sql.h"

#include <fmt/format.h>

#include "sqldb/quote.h"

namespace ds::metadb::detail {
sqldb::Family FamilyOf(Dialect d) {
  switch (d) {
    case Dialect::kMySQL:
      return sqldb::Family::kMySQL;
    case Dialect::kPostgres:
      return sqldb::Family::kPostgres;
    case Dialect::kSQLite:
      break;
  }
  return sqldb::Family::kSQLite;
}

std::string QuoteIdent(Dialect d, std::string_view name) {
  // Makes quoting repeatable: a name quoted earlier is not wrapped in a second pair.
  if (sqldb::IsQuotedIdent(FamilyOf(d), name)) return std::string(name);
  return sqldb::QuoteIdent(FamilyOf(d), name);
}

std::string QuoteLiteral(Dialect d, std::string_view text) {
  return sqldb::TextLiteral(FamilyOf(d), text);
}

std::string QualifiedTable(Dialect d, const std::string& project, const std::string& table) {
  if (d == Dialect::kSQLite) return QuoteIdent(d, table);
  return QuoteIdent(d, project) + "." + QuoteIdent(d, table);
}

std::string ColumnSqlType(Dialect d, const Column& c) {
  switch (c.type) {
    case ColumnType::kText:
      // Size 64 gives varchar(64); 0 means no limit.
      if (c.size > 0) return fmt::format("varchar({})", c.size);
      return d == Dialect::kMySQL ? "longtext" : "text";
    case ColumnType::kBool:
      return d == Dialect::kSQLite ? "numeric" : "boolean";
    case ColumnType::kInt:
      return d == Dialect::kSQLite ? "integer" : "bigint";
    case ColumnType::kFloat:
      return d == Dialect::kSQLite ? "real" : (d == Dialect::kMySQL ? "double" : "double precision");
    case ColumnType::kTime:
      return d == Dialect::kMySQL ? "datetime(3)" : (d == Dialect::kPostgres ? "timestamptz" : "datetime");
  }
  return "text";
}

std::pair<std::string, std::vector<Value>> Sql::Render(Dialect d) const {
  std::pair<std::string, std::vector<Value>> out;
  for (const auto& p : parts_) {
    if (p.index() == 0) {
      out.first += std::get<0>(p);
    } else {
      // The value is stored before the placeholder is written, so the vector's size is its 1-based
      // number: the first value gets $1.
      out.second.push_back(std::get<1>(p));
      if (d == Dialect::kPostgres)
        out.first += fmt::format("${}", out.second.size());
      else
        out.first += '?';
    }
  }
  return out;
}

}  // namespace ds::metadb::detail
