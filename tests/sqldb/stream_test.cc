// Rows streamed to a reader on the local PostgreSQL, MariaDB and SQLite: a reader that stops ends an
// endless statement at once, and the single pooled connection then serves the next statement.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "sqldb/db.h"
#include "support/test_env.h"

namespace ds::sqldb {
namespace {

// Stops with an error after `stop_after` rows; keeps the head.
class StopAfter final : public RowReader {
 public:
  explicit StopAfter(std::size_t n) : stop_after_(n) {}
  Status Head(const ResultHead& head) override {
    head_ = head;
    return Ok();
  }
  Status Row(std::vector<Value>&) override {
    if (++rows_ > stop_after_) return Error::Plain("enough");
    return Ok();
  }
  ResultHead head_;
  std::size_t rows_ = 0;

 private:
  const std::size_t stop_after_;
};

TEST(SqldbStreamTest, StoppingReaderEndsTheStatement) {
  const std::string suffix = ds::testing::UniqueSuffix();
  const std::string my_base =
      fmt::format("{}:{}@tcp({}:{})/", ds::testing::MysqlUser(), ds::testing::MysqlPassword(),
                  ds::testing::MysqlHost(), ds::testing::MysqlPort());
  const std::string my_db = "ds_sqldb_stream_" + suffix;
  auto admin = Open("mysql", my_base);
  ASSERT_TRUE(admin.ok());
  ASSERT_TRUE((*admin)->Exec("CREATE DATABASE " + my_db).ok());
  const auto sqlite = std::filesystem::temp_directory_path() / ("stream-" + suffix + ".db");
  std::ofstream(sqlite).close();
  struct Case {
    std::string driver, dsn, endless;
    std::string last_type;  // the type name of the endless statement's last column
  };
  const Case cases[] = {
      // pg_lsn is outside the built-in type table: its name is looked up while the rows stream.
      {"postgres",
       fmt::format("host={} port={} user={} password={} dbname=postgres sslmode=disable",
                   ds::testing::PgHost(), ds::testing::PgPort(), ds::testing::PgUser(),
                   ds::testing::PgPassword()),
       "SELECT generate_series(1, 1000000000) AS n, '0/0'::pg_lsn AS l", "pg_lsn"},
      {"mysql", my_base + my_db, "SELECT seq AS n FROM seq_1_to_1000000000", "BIGINT"},
      {"sqlite3", sqlite.string(),
       "WITH RECURSIVE s(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM s WHERE n < 1000000000) SELECT n FROM s",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.driver);
    Options o;
    o.max_open_conns = 1;
    auto db = Open(c.driver, c.dsn, o);
    ASSERT_TRUE(db.ok()) << db.error().Text();
    StopAfter reader(3);
    Status st = (*db)->QueryEach(c.endless, {}, After(std::chrono::seconds(60)), reader);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().Text(), "enough");
    EXPECT_EQ(reader.rows_, 4u);
    ASSERT_FALSE(reader.head_.column_types.empty());
    EXPECT_EQ(reader.head_.column_types.back().database_type, c.last_type);
    // The one connection is free and clean again.
    auto next = (*db)->Query("SELECT 42", {}, After(std::chrono::seconds(10)));
    ASSERT_TRUE(next.ok()) << next.error().Text();
    ASSERT_EQ(next->rows.size(), 1u);
    EXPECT_EQ(next->rows[0][0], Value(std::int64_t{42}));
    (*db)->Close();
  }
  (void)(*admin)->Exec("DROP DATABASE IF EXISTS " + my_db);
  (*admin)->Close();
  std::filesystem::remove(sqlite);
}

}  // namespace
}  // namespace ds::sqldb
