// The kind and settings of a data source read from a stored SQL cell (text or bytes). They live here,
// beside the stores that read such cells, so the shared records in model/ need no database client.
// Pure functions; thread-safe.
#pragma once

#include "common/result.h"
#include "model/db_settings.h"
#include "model/db_type.h"
#include "sqldb/value.h"

namespace ds::datasource {

// SQL column value: text or bytes are parsed as text; anything else fails with "unsupported type <T>".
Result<DBType> DBTypeFromSql(const sqldb::Value& v);
inline sqldb::Value DBTypeToSql(DBType t) {
  return std::string(ToString(t));
}

// Reads settings from a stored column: JSON text given as text or bytes; other cells fail with
// "unsupported type <T>".
Result<DBSettings> DBSettingsFromSql(const sqldb::Value& v);

}  // namespace ds::datasource
