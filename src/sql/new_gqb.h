// Builders and type translators chosen by the kind of the external database.
#pragma once

#include <memory>
#include <vector>

#include "model/db_type.h"
#include "sql/gqb.h"
#include "sql/translator.h"

namespace ds::sql {

// The dialect name of a database kind, or "" for kinds without SQL generation.
std::string_view DialectNameOf(DBType t);

// A builder for the kind's dialect; other kinds fail with "unknown db type: <kind's text>".
Result<GQB> NewGQB(DBType t, std::vector<dataset::FullDsInfo> infos,
                   std::shared_ptr<const Clock> clock = DefaultClock());

// The type translation of the kind's family: MySQL (MySQL, MySQL8, MySQL8CTE, MariaDB), PostgreSQL,
// SQL Server, SQLite; nullptr for other kinds.
std::unique_ptr<FieldTranslator2> NewTranslator(DBType t, TranslatorSettings s = {});

}  // namespace ds::sql
