// The built-in source kept inside one project: the tables a dataset may name there, and on SQLite
// metadata (a file per project) the project's own file, read-only, as the only thing its statements
// reach.
#include <gtest/gtest.h>

#include <filesystem>

#include "datasource/builtin_source.h"
#include "datasource/connections.h"
#include "metadb/client.h"
#include "support/test_env.h"

namespace ds::datasource {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// With fixed set, only listed names pass and the case must match: "warning" does, "Warning" does
// not. Without it, a plain identifier passes unless it names one of the service's own tables in
// any case, so "DATA_INTERFACE" and "Role" fail. Dots, quotes, blanks, a leading digit and an
// empty name are refused too.
TEST(BuiltinTables, OnlyPlainNamesOutsideTheServicesOwnTables) {
  struct Case {
    const char* table;
    bool fixed;
    bool allowed;
  } cases[] = {
      {"warning", true, true},
      {"user", true, true},
      {"user_role", true, true},
      {"device", true, false},
      {"data_group", true, false},
      {"Warning", true, false},
      {"device_data", false, true},
      {"warning", false, true},
      {"data_group", false, false},
      {"DATA_INTERFACE", false, false},
      {"dataset", false, false},
      {"dataset_field", false, false},
      {"dataset_relation", false, false},
      {"dataset_view", false, false},
      {"user", false, false},
      {"Role", false, false},
      {"victim.data_group", false, false},
      {"a\"b", false, false},
      {"", false, false},
      {"1abc", false, false},
      {"t t", false, false},
  };
  for (const auto& c : cases) {
    Status st = CheckBuiltinTable(c.table, c.fixed);
    EXPECT_EQ(st.ok(), c.allowed) << c.table << " fixed=" << c.fixed;
    if (!st.ok()) {
      // The code lets a client tell this refusal from other failures without reading the message.
      EXPECT_EQ(st.error().AsResponse()->code, kCodeBuiltinTable) << c.table;
    }
  }
}

// The role name depends on both the metadata name and the project. Merely replacing odd characters
// would make "a-b" and "a_b" share one role, and with it each other's data.
TEST(BuiltinTables, ProjectRolesAreDistinctAndPlain) {
  const std::string a = BuiltinProjectRole("meta", "p1");
  EXPECT_NE(a, BuiltinProjectRole("meta", "p2"));
  EXPECT_NE(a, BuiltinProjectRole("other", "p1"));
  EXPECT_NE(BuiltinProjectRole("meta", "a-b"), BuiltinProjectRole("meta", "a_b"));
  // Two hundred letters and an SQL fragment test the limits together: the result has to be cut to
  // 63 characters and keep only letters, digits and underscores.
  const std::string long_name = BuiltinProjectRole("meta", std::string(200, 'x') + "\"; DROP ROLE x");
  EXPECT_LE(long_name.size(), 63u);
  for (char c : long_name) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c)) || c == '_') << long_name;
}

// SQLite metadata: "default" in the configured file, every other project in a file beside it.
class BuiltinSqliteTest : public ::testing::Test {
 protected:
  // The level in each project's warning row is the project's own name, so a query result shows
  // which file it came from. The data_group row is the one that statements must not be able to
  // read.
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("ds-builtin-" + testing::UniqueSuffix());
    fs::create_directories(dir_);
    meta_.db_type = "sqlite3";
    meta_.sqlite3.path = (dir_ / "meta.db").string();
    auto db = metadb::Client::Open(meta_);
    ASSERT_TRUE(db.ok()) << db.error().Text();
    db_ = *db;
    for (const char* p : {"default", "mine", "other"}) {
      ASSERT_TRUE(db_->ExecRawIn(Ctx(), p, "CREATE TABLE warning (id INTEGER, level TEXT)").ok()) << p;
      ASSERT_TRUE(db_->ExecRawIn(Ctx(), p, std::string("INSERT INTO warning VALUES (1, '") + p + "')").ok());
      ASSERT_TRUE(db_->ExecRawIn(Ctx(), p, "CREATE TABLE data_group (id TEXT, setting TEXT)").ok());
      ASSERT_TRUE(db_->ExecRawIn(Ctx(), p, "INSERT INTO data_group VALUES ('g', 'secret')").ok());
    }
    pool_ = std::make_shared<Connections>();
    // The shared connection covers the built-in source as a whole. The tests pass it to
    // ForProject, which narrows it to one project.
    ASSERT_TRUE(pool_->BuildAndStore(metadb::Ctx::Background(), BuiltinSource(meta_)).ok());
    shared_ = *pool_->LoadConnection("mine", kPredefinedID);
  }
  // Runs even when SetUp stopped at a failed assertion, so either pointer may still be null.
  // Connections are closed before the directory is removed, so no open handle is left on its
  // files.
  void TearDown() override {
    if (pool_) pool_->CloseAll();
    if (db_) db_->Close();
    fs::remove_all(dir_);
  }
  static metadb::Ctx Ctx() { return metadb::Ctx::WithTimeout(10s); }
  // A refusal from ForProject returns early through the macro, so a caller sees one failed result
  // whether the scope or the database said no. The last argument, true, marks the statement as
  // raw.
  Result<sqldb::QueryResult> Run(BuiltinScope& scope, const std::string& project, const std::string& sql) {
    DS_ASSIGN_OR_RETURN(Connection c, scope.ForProject(shared_, project, true));
    return c.SqlDB()->Query(sql);
  }

  fs::path dir_;
  metadb::Settings meta_;
  std::shared_ptr<metadb::Client> db_;
  std::shared_ptr<Connections> pool_;
  Connection shared_;
};

// Both kinds of project file are covered: "default" lives in the configured file and "mine" in one
// beside it. The same shared connection serves both, so only the project name passed in can decide
// which row comes back.
TEST_F(BuiltinSqliteTest, StatementsReachOnlyTheProjectsOwnFileReadOnly) {
  BuiltinScope scope({.raw_sql = true, .database = meta_, .client = {}});
  for (const char* p : {"mine", "default"}) {
    auto own = Run(scope, p, "SELECT level FROM warning");
    ASSERT_TRUE(own.ok()) << p << ": " << own.error().Text();
    ASSERT_EQ(own->rows.size(), 1u);
    EXPECT_EQ(std::get<std::string>(own->rows[0][0]), p);
  }
  // A project's file takes its name from the configured one with the project put before the
  // extension: meta.db becomes meta.other.db.
  const std::string other_file = (dir_ / "meta.other.db").string();
  const char* refused[] = {
      "SELECT setting FROM data_group",
      "SELECT * FROM (SELECT setting FROM main.data_group)",
      "INSERT INTO warning VALUES (2, 'x')",
      "DELETE FROM warning",
      "PRAGMA database_list",
      "SELECT * FROM pragma_table_info('warning')",
  };
  for (const char* sql : refused) {
    auto r = Run(scope, "mine", sql);
    EXPECT_FALSE(r.ok()) << sql;
  }
  // The file does exist, so a failure here is a refusal and not a wrong path. The query on o then
  // confirms that no attachment was left behind.
  auto attach = Run(scope, "mine", "ATTACH DATABASE '" + other_file + "' AS o");
  EXPECT_FALSE(attach.ok());
  auto other = Run(scope, "mine", "SELECT level FROM o.warning");
  EXPECT_FALSE(other.ok());
  // Nothing was written: the project's table still holds its one row.
  auto count = db_->QueryRawIn(Ctx(), "mine", "SELECT COUNT(*) AS n FROM warning");
  ASSERT_TRUE(count.ok());
  // The count is read through the metadata client, not the scope under test, so it shows what the
  // file really holds after the refused insert and delete.
  EXPECT_EQ(metadb::GetInt(count->front(), "n"), 1);
  scope.Close();
}

// The third argument of ForProject decides the outcome: with the setting off, true is refused
// before any connection is handed out, while false still works.
TEST_F(BuiltinSqliteTest, RawStatementsNeedTheSetting) {
  BuiltinScope scope({.raw_sql = false, .database = meta_, .client = {}});
  auto raw = scope.ForProject(shared_, "mine", true);
  ASSERT_FALSE(raw.ok());
  EXPECT_EQ(raw.error().AsResponse()->code, kCodeBuiltinRawSQL);
  // Naming the setting in the message tells the user what to turn on.
  EXPECT_NE(raw.error().Text().find(kBuiltinRawSQLSetting), std::string::npos) << raw.error().Text();
  // The service's own statements still run, on the project's own file.
  auto built = scope.ForProject(shared_, "mine", false);
  ASSERT_TRUE(built.ok()) << built.error().Text();
  // On SQLite the file already picks the project, so the connection carries no schema.
  EXPECT_TRUE(built->config.schema.empty());
  auto rows = built->SqlDB()->Query("SELECT level FROM warning");
  ASSERT_TRUE(rows.ok()) << rows.error().Text();
  EXPECT_EQ(std::get<std::string>(rows->rows.at(0).at(0)), "mine");
  scope.Close();
}

}  // namespace
}  // namespace ds::datasource
