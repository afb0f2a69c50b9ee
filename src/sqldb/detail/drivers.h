// The connectors of each driver: take the target once and return the function that opens one
// client connection under a deadline.
#pragma once

#include <string_view>

#include "sqldb/detail/pool.h"

namespace ds::sqldb::detail {

// MySQL/MariaDB. parse_time: DATE/DATETIME/TIMESTAMP cells read as times (else as texts).
struct MysqlConnect {
  MysqlTarget target;
  bool parse_time = true;
  unsigned timeout_sec = 0;  // the DSN's own connect timeout; 0: none
};
Result<MysqlConnect> ParseMysqlDsn(std::string_view dsn);
Connector MysqlConnector(MysqlConnect target, const Options& options, std::shared_ptr<Timer> timer);

// PostgreSQL: libpq keyword/value pairs, passed to the library as arrays.
using PgParams = std::vector<std::pair<std::string, std::string>>;
Result<PgParams> ParsePostgresDsn(std::string_view dsn);
Connector PostgresConnector(PgParams params, const Options& options);

Connector SqliteConnector(std::string path, const Options& options);
Result<Connector> MssqlConnector(std::string_view dsn, const Options& options);
// From a target (conn_str empty) or an ODBC connection string already built with braced values.
Connector MssqlConnector(const MssqlTarget& target, const Options& options, std::string conn_str = {});

// Seconds left until the deadline, rounded up, at least 1; 0 when there is no deadline.
unsigned SecondsLeft(const Deadline& deadline);
// The smaller of the seconds left and the I/O bound (0: none of either).
unsigned BoundSeconds(const Deadline& deadline, std::chrono::seconds io_timeout);

}  // namespace ds::sqldb::detail
