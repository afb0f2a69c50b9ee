#include "metadb/detail/sql.h"

#include <fmt/format.h>

namespace ds::metadb::detail {
namespace {

// True when s is q + inner + q and inner has each q doubled (a well-formed quoted identifier).
bool WellQuoted(std::string_view s, char q) {
  if (s.size() < 2 || s.front() != q || s.back() != q) return false;
  std::string_view inner = s.substr(1, s.size() - 2);
  for (size_t i = 0; i < inner.size(); ++i) {
    if (inner[i] == '\0') return false;
    if (inner[i] == q) {
      if (i + 1 >= inner.size() || inner[i + 1] != q) return false;
      ++i;
    }
  }
  return true;
}

}  // namespace

std::string QuoteIdent(Dialect d, std::string_view name) {
  const char q = d == Dialect::kMySQL ? '`' : '"';
  if (WellQuoted(name, q)) return std::string(name);
  std::string out;
  out.reserve(name.size() + 2);
  out += q;
  for (char c : name) {
    if (c == '\0') continue;
    if (c == q) out += q;
    out += c;
  }
  out += q;
  return out;
}

std::string QuoteLiteral(Dialect d, std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\0') continue;
    if (c == '\'') out += '\'';
    if (c == '\\' && d == Dialect::kMySQL) out += '\\';
    out += c;
  }
  out += '\'';
  return out;
}

std::string QualifiedTable(Dialect d, const std::string& project, const std::string& table) {
  if (d == Dialect::kSQLite) return QuoteIdent(d, table);
  return QuoteIdent(d, project) + "." + QuoteIdent(d, table);
}

std::string ColumnSqlType(Dialect d, const Column& c) {
  switch (c.type) {
    case ColumnType::kText:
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
