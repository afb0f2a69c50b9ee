// DB: one handle on an external database — a pool of client connections of one driver and one
// connection string — shared by the connection pool, the data interfaces and the BI queries.
// Thread-safe: any number of threads may query through one DB at the same time.
//
//   DS_ASSIGN_OR_RETURN(auto db, sqldb::Open("postgres", "host=... dbname=... sslmode=disable"));
//   DS_RETURN_IF_ERROR(db->Ping(sqldb::After(std::chrono::seconds(5))));
//   DS_ASSIGN_OR_RETURN(auto res, db->Query("SELECT id, name FROM t WHERE id > $1", {int64_t{3}}));
//   db->Close();
//
// Drivers: "mysql" (MariaDB connector; DSN user:password@tcp(host:port)/db?charset=..&parseTime=..),
// "postgres" (libpq key=value DSN), "sqlite3" (a file path), "mssql" (unixODBC + FreeTDS; DSN
// server=..;port=..;user id=..;password=..;database=..). Placeholders are each database's own: "?"
// (MySQL, SQLite), "$n" (PostgreSQL), "@pN" (SQL Server).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "sqldb/value.h"

namespace ds::sqldb {

// The latest time a call may take; none means no limit.
using Deadline = std::optional<std::chrono::steady_clock::time_point>;
inline Deadline After(std::chrono::steady_clock::duration d) {
  return std::chrono::steady_clock::now() + d;
}

struct ColumnType {
  std::string name;
  std::string database_type;  // the server's own type name: "DATETIME", "int8", "DATETIME2", "TEXT"…
  std::optional<std::int64_t> length;  // for variable-length text and binary columns, when known
};

struct QueryResult {
  std::vector<std::string> columns;
  // The column types, or the error of reading them (callers fall back to names only).
  Status column_types_status;
  std::vector<ColumnType> column_types;
  std::vector<std::vector<Value>> rows;
};

struct ExecResult {
  Result<std::int64_t> rows_affected = std::int64_t{0};
  Result<std::int64_t> last_insert_id = std::int64_t{0};
};

struct Options {
  int max_open_conns = 20;
  std::chrono::seconds max_idle_time{30};  // client connections idle that long are closed
};

class DB {
 public:
  virtual ~DB() = default;

  virtual const std::string& driver() const = 0;
  // Checks that a connection can be made and answers, within the deadline.
  virtual Status Ping(Deadline deadline = {}) = 0;
  // Runs a statement that returns rows. Cells: integers, floats, booleans, texts, bytes and times;
  // exact decimals come as text.
  virtual Result<QueryResult> Query(std::string_view sql, const std::vector<Value>& args = {},
                                    Deadline deadline = {}) = 0;
  virtual Result<ExecResult> Exec(std::string_view sql, const std::vector<Value>& args = {},
                                  Deadline deadline = {}) = 0;
  // Closes every client connection; later calls fail with "sql: database is closed".
  virtual void Close() = 0;
  // Client connections currently open (in use or idle).
  virtual int OpenConnections() const = 0;
};

// Makes the handle; no connection is opened until first use (Ping). A malformed DSN or an unknown
// driver fails here ("no client for oracle").
Result<std::shared_ptr<DB>> Open(std::string_view driver, std::string_view dsn, const Options& options = {});

}  // namespace ds::sqldb
