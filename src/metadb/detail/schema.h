// Creation and migration of a table from its declaration: create when missing, add missing
// columns, change differing types/sizes/nullability (MySQL, PostgreSQL), add missing indexes and
// unique keys. Never drops or renames.
#pragma once

#include <string>

#include "common/result.h"
#include "metadb/client.h"
#include "metadb/ctx.h"
#include "metadb/detail/backend.h"
#include "metadb/table.h"

namespace ds::metadb::detail {

// True when the table exists in the project's namespace.
Result<bool> TableExists(Backend& b, const Ctx& ctx, Session* tx, const std::string& project,
                         const TableDef& t);
// CREATE TABLE with its keys, indexes and comments (the table must not exist).
Status CreateTableFromDef(Backend& b, const Ctx& ctx, Session* tx, const std::string& project,
                          const TableDef& t);
// Brings an existing table in line with its declaration.
Status MigrateTable(Backend& b, const Ctx& ctx, Session* tx, const std::string& project, const TableDef& t);
// Adds the declared single-column unique keys that an existing table lacks; a key whose column
// already holds duplicate values is not added and is reported instead.
Result<std::vector<UniqueViolation>> EnsureUniqueKeys(Backend& b, const Ctx& ctx, const std::string& project,
                                                      const TableDef& t);

}  // namespace ds::metadb::detail
