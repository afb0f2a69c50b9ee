// The connectors of each driver: parse the driver's DSN form once and return the function that opens
// one client connection under a deadline.
#pragma once

#include <string_view>

#include "sqldb/detail/pool.h"

namespace ds::sqldb::detail {

Result<Connector> MysqlConnector(std::string_view dsn);
Result<Connector> PostgresConnector(std::string_view dsn);
Result<Connector> SqliteConnector(std::string_view dsn);
Result<Connector> MssqlConnector(std::string_view dsn);

// Seconds left until the deadline, rounded up, at least 1; 0 when there is no deadline.
unsigned SecondsLeft(const Deadline& deadline);

}  // namespace ds::sqldb::detail
