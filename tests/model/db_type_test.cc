/*
 * Pins down the table of database kinds: the number, text, driver and dialect of each, and the
 * flags derived from it. The numbers and texts are stored forms, so a changed row here means that
 * existing data would read differently. The remaining tests cover the ways in, from text, JSON and
 * BSON, and the ways out. They share one rule: a value of an accepted type that names no kind
 * becomes Unknown, while a value of the wrong type is an error.
 */
#include "model/db_type.h"

#include <bson/bson.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace ds {
namespace {

// One row of the expected table. The four flags stand in the order IsStandard, Easy, IsMySQL,
// IsSQL, and the rows below fill them by position.
struct KindRow {
  int value;
  const char* text;
  const char* driver;
  const char* dialect;
  bool standard, easy, mysql, sql;
};

// The flags do not follow from the driver name: MariaDB uses the mysql driver but is not IsMySQL,
// and Oracle is standard yet neither easy nor IsSQL. The rows 42 and -1 check that numbers outside
// the table behave like Unknown.
TEST(DBTypeTest, ColumnsOfEveryKind) {
  const KindRow rows[] = {
      {0, "Unknown", "Unknown", "unknown", false, false, false, false},
      {1, "MySQL", "mysql", "mysql", true, true, true, true},
      {2, "MySQL8", "mysql", "mysql8", true, true, true, true},
      {3, "Postgres", "postgres", "postgres", true, true, false, true},
      {4, "SQLServer", "mssql", "mssql", true, true, false, true},
      {5, "Oracle", "oracle", "unknown", true, false, false, false},
      {6, "SQLite3", "sqlite3", "sqlite3", true, true, false, true},
      {7, "MariaDB", "mysql", "mariadb", true, true, false, true},
      {8, "MySQL8CTE", "mysql", "mysql8cte", true, true, true, true},
      {9, "Access", "odbc", "unknown", false, false, false, false},
      {10, "Mongo", "Unknown", "unknown", false, false, false, false},
      {11, "API", "Unknown", "unknown", false, false, false, false},
      {12, "VORTEL_TS", "Unknown", "unknown", false, false, false, false},
      {13, "VORTEL_CFG", "Unknown", "unknown", false, false, false, false},
      {42, "Unknown", "Unknown", "unknown", false, false, false, false},
      {-1, "Unknown", "Unknown", "unknown", false, false, false, false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.value);
    const auto t = static_cast<DBType>(r.value);
    EXPECT_EQ(ToString(t), r.text);
    EXPECT_EQ(DriverName(t), r.driver);
    EXPECT_EQ(Dialect(t), r.dialect);
    EXPECT_EQ(IsStandard(t), r.standard);
    EXPECT_EQ(Easy(t), r.easy);
    EXPECT_EQ(IsMySQL(t), r.mysql);
    EXPECT_EQ(IsSQL(t), r.sql);
  }
}

// Matching ignores case but wants the whole name: a leading blank or a common alias such as pg
// gives Unknown. The one alias shown is oci8, which means Oracle.
TEST(DBTypeTest, ParsesText) {
  const std::pair<const char*, DBType> cases[] = {
      {"MySQL", DBType::DS_MySQL},
      {"mYsQl", DBType::DS_MySQL},
      {"oci8", DBType::DS_Oracle},
      {"ORACLE", DBType::DS_Oracle},
      {"MySQL8CTE", DBType::DS_MySQL8CTE},
      {"vortel_cfg", DBType::DS_VORTEL_CFG},
      {"postgresql", DBType::DS_Unknown},
      {"pg", DBType::DS_Unknown},
      {"", DBType::DS_Unknown},
      {" mysql", DBType::DS_Unknown},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(DBTypeFromString(text), want) << text;
}

// Integers outside 0 to 13 give Unknown, including 18446744073709551615, which exceeds a signed
// 64-bit integer. A quoted "3" is read as a name, not as a number, and so is Unknown too.
TEST(DBTypeTest, ParsesJson) {
  const std::pair<const char*, DBType> ok[] = {
      {"3", DBType::DS_Postgres},
      {"13", DBType::DS_VORTEL_CFG},
      {"14", DBType::DS_Unknown},
      {"0", DBType::DS_Unknown},
      {"-1", DBType::DS_Unknown},
      {"\"3\"", DBType::DS_Unknown},
      {"\"Mongo\"", DBType::DS_Mongo},
      {"null", DBType::DS_Unknown},
      {"18446744073709551615", DBType::DS_Unknown},
  };
  for (const auto& [text, want] : ok) {
    auto r = DBTypeFromJson(nlohmann::json::parse(text));
    ASSERT_TRUE(r.ok()) << text;
    EXPECT_EQ(*r, want) << text;
  }
  // Booleans, fractions, objects and arrays are refused, not mapped to Unknown.
  for (const char* bad : {"true", "1.5", "{}", "[1]"}) {
    EXPECT_FALSE(DBTypeFromJson(nlohmann::json::parse(bad)).ok()) << bad;
  }
  // The get conversion has no result to return an error in, so it throws the library's type error
  // instead.
  EXPECT_THROW(nlohmann::json(true).get<DBType>(), nlohmann::json::type_error);
}

TEST(DBTypeTest, JsonRoundTripUsesTextForm) {
  nlohmann::json j = DBType::DS_VORTEL_TS;
  EXPECT_EQ(j, "VORTEL_TS");
  EXPECT_EQ(j.get<DBType>(), DBType::DS_VORTEL_TS);
  // A number outside the table is written as Unknown, so the original 42 cannot be recovered after
  // a round trip.
  j = static_cast<DBType>(42);
  EXPECT_EQ(j, "Unknown");
  EXPECT_EQ(j.get<DBType>(), DBType::DS_Unknown);
}

TEST(DBTypeTest, BsonForms) {
  bson_value_t v{};
  // The kind is written as its text. The value owns that copy, so it has to be destroyed once it
  // has been read.
  DBTypeToBson(DBType::DS_MariaDB, &v);
  ASSERT_EQ(v.value_type, BSON_TYPE_UTF8);
  auto r = DBTypeFromBson(v);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, DBType::DS_MariaDB);
  bson_value_destroy(&v);

  // Integers are read as well as texts, with the same fallback: 6 is SQLite3, and 14, one past the
  // last kind, is Unknown.
  bson_value_t i{};
  i.value_type = BSON_TYPE_INT32;
  i.value.v_int32 = 6;
  EXPECT_EQ(*DBTypeFromBson(i), DBType::DS_SQLite3);
  i.value.v_int32 = 14;
  EXPECT_EQ(*DBTypeFromBson(i), DBType::DS_Unknown);

  bson_value_t d{};
  d.value_type = BSON_TYPE_DOUBLE;
  // A double is refused even when it holds a whole number, and the error names the BSON type.
  d.value.v_double = 3;
  auto bad = DBTypeFromBson(d);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Text(), "bson type double cannot be parsed as DBType");
}

}  // namespace
}  // namespace ds
