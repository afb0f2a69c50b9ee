// BaseClient: error tests by dialect, the update-map formatter, maybeMigrate on new projects,
// DuplicateCheck and UpdateFields.
#include "metadb/base_client.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "metadb/tables.h"
#include "metadb/test_db.h"

namespace ds::metadb {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

// Checks BaseClient at two levels: its error tests and the update-map formatter run on fixed
// inputs, while the storage calls run against SQLite, PostgreSQL and MySQL through one
// parameterised fixture. The fixture derives a project and a directory from a unique suffix, so
// runs do not meet in a shared database. The migration test follows the order a caller needs: let
// a statement fail, hand its error to maybeMigrate, then run the same statement again.
struct CheckCase {
  DBType dialect;
  const char* text;
  // Expected answers of CheckDBErr, CheckTableErr, CheckColumnErr, CheckLackColumn,
  // CheckValueTooLongErr and CheckCacheErr, in that order. The cases fill them by position, so
  // moving a field shifts every expectation without a compile error.
  bool db, table, column, lack, too_long, cache;
};

TEST(BaseClientTest, ErrorTestsByDialect) {
  // The negatives matter as much as the matches. MySQL's 1049 counts only when it names the
  // project asked about, so 'other' is false for "p"; 1054 counts in the field list but not in the
  // where clause. The lack flag follows "does not exist" on PostgreSQL and SQL Server, even for a
  // schema or relation, so it can be true together with another flag. MariaDB matches nothing,
  // although its text equals a MySQL one.
  const CheckCase cases[] = {
      {DBType::DS_MySQL, "Error 1049 (42000): Unknown database 'p'", true, false, false, false, false, false},
      {DBType::DS_MySQL8, "Error 1049: Unknown database 'p'", true, false, false, false, false, false},
      {DBType::DS_MySQL8CTE, "Error 1049: Unknown database 'other'", false, false, false, false, false,
       false},
      {DBType::DS_MySQL, "Error 1146 (42S02): Table 'p.t' doesn't exist", false, true, false, false, false,
       false},
      {DBType::DS_MySQL, "Error 1146: Table 'p.t' doesn't exist", false, true, false, false, false, false},
      {DBType::DS_MySQL, "Error 1054: Unknown column 'x' in 'field list'", false, false, true, false, false,
       false},
      {DBType::DS_MySQL, "Error 1054 (42S22): Unknown column 'x' in 'field list'", false, false, true, false,
       false, false},
      {DBType::DS_MySQL, "Error 1054 (42S22): Unknown column 'x' in 'where clause'", false, false, false,
       false, false, false},
      {DBType::DS_MySQL, "Error 1406 (22001): Data too long for column 'name'", false, false, false, false,
       true, false},
      {DBType::DS_Postgres, "ERROR: schema \"p\" does not exist (SQLSTATE 3F000)", true, false, false, true,
       false, false},
      {DBType::DS_Postgres, "ERROR: relation \"p.t\" does not exist (SQLSTATE 42P01)", false, true, false,
       true, false, false},
      {DBType::DS_Postgres, "ERROR: column \"x\" does not exist (SQLSTATE 42703)", false, false, true, true,
       false, false},
      {DBType::DS_Postgres, "ERROR: value too long for type character varying(10) (SQLSTATE 22001)", false,
       false, false, false, true, false},
      {DBType::DS_Postgres, "ERROR: cached plan must not change result type (SQLSTATE 0A000)", false, false,
       false, false, false, true},
      {DBType::DS_SQLite3, "no such table: t", false, true, false, false, false, false},
      {DBType::DS_SQLite3, "table t has no column named x", false, false, true, false, false, false},
      {DBType::DS_SQLite3, "no such column: x", false, false, true, false, false, false},
      {DBType::DS_SQLServer, "String or binary data would be truncated", false, false, false, false, true,
       false},
      {DBType::DS_SQLServer, "Invalid object name 't' does not exist", false, false, false, true, false,
       false},
      {DBType::DS_MariaDB, "Error 1146 (42S02): Table 'p.t' doesn't exist", false, false, false, false, false,
       false},
  };
  for (const auto& c : cases) {
    // A null client is enough, because these tests decide from the dialect and the error text
    // alone.
    BaseClient b(nullptr, c.dialect);
    const Error e = Error::Plain(c.text);
    EXPECT_EQ(b.CheckDBErr("p", e), c.db) << c.text;
    EXPECT_EQ(b.CheckTableErr(e), c.table) << c.text;
    EXPECT_EQ(b.CheckColumnErr(e), c.column) << c.text;
    EXPECT_EQ(b.CheckLackColumn(e), c.lack) << c.text;
    EXPECT_EQ(b.CheckValueTooLongErr(e), c.too_long) << c.text;
    EXPECT_EQ(b.CheckCacheErr(e), c.cache) << c.text;
  }
  EXPECT_EQ(BaseClient(nullptr, DBType::DS_MySQL).TableName(), "should not use me");
}

TEST(UpdateMapTest, LowerCamelKeysAndEnumerationValues) {
  EXPECT_EQ(LowerCamel(" sync_mode "), "syncMode");
  EXPECT_EQ(LowerCamel("Driver-type"), "driverType");
  EXPECT_EQ(LowerCamel("bi.type"), "biType");
  // The digit raises "b" and the space raises "c", which gives "a1BC" before the "d".
  EXPECT_EQ(LowerCamel("a1b c$d"), "a1BCd");  // "$" is dropped but does not raise the next letter

  // The formatter stamps lastEdit from the clock it is given; a fixed one lets whole maps be
  // compared for equality.
  FixedClock clock(std::chrono::system_clock::now());
  struct Case {
    KeyValues in;
    Row want;  // lastEdit added to every case
  };
  // Bad values either fall back or drop their key. The integers biType 9, syncMode 5 and
  // driverType 99 become "string", 0 and "Unknown", while biType 3.0 or true, syncMode "7" and an
  // array as driverType leave no entry. Numeric text is parsed, so syncMode "2" gives 2, and an
  // object such as style is stored as its JSON text.
  const Case cases[] = {
      {{{"sync_mode", 2}, {"name", "x"}}, {{"syncMode", int64_t{2}}, {"name", std::string("x")}}},
      {{{"biType", 3.0}}, {}},
      {{{"biType", "INT"}}, {{"biType", std::string("int")}}},
      {{{"biType", 9}}, {{"biType", std::string("string")}}},
      {{{"BiType", true}}, {}},
      {{{"syncMode", "2"}}, {{"syncMode", int64_t{2}}}},
      {{{"syncMode", "7"}}, {}},
      {{{"syncMode", 5}}, {{"syncMode", int64_t{0}}}},
      {{{"driver_type", "mysql"}}, {{"driverType", std::string("MySQL")}}},
      {{{"driverType", 3}}, {{"driverType", std::string("Postgres")}}},
      {{{"driverType", 99}}, {{"driverType", std::string("Unknown")}}},
      {{{"driverType", json::array()}}, {}},
      {{{"order", 1.5}, {"style", {{"a", 1}}}}, {{"order", 1.5}, {"style", std::string(R"({"a":1})")}}},
  };
  for (const auto& c : cases) {
    Row want = c.want;
    want["lastEdit"] = ToTime(clock.Now());
    EXPECT_EQ(FormatUpdateMap(c.in, clock), want) << json(c.in).dump();
  }
}

class BaseClientDbTest : public ::testing::TestWithParam<DBType> {
 protected:
  void SetUp() override {
    suffix_ = testing::UniqueSuffix();
    project_ = "b_" + suffix_;
    // Any type other than PostgreSQL and MySQL falls through to SQLite, so a new test parameter
    // needs its own branch here.
    const Dialect d = GetParam() == DBType::DS_Postgres ? Dialect::kPostgres
                      : GetParam() == DBType::DS_MySQL  ? Dialect::kMySQL
                                                        : Dialect::kSQLite;
    const Settings s = test::LocalSettings(d, Dir() + "/meta.db");
    auto c = Client::Open(s);
    ASSERT_TRUE(c.ok()) << c.error().Text();
    base_ = std::make_unique<BaseClient>(c.value(), GetParam());
  }
  // GoogleTest calls this even after a fatal failure in SetUp, when base_ is still null.
  void TearDown() override {
    if (base_) test::DropAndClose(*base_->DB, project_, Dir());
  }
  std::string Dir() const { return "/tmp/ds-metadb-base-" + suffix_; }

  Ctx ctx_ = Ctx::WithTimeout(60s);
  std::string suffix_, project_;
  std::unique_ptr<BaseClient> base_;
};

TEST_P(BaseClientDbTest, MaybeMigrateCreatesTheDatasetTablesOfANewProject) {
  const auto& t = DatasetTableDef();
  Row ds{{"id", std::string("d1")}, {"name", std::string("n")}, {"viewName", std::string("v")}};
  auto first = base_->DB->Create(ctx_, project_, t, ds);
  ASSERT_FALSE(first.ok());
  // Success means the tables are there now, not that the failed row was stored; the Create has to
  // be repeated.
  ASSERT_TRUE(base_->maybeMigrate(ctx_, project_, t, first.error()).ok());
  auto again = base_->DB->Create(ctx_, project_, t, ds);
  ASSERT_TRUE(again.ok()) << again.error().Text();
  // One error about the dataset table must bring its sibling tables too. FindFilter would prove
  // nothing here, since it answers a missing table with an empty list.
  for (const TableDef* other : {&DatasetFieldTable(), &DatasetRelationTable(), &DatasetViewTable()}) {
    auto list = base_->DB->FindMany(ctx_, project_, *other, QueryOption{});
    EXPECT_TRUE(list.ok()) << other->name() << " was created";
  }
  // A lacking column is added on the next failure.
  const std::string q = GetParam() == DBType::DS_MySQL ? "`" : "\"";
  ASSERT_TRUE(base_->DB
                  ->ExecRaw(ctx_, "ALTER TABLE " + base_->DB->QualifiedName(project_, "dataset") +
                                      " DROP COLUMN " + q + "corrupt" + q)
                  .ok());
  // Update reports the lacking column and leaves the repair to the caller, whereas UpdateByID
  // repairs it by itself.
  auto up = base_->DB->Update(ctx_, project_, t, "d1", {{"corrupt", std::string("dataset:x")}});
  ASSERT_FALSE(up.ok());
  ASSERT_TRUE(base_->maybeMigrate(ctx_, project_, t, up.error()).ok()) << up.error().Text();
  EXPECT_TRUE(base_->DB->Update(ctx_, project_, t, "d1", {{"corrupt", std::string("dataset:x")}}).ok());
  // Anything else is returned as it was.
  auto other = Error::Plain("something else");
  auto st = base_->maybeMigrate(ctx_, project_, t, other);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Text(), "something else");
}

TEST_P(BaseClientDbTest, DuplicateCheckAndUpdateFields) {
  const auto& t = DatasetFieldTable();
  for (const char* id : {"a", "b", "c", "d"}) {
    Row r{{"id", std::string(id)},
          {"tableId", std::string("t1")},
          {"name", std::string(id[0] == 'd' ? "y" : "x")}};
    ASSERT_TRUE(base_->DB->Save(ctx_, project_, t, r).ok());
  }
  // The result is the number of matching rows, not of surplus ones: a, b and c are named "x" and d
  // is "y", so it is 3.
  auto n = base_->DuplicateCheck(ctx_, project_, t, {{"name", "x"}, {"tableId", "t1"}});
  ASSERT_TRUE(n.ok()) << n.error().Text();
  EXPECT_EQ(n.value(), 3);
  // An empty map is a success that touches no row, so 0 is not a sign of a missing id.
  auto none = base_->UpdateFields(ctx_, project_, t, "a", {});
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(none.value(), 0);
  auto up = base_->UpdateFields(ctx_, project_, t, "a", {{"bi_type", "float"}, {"name", "z"}});
  ASSERT_TRUE(up.ok()) << up.error().Text();
  EXPECT_EQ(up.value(), 1);
  auto row = base_->DB->FindByID(ctx_, project_, t, "a");
  ASSERT_TRUE(row.ok() && row->has_value());
  EXPECT_EQ(GetString(**row, "biType"), "float");
  EXPECT_EQ(GetString(**row, "name"), "z");
  // The caller passed no lastEdit; it comes from the formatting of the update map.
  EXPECT_TRUE(GetTime(**row, "lastEdit").has_value());
}

INSTANTIATE_TEST_SUITE_P(Databases, BaseClientDbTest,
                         ::testing::Values(DBType::DS_SQLite3, DBType::DS_Postgres, DBType::DS_MySQL),
                         [](const auto& info) {
                           // The names must differ between parameters, and any further type would
                           // also be called "mysql" here.
                           return info.param == DBType::DS_SQLite3    ? std::string("sqlite")
                                  : info.param == DBType::DS_Postgres ? std::string("pg")
                                                                      : std::string("mysql");
                         });

}  // namespace
}  // namespace ds::metadb
