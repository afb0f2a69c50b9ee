// The one quoting and escaping of every family, with hostile names and values: the forms, and a round
// trip through each live database (MariaDB under both backslash modes, PostgreSQL with
// standard_conforming_strings on and off, SQLite) where every value is written inline as a literal
// and must come back unchanged, in one statement, one row.
#include "sqldb/quote.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "sqldb/db.h"
#include "support/test_env.h"

namespace ds::sqldb {
namespace {

using namespace std::string_literals;
using ds::testing::UniqueSuffix;

const std::vector<std::string>& HostileValues() {
  // "trail\\" ends in a backslash, which would swallow the closing quote where backslashes escape,
  // and "$1 ? @p1" looks like placeholders but must stay text. No value holds a NUL byte, because
  // PostgreSQL text cannot store one; the NUL forms are compared as text in FormsPerFamily.
  static const std::vector<std::string> v = {
      "O'Neil",
      "'",
      "''",
      "\\",
      "trail\\",
      "\\'",
      "a\\' OR 1=1 -- ",
      "x\\\\'y",
      "\"",
      "`",
      "-- c",
      "/* c",
      "'); DROP TABLE t; --",
      "é中文",
      "l1\nl2\r\t",
      "\x1a",
      "$1 ? @p1",
      "E'\\x41'",
      "\\0",
  };
  return v;
}

// RoundTrip appends the index to each name, so the last column is called ``7.
const std::vector<std::string>& HostileNames() {
  static const std::vector<std::string> v = {"a`b",  "a\"b", "a'b",  "x; DROP TABLE t",
                                             "名字", "a b",  "a\\b", "``"};
  return v;
}

TEST(QuoteTest, FormsPerFamily) {
  struct Case {
    Family f;
    // A std::string, because some inputs hold a NUL byte; the s suffix on those literals keeps the
    // bytes after it.
    std::string in;
    bool backslash_escapes;
    std::string want;
  } cases[] = {
      {Family::kMySQL, "O'Neil", true, "'O''Neil'"},
      {Family::kMySQL, "a\\'", true, "'a\\\\'''"},
      {Family::kMySQL, "a\\'", false, "'a\\'''"},
      {Family::kMySQL, "a\0b"s, true, "'a\\0b'"},
      {Family::kMySQL, "a\0b"s, false, "'a\0b'"s},
      {Family::kPostgres, "O'Neil", true, "'O''Neil'"},
      {Family::kPostgres, "a\\'", true, "E'a\\\\'''"},
      {Family::kPostgres, "a\0b"s, true, "'a' || chr(0) || 'b'"},
      {Family::kSQLite, "a\\'", true, "'a\\'''"},
      {Family::kSQLServer, "a\0'"s, true, "'a' + CHAR(0) + ''''"},
  };
  // The input a\' shows the rules: the quote is doubled in each form, while the backslash is
  // doubled for MySQL in escape mode and for PostgreSQL, which then needs the E prefix. SQLite
  // leaves the backslash alone even with the flag set.
  for (const auto& c : cases) EXPECT_EQ(TextLiteral(c.f, c.in, c.backslash_escapes), c.want) << c.in;

  EXPECT_EQ(QuoteIdent(Family::kMySQL, "a`b"), "`a``b`");
  EXPECT_EQ(QuoteIdent(Family::kSQLite, "a`b\"c"), "`a``b\"c`");
  // PostgreSQL identifiers lose a NUL byte, so a"b, NUL, c becomes a""bc between its quotes.
  EXPECT_EQ(QuoteIdent(Family::kPostgres, "a\"b\0c"s), "\"a\"\"bc\"");
  EXPECT_EQ(QuoteIdent(Family::kSQLServer, "a\"b"), "\"a\"\"b\"");
  EXPECT_TRUE(IsQuotedIdent(Family::kMySQL, "`a``b`"));
  // Starting and ending with the quote character is not enough; one inside has to be doubled, and
  // the character has to be the family's own.
  EXPECT_FALSE(IsQuotedIdent(Family::kMySQL, "`a`b`"));
  EXPECT_FALSE(IsQuotedIdent(Family::kPostgres, "`a`"));
}

// Creates a table named and with columns named by the hostile names, writes every hostile value
// inline as a literal and reads it back by a bound parameter.
void RoundTrip(Session& s, Family f, bool backslash_escapes, const std::string& table) {
  // One deadline covers the whole round trip, not each statement.
  const Deadline dl = Deadline::WithTimeout(std::chrono::seconds(30));
  std::string cols;
  for (size_t i = 0; i < HostileNames().size(); ++i)
    cols +=
        fmt::format("{}{} VARCHAR(200)", i ? ", " : "", QuoteIdent(f, HostileNames()[i] + std::to_string(i)));
  const std::string qt = QuoteIdent(f, table);
  auto made = s.Exec(fmt::format("CREATE TABLE {} (k INT, {})", qt, cols), {}, dl);
  ASSERT_TRUE(made.ok()) << made.error().Text();
  int k = 0;
  for (const auto& v : HostileValues()) {
    // Cycles through the columns: value 9 goes to column 1 again. There are more values than
    // names, so each column is used at least once.
    const std::string col =
        QuoteIdent(f, HostileNames()[k % HostileNames().size()] + std::to_string(k % HostileNames().size()));
    const std::string lit = TextLiteral(f, v, backslash_escapes);
    auto ins = s.Exec(fmt::format("INSERT INTO {} (k, {}) VALUES ({}, {})", qt, col, k, lit), {}, dl);
    ASSERT_TRUE(ins.ok()) << lit << ": " << ins.error().Text();
    // Exactly one row, since a literal that ended early could change what the statement inserts.
    EXPECT_EQ(*ins->rows_affected, 1) << lit;
    const char* ph = f == Family::kPostgres ? "$1" : "?";
    // Selects the stored value and the bare literal side by side, so a failure shows whether
    // storing or parsing changed it. Only k is bound; a literal such as '$1 ? @p1' must not be
    // taken for a further placeholder.
    auto back =
        s.Query(fmt::format("SELECT {}, {} FROM {} WHERE k = {}", col, lit, qt, ph), {std::int64_t{k}}, dl);
    ASSERT_TRUE(back.ok()) << lit << ": " << back.error().Text();
    ASSERT_EQ(back->rows.size(), 1u) << lit;
    EXPECT_EQ(std::get<std::string>(back->rows[0][0]), v) << lit;
    EXPECT_EQ(std::get<std::string>(back->rows[0][1]), v) << lit;
    ++k;
  }
  auto n = s.Query("SELECT COUNT(*) FROM " + qt, {}, dl);
  ASSERT_TRUE(n.ok());
  // The total equals the number of values, which also catches rows added or removed by a statement
  // that passed its own checks.
  EXPECT_EQ(std::get<std::int64_t>(n->rows[0][0]), k);
  ASSERT_TRUE(s.Exec("DROP TABLE " + qt, {}, dl).ok());
}

TEST(QuoteLiveTest, MariadbBothBackslashModes) {
  // Names no database, as the schema is created afterwards and chosen with USE.
  MysqlTarget t{ds::testing::MysqlHost(),
                ds::testing::MysqlPort(),
                ds::testing::MysqlUser(),
                ds::testing::MysqlPassword(),
                "",
                "utf8mb4"};
  auto db = OpenMysql(t);
  ASSERT_TRUE(db.ok());
  const std::string schema = "ds_quote_" + UniqueSuffix();
  ASSERT_TRUE((*db)->Exec("CREATE DATABASE " + schema + " CHARACTER SET utf8mb4").ok());
  for (bool no_backslash : {false, true}) {
    // USE and sql_mode belong to one connection, so the statements must stay on a pinned session;
    // the pool could hand the next call to another connection.
    auto s = (*db)->Pin(Deadline::WithTimeout(std::chrono::seconds(10)));
    ASSERT_TRUE(s.ok()) << s.error().Text();
    ASSERT_TRUE((*s)->Exec("USE " + schema, {}, Deadline::Background()).ok());
    if (no_backslash) {
      // Appends to the current mode so that the server's other flags stay in force during the
      // test.
      ASSERT_TRUE((*s)->Exec("SET SESSION sql_mode = CONCAT(@@SESSION.sql_mode, ',NO_BACKSLASH_ESCAPES')", {},
                             Deadline::Background())
                      .ok());
    }
    // The flag given to TextLiteral must match the mode just set: with backslash escapes off, a
    // doubled backslash would be stored as two.
    RoundTrip(**s, Family::kMySQL, !no_backslash, "t`'\"" + std::to_string(no_backslash));
    // Bound text arguments are escaped for the session's own mode.
    for (const auto& v : HostileValues()) {
      auto r = (*s)->Query("SELECT ?", {v}, Deadline::Background());
      ASSERT_TRUE(r.ok()) << r.error().Text();
      EXPECT_EQ(std::get<std::string>(r->rows[0][0]), v) << "mode " << no_backslash;
    }
    // The session is left as it was found by a fresh connection: backslash escapes on.
    if (no_backslash) (void)(*s)->Exec("SET SESSION sql_mode = ''", {}, Deadline::Background());
  }
  (void)(*db)->Exec("DROP DATABASE " + schema);
  (*db)->Close();
}

TEST(QuoteLiveTest, PostgresBothStringModes) {
  PostgresTarget t{ds::testing::PgHost(),
                   ds::testing::PgPort(),
                   ds::testing::PgUser(),
                   ds::testing::PgPassword(),
                   "postgres",
                   "disable"};
  auto db = OpenPostgres(t);
  ASSERT_TRUE(db.ok());
  const std::string schema = "ds_quote_" + UniqueSuffix();
  ASSERT_TRUE((*db)->Exec("CREATE SCHEMA " + schema).ok());
  // RoundTrip gets the same flag in both modes, because text with a backslash is written as
  // E'...', which PostgreSQL reads alike whatever standard_conforming_strings says.
  for (bool conforming : {true, false}) {
    auto s = (*db)->Pin(Deadline::WithTimeout(std::chrono::seconds(10)));
    ASSERT_TRUE(s.ok()) << s.error().Text();
    ASSERT_TRUE((*s)->Exec("SET search_path TO " + schema, {}, Deadline::Background()).ok());
    ASSERT_TRUE((*s)->Exec(fmt::format("SET standard_conforming_strings = {}", conforming ? "on" : "off"), {},
                           Deadline::Background())
                    .ok());
    ASSERT_TRUE((*s)->Exec("SET escape_string_warning = off", {}, Deadline::Background()).ok());
    RoundTrip(**s, Family::kPostgres, true, "t`'\"" + std::to_string(conforming));
    (void)(*s)->Exec("RESET ALL", {}, Deadline::Background());
  }
  (void)(*db)->Exec("DROP SCHEMA " + schema + " CASCADE");
  (*db)->Close();
}

TEST(QuoteLiveTest, Sqlite) {
  const auto path = std::filesystem::temp_directory_path() / ("ds_quote_" + UniqueSuffix() + ".db");
  // Opening does not create a missing database, so an empty file is made first; SQLite takes it as
  // an empty database.
  std::ofstream(path).close();
  auto db = OpenSqlite(path.string());
  ASSERT_TRUE(db.ok());
  auto s = (*db)->Pin(Deadline::WithTimeout(std::chrono::seconds(10)));
  ASSERT_TRUE(s.ok()) << s.error().Text();
  RoundTrip(**s, Family::kSQLite, true, "t`'\"");
  // Gives up the pinned session before the pool is closed and the file removed.
  s->reset();
  (*db)->Close();
  std::filesystem::remove(path);
}

}  // namespace
}  // namespace ds::sqldb
