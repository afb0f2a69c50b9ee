// External databases for the BI tests: one PostgreSQL and one MariaDB database of the same name made
// for a suite, filled by the same statements, and dropped when the object goes away.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "sqldb/db.h"
#include "support/test_env.h"

namespace ds::testing {

inline std::string PgDsn(const std::string& db) {
  return "host=" + PgHost() + " port=" + std::to_string(PgPort()) + " user=" + PgUser() +
         " password=" + PgPassword() + " dbname=" + db + " sslmode=disable";
}
inline std::string MyDsn(const std::string& db) {
  return MysqlUser() + ":" + MysqlPassword() + "@tcp(" + MysqlHost() + ":" + std::to_string(MysqlPort()) +
         ")/" + db + "?charset=utf8mb4&parseTime=true";
}

class ExternalDatabases {
 public:
  // `statements` run in both databases (portable SQL); `ready` tells whether everything worked.
  ExternalDatabases(std::string name, const std::vector<std::string>& statements) : db(std::move(name)) {
    auto pg = sqldb::Open("postgres", PgDsn("postgres"));
    auto my = sqldb::Open("mysql", MyDsn(""));
    if (!pg.ok() || !my.ok()) return;
    const bool made = (*pg)->Exec("CREATE DATABASE " + db).ok() &&
                      (*my)->Exec("CREATE DATABASE " + db + " CHARACTER SET utf8mb4").ok();
    (*pg)->Close();
    (*my)->Close();
    if (!made) return;
    for (auto [driver, dsn] : {std::pair{"postgres", PgDsn(db)}, std::pair{"mysql", MyDsn(db)}}) {
      auto t = sqldb::Open(driver, dsn);
      if (!t.ok()) return;
      for (const auto& sql : statements) {
        if (!(*t)->Exec(sql).ok()) return;
      }
      (*t)->Close();
    }
    ready = true;
  }
  ~ExternalDatabases() {
    if (auto pg = sqldb::Open("postgres", PgDsn("postgres")); pg.ok()) {
      (void)(*pg)->Exec("DROP DATABASE IF EXISTS " + db + " WITH (FORCE)");
      (*pg)->Close();
    }
    if (auto my = sqldb::Open("mysql", MyDsn("")); my.ok()) {
      (void)(*my)->Exec("DROP DATABASE IF EXISTS " + db);
      (*my)->Close();
    }
  }
  ExternalDatabases(const ExternalDatabases&) = delete;
  ExternalDatabases& operator=(const ExternalDatabases&) = delete;

  const std::string db;
  bool ready = false;
};

}  // namespace ds::testing
