// Classification of metadata database errors by the database's own code (Error::NativeCode), for the
// repair of operations and for the stores' own checks.
#pragma once

#include <string>

#include "common/error.h"
#include "metadb/settings.h"

namespace ds::metadb {

enum class ErrorKind {
  kOther,
  kNamespaceMissing,  // "db not exist"
  kTableMissing,      // "table not exist"
  kColumnNotFound,    // "Unknown column"
  kStalePlan,         // "cached plan must not change result type"
  kColumnLacking,     // no longer produced: every missing column has its code (kept for callers' switches)
};

// MySQL's "Unknown column ... in 'field list'"; MariaDB names the clause instead ('SET',
// 'INSERT INTO') for the same error 1054 in a written column list.
bool UnknownWrittenColumn(const std::string& text);

ErrorKind Classify(Dialect dialect, const std::string& project, const Error& e);

}  // namespace ds::metadb
