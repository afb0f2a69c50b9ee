// The start-up check of the catalogue's unique names and keys: every project's data_group and
// data_interface tables get the unique keys they are declared with. A table that already holds
// duplicate values (rows written before the key existed) is not changed: the service refuses to start
// and names the rows' values, so that an operator renames or deletes them; renaming them silently
// would change the keys by which other services call interfaces.
#pragma once

#include <string>
#include <vector>

#include "common/result.h"
#include "metadb/client.h"

namespace ds::catalog {

// One project: adds the missing keys; returns a readable line per key that duplicates prevent.
Result<std::vector<std::string>> EnsureProjectUniqueNames(metadb::Client& db, const metadb::Ctx& ctx,
                                                          const std::string& project);
// Every project that has the tables; fails naming every duplicate found.
Status EnsureUniqueNames(metadb::Client& db, const metadb::Ctx& ctx);

}  // namespace ds::catalog
