/*
 * Picks the SQL builder and the type translator for a database kind. Both are chosen from the same
 * DBType, the builder by way of its dialect name.
 */
#include "sql/new_gqb.h"

#include <fmt/format.h>

namespace ds::sql {

std::string_view DialectNameOf(DBType t) {
  // The kind table names a dialect for exactly the SQL kinds the builder serves.
  return IsSQL(t) ? ds::Dialect(t) : std::string_view();
}

Result<GQB> NewGQB(DBType t, std::vector<dataset::FullDsInfo> infos, std::shared_ptr<const Clock> clock) {
  const std::string_view name = DialectNameOf(t);
  // Checked here so that the error names the database kind, not an empty dialect name.
  if (name.empty()) return Error::Plain(fmt::format("unknown db type: {}", ToString(t)));
  return GQB::ForDialect(name, std::move(infos), std::move(clock));
}

// Callers must test for null before use. The SQLite translator takes no settings, so s has no
// effect there.
std::unique_ptr<FieldTranslator2> NewTranslator(DBType t, TranslatorSettings s) {
  switch (t) {
    case DBType::DS_MySQL:
    case DBType::DS_MySQL8:
    case DBType::DS_MySQL8CTE:
    case DBType::DS_MariaDB:
      return std::make_unique<MysqlTranslator>(s);
    case DBType::DS_Postgres:
      return std::make_unique<PgTranslator>(s);
    case DBType::DS_SQLServer:
      return std::make_unique<SqlServerTranslator>(s);
    case DBType::DS_SQLite3:
      return std::make_unique<SqliteTranslator>();
    default:
      return nullptr;
  }
}

}  // namespace ds::sql
