// DB: one handle on a database — a pool of client connections of one driver and one target —
// shared by the metadata client, the connection pool of data sources, the data interfaces and the
// BI queries. This module is the only code that talks to a database client library.
// Thread-safe: any number of threads may query through one DB at the same time.
//
//   DS_ASSIGN_OR_RETURN(auto db, sqldb::Open("postgres", "host=... dbname=... sslmode=disable"));
//   DS_RETURN_IF_ERROR(db->Ping(sqldb::After(std::chrono::seconds(5))));
//   DS_ASSIGN_OR_RETURN(auto res, db->Query("SELECT id, name FROM t WHERE id > $1", {int64_t{3}}));
//   DS_RETURN_IF_ERROR(db->QueryEach("SELECT …", {}, deadline, reader));   // row by row, see RowReader
//   DS_ASSIGN_OR_RETURN(auto tx, db->Pin(deadline));   // one connection for a transaction
//   db->Close();
//
// Drivers: "mysql" (MariaDB connector; DSN user:password@tcp(host:port)/db?charset=..&parseTime=..),
// "postgres" (libpq key=value DSN), "sqlite3" (a file path), "mssql" (unixODBC + FreeTDS; DSN
// server=..;port=..;user id=..;password=..;database=..). Placeholders are each database's own: "?"
// (MySQL, SQLite), "$n" (PostgreSQL), "@pN" (SQL Server).
//
// Every call takes a Deadline: connecting, every read and write, and the statement itself end when it
// expires or is cancelled (a running statement is interrupted on the server). Errors carry the
// driver's own code (Error::NativeCode(), "mysql:1062", "postgres:23505", "sqlite3:2067") beside the
// driver's text; the Is* functions below classify them by the code.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/deadline.h"
#include "common/result.h"
#include "common/timer.h"
#include "sqldb/value.h"

namespace ds::sqldb {

using Deadline = ds::Deadline;
inline Deadline After(std::chrono::steady_clock::duration d) {
  return Deadline::WithTimeout(d);
}

struct ColumnType {
  std::string name;
  std::string database_type;  // the server's own type name: "DATETIME", "int8", "DATETIME2", "TEXT"…
  std::optional<std::int64_t> length;  // for variable-length text and binary columns, when known
};

// What a result says of itself before its first row.
struct ResultHead {
  std::vector<std::string> columns;
  // The column types, or the error of reading them (callers fall back to names only).
  Status column_types_status;
  std::vector<ColumnType> column_types;
};

struct QueryResult : ResultHead {
  std::vector<std::vector<Value>> rows;
};

// Receives a result row by row while the driver reads it from the server (PostgreSQL in single-row
// mode, MySQL/MariaDB without storing the result, SQLite step by step, ODBC fetch by fetch), so a
// caller holds one row at a time instead of the whole result. An error from either call ends the
// query with that error: the statement is cancelled on the server (PostgreSQL cancel request, KILL
// QUERY, no further SQLite step, SQLCancel) and its remaining rows are never read.
class RowReader {
 public:
  virtual ~RowReader() = default;
  // Once, before the first row; also for a statement without rows (no columns then).
  virtual Status Head(const ResultHead& head) = 0;
  // Each row in order; the cells may be moved from.
  virtual Status Row(std::vector<Value>& cells) = 0;
};

struct ExecResult {
  Result<std::int64_t> rows_affected = std::int64_t{0};
  Result<std::int64_t> last_insert_id = std::int64_t{0};
};

struct Options {
  int max_open_conns = 20;                 // 0: unlimited
  int max_idle_conns = -1;                 // idle connections kept; -1: every one, 0: none
  std::chrono::seconds max_idle_time{30};  // client connections idle that long are closed
  std::chrono::seconds max_lifetime{0};    // connections older than this are not reused; 0: forever
  // The bound on every connect, read and write of a connection, whatever the call's deadline (a
  // server that accepts and then stalls cannot hold a caller for longer).
  std::chrono::seconds io_timeout{60};
  // The server-side limit of one statement where the server has one (PostgreSQL statement_timeout,
  // MariaDB max_statement_time); 0: none.
  std::chrono::seconds statement_timeout{0};
  // How zone-less date-time texts are read and times written: UTC (external sources) or local time
  // (the metadata database, whose stored texts have always been local).
  Zone time_zone = Zone::kUtc;
  // MySQL: rows affected count the rows matched, so an update that changes nothing still finds its
  // row.
  bool found_rows = false;
  // SQLite: create the file and its folder when missing (only for the service's own database).
  bool sqlite_create = false;
  // SQLite sources: when set, only files inside this folder are opened (after resolving links and
  // "..").
  std::string sqlite_folder;
  // SQLite: opened read-only for statements a caller wrote: ATTACH, DETACH and pragmas are refused
  // (no other file can be reached) and so is every read of the named tables.
  bool sqlite_read_only = false;
  std::shared_ptr<const std::vector<std::string>> sqlite_hidden_tables;
  // PostgreSQL error texts as "ERROR: <message> (SQLSTATE <code>)" instead of libpq's full message.
  bool pg_primary_errors = false;
  // Runs the sweeping of idle connections and the interruption of statements; one is made for the
  // handle when none is given.
  std::shared_ptr<Timer> timer;
};

// A connection pinned for one user (a transaction): statements run in order on the same session.
// Returned to the pool when destroyed (closed instead when it is broken or mid-transaction).
class Session {
 public:
  virtual ~Session() = default;
  virtual Result<QueryResult> Query(std::string_view sql, const std::vector<Value>& args,
                                    const Deadline& deadline) = 0;
  virtual Result<ExecResult> Exec(std::string_view sql, const std::vector<Value>& args,
                                  const Deadline& deadline) = 0;
  // Streams the rows of a statement to `reader` (see RowReader). The default reads the whole result
  // through Query first.
  virtual Status QueryEach(std::string_view sql, const std::vector<Value>& args, const Deadline& deadline,
                           RowReader& reader);
};

class DB {
 public:
  virtual ~DB() = default;

  virtual const std::string& driver() const = 0;
  // Checks that a connection can be made and answers, within the deadline.
  virtual Status Ping(const Deadline& deadline = Deadline::Background()) = 0;
  // Runs a statement that returns rows. Cells: integers, floats, booleans, texts, bytes and times;
  // exact decimals come as text.
  virtual Result<QueryResult> Query(std::string_view sql, const std::vector<Value>& args = {},
                                    const Deadline& deadline = Deadline::Background()) = 0;
  virtual Result<ExecResult> Exec(std::string_view sql, const std::vector<Value>& args = {},
                                  const Deadline& deadline = Deadline::Background()) = 0;
  // Runs a statement that returns rows and hands them to `reader` as they are read (see RowReader):
  // the memory a result takes no longer grows with its size. The default, for handles that wrap
  // another, reads the whole result through Query first.
  virtual Status QueryEach(std::string_view sql, const std::vector<Value>& args, const Deadline& deadline,
                           RowReader& reader);
  // Takes one connection out of the pool for the caller alone.
  virtual Result<std::unique_ptr<Session>> Pin(const Deadline& deadline) = 0;
  // Closes every client connection; later calls fail with "sql: database is closed".
  virtual void Close() = 0;
  // Client connections currently open (in use or idle).
  virtual int OpenConnections() const = 0;
};

// Makes the handle from a driver's DSN; no connection is opened until first use (Ping). A malformed
// DSN or an unknown driver fails here ("no client for oracle").
Result<std::shared_ptr<DB>> Open(std::string_view driver, std::string_view dsn, const Options& options = {});

// Structured targets: every value passed to the client library as its own parameter, never
// formatted into a connection string.
struct MysqlTarget {
  std::string host;
  int port = 3306;
  std::string user, password, db_name;
  std::string charset = "utf8mb4";
};
struct PostgresTarget {
  std::string host;
  int port = 5432;
  std::string user, password, db_name;
  std::string ssl_mode = "disable";
};
struct MssqlTarget {
  std::string host;
  int port = 1433;
  std::string user, password, db_name;
};
Result<std::shared_ptr<DB>> OpenMssql(const MssqlTarget& target, const Options& options = {});
Result<std::shared_ptr<DB>> OpenMysql(const MysqlTarget& target, const Options& options = {});
Result<std::shared_ptr<DB>> OpenPostgres(const PostgresTarget& target, const Options& options = {});
Result<std::shared_ptr<DB>> OpenSqlite(const std::string& path, const Options& options = {});
// Fails ("SQLite文件不在允许的目录中") unless the file lies inside the folder (after resolving links and
// ".."); an empty folder allows every path.
Status CheckSqliteFolder(const std::string& path, const std::string& folder);

// Classification by the driver's code (the texts differ between servers and versions).
bool IsDuplicateKey(const Error& e);
bool IsMissingNamespace(const Error& e);  // MySQL unknown database, PostgreSQL invalid schema
bool IsMissingTable(const Error& e);
bool IsMissingColumn(const Error& e);
bool IsConnectionLost(const Error& e);
// The driver part ("mysql", "postgres", "sqlite3") and the code part of a native code.
std::string_view NativeDriver(const Error& e);
std::string_view NativeCodeOf(const Error& e);

}  // namespace ds::sqldb
