#include "metadb/storage_errors.h"

#include "sqldb/db.h"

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

ErrorKind Classify(Dialect, const std::string&, const Error& e) {
  if (sqldb::IsMissingNamespace(e)) return ErrorKind::kNamespaceMissing;
  if (sqldb::IsMissingTable(e)) return ErrorKind::kTableMissing;
  if (sqldb::IsMissingColumn(e)) return ErrorKind::kColumnNotFound;
  // PostgreSQL: "cached plan must not change result type" after a table changed under a prepared plan.
  if (sqldb::NativeDriver(e) == "postgres" && sqldb::NativeCodeOf(e) == "0A000") return ErrorKind::kStalePlan;
  return ErrorKind::kOther;
}

}  // namespace ds::metadb
