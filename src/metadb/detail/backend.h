// Shared state behind every Client of one database: dialect, pool, clock and statement logging.
#pragma once

#include <memory>

#include "common/clock.h"
#include "metadb/detail/conn.h"
#include "metadb/detail/pool.h"
#include "metadb/detail/sql.h"
#include "metadb/settings.h"

namespace ds::metadb {
class Client;
}

namespace ds::metadb::detail {

class Backend : public std::enable_shared_from_this<Backend> {
 public:
  Backend(Dialect d, Settings s, std::shared_ptr<const Clock> clock);

  Dialect dialect() const { return dialect_; }
  const Clock& clock() const { return *clock_; }
  Pool& pool() { return pool_; }

  // Runs a statement on tx when given, else on a pooled connection. Plain errors with the
  // database's text.
  Result<int64_t> Exec(const Ctx& ctx, Conn* tx, const Sql& sql);
  Result<QueryResult> Query(const Ctx& ctx, Conn* tx, const Sql& sql);

  std::unique_ptr<Client> MakeClient(Conn* tx);

 private:
  // Runs on tx, or on a pooled connection returned afterwards; logs the statement.
  template <typename T, typename Run>
  Result<T> OnConn(const Ctx& ctx, Conn* tx, const Sql& sql, Run run);
  void LogStatement(const std::string& sql, size_t nargs, const Error* err);

  const Dialect dialect_;
  const Settings settings_;
  std::shared_ptr<const Clock> clock_;
  Pool pool_;
};

}  // namespace ds::metadb::detail
