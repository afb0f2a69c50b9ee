// The metadata database client: one interface over MySQL/MariaDB, PostgreSQL and SQLite for the
// stores of this service. Every operation names a project P and a table; the table lives in P's
// namespace (MySQL database `P`, PostgreSQL schema "P"; on SQLite a database file of its own: the
// configured file for the project "default", a file beside it for every other project). Values are always
// bound parameters; identifiers are quoted for the dialect. The client is a layer over the one
// database layer (sqldb): it owns no driver code; a transaction pins one sqldb session.
//
// How a store uses it (each owner writes its row codec next to its table declaration):
//
//   metadb::Ctx ctx = metadb::Ctx::WithTimeout(10s);         // or the request's deadline
//   const auto& t = DataGroupTable();                        // the owner's one declaration
//   DS_RETURN_IF_ERROR(db->Save(ctx, project, t, row));       // insert; creates namespace/table on demand
//   DS_ASSIGN_OR_RETURN(auto found, db->FindByID(ctx, project, t, id));   // std::optional<Row>
//   DS_ASSIGN_OR_RETURN(auto page, db->FindFilter(ctx, project, t, option));  // rows + count
//   DS_ASSIGN_OR_RETURN(int64_t n, db->UpdateByID(ctx, project, t, id, {{"name", "x"}}));
//   DS_ASSIGN_OR_RETURN(int64_t d, db->DeleteByID(ctx, project, t, id));
//   DS_ASSIGN_OR_RETURN(int64_t c, db->FindCount(ctx, project, t, QueryOption::Where({{"name", "x"}})));
//   db->Transaction(ctx, project, [&](metadb::Client& tx) -> Status { ...tx.Update(...)...; return Ok(); });
//
// Failures of a statement are response errors with status 400, code 100030001 and the database's
// text as cause ("Error 1146 (42S02): ..." on MariaDB, "ERROR: ... (SQLSTATE 42P01)" on PostgreSQL,
// SQLite's own message); the Check* functions of storage_errors.h classify them. The operations
// marked "with repair" create a missing namespace, table or column from the TableDef and run once
// more. Thread-safe: one Client is shared by all requests; a transaction client (the argument of the
// Transaction callback) belongs to that callback only.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/clock.h"
#include "common/result.h"
#include "metadb/ctx.h"
#include "metadb/query_option.h"
#include "metadb/settings.h"
#include "metadb/table.h"
#include "metadb/value.h"
#include "sqldb/db.h"

namespace ds::metadb {

namespace detail {
class Backend;
class Sql;
}  // namespace detail

// Rows of one table that break a declared unique key: the value and how many rows hold it.
struct UniqueViolation {
  std::string project;
  std::string table;
  std::string column;
  std::vector<std::pair<std::string, int64_t>> values;
};

struct FindResult {
  std::vector<Row> rows;
  int64_t count = 0;  // set when the option asks for it (withCount, withoutBody), else 0
};

class Client {
 public:
  // Builds the pool (nothing is opened yet). Use Open() for the wiring's open + ping.
  static Result<std::shared_ptr<Client>> Create(const Settings& settings,
                                                std::shared_ptr<const Clock> clock = DefaultClock());
  // Creates the client and pings the database: "初始化数据库错误:%w" / "数据库ping错误:%w".
  static Result<std::shared_ptr<Client>> Open(const Settings& settings,
                                              std::shared_ptr<const Clock> clock = DefaultClock());

  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  Dialect dialect() const;
  const Clock& clock() const;
  Status Ping(const Ctx& ctx);
  // Closes every pooled connection (of every project's file on SQLite); later calls fail. Run at
  // shutdown.
  void Close();

  // Inserts the row; columns marked auto-create/auto-update time are filled when absent.
  Result<int64_t> Create(const Ctx& ctx, const std::string& project, const TableDef& table, const Row& row);
  // Create with repair: a missing namespace/table is created, missing columns added, then once more.
  Result<int64_t> Save(const Ctx& ctx, const std::string& project, const TableDef& table, const Row& row);
  // The row whose id equals id; nullopt when none. With repair; a missing namespace or table gives
  // status 400, code 100030002 "资源不存在".
  Result<std::optional<Row>> FindByID(const Ctx& ctx, const std::string& project, const TableDef& table,
                                      const std::string& id);
  // Rows by query option, with repair; a missing namespace or table gives an empty result.
  Result<FindResult> FindFilter(const Ctx& ctx, const std::string& project, const TableDef& table,
                                const QueryOption& option);
  // FindFilter without repair.
  Result<FindResult> FindMany(const Ctx& ctx, const std::string& project, const TableDef& table,
                              const QueryOption& option);
  // Rows matching the option's filter.
  Result<int64_t> FindCount(const Ctx& ctx, const std::string& project, const TableDef& table,
                            const QueryOption& option);
  // Sets the given columns of the row whose id equals id; returns rows affected.
  Result<int64_t> Update(const Ctx& ctx, const std::string& project, const TableDef& table,
                         const std::string& id, const Row& changes);
  // Update with repair (missing columns of the TableDef are added).
  Result<int64_t> UpdateByID(const Ctx& ctx, const std::string& project, const TableDef& table,
                             const std::string& id, const Row& changes);
  Result<int64_t> UpdateMany(const Ctx& ctx, const std::string& project, const TableDef& table,
                             const QueryOption& option, const Row& changes);
  // Writes every given column to the row whose id equals id, inserting it when absent. With repair.
  Result<int64_t> ReplaceByID(const Ctx& ctx, const std::string& project, const TableDef& table,
                              const std::string& id, const Row& row);
  Result<int64_t> DeleteByID(const Ctx& ctx, const std::string& project, const TableDef& table,
                             const std::string& id);
  Result<int64_t> DeleteFilter(const Ctx& ctx, const std::string& project, const TableDef& table,
                               const QueryOption& option);

  // Runs fn with a client bound to one transaction on the database that holds the project's
  // namespace; commits when fn succeeds, rolls back otherwise and returns fn's error. Nested calls on
  // a transaction client run inside the same transaction. On SQLite a transaction cannot reach
  // another project's file: its statements for another project fail.
  Status Transaction(const Ctx& ctx, const std::string& project, const std::function<Status(Client& tx)>& fn);

  // The namespace of the project (MySQL database utf8mb4, PostgreSQL schema); nothing on SQLite.
  Status CreateDB(const Ctx& ctx, const std::string& project);
  // Creates the table from its declaration when missing; a missing namespace is created first.
  Status CreateTable(const Ctx& ctx, const std::string& project, const TableDef& table);
  // Brings the table in line with its declaration: creates it, adds missing columns, changes the
  // type, size or nullability of differing columns (not on SQLite, which has no such change), adds
  // missing indexes and unique keys. Never drops or renames. Nothing for a schemaless TableDef.
  Status UpdateTable(const Ctx& ctx, const std::string& project, const TableDef& table);

  // The projects whose namespace holds the table (on SQLite: whose file does), for start-up checks.
  Result<std::vector<std::string>> ProjectsWithTable(const Ctx& ctx, const std::string& table);
  // Adds the table's declared single-column unique keys that the stored table lacks (tables made
  // before the key was declared, or left without it); a key whose column already holds duplicates is
  // not added but reported, with the values. Nothing for a missing table.
  Result<std::vector<UniqueViolation>> EnsureUniqueKeys(const Ctx& ctx, const std::string& project,
                                                        const TableDef& table);

  // Runs a raw statement with bound arguments (maintenance and tests only; the text must not come
  // from outside input), on the configured database or on the one that holds the project's namespace.
  Result<int64_t> ExecRaw(const Ctx& ctx, const std::string& sql, const std::vector<Value>& args = {});
  Result<std::vector<Row>> QueryRaw(const Ctx& ctx, const std::string& sql,
                                    const std::vector<Value>& args = {});
  Result<int64_t> ExecRawIn(const Ctx& ctx, const std::string& project, const std::string& sql,
                            const std::vector<Value>& args = {});
  Result<std::vector<Row>> QueryRawIn(const Ctx& ctx, const std::string& project, const std::string& sql,
                                      const std::vector<Value>& args = {});
  // The table name qualified by the project's namespace and quoted for the dialect.
  std::string QualifiedName(const std::string& project, const std::string& table) const;

 private:
  Client(std::shared_ptr<detail::Backend> backend, sqldb::Session* tx, std::string tx_project);
  friend class detail::Backend;

  // Statements of the project: on the transaction's session, else on the project's database.
  Result<int64_t> Run(const Ctx& ctx, const std::string& project, const detail::Sql& sql);
  Result<sqldb::QueryResult> Ask(const Ctx& ctx, const std::string& project, const detail::Sql& sql);
  // Fails when a transaction client is asked about a project whose database it does not hold.
  Status CheckTxProject(const std::string& project) const;

  std::shared_ptr<detail::Backend> backend_;
  sqldb::Session* tx_ = nullptr;  // set on a transaction client: every statement runs on it
  std::string tx_project_;        // the project the transaction was opened for
};

}  // namespace ds::metadb
