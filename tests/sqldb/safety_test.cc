// The safe forms of the database layer: stalled servers end at the I/O bound, statements end at
// their deadline, sources are reached only as configured (TCP, no file creation, inside the SQLite
// folder), credentials reach the client libraries as separate values, and errors carry their
// native codes.
#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "sqldb/db.h"
#include "sqldb/quote.h"
#include "support/sockets.h"
#include "support/test_env.h"

namespace ds::sqldb {
namespace {

using namespace std::chrono;
using ds::testing::SilentListener;
using ds::testing::UniqueSuffix;

// Leaves the database empty. Tests override the login here, or host and port on the returned
// value.
MysqlTarget Maria(std::string user = ds::testing::MysqlUser(),
                  std::string password = ds::testing::MysqlPassword()) {
  return MysqlTarget{ds::testing::MysqlHost(),
                     ds::testing::MysqlPort(),
                     std::move(user),
                     std::move(password),
                     "",
                     "utf8mb4"};
}
// Names the postgres database because a PostgreSQL connection is made to a particular one.
PostgresTarget Pg(std::string user = ds::testing::PgUser(),
                  std::string password = ds::testing::PgPassword()) {
  return PostgresTarget{ds::testing::PgHost(),
                        ds::testing::PgPort(),
                        std::move(user),
                        std::move(password),
                        "postgres",
                        "disable"};
}

// Without any deadline from the caller, the I/O bound still ends a call to a server that accepts and
// then stalls.
TEST(SafetyTest, StalledServerEndsAtTheIoBoundWithoutADeadline) {
  SilentListener silent;
  Options o;
  // Short, so that the 10 second limit below leaves room for more than one bounded wait and a slow
  // machine.
  o.io_timeout = seconds(2);
  MysqlTarget my = Maria();
  my.port = silent.port();
  my.host = "127.0.0.1";
  PostgresTarget pg = Pg();
  pg.port = silent.port();
  pg.host = "127.0.0.1";
  std::vector<std::shared_ptr<DB>> dbs = {*OpenMysql(my, o), *OpenPostgres(pg, o)};
  for (auto& db : dbs) {
    const auto start = steady_clock::now();
    // Ping gets no deadline, so nothing but io_timeout can end the wait.
    EXPECT_FALSE(db->Ping().ok()) << db->driver();
    EXPECT_LT(steady_clock::now() - start, seconds(10)) << db->driver();
    db->Close();
  }
}

// A running statement ends at its deadline (interrupted on the server), and the connection serves
// the next call.
TEST(SafetyTest, StatementsEndAtTheirDeadline) {
  Options o;
  // With a single connection, a statement left running or a connection not given back would block
  // the SELECT 1 at the end.
  o.max_open_conns = 1;
  struct Case {
    std::shared_ptr<DB> db;
    const char* sleep;
  } cases[] = {{*OpenMysql(Maria(), o), "SELECT SLEEP(20)"}, {*OpenPostgres(Pg(), o), "SELECT pg_sleep(20)"}};
  for (auto& c : cases) {
    const auto start = steady_clock::now();
    auto r = c.db->Query(c.sleep, {}, After(milliseconds(500)));
    ASSERT_FALSE(r.ok()) << c.db->driver();
    EXPECT_EQ(r.error().Text(), "context deadline exceeded") << c.db->driver();
    // Well below the 20 seconds the statement sleeps, so the call cannot have waited for it to
    // finish.
    EXPECT_LT(steady_clock::now() - start, seconds(8)) << c.db->driver();
    // Cancelled from elsewhere: the same.
    Deadline d = Deadline::Background();
    // The thread cancels its own copy of the deadline, so copies have to share their state for the
    // query to notice.
    std::thread canceller([d] {
      std::this_thread::sleep_for(milliseconds(300));
      d.Cancel();
    });
    auto r2 = c.db->Query(c.sleep, {}, d);
    // Joined before the assertion: a failed ASSERT returns at once, and destroying a thread that
    // is still joinable ends the process.
    canceller.join();
    ASSERT_FALSE(r2.ok());
    EXPECT_EQ(r2.error().Text(), "context canceled") << c.db->driver();
    // Runs after two interrupted statements, so neither may leave a cancellation behind that hits
    // this one.
    auto next = c.db->Query("SELECT 1", {}, After(seconds(10)));
    EXPECT_TRUE(next.ok()) << c.db->driver() << ": " << next.error().Text();
    c.db->Close();
  }
}

TEST(SafetyTest, SqliteSourcesAreNeverCreatedAndStayInsideTheirFolder) {
  const auto dir = std::filesystem::temp_directory_path() / ("ds_sqlite_root_" + UniqueSuffix());
  std::filesystem::create_directories(dir / "inner");
  // The file has to exist beforehand, since opening never creates it; an empty one passes as an
  // empty database.
  std::ofstream(dir / "inner" / "ok.db").close();
  const auto outside = std::filesystem::temp_directory_path() / ("ds_sqlite_out_" + UniqueSuffix() + ".db");
  std::ofstream(outside).close();
  Options o;
  o.sqlite_folder = dir.string();

  auto ok = Open("sqlite3", (dir / "inner" / "ok.db").string(), o);
  ASSERT_TRUE(ok.ok());
  EXPECT_TRUE((*ok)->Ping(After(seconds(5))).ok());
  (*ok)->Close();

  // The second and fourth paths begin with the folder's own path and leave it through "..", so
  // comparing prefixes would not be enough. The outside file exists, so a refusal cannot come from
  // a missing file.
  for (const std::string& path :
       {outside.string(), (dir / ".." / outside.filename()).string(), std::string("/etc/passwd"),
        (dir / "inner" / ".." / ".." / outside.filename()).string()}) {
    // Refused by Open itself, before a connection is tried.
    EXPECT_FALSE(Open("sqlite3", path, o).ok()) << path;
  }
  // A missing file stays missing; a URI is a plain (missing) file name, not options.
  for (const std::string& path :
       {(dir / "missing.db").string(), "file:" + (dir / "u.db").string() + "?mode=rwc"}) {
    // No folder is configured here, so the folder rule plays no part. Open succeeds and the
    // missing file is noticed at the first connection, in Ping.
    auto db = Open("sqlite3", path, Options{});
    ASSERT_TRUE(db.ok()) << path;
    EXPECT_FALSE((*db)->Ping(After(seconds(5))).ok()) << path;
    (*db)->Close();
  }
  EXPECT_FALSE(std::filesystem::exists(dir / "missing.db"));
  // This file would appear if the "file:" prefix and mode=rwc were taken as a URI.
  EXPECT_FALSE(std::filesystem::exists(dir / "u.db"));
  std::filesystem::remove_all(dir);
  std::filesystem::remove(outside);
}

TEST(SafetyTest, SourcesAreReachedOverTcpOnly) {
  // A client library treats a host that begins with a slash as a socket directory, so that form is
  // refused in the connection string and again in the target struct below.
  EXPECT_FALSE(Open("mysql", "u:p@unix(/run/mysqld/mysqld.sock)/db").ok());
  EXPECT_FALSE(Open("postgres", "host=/var/run/postgresql user=postgres dbname=postgres").ok());
  EXPECT_FALSE(OpenPostgres(PostgresTarget{"/var/run/postgresql", 5432, "postgres", "", "postgres"}).ok());
  EXPECT_FALSE(Open("postgres", "host=127.0.0.1 passfile=/etc/passwd").ok());
  // "localhost" on MySQL is a TCP host, not the local socket.
  auto db = OpenMysql(MysqlTarget{"localhost", ds::testing::MysqlPort(), ds::testing::MysqlUser(),
                                  ds::testing::MysqlPassword(), "", "utf8mb4"});
  ASSERT_TRUE(db.ok());
  auto r = (*db)->Query("SELECT @@port, CONNECTION_ID() IS NOT NULL", {}, After(seconds(10)));
  // The query must succeed only if the configured server is on this machine; otherwise nothing
  // need listen on localhost at that port.
  if (ds::testing::MysqlHost() == "127.0.0.1" || ds::testing::MysqlHost() == "localhost") {
    ASSERT_TRUE(r.ok()) << r.error().Text();
  }
  // LOCAL INFILE is refused by the client.
  auto infile =
      (*db)->Exec("LOAD DATA LOCAL INFILE '/etc/hostname' INTO TABLE nowhere.t", {}, After(seconds(10)));
  EXPECT_FALSE(infile.ok());
  (*db)->Close();
}

// A password holding every character that used to break or extend a connection string.
TEST(SafetyTest, PasswordsWithSeparatorsReachTheServerIntact) {
  const std::string password = "a b'c;d@e/f=g\"h\\i}j";
  // Goes into the SQL unquoted, so it must stay a plain identifier. PostgreSQL folds such names to
  // lower case, and current_user is compared with it exactly.
  const std::string user = "ds_pw_" + UniqueSuffix(6);
  {
    auto admin = *OpenPostgres(Pg());
    ASSERT_TRUE(admin
                    ->Exec(fmt::format("CREATE ROLE {} LOGIN PASSWORD {}", user,
                                       TextLiteral(Family::kPostgres, password)))
                    .ok());
    auto db = *OpenPostgres(Pg(user, password));
    auto r = db->Query("SELECT current_user", {}, After(seconds(10)));
    ASSERT_TRUE(r.ok()) << r.error().Text();
    // Shows that the login used the new role and not the default test user.
    EXPECT_EQ(std::get<std::string>(r->rows[0][0]), user);
    db->Close();
    // A wrong password must fail, otherwise the login above would prove nothing about what reached
    // the server. It contains the right one as a prefix, so the search below finds either of them
    // in the error text.
    auto wrong = *OpenPostgres(Pg(user, password + "x"));
    auto w = wrong->Ping(After(seconds(10)));
    ASSERT_FALSE(w.ok());
    EXPECT_EQ(w.error().Text().find(password), std::string::npos) << "the error never echoes the password";
    wrong->Close();
    (void)admin->Exec("DROP ROLE " + user);
    admin->Close();
  }
  {
    auto admin = *OpenMysql(Maria());
    auto made = admin->Exec(
        fmt::format("CREATE USER '{}'@'%' IDENTIFIED BY {}", user, TextLiteral(Family::kMySQL, password)));
    // Skipping returns from the test here, after the PostgreSQL half has already run.
    if (!made.ok()) GTEST_SKIP() << "the MariaDB test user may not create users: " << made.error().Text();
    auto db = *OpenMysql(Maria(user, password));
    // CURRENT_USER() gives name@host, so the part before the @ is cut out for the comparison.
    auto r = db->Query("SELECT SUBSTRING_INDEX(CURRENT_USER(), '@', 1)", {}, After(seconds(10)));
    ASSERT_TRUE(r.ok()) << r.error().Text();
    EXPECT_EQ(std::get<std::string>(r->rows[0][0]), user);
    db->Close();
    (void)admin->Exec(fmt::format("DROP USER '{}'@'%'", user));
    admin->Close();
  }
}

TEST(SafetyTest, ErrorsCarryNativeCodesAndKeepTheirTexts) {
  const std::string t = "ds_codes_" + UniqueSuffix();
  auto sqlite_path = std::filesystem::temp_directory_path() / (t + ".db");
  std::ofstream(sqlite_path).close();
  // One engine with the codes and the piece of native text it must report. The loop takes rows by
  // reference because table may be changed.
  struct Case {
    std::shared_ptr<DB> db;
    std::string table, dup_code, missing_code, text_part;
  } cases[] = {
      {*OpenMysql(Maria()), "test." + t, "mysql:1062", "mysql:1146", "Error 1146 (42S02)"},
      {*OpenPostgres(Pg()), "public." + t, "postgres:23505", "postgres:42P01", "(SQLSTATE 42P01)"},
      {*OpenSqlite(sqlite_path.string()), t, "sqlite3:1555", "sqlite3:1", "no such table"},
  };
  for (auto& c : cases) {
    // One deadline is shared by the statements run against this engine.
    const auto dl = After(seconds(20));
    auto made = c.db->Exec("CREATE TABLE " + c.table + " (id INT PRIMARY KEY, n VARCHAR(10))", {}, dl);
    if (!made.ok() && c.db->driver() == "mysql") {
      // No "test" database for this user: use a database of its own.
      ASSERT_TRUE(c.db->Exec("CREATE DATABASE " + t, {}, dl).ok());
      // Database and table now share one name, and the cleanup below recognises this form to drop
      // the database as well.
      c.table = t + "." + t;
      made = c.db->Exec("CREATE TABLE " + c.table + " (id INT PRIMARY KEY, n VARCHAR(10))", {}, dl);
    }
    ASSERT_TRUE(made.ok()) << made.error().Text();
    ASSERT_TRUE(c.db->Exec("INSERT INTO " + c.table + " (id, n) VALUES (1, 'a')", {}, dl).ok());
    // Repeats id 1 with another n, so the primary key is the only conflict.
    auto dup = c.db->Exec("INSERT INTO " + c.table + " (id, n) VALUES (1, 'b')", {}, dl);
    ASSERT_FALSE(dup.ok());
    EXPECT_EQ(dup.error().NativeCode(), c.dup_code) << dup.error().Text();
    EXPECT_TRUE(IsDuplicateKey(dup.error())) << c.db->driver();
    // The classes must not overlap: a duplicate key is not a missing table.
    EXPECT_FALSE(IsMissingTable(dup.error()));
    auto missing = c.db->Query("SELECT * FROM " + c.table + "_missing", {}, dl);
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().NativeCode(), c.missing_code);
    EXPECT_TRUE(IsMissingTable(missing.error())) << c.db->driver();
    // The client's own wording has to survive beside the code, for example "Error 1146 (42S02)"
    // for MySQL.
    EXPECT_NE(missing.error().Text().find(c.text_part), std::string::npos) << missing.error().Text();
    // The code survives the wrapping into a response error.
    const Error wrapped =
        Error::Wrap(missing.error(), 400, 100030001, nlohmann::json::object(), "数据库操作错误");
    // The wrapper has its own status, code and message, so the check must still find the native
    // code of the inner error.
    EXPECT_TRUE(IsMissingTable(wrapped));
    // The table exists and the column does not, which sets this apart from the missing table
    // above.
    auto col = c.db->Query("SELECT nope FROM " + c.table, {}, dl);
    ASSERT_FALSE(col.ok());
    EXPECT_TRUE(IsMissingColumn(col.error())) << col.error().Text();
    (void)c.db->Exec("DROP TABLE " + c.table, {}, dl);
    // Drops the database only if this run created it; with the initial names the condition is
    // false.
    if (c.table == t + "." + t) (void)c.db->Exec("DROP DATABASE " + t, {}, dl);
    c.db->Close();
  }
  std::filesystem::remove(sqlite_path);
}

}  // namespace
}  // namespace ds::sqldb
