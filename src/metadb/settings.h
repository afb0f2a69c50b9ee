// Settings of the metadata database client, filled by the wiring from App.Database.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "common/timer.h"

namespace ds::metadb {

enum class Dialect { kMySQL, kPostgres, kSQLite };

struct MySQLSettings {
  std::string host;
  int port = 3306;
  std::string user;
  std::string password;
  std::string db_name;
  std::string parameters;  // "charset=utf8mb4&parseTime=True&loc=Local"; only charset is read
};

struct PostgresSettings {
  std::string host;
  int port = 5432;
  std::string user;
  std::string password;
  std::string db_name;
  std::string ssl_mode = "disable";
};

struct SQLiteSettings {
  std::string path;  // its folder is created when missing
};

struct Settings {
  std::string db_type;  // "mysql", "postgres" or "sqlite3"
  MySQLSettings mysql;
  PostgresSettings postgres;
  SQLiteSettings sqlite3;
  bool debug = false;        // log every statement (text only, never the bound values)
  int log_level = 3;         // 1 silent, 2 errors, 3 warnings, 4 everything
  int max_open_conns = 0;    // 0: unlimited
  int max_idle_conns = 0;    // 0: none kept
  int max_lifetime_sec = 0;  // 0: unlimited
  // The timer shared with the other database handles of the process; one is made when none is given.
  std::shared_ptr<ds::Timer> timer;
  // Called after every statement with its kind ("query" or "exec"), its duration and whether it
  // succeeded; may be empty. Must be cheap and thread-safe (it runs on the caller's thread).
  std::function<void(const char* kind, std::chrono::duration<double> took, bool ok)> on_statement;
};

// The character set named by MySQL parameters ("charset=utf8mb4&parseTime=True"), utf8mb4 when none.
std::string MysqlCharset(const std::string& parameters);

// "mysql", "postgres", "sqlite3" (exact); false for anything else ("未知数据库类型").
bool ParseDialect(const std::string& db_type, Dialect* out);

// The connection string of the configured kind, with the password replaced by "******" unless
// with_password: MySQL "%s:%s@tcp(%s:%d)/%s?%s", PostgreSQL
// "host=%s port=%d user=%s dbname=%s password=%s sslmode=%s", SQLite the path.
std::string Dsn(const Settings& s, bool with_password = false);

}  // namespace ds::metadb
