// The built-in data source "VORTEL_PREDEFINED": the service's own metadata database seen as a data
// source, shared by all projects, and the rules that keep each project inside its own part of it.
//
// The pooled built-in connection runs as the metadata account, which reaches every project's records
// (their stored passwords included). So a project's query never runs on it as it is:
//   - tables a dataset names are checked first (CheckBuiltinTable): plain names only, never one of the
//     service's own tables;
//   - BuiltinScope::ForProject gives the connection one project's query runs on: the shared one,
//     qualified with the project's namespace, for statements the service builds from checked names;
//     for statements holding caller-written SQL (SQL datasets, computed fields) a connection that can
//     only read the project's own tables, or a refusal while App.Sources.BuiltinRawSQL is off.
//
//   auto scope = std::make_shared<datasource::BuiltinScope>(datasource::BuiltinScopeOptions{
//       .raw_sql = cfg.Sources.BuiltinRawSQL, .database = meta, .client = source_options});
//   DS_RETURN_IF_ERROR(datasource::CheckBuiltinTable(table, /*fixed=*/false));
//   DS_ASSIGN_OR_RETURN(Connection c, scope->ForProject(pooled_builtin, project, /*raw=*/true));
//
// Thread-safe. The scope owns the handles it opens per project and closes them in Close().
#pragma once

#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>

#include "common/result.h"
#include "common/thread_annotations.h"
#include "datasource/connection.h"
#include "metadb/settings.h"
#include "model/db_data_source.h"
#include "sqldb/db.h"

namespace ds::datasource {

// Caller-written SQL on the built-in source is refused (the setting is off, or the metadata database
// cannot confine it); the answer names the setting.
inline constexpr int kCodeBuiltinRawSQL = 160040050;
// A dataset names a table the built-in source does not serve.
inline constexpr int kCodeBuiltinTable = 160040051;
// The setting that lets projects run their own SQL on the built-in source.
inline constexpr const char* kBuiltinRawSQLSetting = "App.Sources.BuiltinRawSQL";

// From the metadata database settings (App.Database): "mysql" and "postgres" give host, port, user,
// password and database name; "sqlite3" the file path; anything else a source of kind 0.
DBDataSource BuiltinSource(const metadb::Settings& database);

// The tables the metadata schema creates in every project's namespace (case-insensitive).
bool IsServiceTable(std::string_view name);

// Whether a dataset may read `table` through the built-in source. Only plain names (letters, digits,
// "_"; no namespace, no quotes), never one of the service's own tables, and never the platform tables
// whose columns are restricted ("user", "role") except as fixed tables, which select only their
// allowed columns. `fixed` (a built-in configuration of table type "builtin") allows only the
// platform's fixed business tables. 400, kCodeBuiltinTable otherwise.
Status CheckBuiltinTable(std::string_view table, bool fixed);

// The refusal of caller-written SQL on the built-in source, with the reason.
Error BuiltinRawSQLRefused(const std::string& reason);

// The PostgreSQL role that runs a project's statements on the built-in source: derived from the
// database and the project, at most 63 bytes, only [a-z0-9_].
std::string BuiltinProjectRole(const std::string& db_name, const std::string& project);

struct BuiltinScopeOptions {
  bool raw_sql = false;       // App.Sources.BuiltinRawSQL
  metadb::Settings database;  // App.Database: the kind, the account and the SQLite file
  sqldb::Options client;      // for the handles opened per project (timer, statement bounds)
};

class BuiltinScope {
 public:
  explicit BuiltinScope(BuiltinScopeOptions options);
  ~BuiltinScope();
  BuiltinScope(const BuiltinScope&) = delete;
  BuiltinScope& operator=(const BuiltinScope&) = delete;

  // The connection a query of `project` runs on; `shared` is the pooled built-in connection and `raw`
  // says whether the statement holds caller-written SQL. Its settings' schema is the namespace the
  // service's own statements qualify tables with.
  //   PostgreSQL: built statements run on `shared` in the project's schema. Raw ones run logged in as
  //     the project's own role (created on first use, LOGIN NOINHERIT, SELECT on the project's tables
  //     other than the service's own), in a read-only transaction with the project's search_path,
  //     rolled back afterwards; refused when the setting is off or the metadata account cannot create
  //     roles (the reason is logged).
  //   SQLite: every statement runs on the project's own file opened read-only, where ATTACH, pragmas
  //     and the service's own tables are refused; raw ones only with the setting on.
  //   MySQL: built statements on `shared` in the project's database; raw ones are refused.
  Result<Connection> ForProject(const Connection& shared, const std::string& project, bool raw);

  bool raw_sql() const { return options_.raw_sql; }
  // Closes the handles opened per project; later calls open them again.
  void Close();

 private:
  struct ProjectHandle {
    std::shared_ptr<sqldb::DB> db;  // the role's (PostgreSQL) or the read-only file's (SQLite)
    std::set<std::string> granted;  // PostgreSQL: the tables the role may read
  };
  Result<std::shared_ptr<sqldb::DB>> PostgresRole(sqldb::DB& admin, const std::string& project) REQUIRES(mu_);
  Result<std::shared_ptr<sqldb::DB>> SqliteFile(const std::string& project) REQUIRES(mu_);

  const BuiltinScopeOptions options_;
  Mutex mu_;
  std::map<std::string, ProjectHandle> handles_ GUARDED_BY(mu_);
};

}  // namespace ds::datasource
