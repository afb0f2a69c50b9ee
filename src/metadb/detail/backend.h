// Shared state behind every Client of one database: dialect, the sqldb handle, clock and statement
// logging. Statements run on a pinned session when a transaction holds one, else on the pool.
#pragma once

#include <memory>

#include "common/clock.h"
#include "metadb/ctx.h"
#include "metadb/detail/sql.h"
#include "metadb/settings.h"
#include "sqldb/db.h"

namespace ds::metadb {
class Client;
}

namespace ds::metadb::detail {

using QueryResult = sqldb::QueryResult;
using Session = sqldb::Session;

class Backend : public std::enable_shared_from_this<Backend> {
 public:
  Backend(Dialect d, Settings s, std::shared_ptr<sqldb::DB> db, std::shared_ptr<const Clock> clock);

  Dialect dialect() const { return dialect_; }
  const Clock& clock() const { return *clock_; }
  sqldb::DB& db() { return *db_; }

  // Runs a statement on tx when given, else on a pooled connection. Database errors carry the
  // database's text and its native code.
  Result<int64_t> Exec(const Ctx& ctx, Session* tx, const Sql& sql);
  Result<QueryResult> Query(const Ctx& ctx, Session* tx, const Sql& sql);

  std::unique_ptr<Client> MakeClient(Session* tx);

 private:
  void LogStatement(const std::string& sql, size_t nargs, const Error* err);

  const Dialect dialect_;
  const Settings settings_;
  std::shared_ptr<sqldb::DB> db_;
  std::shared_ptr<const Clock> clock_;
};

// The handle of the configured database with the metadata client's settings: local times, matched
// rows counted as affected, the SQLite file created when missing.
Result<std::shared_ptr<sqldb::DB>> OpenDatabase(Dialect d, const Settings& s);

}  // namespace ds::metadb::detail
