// A minimal client for the live tests: runs statements on PostgreSQL (libpq), MariaDB (MariaDB
// Connector/C) or SQLite and returns rows as text ("NULL" for null). Test use only.
#pragma once

#include <libpq-fe.h>
#include <mysql.h>
#include <sqlite3.h>

#include <memory>
#include <string>
#include <vector>

#include "support/test_env.h"

namespace ds::sql::testing {

using Rows = std::vector<std::vector<std::string>>;

// Common face of the three clients. Tests hold them through a pointer to this type, so the virtual
// destructor is what closes the real connection. Ok is not part of it: check it on the concrete
// type before handing the object over.
class LiveDb {
 public:
  virtual ~LiveDb() = default;
  // Empty on success, else the server's message.
  virtual std::string Exec(const std::string& sql) = 0;
  // Appends to rows without clearing them first. A null comes back as the text "NULL" and cannot
  // be told from a string with that content.
  virtual std::string Query(const std::string& sql, Rows& rows) = 0;
};

class PgDb : public LiveDb {
 public:
  PgDb() {
    // The timeout keeps an unreachable server from stalling the run. Raising the message level to
    // warning silences notices, such as those a cascading drop sends.
    const std::string conninfo =
        "host=" + ds::testing::PgHost() + " port=" + std::to_string(ds::testing::PgPort()) +
        " user=" + ds::testing::PgUser() + " password=" + ds::testing::PgPassword() +
        " dbname=postgres connect_timeout=5 options='-c client_min_messages=warning'";
    // libpq hands back a connection object even when connecting failed, so Ok has to be asked
    // before use, and the destructor calls PQfinish in both cases.
    conn_ = PQconnectdb(conninfo.c_str());
  }
  ~PgDb() override { PQfinish(conn_); }
  bool Ok() const { return PQstatus(conn_) == CONNECTION_OK; }
  std::string Exec(const std::string& sql) override {
    Rows ignored;
    return Query(sql, ignored);
  }
  std::string Query(const std::string& sql, Rows& rows) override {
    // PQexec reads a C string, so the statement ends at the first NUL byte.
    PGresult* r = PQexec(conn_, sql.c_str());
    const auto st = PQresultStatus(r);
    std::string err;
    // A statement that returns rows and one that does not report different success codes, and both
    // count.
    if (st != PGRES_TUPLES_OK && st != PGRES_COMMAND_OK) {
      err = PQresultErrorMessage(r);
      // An empty string means success to the caller, so a failure without a message needs some
      // text.
      if (err.empty()) err = "failed";
    } else {
      for (int i = 0; i < PQntuples(r); ++i) {
        std::vector<std::string> row;
        for (int c = 0; c < PQnfields(r); ++c)
          row.push_back(PQgetisnull(r, i, c) ? "NULL" : PQgetvalue(r, i, c));
        rows.push_back(std::move(row));
      }
    }
    PQclear(r);
    return err;
  }

 private:
  PGconn* conn_;
};

class MariaDb : public LiveDb {
 public:
  MariaDb() {
    conn_ = mysql_init(nullptr);
    // No default database is selected, so table names must carry their schema.
    ok_ = mysql_real_connect(conn_, ds::testing::MysqlHost().c_str(), ds::testing::MysqlUser().c_str(),
                             ds::testing::MysqlPassword().c_str(), nullptr,
                             static_cast<unsigned>(ds::testing::MysqlPort()), nullptr, 0) != nullptr;
    // Set before any statement runs, so that the non-ASCII aliases and literals are read as UTF-8.
    if (ok_) mysql_set_character_set(conn_, "utf8mb4");
  }
  ~MariaDb() override { mysql_close(conn_); }
  bool Ok() const { return ok_; }
  std::string Exec(const std::string& sql) override {
    Rows ignored;
    return Query(sql, ignored);
  }
  std::string Query(const std::string& sql, Rows& rows) override {
    // Sent with its length, so a NUL inside a literal reaches the server.
    if (mysql_real_query(conn_, sql.data(), sql.size()) != 0) return mysql_error(conn_);
    MYSQL_RES* res = mysql_store_result(conn_);
    // No result set is normal for a statement that returns no columns; if columns were expected,
    // it is an error.
    if (!res) return mysql_field_count(conn_) == 0 ? "" : mysql_error(conn_);
    const unsigned n = mysql_num_fields(res);
    while (MYSQL_ROW row = mysql_fetch_row(res)) {
      // The lengths belong to the row just fetched, so they are read once per row. They keep
      // values with an inner NUL whole.
      unsigned long* lens = mysql_fetch_lengths(res);
      std::vector<std::string> out;
      for (unsigned c = 0; c < n; ++c) out.push_back(row[c] ? std::string(row[c], lens[c]) : "NULL");
      rows.push_back(std::move(out));
    }
    mysql_free_result(res);
    return "";
  }

 private:
  MYSQL* conn_;
  bool ok_ = false;
};

class SqliteDb : public LiveDb {
 public:
  explicit SqliteDb(const std::string& path) { ok_ = sqlite3_open(path.c_str(), &db_) == SQLITE_OK; }
  ~SqliteDb() override { sqlite3_close(db_); }
  bool Ok() const { return ok_; }
  std::string Exec(const std::string& sql) override {
    Rows ignored;
    return Query(sql, ignored);
  }
  std::string Query(const std::string& sql, Rows& rows) override {
    sqlite3_stmt* st = nullptr;
    const char* tail = nullptr;
    // Compiles the first statement only and leaves tail pointing at whatever follows it.
    if (sqlite3_prepare_v2(db_, sql.c_str(), static_cast<int>(sql.size()), &st, &tail) != SQLITE_OK)
      return sqlite3_errmsg(db_);
    int rc;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
      std::vector<std::string> row;
      for (int c = 0; c < sqlite3_column_count(st); ++c) {
        if (sqlite3_column_type(st, c) == SQLITE_NULL) {
          row.push_back("NULL");
        } else {
          // Text is asked for before the byte count, so numbers are already converted and the
          // length is that of the text.
          const auto* t = sqlite3_column_text(st, c);
          row.emplace_back(reinterpret_cast<const char*>(t), sqlite3_column_bytes(st, c));
        }
      }
      rows.push_back(std::move(row));
    }
    // The message is copied before finalize releases the statement.
    std::string err = rc == SQLITE_DONE ? "" : sqlite3_errmsg(db_);
    sqlite3_finalize(st);
    // Anything after the first statement is reported as an error, so a second statement cannot go
    // unnoticed. The first one has run by then.
    if (err.empty() && tail && *tail) err = "statement has trailing text: " + std::string(tail);
    return err;
  }

 private:
  sqlite3* db_ = nullptr;
  bool ok_ = false;
};

}  // namespace ds::sql::testing
