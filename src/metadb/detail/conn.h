// One driver connection of the metadata database. Not thread-safe: the pool hands it to one user at
// a time. Errors are plain errors whose text is the database's, formatted as the classification
// expects.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "common/result.h"
#include "metadb/ctx.h"
#include "metadb/settings.h"
#include "metadb/value.h"

namespace ds::metadb::detail {

struct QueryResult {
  std::vector<std::string> columns;
  std::vector<std::vector<Value>> rows;
};

class Conn {
 public:
  virtual ~Conn() = default;
  // Returns rows affected.
  virtual Result<int64_t> Exec(const Ctx& ctx, const std::string& sql, const std::vector<Value>& args) = 0;
  virtual Result<QueryResult> Query(const Ctx& ctx, const std::string& sql,
                                    const std::vector<Value>& args) = 0;
  // False once the connection is known to be unusable (it is then closed, not pooled).
  virtual bool Healthy() const = 0;
};

Result<std::unique_ptr<Conn>> OpenSQLite(const SQLiteSettings& s);
Result<std::unique_ptr<Conn>> OpenPostgres(const PostgresSettings& s);
Result<std::unique_ptr<Conn>> OpenMySQL(const MySQLSettings& s);

}  // namespace ds::metadb::detail
