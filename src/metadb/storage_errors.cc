#include "metadb/storage_errors.h"

#include <fmt/format.h>

namespace ds::metadb {
namespace {
bool Has(const std::string& s, const char* part) {
  return s.find(part) != std::string::npos;
}
}  // namespace

bool UnknownWrittenColumn(const std::string& text) {
  return Has(text, "Unknown column") &&
         (Has(text, "in 'field list'") || Has(text, "in 'SET'") || Has(text, "in 'INSERT INTO'"));
}

ErrorKind Classify(Dialect dialect, const std::string& project, const std::string& text) {
  switch (dialect) {
    case Dialect::kMySQL:
      if (Has(text, fmt::format("Error 1049: Unknown database '{}'", project).c_str()) ||
          Has(text, "Error 1049 (42000)"))
        return ErrorKind::kNamespaceMissing;
      if ((Has(text, "Error 1146: Table") && Has(text, "doesn't exist")) || Has(text, "Error 1146 (42S02)"))
        return ErrorKind::kTableMissing;
      if (UnknownWrittenColumn(text)) return ErrorKind::kColumnNotFound;
      break;
    case Dialect::kPostgres:
      if (Has(text, "(SQLSTATE 3F000)")) return ErrorKind::kNamespaceMissing;
      if (Has(text, "(SQLSTATE 42P01)")) return ErrorKind::kTableMissing;
      if (Has(text, "(SQLSTATE 42703)")) return ErrorKind::kColumnNotFound;
      if (Has(text, "(SQLSTATE 0A000)")) return ErrorKind::kStalePlan;
      break;
    case Dialect::kSQLite:
      if (Has(text, "no such table:")) return ErrorKind::kTableMissing;
      if (Has(text, "no such column:") || Has(text, "has no column named")) return ErrorKind::kColumnNotFound;
      break;
  }
  if (Has(text, "does not exist")) return ErrorKind::kColumnLacking;
  return ErrorKind::kOther;
}

}  // namespace ds::metadb
