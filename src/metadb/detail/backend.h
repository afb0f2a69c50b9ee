// Shared state behind every Client of one database: dialect, the sqldb handles, clock and statement
// logging. Statements run on a pinned session when a transaction holds one, else on the pool of the
// project's database: the one server database on MySQL and PostgreSQL (projects are namespaces in
// it); on SQLite one file per project, the project "default" in the configured file and every other
// project P in a file beside it (SqliteProjectPath), opened when first used.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/clock.h"
#include "common/thread_annotations.h"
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
  // The database that holds the project's namespace (the configured one except on SQLite).
  Result<std::shared_ptr<sqldb::DB>> DbFor(const std::string& project);
  // The projects whose SQLite files exist beside the configured one (without "default").
  std::vector<std::string> SqliteProjects() const;
  void CloseAll();

  // Runs a statement on tx when given, else on a pooled connection of the project's database.
  // Database errors carry the database's text and its native code.
  Result<int64_t> Exec(const Ctx& ctx, const std::string& project, Session* tx, const Sql& sql);
  Result<QueryResult> Query(const Ctx& ctx, const std::string& project, Session* tx, const Sql& sql);

  // A client; a transaction client is bound to tx, which belongs to the database of tx_project.
  std::unique_ptr<Client> MakeClient(Session* tx, std::string tx_project = {});

 private:
  void LogStatement(const std::string& sql, size_t nargs, const Error* err);

  const Dialect dialect_;
  const Settings settings_;
  const std::shared_ptr<sqldb::DB> db_;  // the configured database
  std::shared_ptr<const Clock> clock_;
  mutable Mutex mu_;
  std::map<std::string, std::shared_ptr<sqldb::DB>> project_dbs_ GUARDED_BY(mu_);  // SQLite only
  bool closed_ GUARDED_BY(mu_) = false;
};

// The project whose rows live in the configured SQLite file; "" means the same project.
inline constexpr const char* kDefaultProject = "default";

// The file of project P's metadata on SQLite: beside the configured file, named
// "<stem>.<P encoded>.<extension>" ("meta.db" -> "meta.p1.db"), where every byte of P outside
// [A-Za-z0-9_] is written "%XX" so that no project name can leave the folder or name another file.
// The default project (and "") maps to the configured file itself. Fails for a name too long to be
// a file name.
Result<std::string> SqliteProjectPath(const std::string& configured, const std::string& project);

// The handle of the configured database with the metadata client's settings: local times, matched
// rows counted as affected, the SQLite file created when missing (at sqlite_path when given).
Result<std::shared_ptr<sqldb::DB>> OpenDatabase(Dialect d, const Settings& s,
                                                const std::string& sqlite_path = {});

}  // namespace ds::metadb::detail
