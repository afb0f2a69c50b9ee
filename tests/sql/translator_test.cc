/*
 * Checks how the translators of four SQL families turn column type names into BI types and time
 * display precisions, and how the query builders take over that translation. Case tables call the
 * translators through their common FieldTranslator2 base, so one loop serves the families. The
 * last test goes through the factories, which choose a dialect and a translator from the same
 * DBType and report unsupported kinds in different ways. Generated SQL is compared as text.
 */
#include "sql/translator.h"

#include <gtest/gtest.h>

namespace ds::sql {
namespace {

using model::BIType;

TEST(TranslatorTest, TypeNamesPerFamily) {
  MysqlTranslator my;
  PgTranslator pg;
  SqlServerTranslator ms;
  SqliteTranslator lite;
  // Holds a reference, so the translators are named objects that outlive the table. The same name
  // can differ by family: "time" is a time for MySQL but a string for SQL Server, where
  // "timestamp" is binary.
  struct Case {
    const FieldTranslator2& t;
    const char* type;
    BIType want;
  } cases[] = {
      {my, "tinyint", model::FT_Bool},
      {my, "TinyInt", model::FT_Bool},
      {my, "time", model::FT_Time},
      {my, "timestamp", model::FT_Time},
      {my, "decimal", model::FT_Float},
      {my, "mediumint", model::FT_Int},
      {my, "varchar", model::FT_String},
      {my, "BLOB", model::FT_String},
      {pg, "int8", model::FT_Int},
      {pg, "TIMESTAMPTZ", model::FT_Time},
      {pg, "bytea", model::FT_Binary},
      {pg, "bit", model::FT_String},
      {pg, "money", model::FT_Float},
      {pg, "uuid", model::FT_String},
      {ms, "time", model::FT_String},
      {ms, "timestamp", model::FT_Binary},
      {ms, "bit", model::FT_Bool},
      {ms, "datetimeoffset", model::FT_Time},
      {ms, "money", model::FT_Float},
      {ms, "nvarchar", model::FT_String},
      {lite, "INTEGER", model::FT_Int},
      {lite, "bigint", model::FT_Int},
      {lite, "VARCHAR(20)", model::FT_String},
      {lite, "REAL", model::FT_Float},
      {lite, "DECIMAL(10,2)", model::FT_Float},
      {lite, "", model::FT_String},
      {lite, "BLOB", model::FT_Binary},
      {lite, "datetime", model::FT_Time},
      {lite, "BOOLEAN", model::FT_Bool},
  };
  // Matching ignores case, and SQLite's declared types may carry a length, as in VARCHAR(20).
  for (const auto& c : cases) EXPECT_EQ(c.t.TranslateField(c.type), c.want) << c.type;
}

TEST(TranslatorTest, DisplayPrecision) {
  const std::optional<TimeSample> midnight = TimeSample{0, 0, 0};
  const std::optional<TimeSample> thirty = TimeSample{0, 0, 30};
  const std::optional<TimeSample> none;
  // With the setting on, a DATETIME whose sample is all zeros is shown by day; {0, 0, 30} or no
  // sample keeps the finer precision. With it off the sample has no effect, so midnight stays at
  // precision:ms.
  MysqlTranslator my_off, my_on({true});
  PgTranslator pg_off, pg_on({true});
  SqlServerTranslator ms_off, ms_on({true});
  struct Case {
    const FieldTranslator2& t;
    const char* type;
    std::optional<TimeSample> sample;
    const char* want;
  } cases[] = {
      {my_on, "DATETIME", midnight, "precision:day"},  {my_off, "DATETIME", midnight, "precision:ms"},
      {my_on, "datetime", thirty, "precision:ms"},     {my_on, "TIMESTAMP", none, "precision:ms"},
      {my_off, "date", none, "precision:day"},         {my_off, "YEAR", none, "precision:year"},
      {my_off, "TIME", midnight, "precision:ms"},      {my_on, "varchar", midnight, ""},
      {pg_off, "date", none, "precision:day"},         {pg_on, "timestamptz", midnight, "precision:day"},
      {pg_off, "timestamp", midnight, "precision:ms"}, {pg_off, "varchar", none, ""},
      {ms_off, "DATETIME", midnight, "precision:3ms"}, {ms_on, "DATETIME", midnight, "precision:day"},
      {ms_off, "datetime2", none, "precision:100ns"},  {ms_on, "DATETIMEOFFSET", thirty, "precision:100ns"},
      {ms_off, "year", none, "precision:year"},        {ms_off, "time", none, ""},
  };
  // Without the day rule the precision follows the type: SQL Server gives 3ms for DATETIME and
  // 100ns for datetime2. Types not treated as times give empty text.
  for (const auto& c : cases) EXPECT_EQ(c.t.GenBITypeFmt(c.type, c.sample), c.want) << c.type;
  // SQLite yields no format even for DATETIME, although TranslateField reports that type as a
  // time.
  EXPECT_EQ(SqliteTranslator().GenBITypeFmt("DATETIME", midnight), "");
}

TEST(TranslatorTest, BuilderVariantsKeepTheBuilder) {
  // The settings passed to Create must reach the translator inside the builder; the day precision
  // below depends on them.
  auto q = MysqlQB::Create("mysql", {}, TranslatorSettings{true});
  ASSERT_TRUE(q.ok());
  EXPECT_EQ(q->TranslateField("INT"), model::FT_Int);
  EXPECT_EQ(q->GenBITypeFmt("DATETIME", TimeSample{}), "precision:day");
  dataset::ProviderTask t;
  t.DatasetType = "table";
  t.ViewName = "v";
  t.Config.Table = "t";
  // The view name becomes the table's alias, and MinPaging accounts for LIMIT 1.
  EXPECT_EQ(q->CreateDsSQL(t, dataset::MinPaging())->sql, "SELECT * FROM `t` AS `v` LIMIT 1");
  EXPECT_FALSE(PgQB::Create("nope", {}).ok());
  EXPECT_EQ(SqliteQB::Create("sqlite3", {})->TranslateField("TEXT"), model::FT_String);
}

}  // namespace
}  // namespace ds::sql

#include "sql/new_gqb.h"

namespace ds::sql {
namespace {

TEST(NewGqbTest, KindsChooseDialectsAndTranslators) {
  struct Case {
    DBType t;
    const char* dialect;
  } cases[] = {
      {DBType::DS_MySQL, "mysql"},         {DBType::DS_MySQL8, "mysql8"},   {DBType::DS_Postgres, "postgres"},
      {DBType::DS_SQLServer, "mssql"},     {DBType::DS_SQLite3, "sqlite3"}, {DBType::DS_MariaDB, "mariadb"},
      {DBType::DS_MySQL8CTE, "mysql8cte"},
  };
  // No registration call precedes this loop, so mariadb and mysql8cte must be found without one.
  for (const auto& c : cases) {
    auto g = NewGQB(c.t, {});
    ASSERT_TRUE(g.ok()) << c.dialect;
    EXPECT_EQ(g->dialect().Name(), c.dialect);
    EXPECT_NE(NewTranslator(c.t), nullptr) << c.dialect;
  }
  auto oracle = NewGQB(DBType::DS_Oracle, {});
  // For a kind without support NewGQB returns an error, while NewTranslator returns a null pointer
  // that callers must test.
  ASSERT_FALSE(oracle.ok());
  EXPECT_EQ(oracle.error().Text(), "unknown db type: " + std::string(ToString(DBType::DS_Oracle)));
  EXPECT_EQ(NewTranslator(DBType::DS_Mongo), nullptr);
  // TIME tells the translators apart: SQL Server's gives a string where MySQL's gives a time.
  EXPECT_EQ(NewTranslator(DBType::DS_SQLServer)->TranslateField("TIME"), model::FT_String);
}

}  // namespace
}  // namespace ds::sql
