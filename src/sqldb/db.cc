/*
 * Builds pooled database handles from a driver name and DSN or from a structured target, and
 * classifies errors by the driver's native code. Every opening path prepares a connector for its
 * driver and ends in Make, which joins connector and options in a PooledDB, so malformed input
 * comes back as an error before a pool exists. The base QueryEach methods serve handles without
 * streaming of their own by replaying a finished Query result. The classifiers split a code such
 * as "mysql:1062" at the colon and compare both halves.
 */
#include "sqldb/db.h"

#include <fmt/format.h>

#include <filesystem>

#include "sqldb/detail/drivers.h"

namespace ds::sqldb {
namespace {

// Fills in a missing timer, so callers such as OpenPostgres may pass their options on untouched.
std::shared_ptr<DB> Make(std::string driver, detail::Connector connector, Options options) {
  if (!options.timer) options.timer = std::make_shared<Timer>();
  return std::make_shared<detail::PooledDB>(std::move(driver), std::move(connector), std::move(options));
}

// Feeds a result read in full to a reader.
Status Replay(Result<QueryResult> r, RowReader& reader) {
  // A failed query returns here, before the reader has seen anything.
  if (!r.ok()) return r.error();
  DS_RETURN_IF_ERROR(reader.Head(*r));
  // Rows are passed as mutable references, so the reader may move the cells out; its first error
  // ends the replay.
  for (auto& row : r->rows) DS_RETURN_IF_ERROR(reader.Row(row));
  return Ok();
}

}  // namespace

// Query is virtual and runs in the derived class. A class whose Query is built on QueryEach must
// therefore override QueryEach too, or the two would call each other without end.
Status Session::QueryEach(std::string_view sql, const std::vector<Value>& args, const Deadline& deadline,
                          RowReader& reader) {
  return Replay(Query(sql, args, deadline), reader);
}

Status DB::QueryEach(std::string_view sql, const std::vector<Value>& args, const Deadline& deadline,
                     RowReader& reader) {
  return Replay(Query(sql, args, deadline), reader);
}

Result<std::shared_ptr<DB>> Open(std::string_view driver, std::string_view dsn, const Options& options) {
  Options o = options;
  // Made here rather than left to Make because the MySQL connector also takes the timer; this way
  // connector and pool share one.
  if (!o.timer) o.timer = std::make_shared<Timer>();
  if (driver == "mysql") {
    DS_ASSIGN_OR_RETURN(auto c, detail::ParseMysqlDsn(dsn));
    return Make("mysql", detail::MysqlConnector(std::move(c), o, o.timer), o);
  }
  if (driver == "postgres") {
    DS_ASSIGN_OR_RETURN(auto params, detail::ParsePostgresDsn(dsn));
    return Make("postgres", detail::PostgresConnector(std::move(params), o), o);
  }
  if (driver == "sqlite3") return OpenSqlite(std::string(dsn), o);
  if (driver == "mssql") {
    DS_ASSIGN_OR_RETURN(auto c, detail::MssqlConnector(dsn, o));
    return Make("mssql", std::move(c), o);
  }
  return Error::Plain(fmt::format("no client for {}", driver));
}

Result<std::shared_ptr<DB>> OpenMysql(const MysqlTarget& target, const Options& options) {
  Options o = options;
  if (!o.timer) o.timer = std::make_shared<Timer>();
  detail::MysqlConnect c;
  c.target = target;
  // The MySQL client library takes "localhost" for its Unix socket, while the numeric address goes
  // over TCP.
  if (c.target.host.empty()) c.target.host = "127.0.0.1";
  return Make("mysql", detail::MysqlConnector(std::move(c), o, o.timer), o);
}

Result<std::shared_ptr<DB>> OpenPostgres(const PostgresTarget& t, const Options& options) {
  // libpq reads a host that starts with a slash as a socket directory, so "/var/run/postgresql" is
  // refused here.
  if (!t.host.empty() && t.host.front() == '/')
    return Error::Plain("invalid connection string: host must be a network address");
  detail::PgParams params = {{"host", t.host.empty() ? "127.0.0.1" : t.host},
                             {"port", std::to_string(t.port)},
                             {"user", t.user},
                             {"password", t.password}};
  // An empty mode is left out so libpq's own default applies (PGSSLMODE, else "prefer").
  if (!t.ssl_mode.empty()) params.emplace_back("sslmode", t.ssl_mode);
  // Without a dbname libpq applies its own default.
  if (!t.db_name.empty()) params.emplace_back("dbname", t.db_name);
  return Make("postgres", detail::PostgresConnector(std::move(params), options), options);
}

Status CheckSqliteFolder(const std::string& path, const std::string& folder) {
  if (folder.empty()) return Ok();
  std::error_code ec;
  // weakly_canonical also accepts a path whose last parts do not exist yet. With folder /data, the
  // path /data/a/../x.db gives the relative path "x.db" and passes, /etc/x.db gives "../etc/x.db"
  // and fails, and /data itself gives "." and fails.
  const auto root = std::filesystem::weakly_canonical(folder, ec);
  const auto file = std::filesystem::weakly_canonical(std::filesystem::absolute(path, ec), ec);
  const auto rel = file.lexically_relative(root);
  // The second resolution overwrites ec, so a failure to resolve the folder shows up as an empty
  // root.
  if (ec || root.empty() || rel.empty() || rel.native().rfind("..", 0) == 0 || rel == ".")
    return Error::Plain(fmt::format("SQLite文件不在允许的目录中: {}", path));
  return Ok();
}

Result<std::shared_ptr<DB>> OpenSqlite(const std::string& path, const Options& options) {
  DS_RETURN_IF_ERROR(CheckSqliteFolder(path, options.sqlite_folder));
  return Make("sqlite3", detail::SqliteConnector(path, options), options);
}

Result<std::shared_ptr<DB>> OpenMssql(const MssqlTarget& target, const Options& options) {
  return Make("mssql", detail::MssqlConnector(target, options), options);
}

// Without a colon find gives npos and the whole code is returned. The view points into the error's
// string, so it must not outlive e.
std::string_view NativeDriver(const Error& e) {
  const std::string& c = e.NativeCode();
  return std::string_view(c).substr(0, c.find(':'));
}

std::string_view NativeCodeOf(const Error& e) {
  const std::string& c = e.NativeCode();
  const size_t colon = c.find(':');
  return colon == std::string::npos ? std::string_view() : std::string_view(c).substr(colon + 1);
}

namespace {
// The driver is compared first because a bare number means different things in different
// databases.
bool Is(const Error& e, std::string_view driver, std::initializer_list<std::string_view> codes) {
  if (NativeDriver(e) != driver) return false;
  const auto code = NativeCodeOf(e);
  for (auto c : codes)
    if (code == c) return true;
  return false;
}
}  // namespace

bool IsDuplicateKey(const Error& e) {
  // MySQL ER_DUP_ENTRY / ER_DUP_KEY; PostgreSQL unique_violation; SQLite CONSTRAINT_UNIQUE and
  // CONSTRAINT_PRIMARYKEY.
  return Is(e, "mysql", {"1062", "1022", "1586"}) || Is(e, "postgres", {"23505"}) ||
         Is(e, "sqlite3", {"2067", "1555"});
}

bool IsMissingNamespace(const Error& e) {
  return Is(e, "mysql", {"1049"}) || Is(e, "postgres", {"3F000"});
}

bool IsMissingTable(const Error& e) {
  // SQLite reports a missing table only as SQLITE_ERROR; its text names the case.
  return Is(e, "mysql", {"1146"}) || Is(e, "postgres", {"42P01"}) ||
         (Is(e, "sqlite3", {"1"}) && e.Text().find("no such table") != std::string::npos);
}

bool IsMissingColumn(const Error& e) {
  // SQLite's code 1 is its general error, so the text decides: reads say "no such column", an
  // INSERT column list says "has no column named".
  return Is(e, "mysql", {"1054"}) || Is(e, "postgres", {"42703"}) ||
         (Is(e, "sqlite3", {"1"}) && (e.Text().find("no such column") != std::string::npos ||
                                      e.Text().find("has no column named") != std::string::npos));
}

// PostgreSQL is matched by the two-character SQLSTATE class, so 08001 and 08006 both count, while
// MySQL codes must match exactly.
bool IsConnectionLost(const Error& e) {
  return Is(e, "mysql", {"2006", "2013", "2055", "2014"}) ||
         (NativeDriver(e) == "postgres" && NativeCodeOf(e).substr(0, 2) == "08");
}

}  // namespace ds::sqldb
