// Kinds and settings read from stored SQL cells: text and bytes read alike, other cells refused.
#include "datasource/sql_cells.h"

#include <gtest/gtest.h>

namespace ds::datasource {
namespace {

// Kind names are read without regard to letter case, so "sqlserver" gives DS_SQLServer and the
// bytes of "api" give DS_API. Writing uses the fixed spelling, as in "Postgres".
TEST(SqlCellsTest, DBTypeForms) {
  EXPECT_EQ(*DBTypeFromSql(sqldb::Value(std::string("sqlserver"))), DBType::DS_SQLServer);
  EXPECT_EQ(*DBTypeFromSql(sqldb::Value(sqldb::Bytes{'a', 'p', 'i'})), DBType::DS_API);
  // An integer cell is refused, not converted, and the error names its type.
  auto bad = DBTypeFromSql(sqldb::Value(std::int64_t{3}));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Text(), "unsupported type int64");
  EXPECT_EQ(std::get<std::string>(DBTypeToSql(DBType::DS_Postgres)), "Postgres");
}

TEST(SqlCellsTest, SettingsFromTextOrBytes) {
  DBSettings full;
  full.driver_type = DBType::DS_SQLServer;
  full.ip = "h";
  full.port = 1433;
  full.schema = "dbo";
  full.input_script = "in";
  auto back = DBSettingsFromSql(sqldb::Value(full.ToJsonText()));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->ToMap(), full.ToMap());
  const std::string text = full.ToJsonText();
  // The same JSON as bytes must lead to the same DSN.
  back = DBSettingsFromSql(sqldb::Value(sqldb::Bytes(text.begin(), text.end())));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->DSN(), full.DSN());
  EXPECT_EQ(DBSettingsFromSql(sqldb::Value(1.5)).error().Text(), "unsupported type float64");
  // A text cell is an accepted type, so this failure comes from the unfinished JSON inside it.
  EXPECT_FALSE(DBSettingsFromSql(sqldb::Value(std::string("{oops"))).ok());
}

}  // namespace
}  // namespace ds::datasource
