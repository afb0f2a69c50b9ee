#include "datasource/builtin_source.h"

#include "datasource/conn_pool.h"

namespace ds::datasource {

DBDataSource BuiltinSource(const metadb::Settings& database) {
  DBDataSource src;
  src.id = kPredefinedID;
  DBSettings& s = src.config;
  auto server = [&s](DBType kind, const auto& conn) {
    s.driver_type = kind;
    s.ip = conn.host;
    s.port = conn.port;
    s.username = conn.user;
    s.password = conn.password;
    s.db_name = conn.db_name;
  };
  if (database.db_type == "mysql") {
    server(DBType::DS_MySQL, database.mysql);
  } else if (database.db_type == "postgres") {
    server(DBType::DS_Postgres, database.postgres);
  } else if (database.db_type == "sqlite3") {
    s.driver_type = DBType::DS_SQLite3;
    s.file_path = database.sqlite3.path;
  }
  return src;
}

}  // namespace ds::datasource
