// Own binary: the registration lines are written once per process.
#include <gtest/gtest.h>

#include "sql/dialect.h"

namespace ds::sql {
namespace {

TEST(DialectRegistryTest, ServiceDialectsRegisterOnceWithTwoLines) {
  ::testing::internal::CaptureStdout();
  // Both calls run under one capture that is compared with the exact two lines, so a repeated
  // registration that printed again would fail here.
  RegisterServiceDialects();
  RegisterServiceDialects();
  // Looked up while output is still captured, so a lookup that printed would fail the comparison
  // too.
  ASSERT_NE(FindDialect("mssql"), nullptr);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "mariadb dialect registered\nmysql8cte dialect registered\n");
  for (const char* name :
       {"mysql", "mysql8", "postgres", "sqlite3", "sqlserver", "mariadb", "mysql8cte", "mssql"})
    EXPECT_NE(FindDialect(name), nullptr) << name;
  EXPECT_EQ(FindDialect("oracle"), nullptr);
}

}  // namespace
}  // namespace ds::sql
