#include "sqldb/db.h"

#include <fmt/format.h>

#include "sqldb/detail/drivers.h"

namespace ds::sqldb {

Result<std::shared_ptr<DB>> Open(std::string_view driver, std::string_view dsn, const Options& options) {
  Result<detail::Connector> connector = Error::Plain(fmt::format("no client for {}", driver));
  if (driver == "mysql")
    connector = detail::MysqlConnector(dsn);
  else if (driver == "postgres")
    connector = detail::PostgresConnector(dsn);
  else if (driver == "sqlite3")
    connector = detail::SqliteConnector(dsn);
  else if (driver == "mssql")
    connector = detail::MssqlConnector(dsn);
  if (!connector.ok()) return connector.error();
  return std::shared_ptr<DB>(
      std::make_shared<detail::PooledDB>(std::string(driver), std::move(connector).value(), options));
}

}  // namespace ds::sqldb
