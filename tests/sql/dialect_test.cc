/*
 * Checks the exact SQL text that each dialect writes for text and JSON literals, quoted names,
 * booleans and LIKE operators. Tables pair a dialect name with the wanted text, and FindDialect
 * turns the name into the object under test. A change to one dialect's quoting or escaping
 * therefore shows up in its own rows.
 */
#include "sql/dialect.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace ds::sql {
namespace {

using namespace std::string_literals;

// The value and the wanted text are std::string because some values contain a NUL, at which a
// plain C string would end.
struct LiteralCase {
  const char* dialect;
  std::string value;
  std::string want;
};

TEST(DialectTest, TextLiteralsPerConvention) {
  const LiteralCase cases[] = {
      // Quotes are doubled on every family: a quote under either backslash mode of a MySQL server.
      {"mysql", "O'Neil", "'O''Neil'"},
      {"mysql8", "O'Neil", "'O''Neil'"},
      {"mysql8cte", "O'Neil", "'O''Neil'"},
      {"postgres", "O'Neil", "'O''Neil'"},
      {"mariadb", "O'Neil", "'O''Neil'"},
      {"sqlite3", "O'Neil", "'O''Neil'"},
      {"mssql", "O'Neil", "'O''Neil'"},
      {"sqlserver", "O'Neil", "'O''Neil'"},
      // Backslashes: escaped on the MySQL family (whose sessions read escapes), an E'' text on
      // PostgreSQL (read the same with standard_conforming_strings on or off), literal elsewhere.
      {"mysql", R"(a\' OR 1=1 -- )", R"('a\\'' OR 1=1 -- ')"},
      {"mariadb", R"(a\' OR 1=1 -- )", R"('a\\'' OR 1=1 -- ')"},
      {"postgres", R"(a\' OR 1=1 -- )", R"(E'a\\'' OR 1=1 -- ')"},
      {"sqlite3", R"(a\' OR 1=1 -- )", R"('a\'' OR 1=1 -- ')"},
      {"mysql", "l1\nl2\r\"\x1a", "'l1\nl2\r\"\x1a'"},
      // NUL never ends up raw inside the statement text.
      {"mysql", "a\0b"s, R"('a\0b')"},
      {"mariadb", "a\0b"s, R"('a\0b')"},
      {"postgres", "a\0b"s, "'a' || chr(0) || 'b'"},
      {"sqlite3", "a\0b"s, "'a' || char(0) || 'b'"},
      {"mssql", "a\0b"s, "'a' + CHAR(0) + 'b'"},
      {"postgres", "/* x */ -- y", "'/* x */ -- y'"},
  };
  for (const auto& c : cases) {
    const Dialect* d = FindDialect(c.dialect);
    ASSERT_NE(d, nullptr) << c.dialect;
    const std::string got = d->TextLiteral(c.value);
    EXPECT_EQ(got, c.want) << c.dialect;
    EXPECT_EQ(got.find('\0'), std::string::npos) << c.dialect;
  }
}

TEST(DialectTest, IdentifiersBooleansAndLike) {
  // The quoted name holds both quote characters, and only the one the dialect quotes with is
  // doubled: a"b`c becomes `a"b``c` on mysql and "a""b`c" on postgres.
  struct Case {
    const char* dialect;
    const char* quoted;  // Quote("a\"b`c")
    const char* t;
    const char* like;
    const char* not_like;
  } cases[] = {
      {"mysql", "`a\"b``c`", "1", "LIKE BINARY", "NOT LIKE BINARY"},
      {"mysql8cte", "`a\"b``c`", "1", "LIKE BINARY", "NOT LIKE BINARY"},
      {"postgres", "\"a\"\"b`c\"", "TRUE", "LIKE", "NOT LIKE"},
      {"mariadb", "`a\"b``c`", "TRUE", "LIKE", "NOT LIKE"},
      {"sqlite3", "`a\"b``c`", "1", "LIKE", "NOT LIKE"},
      {"mssql", "\"a\"\"b`c\"", "1", "LIKE", "NOT LIKE"},
  };
  for (const auto& c : cases) {
    const Dialect* d = FindDialect(c.dialect);
    EXPECT_EQ(d->Quote("a\"b`c"), c.quoted) << c.dialect;
    EXPECT_EQ(d->BoolLiteral(true), c.t) << c.dialect;
    EXPECT_EQ(d->LikeOp(false), c.like) << c.dialect;
    EXPECT_EQ(d->LikeOp(true), c.not_like) << c.dialect;
  }
  // A NUL is dropped from a name, while a text literal keeps it through chr(0). The s suffix is
  // needed to get the NUL into the argument at all.
  EXPECT_EQ(FindDialect("postgres")->Quote("a\0b"s), "\"ab\"");
  EXPECT_EQ(FindDialect("postgres")->Qualified("t", "c"), "\"t\".\"c\"");
  // An empty table name leaves out the dot as well.
  EXPECT_EQ(FindDialect("postgres")->Qualified("", "c"), "\"c\"");
}

TEST(DialectTest, JsonLiterals) {
  const Dialect* pg = FindDialect("postgres");
  EXPECT_EQ(*pg->Literal(nlohmann::json(10)), "10");
  EXPECT_EQ(*pg->Literal(nlohmann::json(2.5)), "2.5");
  EXPECT_EQ(*pg->Literal(nlohmann::json(nullptr)), "NULL");
  EXPECT_EQ(*pg->Literal(nlohmann::json(false)), "FALSE");
  EXPECT_EQ(*FindDialect("sqlite3")->Literal(nlohmann::json(false)), "0");
  // Arrays and objects have no single literal and give an error. An array as a filter value is
  // handled a level higher, where it becomes a list such as IN (1, 2).
  EXPECT_FALSE(pg->Literal(nlohmann::json::array({1})).ok());
  EXPECT_FALSE(pg->Literal(nlohmann::json::object()).ok());
}

}  // namespace
}  // namespace ds::sql
