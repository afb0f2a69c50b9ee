// The external-database clients against the local MariaDB, PostgreSQL and SQLite: reported type names,
// typed cells, exec results, placeholders, the connection limit and the idle clean-up.
#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "sqldb/db.h"
#include "sqldb/detail/text.h"
#include "support/test_env.h"

namespace ds::sqldb {
namespace {

using namespace std::chrono;
using ds::testing::UniqueSuffix;

// Builds a time point from calendar fields with no time zone involved: `sys_days` counts days from
// the Unix epoch and the smaller units are added as plain durations. The last argument is in
// microseconds, so half a second is 500000, not 5.
Time At(int y, unsigned m, unsigned d, int h = 0, int mi = 0, int s = 0, int us = 0) {
  return Time(sys_days(year{y} / month{m} / day{d})) + hours(h) + minutes(mi) + seconds(s) + microseconds(us);
}

// An empty `db` leaves nothing between the slash and the question mark, which connects without a
// default database. The admin handle needs that, since it creates the test database itself.
std::string MysqlDsn(const std::string& db) {
  return fmt::format("{}:{}@tcp({}:{})/{}?charset=utf8&parseTime=true", ds::testing::MysqlUser(),
                     ds::testing::MysqlPassword(), ds::testing::MysqlHost(), ds::testing::MysqlPort(), db);
}
std::string PgDsn() {
  return fmt::format("host={} port={} user={} password={} dbname=postgres sslmode=disable",
                     ds::testing::PgHost(), ds::testing::PgPort(), ds::testing::PgUser(),
                     ds::testing::PgPassword());
}

// Returns a handle whose server has already answered. `Open` alone does not prove that: further
// down it succeeds for a port where nothing listens, and only `Ping` fails.
std::shared_ptr<DB> MustOpen(const std::string& driver, const std::string& dsn, Options o = {}) {
  // SQLite sources are never created by the client: the test makes the empty file first.
  if (driver == "sqlite3" && !std::filesystem::exists(dsn)) std::ofstream(dsn).close();
  auto db = Open(driver, dsn, o);
  // EXPECT rather than ASSERT, because gtest's ASSERT macros return without a value and cannot be
  // used in a function that returns one.
  EXPECT_TRUE(db.ok()) << db.error().Text();
  auto st = (*db)->Ping(After(seconds(10)));
  EXPECT_TRUE(st.ok()) << st.error().Text();
  return *db;
}

// A failed ASSERT leaves only this helper, so the calling test records the failure and still runs
// its next statement.
void MustExec(DB& db, const std::string& sql, const std::vector<Value>& args = {}) {
  auto r = db.Exec(sql, args);
  ASSERT_TRUE(r.ok()) << sql << ": " << r.error().Text();
}

// Type names and cells of one row, column by column.
struct Expect {
  const char* column;
  // A borrowed pointer. It is a literal in most rows, but the MySQL `js` row points into the query
  // result, which has to outlive the list.
  const char* type;
  Value value;
};

// Expects exactly one row and compares it by position, so `want` must follow the order of the
// select list. The size checks come before the loop because `i` indexes the columns, their types
// and the cells alike.
void CheckRow(const QueryResult& res, const std::vector<Expect>& want) {
  ASSERT_TRUE(res.column_types_status.ok());
  ASSERT_EQ(res.rows.size(), 1u);
  ASSERT_EQ(res.columns.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(want[i].column);
    EXPECT_EQ(res.columns[i], want[i].column);
    EXPECT_EQ(res.column_types[i].database_type, want[i].type);
    // The kind is printed because two values can look alike as text and still differ in type, such
    // as a number and its string form.
    EXPECT_EQ(res.rows[0][i], want[i].value) << "kind " << static_cast<int>(KindOf(res.rows[0][i]));
  }
}

TEST(SqldbMysqlTest, TypesCellsAndExec) {
  const std::string name = "ds_sqldb_" + UniqueSuffix();
  // This handle names no database, as the one for the test does not exist yet. It stays open to
  // the end, so it can also drop that database after `db` is closed.
  auto admin = MustOpen("mysql", MysqlDsn(""));
  MustExec(*admin, "CREATE DATABASE " + name);
  {
    auto db = MustOpen("mysql", MysqlDsn(name));
    MustExec(*db,
             "CREATE TABLE t (id BIGINT AUTO_INCREMENT PRIMARY KEY, ti TINYINT, si SMALLINT, i INT, ui INT "
             "UNSIGNED,"
             " f FLOAT, d DOUBLE, dec_ DECIMAL(10,2), vc VARCHAR(20), ch CHAR(3), tx TEXT, bl BLOB, dt "
             "DATETIME(6),"
             " ts TIMESTAMP NULL, da DATE, tm TIME, yr YEAR, bt BIT(8), js JSON, n INT)");
    // One value for each of the 19 inserted columns, in the order of the INSERT list; `id` is left
    // to the server. 4000000000 is above the signed 32-bit limit of 2147483647, so it fits only if
    // `ui` is handled as unsigned. 1.5 and 2.25 are exact in binary, so they can be compared with
    // equality. The decimal travels as text, which keeps its digits.
    const std::vector<Value> args = {std::int64_t{1},
                                     std::int64_t{-2},
                                     std::int64_t{3},
                                     std::int64_t{4000000000},
                                     1.5,
                                     2.25,
                                     std::string("12.34"),
                                     std::string("it's \"q\" ?"),
                                     std::string("abc"),
                                     std::string("长文本"),
                                     Bytes{0, 1, 0xff},
                                     At(2024, 2, 29, 13, 14, 15, 123456),
                                     At(2024, 1, 2, 3, 4, 5),
                                     At(2023, 12, 31),
                                     std::string("10:11:12"),
                                     std::int64_t{2024},
                                     Bytes{0x81},
                                     std::string("{\"a\": 1}"),
                                     Value{}};
    // The statement has 19 placeholders plus one question mark in a trailing comment. Counting
    // that one would ask for a 20th value and fail the call. The `vc` value carries quotes and a
    // question mark too, which must reach the table unchanged.
    auto ins = db->Exec(
        "INSERT INTO t (ti, si, i, ui, f, d, dec_, vc, ch, tx, bl, dt, ts, da, tm, yr, bt, js, n) VALUES "
        "(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) -- not a placeholder: ?",
        args);
    ASSERT_TRUE(ins.ok()) << ins.error().Text();
    ASSERT_TRUE(ins->rows_affected.ok());
    EXPECT_EQ(*ins->rows_affected, 1);
    ASSERT_TRUE(ins->last_insert_id.ok());
    // The table is new, so its first generated id is 1.
    EXPECT_EQ(*ins->last_insert_id, 1);

    auto res = db->Query(
        "SELECT ti, si, i, ui, f, d, dec_, vc, ch, tx, bl, dt, ts, da, tm, yr, bt, js, n FROM t WHERE vc = ?",
        {std::string("it's \"q\" ?")});
    ASSERT_TRUE(res.ok()) << res.error().Text();
    // `ui` reports plain INT with no sign marker, BIT comes back as bytes and TIME as text. `js`
    // takes its expected type name from the result itself, so only its cell is really compared.
    CheckRow(*res, {{"ti", "TINYINT", std::int64_t{1}},
                    {"si", "SMALLINT", std::int64_t{-2}},
                    {"i", "INT", std::int64_t{3}},
                    {"ui", "INT", std::int64_t{4000000000}},
                    {"f", "FLOAT", 1.5},
                    {"d", "DOUBLE", 2.25},
                    {"dec_", "DECIMAL", std::string("12.34")},
                    {"vc", "VARCHAR", std::string("it's \"q\" ?")},
                    {"ch", "CHAR", std::string("abc")},
                    {"tx", "TEXT", std::string("长文本")},
                    {"bl", "BLOB", Bytes{0, 1, 0xff}},
                    {"dt", "DATETIME", At(2024, 2, 29, 13, 14, 15, 123456)},
                    {"ts", "TIMESTAMP", At(2024, 1, 2, 3, 4, 5)},
                    {"da", "DATE", At(2023, 12, 31)},
                    {"tm", "TIME", std::string("10:11:12")},
                    {"yr", "YEAR", std::int64_t{2024}},
                    {"bt", "BIT", Bytes{0x81}},
                    {"js", res->column_types[17].database_type.c_str(), std::string("{\"a\": 1}")},
                    {"n", "INT", Value{}}});
    ASSERT_TRUE(res->column_types[7].length.has_value());
    // Column 7 is `vc`, declared with 20 characters. The check is a lower bound because a length
    // counted in bytes comes out larger for a multi-byte character set.
    EXPECT_GE(*res->column_types[7].length, 20);
    // Column 2 is `i`, an INT, for which no length is reported.
    EXPECT_FALSE(res->column_types[2].length.has_value());

    auto upd = db->Exec("UPDATE t SET i = i + 1 WHERE i > ?", {std::int64_t{0}});
    ASSERT_TRUE(upd.ok());
    // The single row has `i` = 3, which matches and becomes 4.
    EXPECT_EQ(*upd->rows_affected, 1);
    // A hostile text stays a value.
    auto evil = db->Query("SELECT COUNT(*) AS c FROM t WHERE vc = ?", {std::string("x' OR '1'='1")});
    ASSERT_TRUE(evil.ok());
    // COUNT(*) yields one row even when nothing matches, so the cell exists. Had the text become
    // part of the SQL, its OR would hold for the stored row and the count would be 1.
    EXPECT_EQ(evil->rows[0][0], Value(std::int64_t{0}));
    auto bad = db->Query("SELECT * FROM missing_table");
    ASSERT_FALSE(bad.ok());
    // 1146 with SQLSTATE 42S02 is the server's code for a missing table; both must survive into
    // the client's error text.
    EXPECT_NE(bad.error().Text().find("Error 1146 (42S02)"), std::string::npos) << bad.error().Text();
    // One placeholder and no value must be an error, not a NULL filled in silently.
    EXPECT_FALSE(db->Query("SELECT ?", {}).ok());
    db->Close();
    // A closed handle stays usable as an object but refuses statements with this exact text.
    EXPECT_EQ(db->Query("SELECT 1").error().Text(), "sql: database is closed");
  }
  MustExec(*admin, "DROP DATABASE " + name);
}

TEST(SqldbPgTest, TypesCellsAndExec) {
  const std::string schema = "ds_sqldb_" + UniqueSuffix();
  auto db = MustOpen("postgres", PgDsn());
  MustExec(*db, "CREATE SCHEMA " + schema);
  // The server assigns the id of an enum type when it is created, so no fixed table can map it to
  // a name. The expected `mood` further down has to come from the server.
  MustExec(*db, "CREATE TYPE " + schema + ".mood AS ENUM ('ok', 'sad')");
  MustExec(*db,
           "CREATE TABLE " + schema +
               ".t (id BIGSERIAL PRIMARY KEY, s SMALLINT, i INTEGER, b BOOLEAN, r REAL, d DOUBLE PRECISION,"
               " num NUMERIC(10,2), vc VARCHAR(20), tx TEXT, by BYTEA, ts TIMESTAMP, tz TIMESTAMPTZ, da DATE,"
               " tm TIME, j JSONB, u UUID, m " +
               schema + ".mood, n INTEGER)");
  // Values for numeric, time, jsonb, uuid and the enum are passed as text, and the server's column
  // types decide how they are read.
  auto ins =
      db->Exec("INSERT INTO " + schema +
                   ".t (s, i, b, r, d, num, vc, tx, by, ts, tz, da, tm, j, u, m, n) VALUES "
                   "($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13, $14, $15, $16, $17)",
               {std::int64_t{7}, std::int64_t{-8}, true, 0.5, 1e10, std::string("3.14"), std::string("v'c"),
                std::string("文本"), Bytes{0, 0xfe}, At(2020, 5, 6, 7, 8, 9, 10), At(2021, 1, 1, 0, 0, 0),
                At(1999, 12, 31), std::string("23:59:59"), std::string("{\"k\": [1]}"),
                std::string("a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11"), std::string("sad"), Value{}});
  ASSERT_TRUE(ins.ok()) << ins.error().Text();
  EXPECT_EQ(*ins->rows_affected, 1);
  // The INSERT succeeds although this part of its result is an error: PostgreSQL reports no last
  // insert id, even for a BIGSERIAL key.
  EXPECT_FALSE(ins->last_insert_id.ok());

  auto res = db->Query("SELECT id, s, i, b, r, d, num, vc, tx, by, ts, tz, da, tm, j, u, m, n FROM " +
                       schema + ".t WHERE vc = $1");
  ASSERT_FALSE(res.ok());  // one parameter declared, none given
  res = db->Query("SELECT id, s, i, b, r, d, num, vc, tx, by, ts, tz, da, tm, j, u, m, n FROM " + schema +
                      ".t WHERE vc = $1",
                  {std::string("v'c")});
  ASSERT_TRUE(res.ok()) << res.error().Text();
  // 0.5 is exact in a float4, so equality holds. The jsonb text is already in the form in which
  // the server prints it; other spacing in the input would not come back the same.
  CheckRow(*res, {{"id", "int8", std::int64_t{1}},
                  {"s", "int2", std::int64_t{7}},
                  {"i", "int4", std::int64_t{-8}},
                  {"b", "bool", true},
                  {"r", "float4", 0.5},
                  {"d", "float8", 1e10},
                  {"num", "numeric", std::string("3.14")},
                  {"vc", "varchar", std::string("v'c")},
                  {"tx", "text", std::string("文本")},
                  {"by", "bytea", Bytes{0, 0xfe}},
                  {"ts", "timestamp", At(2020, 5, 6, 7, 8, 9, 10)},
                  {"tz", "timestamptz", At(2021, 1, 1)},
                  {"da", "date", At(1999, 12, 31)},
                  {"tm", "time", std::string("23:59:59")},
                  {"j", "jsonb", std::string("{\"k\": [1]}")},
                  {"u", "uuid", std::string("a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11")},
                  {"m", "mood", std::string("sad")},
                  {"n", "int4", Value{}}});
  // Here the length is exactly the declared 20, unlike the lower bound used for MySQL.
  EXPECT_EQ(res->column_types[7].length, std::optional<std::int64_t>(20));

  auto del = db->Exec("DELETE FROM " + schema + ".t WHERE id > $1", {std::int64_t{0}});
  ASSERT_TRUE(del.ok());
  EXPECT_EQ(*del->rows_affected, 1);
  auto bad = db->Query("SELECT * FROM " + schema + ".missing");
  ASSERT_FALSE(bad.ok());
  // 42P01 is PostgreSQL's SQLSTATE for an undefined table.
  EXPECT_NE(bad.error().Text().find("(SQLSTATE 42P01)"), std::string::npos) << bad.error().Text();
  // CASCADE also removes the table and the enum type inside the schema.
  MustExec(*db, "DROP SCHEMA " + schema + " CASCADE");
}

TEST(SqldbSqliteTest, TypesCellsAndExec) {
  const auto path = std::filesystem::temp_directory_path() / ("ds_sqldb_" + UniqueSuffix() + ".db");
  {
    auto db = MustOpen("sqlite3", path.string());
    // One `Exec` call carries two statements, the table and its index.
    MustExec(*db,
             "CREATE TABLE t (id INTEGER PRIMARY KEY AUTOINCREMENT, i INT, r REAL, b BOOLEAN, v VARCHAR(10), "
             "x TEXT,"
             " bl BLOB, dt DATETIME, da DATE, n INT); CREATE INDEX ti ON t(i);");
    for (int k = 0; k < 2; ++k) {
      // The two passes store `i` = 42 and 43 under ids 1 and 2. `da` is written as text but is
      // expected back as a time, because the column is declared DATE.
      auto ins = db->Exec("INSERT INTO t (i, r, b, v, x, bl, dt, da, n) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
                          {std::int64_t{42 + k}, 2.5, true, std::string("v"), std::string("x"), Bytes{9},
                           At(2022, 3, 4, 5, 6, 7), std::string("2022-03-04"), Value{}});
      ASSERT_TRUE(ins.ok()) << ins.error().Text();
      EXPECT_EQ(*ins->last_insert_id, k + 1);
    }
    auto res =
        db->Query("SELECT i, r, b, v, x, bl, dt, da, n, i * 2 AS e FROM t WHERE i = ?", {std::int64_t{42}});
    ASSERT_TRUE(res.ok()) << res.error().Text();
    // Type names are the declared text, so `VARCHAR(10)` keeps its length. The expression `e` has
    // no declaration: its type name is empty, while its cell is still the integer 42 * 2 = 84.
    CheckRow(*res, {{"i", "INT", std::int64_t{42}},
                    {"r", "REAL", 2.5},
                    {"b", "BOOLEAN", true},
                    {"v", "VARCHAR(10)", std::string("v")},
                    {"x", "TEXT", std::string("x")},
                    {"bl", "BLOB", Bytes{9}},
                    {"dt", "DATETIME", At(2022, 3, 4, 5, 6, 7)},
                    {"da", "DATE", At(2022, 3, 4)},
                    {"n", "INT", Value{}},
                    {"e", "", std::int64_t{84}}});
    auto upd = db->Exec("UPDATE t SET n = 1");
    ASSERT_TRUE(upd.ok());
    // No WHERE clause, so both inserted rows count.
    EXPECT_EQ(*upd->rows_affected, 2);
    EXPECT_FALSE(db->Exec("INSERT INTO t (i) VALUES (?)", {}).ok());
    db->Close();
  }
  std::filesystem::remove(path);
}

TEST(SqldbPoolTest, BoundsOpenConnectionsAndClosesIdleOnes) {
  const auto path = std::filesystem::temp_directory_path() / ("ds_sqldb_pool_" + UniqueSuffix() + ".db");
  Options o;
  o.max_open_conns = 3;
  // Short enough for the clean-up to be seen within the test.
  o.max_idle_time = seconds(1);
  auto db = MustOpen("sqlite3", path.string(), o);
  std::atomic<int> peak{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int k = 0; k < 20; ++k) {
        // Counting to 2000 gives each query some work, so that the eight threads overlap and
        // compete for three connections. A failed ASSERT in here ends only its own thread.
        ASSERT_TRUE(
            db->Query("WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 2000) "
                      "SELECT COUNT(*) FROM c")
                .ok());
        int now = db->OpenConnections(), seen = peak.load();
        // Raises the shared maximum without a lock. When the exchange fails, `seen` is reloaded:
        // with `now` = 3 and `seen` = 2, if another thread stores 3 first, `seen` becomes 3 and
        // the loop ends.
        while (now > seen && !peak.compare_exchange_weak(seen, now)) {
        }
      }
    });
  }
  // All threads must be done before `peak` is read and before the handle they share is closed.
  for (auto& t : threads) t.join();
  EXPECT_LE(peak.load(), 3);
  EXPECT_GE(db->OpenConnections(), 1);
  // Idle connections go away on their own.
  for (int i = 0; i < 200 && db->OpenConnections() > 0; ++i) std::this_thread::sleep_for(milliseconds(50));
  // The wait above lasts at most 200 * 50 ms = 10 s, well over the idle time of one second, and
  // stops as soon as the count is zero.
  EXPECT_EQ(db->OpenConnections(), 0);
  // An emptied pool is not a closed one: the next statement opens a new connection.
  EXPECT_TRUE(db->Query("SELECT 1").ok());
  db->Close();
  std::filesystem::remove(path);
}

TEST(SqldbOpenTest, DriversAndErrorPaths) {
  EXPECT_EQ(Open("oracle", "oracle://u:p@h:1/s").error().Text(), "no client for oracle");
  EXPECT_FALSE(Open("mysql", "no-slash").ok());
  // The port must be a number; this is refused while the source string is read, before any
  // connection.
  EXPECT_FALSE(Open("mysql", "u:p@tcp(h:notaport)/db").ok());
  EXPECT_FALSE(Open("postgres", "host='unterminated").ok());
  EXPECT_FALSE(Open("mssql", "port=1").ok());  // no server
  // SQL Server: the handle builds; with no server here the ping fails with the ODBC layer's text.
  auto ms = Open("mssql", "server=127.0.0.1;port=1;user id=sa;password=x}y;database=d");
  ASSERT_TRUE(ms.ok()) << ms.error().Text();
  auto st = (*ms)->Ping(After(seconds(5)));
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error().Text().find("mssql:"), std::string::npos) << st.error().Text();
  // The closing brace is special in ODBC connection strings, so this password needs quoting there.
  // It must not show up in the error text either.
  EXPECT_EQ(st.error().Text().find("x}y"), std::string::npos);
  // A refused port fails fast on both network drivers.
  auto my = Open("mysql", "u:p@tcp(127.0.0.1:1)/d");
  // Nothing listens on port 1, yet the handle is built, since connecting is left to the first use.
  ASSERT_TRUE(my.ok());
  EXPECT_FALSE((*my)->Ping(After(seconds(5))).ok());
  auto pg = Open("postgres", "host=127.0.0.1 port=1 user=u password=p dbname=d sslmode=disable");
  ASSERT_TRUE(pg.ok());
  EXPECT_FALSE((*pg)->Ping(After(seconds(5))).ok());
}

// A server that accepts connections and never answers: the ping ends at the deadline instead of
// hanging (the test would run into its time-out otherwise).
TEST(SqldbOpenTest, SilentServerEndsAtDeadline) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  // The port stays zero, so the kernel picks a free one, which `getsockname` reads back below.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  // From here the kernel completes TCP handshakes by itself, up to the backlog, without any
  // `accept`. The clients therefore get connected and then wait for bytes that never come.
  ASSERT_EQ(::listen(fd, 16), 0);
  socklen_t len = sizeof(addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  const int port = ntohs(addr.sin_port);
  for (const auto& [driver, dsn] :
       {std::pair<std::string, std::string>{"mysql", fmt::format("u:p@tcp(127.0.0.1:{})/d", port)},
        {"postgres",
         fmt::format("host=127.0.0.1 port={} user=u password=p dbname=d sslmode=disable", port)}}) {
    // The two drivers get stuck at different points: a MySQL client waits for the server's
    // greeting, while a PostgreSQL client speaks first and waits for the reply.
    auto db = Open(driver, dsn);
    ASSERT_TRUE(db.ok());
    EXPECT_FALSE((*db)->Ping(After(seconds(2))).ok()) << driver;
  }
  ::close(fd);
}

TEST(SqldbTextTest, DateTimesAndPlaceholders) {
  // The digits after the dot are a fraction, so `.5` means 500000 microseconds.
  EXPECT_EQ(detail::ParseDateTime("2024-02-29 01:02:03.5"), At(2024, 2, 29, 1, 2, 3, 500000));
  // An offset is subtracted to reach UTC: 01:02:03 at +08 is 17:02:03 on the day before. The next
  // case goes the other way, 01:02:03 plus 5:30 giving 06:32:03.
  EXPECT_EQ(detail::ParseDateTime("2024-02-29T01:02:03+08"), At(2024, 2, 28, 17, 2, 3));
  EXPECT_EQ(detail::ParseDateTime("2024-02-29 01:02:03-05:30"), At(2024, 2, 29, 6, 32, 3));
  // MySQL's zero date is no calendar day; it maps to the first day of year 1 instead of failing.
  EXPECT_EQ(detail::ParseDateTime("0000-00-00 00:00:00"), At(1, 1, 1));
  EXPECT_EQ(detail::ParseDateTime("9999-12-31"), At(9999, 12, 31));
  // 2024 is a leap year, but February still ends on the 29th, so the parser yields no value.
  EXPECT_FALSE(detail::ParseDateTime("2024-02-30").has_value());
  EXPECT_FALSE(detail::ParseDateTime("infinity").has_value());
  // The fraction is padded to six digits; without the zeros, 7 microseconds would read as 0.7 s.
  EXPECT_EQ(detail::FormatDateTime(At(2024, 2, 29, 1, 2, 3, 7)), "2024-02-29 01:02:03.000007");

  // Of the seven question marks only the first and last are placeholders; the others sit in
  // quotes, backticks or comments and are copied as they are. The callback gets indexes from 0,
  // counted over the replaced marks only.
  auto q = detail::RewriteQuestionMarks("a ? '?' \"?\" `?` -- ?\n /* ? */ ?",
                                        [](int i) -> Result<std::string> { return "#" + std::to_string(i); });
  ASSERT_TRUE(q.ok());
  EXPECT_EQ(*q, "a #0 '?' \"?\" `?` -- ?\n /* ? */ #1");
  // Here the index comes from the number in the name, less one, and not from the position: `@p2`
  // stands first and still gives 1. The quoted `@p1` is left alone.
  auto at = detail::RewriteAtParams("x = @p2 AND y = '@p1' AND z = @p1",
                                    [](int i) -> Result<std::string> { return "?" + std::to_string(i); });
  ASSERT_TRUE(at.ok());
  EXPECT_EQ(*at, "x = ?1 AND y = '@p1' AND z = ?0");
}

}  // namespace
}  // namespace ds::sqldb
