// Settings of the three local test databases and the clean-up of a test's namespace.
#pragma once

#include <filesystem>
#include <string>

#include "metadb/client.h"
#include "support/test_env.h"

namespace ds::metadb::test {

// sqlite_path is used only for SQLite; PostgreSQL uses its "postgres" database, MariaDB none.
inline Settings LocalSettings(Dialect d, const std::string& sqlite_path) {
  Settings s;
  s.max_idle_conns = 4;
  s.max_open_conns = 8;
  switch (d) {
    case Dialect::kSQLite:
      s.db_type = "sqlite3";
      s.sqlite3.path = sqlite_path;
      break;
    case Dialect::kPostgres:
      s.db_type = "postgres";
      s.postgres = {testing::PgHost(),     testing::PgPort(), testing::PgUser(),
                    testing::PgPassword(), "postgres",        "disable"};
      break;
    case Dialect::kMySQL:
      s.db_type = "mysql";
      s.mysql = {testing::MysqlHost(),
                 testing::MysqlPort(),
                 testing::MysqlUser(),
                 testing::MysqlPassword(),
                 "",
                 "charset=utf8mb4&parseTime=True&loc=Local"};
      break;
  }
  return s;
}

// Drops the project's namespace (or the SQLite folder) and closes the client.
inline void DropAndClose(Client& db, const std::string& project, const std::string& sqlite_dir) {
  const Ctx ctx = Ctx::WithTimeout(std::chrono::seconds(30));
  if (db.dialect() == Dialect::kPostgres)
    (void)db.ExecRaw(ctx, "DROP SCHEMA IF EXISTS \"" + project + "\" CASCADE");
  if (db.dialect() == Dialect::kMySQL) (void)db.ExecRaw(ctx, "DROP DATABASE IF EXISTS `" + project + "`");
  db.Close();
  if (!sqlite_dir.empty()) std::filesystem::remove_all(sqlite_dir);
}

}  // namespace ds::metadb::test
