// The metadata client against the real databases: SQLite files, the local PostgreSQL and MariaDB.
#include "metadb/client.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "common/log.h"
#include "dataset/tables.h"
#include "metadb/storage_errors.h"
#include "metadb/test_db.h"
#include "model/data_group.h"
#include "sqldb/db.h"

namespace ds::metadb {
namespace {

// The tables these tests store into are declared by their owners.
using dataset::DatasetFieldTable;
using dataset::DatasetViewTable;
using ds::DataGroupTable;

using json = nlohmann::json;
using namespace std::chrono_literals;

// Takes a Client through opening, the first use of an empty project, repair, transactions,
// migration, unique keys and interrupted statements. The parameterised tests run once per dialect,
// each on a fresh project, and several of them alter the schema with raw SQL and then see which
// calls mend it and which report it. Save creates what is missing and FindFilter reads it as
// empty, while Create and FindByID return an error. The plain tests cover what belongs to one
// backend or to Open itself: SQLite's file per project, and the settings and failures of a
// connection.
struct Db {
  const char* name;
  Dialect dialect;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of Db;
// without it a failing parameter is printed as raw bytes.
void PrintTo(const Db& d, std::ostream* os) {
  *os << d.name;
}

class ClientTest : public ::testing::TestWithParam<Db> {
 protected:
  void SetUp() override {
    suffix_ = testing::UniqueSuffix();
    project_ = "t_" + suffix_;
    auto c = Client::Open(test::LocalSettings(GetParam().dialect, Dir() + "/sub/meta.db"));
    ASSERT_TRUE(c.ok()) << c.error().Text();
    db_ = c.value();
  }
  // Also runs when SetUp stopped at its assertion, and db_ is null then.
  void TearDown() override {
    if (db_) test::DropAndClose(*db_, project_, Dir());
  }
  std::string Dir() const { return "/tmp/ds-metadb-test-" + suffix_; }

  // Leaves createTime out on purpose: the client has to fill it on insert, which the first test
  // checks.
  Row Group(const std::string& id, const std::string& name, const std::string& remark = "") {
    return Row{{"id", id},
               {"name", name},
               {"type", std::string("http")},
               {"setting", std::string("{}")},
               {"remark", remark}};
  }

  // Goes through ExecRawIn because a SQLite project has a file of its own, so the statement must
  // be tied to the project. A failed assertion leaves only this helper; the calling test goes on.
  void Exec(const std::string& sql) {
    auto r = db_->ExecRawIn(ctx_, project_, sql);
    ASSERT_TRUE(r.ok()) << r.error().Text();
  }

  std::string Qualified(const std::string& table) { return db_->QualifiedName(project_, table); }

  // One deadline of 60 seconds covers all the statements of a test that use it, not each of them
  // separately.
  Ctx ctx_ = Ctx::WithTimeout(60s);
  std::string suffix_;
  std::string project_;
  std::shared_ptr<Client> db_;
};

TEST_P(ClientTest, BrandNewProjectIsEmptyUntilFirstSave) {
  const auto& t = DataGroupTable();
  // Listing treats a project without tables as having no rows, whereas the lookup by id below
  // reports the same state as an error.
  auto list = db_->FindFilter(ctx_, project_, t, QueryOption{});
  ASSERT_TRUE(list.ok()) << list.error().Text();
  EXPECT_TRUE(list->rows.empty());

  auto byId = db_->FindByID(ctx_, project_, t, "g1");
  if (GetParam().dialect == Dialect::kSQLite) {
    // SQLite has no namespace: the table is simply missing.
    ASSERT_FALSE(byId.ok());
  } else {
    ASSERT_FALSE(byId.ok());
  }
  EXPECT_EQ(byId.error().Code(), 100030002);

  auto saved = db_->Save(ctx_, project_, t, Group("g1", "first", "r"));
  ASSERT_TRUE(saved.ok()) << saved.error().Text();
  EXPECT_EQ(saved.value(), 1);

  auto row = db_->FindByID(ctx_, project_, t, "g1");
  ASSERT_TRUE(row.ok()) << row.error().Text();
  ASSERT_TRUE(row->has_value());
  EXPECT_EQ(GetString(**row, "name"), "first");
  EXPECT_TRUE(GetTime(**row, "createTime").has_value()) << "createTime is set on insert";

  // With the table in place, an unknown id is a success holding no row. Callers must therefore
  // test both ok() and has_value() before they dereference.
  auto missing = db_->FindByID(ctx_, project_, t, "nope");
  ASSERT_TRUE(missing.ok());
  EXPECT_FALSE(missing->has_value());

  if (GetParam().dialect == Dialect::kMySQL) {
    auto cs = db_->QueryRaw(ctx_,
                            "SELECT DEFAULT_CHARACTER_SET_NAME AS cs FROM information_schema.SCHEMATA "
                            "WHERE SCHEMA_NAME = ?",
                            {project_});
    ASSERT_TRUE(cs.ok());
    ASSERT_EQ(cs->size(), 1u);
    EXPECT_EQ(GetString((*cs)[0], "cs"), "utf8mb4");
  }
}

TEST_P(ClientTest, StorageErrorsCarryTheDatabaseTextAndClassify) {
  const Dialect d = GetParam().dialect;
  // Create does not repair anything, which is why the database's own error can be examined here.
  auto r = db_->Create(ctx_, project_, DataGroupTable(), Group("g1", "n"));
  ASSERT_FALSE(r.ok());
  ASSERT_TRUE(r.error().IsResponse());
  EXPECT_EQ(r.error().AsResponse()->status_code, 400);
  EXPECT_EQ(r.error().Code(), 100030001);
  EXPECT_EQ(Classify(d, project_, r.error()), ErrorKind::kTableMissing) << r.error().Text();
  // Indexed by the numeric value of Dialect, so the texts must stay in the enumeration's order:
  // MySQL, PostgreSQL, SQLite.
  const char* table_text[] = {"Error 1146 (42S02)", "(SQLSTATE 42P01)", "no such table:"};
  EXPECT_NE(r.error().Text().find(table_text[static_cast<int>(d)]), std::string::npos) << r.error().Text();

  if (d != Dialect::kSQLite) {
    // Creating inside a missing namespace names the namespace.
    auto c = db_->ExecRaw(ctx_, "CREATE TABLE " + Qualified("x") + " (a int)");
    ASSERT_FALSE(c.ok());
    EXPECT_EQ(Classify(d, project_, c.error()), ErrorKind::kNamespaceMissing) << c.error().Text();
    EXPECT_NE(c.error().Text().find(d == Dialect::kMySQL ? "Error 1049 (42000)" : "(SQLSTATE 3F000)"),
              std::string::npos)
        << c.error().Text();
  }
  // On the server databases the namespace was still missing a moment ago, so CreateTable has to
  // make it along with the table.
  ASSERT_TRUE(db_->CreateTable(ctx_, project_, DataGroupTable()).ok());
  // A key that is not a column of the table must come back as an error instead of being left out
  // of the insert.
  auto col =
      db_->Create(ctx_, project_, DataGroupTable(),
                  Row{{"id", std::string("g")}, {"name", std::string("n")}, {"nosuch", std::string("v")}});
  ASSERT_FALSE(col.ok());
  EXPECT_EQ(Classify(d, project_, col.error()), ErrorKind::kColumnNotFound) << col.error().Text();
}

TEST_P(ClientTest, RepairsADroppedColumnOnReadAndWrite) {
  const auto& t = DataGroupTable();
  ASSERT_TRUE(db_->Save(ctx_, project_, t, Group("g1", "a", "keep")).ok());
  Exec("ALTER TABLE " + Qualified("data_group") + " DROP COLUMN " +
       (GetParam().dialect == Dialect::kMySQL ? "`remark`" : "\"remark\""));

  // The first attempt meets the missing column; the client adds it and runs the update again. A
  // count of 1 shows that the repeat really happened, not just the repair.
  auto up = db_->UpdateByID(ctx_, project_, t, "g1", {{"remark", std::string("back")}});
  ASSERT_TRUE(up.ok()) << up.error().Text();
  EXPECT_EQ(up.value(), 1);
  auto row = db_->FindByID(ctx_, project_, t, "g1");
  ASSERT_TRUE(row.ok() && row->has_value());
  EXPECT_EQ(GetString(**row, "remark"), "back");

  // Dropped a second time so that the insert path has to repair the column as well.
  Exec("ALTER TABLE " + Qualified("data_group") + " DROP COLUMN " +
       (GetParam().dialect == Dialect::kMySQL ? "`remark`" : "\"remark\""));
  auto saved = db_->Save(ctx_, project_, t, Group("g2", "b", "again"));
  ASSERT_TRUE(saved.ok()) << saved.error().Text();

  auto list = db_->FindFilter(ctx_, project_, t, QueryOption::Where({{"remark", "again"}}));
  ASSERT_TRUE(list.ok()) << list.error().Text();
  // Only g2 can match: the value "back" of g1 went away with the dropped column, and the column
  // added again does not restore it.
  ASSERT_EQ(list->rows.size(), 1u);
}

TEST_P(ClientTest, RepairsADroppedTable) {
  const auto& t = DataGroupTable();
  ASSERT_TRUE(db_->Save(ctx_, project_, t, Group("g1", "a")).ok());
  Exec("DROP TABLE " + Qualified("data_group"));

  auto list = db_->FindFilter(ctx_, project_, t, QueryOption{});
  ASSERT_TRUE(list.ok()) << list.error().Text();
  EXPECT_TRUE(list->rows.empty());
  // A missing table is not repaired on update, unlike a missing column: there is no row left to
  // change, so the caller gets the error.
  auto up = db_->UpdateByID(ctx_, project_, t, "g1", {{"name", std::string("x")}});
  ASSERT_FALSE(up.ok());
  EXPECT_EQ(up.error().Code(), 100030002);

  ASSERT_TRUE(db_->Save(ctx_, project_, t, Group("g2", "b")).ok());
  auto count = db_->FindCount(ctx_, project_, t, QueryOption{});
  ASSERT_TRUE(count.ok());
  // The count is 1 because g1 was lost with the old table and Save recreated it for g2 alone.
  EXPECT_EQ(count.value(), 1);
}

TEST_P(ClientTest, FirstUseRepairsQuietlyAndRealFailuresWarn) {
  const std::string file = Dir() + "/warn.log";
  std::filesystem::create_directories(Dir());
  log::Options lo;
  lo.level = 3;  // warnings and errors only
  lo.output = "file";
  lo.output_file = file;
  ASSERT_TRUE(log::Setup(lo));
  // The outcomes are kept in variables instead of being asserted at once, since an early return
  // would leave the process-wide log pointing at this test's file for the tests that follow.
  const bool saved = db_->Save(ctx_, project_, DataGroupTable(), Group("g1", "a")).ok();
  const bool bad = db_->ExecRaw(ctx_, "SELECT FROM WHERE no_such_column_ds").ok();
  // The file is read back below, so buffered lines have to be written out first.
  log::Flush();
  log::Setup(log::Options{});
  ASSERT_TRUE(saved);
  EXPECT_FALSE(bad);
  std::ifstream in(file);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The first Save fails inside and is repaired, so neither its failed INSERT nor the CREATE TABLE
  // may show up at warning level.
  EXPECT_EQ(text.find("INSERT INTO"), std::string::npos) << "a repaired first write warned:\n" << text;
  EXPECT_EQ(text.find("CREATE TABLE"), std::string::npos) << text;
  EXPECT_NE(text.find("no_such_column_ds"), std::string::npos) << "a failure that is not repaired must warn";
}

TEST_P(ClientTest, UniqueKeysAndReplace) {
  const auto& t = DataGroupTable();
  ASSERT_TRUE(db_->Save(ctx_, project_, t, Group("g1", "same")).ok());
  // Save with a new id does not take over the row that holds the name; the unique key makes it
  // fail.
  auto dup = db_->Save(ctx_, project_, t, Group("g2", "same"));
  EXPECT_FALSE(dup.ok()) << "the unique key on name refuses a duplicate";

  // ReplaceByID updates the row when the id exists and inserts it otherwise: g1 is the first case
  // and g3 the second. With g2 refused above, two rows remain.
  auto rep = db_->ReplaceByID(ctx_, project_, t, "g1", Group("g1", "same", "changed"));
  ASSERT_TRUE(rep.ok()) << rep.error().Text();
  auto ins = db_->ReplaceByID(ctx_, project_, t, "g3", Group("g3", "third"));
  ASSERT_TRUE(ins.ok()) << ins.error().Text();
  // Same values again: the row is still found (matched, not changed).
  auto again = db_->ReplaceByID(ctx_, project_, t, "g3", Group("g3", "third"));
  ASSERT_TRUE(again.ok());
  // By default MySQL leaves rows whose values did not change out of its affected count. A 0 here
  // would look the same as a missing row, so the matched count has to be reported.
  EXPECT_EQ(again.value(), 1);
  auto n = db_->FindCount(ctx_, project_, t, QueryOption{});
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(n.value(), 2);

  auto del = db_->DeleteByID(ctx_, project_, t, "g3");
  ASSERT_TRUE(del.ok());
  EXPECT_EQ(del.value(), 1);
  // An empty QueryOption selects all rows when reading or counting, but a delete does not accept
  // it.
  auto none = db_->DeleteFilter(ctx_, project_, t, QueryOption{});
  EXPECT_FALSE(none.ok()) << "deleting without a filter is refused";
}

TEST_P(ClientTest, TransactionCommitsOrRollsBack) {
  const auto& t = DataGroupTable();
  // Made up front because Create does not create tables; otherwise the first transaction would
  // fail for that reason and never reach "boom".
  ASSERT_TRUE(db_->CreateTable(ctx_, project_, t).ok());
  // The status returned by the callback decides the outcome: an error rolls everything back and is
  // passed on unchanged, Ok commits. Here the insert itself succeeds, so the count of 0 below
  // proves the rollback.
  auto failed = db_->Transaction(ctx_, project_, [&](Client& tx) -> Status {
    auto r = tx.Create(ctx_, project_, t, Group("g1", "a"));
    if (!r.ok()) return r.error();
    return Error::Plain("boom");
  });
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().Text(), "boom");
  auto n = db_->FindCount(ctx_, project_, t, QueryOption{});
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(n.value(), 0);

  auto ok = db_->Transaction(ctx_, project_, [&](Client& tx) -> Status {
    DS_RETURN_IF_ERROR(tx.Create(ctx_, project_, t, Group("g1", "a")));
    DS_RETURN_IF_ERROR(tx.Create(ctx_, project_, t, Group("g2", "b")));
    return Ok();
  });
  ASSERT_TRUE(ok.ok()) << ok.error().Text();
  n = db_->FindCount(ctx_, project_, t, QueryOption{});
  EXPECT_EQ(n.value(), 2);

  // A failing statement inside rolls back the earlier ones.
  auto dup = db_->Transaction(ctx_, project_, [&](Client& tx) -> Status {
    DS_RETURN_IF_ERROR(tx.Create(ctx_, project_, t, Group("g3", "c")));
    DS_RETURN_IF_ERROR(tx.Create(ctx_, project_, t, Group("g4", "a")));  // duplicate name
    return Ok();
  });
  ASSERT_FALSE(dup.ok());
  EXPECT_EQ(dup.error().Code(), 100030001);
  n = db_->FindCount(ctx_, project_, t, QueryOption{});
  // Still g1 and g2: the insert of g3 had succeeded, but it was undone when g4 hit the name "a"
  // already held by g1.
  EXPECT_EQ(n.value(), 2);
}

TEST_P(ClientTest, MigrationAddsColumnsFixesSizesAndIndexes) {
  const auto& t = DatasetViewTable();
  // Starts from a smaller dataset_view than the current definition, with two columns and, on the
  // servers, a name of only 10 characters.
  if (GetParam().dialect == Dialect::kSQLite) {
    Exec("CREATE TABLE dataset_view (id text PRIMARY KEY, name text)");
  } else {
    // A raw CREATE TABLE does not create the namespace, so on PostgreSQL and MySQL it has to exist
    // beforehand.
    ASSERT_TRUE(db_->CreateDB(ctx_, project_).ok());
    const std::string q = GetParam().dialect == Dialect::kMySQL ? "`" : "\"";
    Exec("CREATE TABLE " + Qualified("dataset_view") + " (" + q + "id" + q + " varchar(255) PRIMARY KEY, " +
         q + "name" + q + " varchar(10))");
  }
  // The values carry no column list, so this works only while the table has exactly the two
  // columns made above, that is, before UpdateTable.
  Exec("INSERT INTO " + Qualified("dataset_view") + " VALUES ('v1', 'old')");
  ASSERT_TRUE(db_->UpdateTable(ctx_, project_, t).ok());
  auto row = db_->FindByID(ctx_, project_, t, "v1");
  ASSERT_TRUE(row.ok() && row->has_value()) << (row.ok() ? "" : row.error().Text());
  EXPECT_EQ(GetString(**row, "name"), "old");
  EXPECT_TRUE((*row)->count("datasetId"));
  // Forty characters are too many for the old limit of 10, so on the servers this write succeeds
  // only if the column was widened. Setting datasetId shows that the added column can be written
  // too.
  auto up =
      db_->Update(ctx_, project_, t, "v1", {{"name", std::string(40, 'x')}, {"datasetId", std::string("d")}});
  ASSERT_TRUE(up.ok()) << up.error().Text() << " (the name column grew to 50)";
  ASSERT_TRUE(db_->UpdateTable(ctx_, project_, t).ok()) << "a second migration finds nothing to do";
  // Nothing in this test made dataset_field, so UpdateTable has to create a missing table together
  // with its index.
  ASSERT_TRUE(db_->UpdateTable(ctx_, project_, DatasetFieldTable()).ok());
  // The index on tableId exists.
  auto idx = db_->QueryRawIn(
      ctx_, project_,
      GetParam().dialect == Dialect::kMySQL ? "SELECT INDEX_NAME AS n FROM information_schema.STATISTICS "
                                              "WHERE TABLE_SCHEMA = ? AND INDEX_NAME = ?"
      : GetParam().dialect == Dialect::kPostgres
          ? "SELECT indexname AS n FROM pg_indexes WHERE schemaname = ? AND indexname = ?"
          : "SELECT name AS n FROM sqlite_master WHERE ? <> '' AND name = ?",
      {project_, std::string("idx_dataset_field_tableId")});
  // The SQLite query takes the project as well, in a condition that holds for any non-empty name,
  // so one argument list fits all three queries.
  ASSERT_TRUE(idx.ok()) << idx.error().Text();
  EXPECT_FALSE(idx->empty());
}

// The threads race to create the same namespace and table. Those that lose the race must carry on
// with their insert instead of reporting that the object already exists.
TEST_P(ClientTest, ConcurrentFirstWritesOfANewProjectAllSucceed) {
  const auto& t = DataGroupTable();
  std::vector<std::thread> threads;
  // Sized before the threads start: each thread writes its own slot, so no lock is needed and the
  // strings are read only after the joins. An empty slot means success.
  std::vector<std::string> errors(6);
  for (int i = 0; i < 6; ++i) {
    threads.emplace_back([&, i] {
      // Ids and names differ per thread, so the unique key cannot be what makes a Save fail.
      auto r = db_->Save(ctx_, project_, t, Group("g" + std::to_string(i), "n" + std::to_string(i)));
      if (!r.ok()) errors[i] = r.error().Text();
    });
  }
  for (auto& th : threads) th.join();
  for (const auto& e : errors) EXPECT_EQ(e, "");
  auto n = db_->FindCount(ctx_, project_, t, QueryOption{});
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(n.value(), 6);
}

TEST_P(ClientTest, UniqueKeysMissingFromAStoredTableAreAddedOrTheDuplicatesNamed) {
  // A data_group table made without its unique key on name (as a create that raced the index
  // could leave it), already holding a duplicate name.
  const Dialect d = GetParam().dialect;
  // Quoting is needed for createTime: PostgreSQL folds unquoted names to lower case, and the
  // client would not find the column.
  const std::string q = d == Dialect::kMySQL ? "`" : "\"";
  if (d != Dialect::kSQLite) ASSERT_TRUE(db_->CreateDB(ctx_, project_).ok());
  Exec("CREATE TABLE " + Qualified("data_group") + " (" + q + "id" + q + " varchar(255) PRIMARY KEY, " + q +
       "name" + q + " varchar(255) NOT NULL, " + q + "type" + q + " text, " + q + "setting" + q + " text, " +
       q + "createTime" + q + " timestamp NULL, " + q + "remark" + q + " text)");
  for (const auto& [id, name] : {std::pair{"g1", "twin"}, {"g2", "twin"}, {"g3", "solo"}})
    Exec("INSERT INTO " + Qualified("data_group") + " (" + q + "id" + q + "," + q + "name" + q +
         ") VALUES ('" + id + "','" + name + "')");

  // Lists projects across the whole database, which on a server may hold those of other tests,
  // hence a check for membership and not for equality.
  auto projects = db_->ProjectsWithTable(ctx_, "data_group");
  ASSERT_TRUE(projects.ok()) << projects.error().Text();
  EXPECT_NE(std::find(projects->begin(), projects->end(), project_), projects->end());

  // Duplicates are a result, not an error: the call succeeds and names the project, the column and
  // each repeated value with its count. "twin" occurs twice and is listed; "solo" occurs once and
  // is not.
  auto found = db_->EnsureUniqueKeys(ctx_, project_, DataGroupTable());
  ASSERT_TRUE(found.ok()) << found.error().Text();
  ASSERT_EQ(found->size(), 1u);
  EXPECT_EQ((*found)[0].project, project_);
  EXPECT_EQ((*found)[0].column, "name");
  EXPECT_EQ((*found)[0].values, (std::vector<std::pair<std::string, int64_t>>{{"twin", 2}}));
  EXPECT_TRUE(db_->Create(ctx_, project_, DataGroupTable(), Group("g4", "solo")).ok())
      << "without the key nothing refuses a third duplicate yet";

  // Once the operator resolved them, the key is added and holds from then on.
  ASSERT_TRUE(db_->UpdateByID(ctx_, project_, DataGroupTable(), "g2", {{"name", std::string("twin2")}}).ok());
  // g4 repeated "solo" and g2 was renamed, so the names left are twin, twin2 and solo, and the key
  // can be added.
  ASSERT_TRUE(db_->DeleteByID(ctx_, project_, DataGroupTable(), "g4").ok());
  found = db_->EnsureUniqueKeys(ctx_, project_, DataGroupTable());
  ASSERT_TRUE(found.ok()) << found.error().Text();
  EXPECT_TRUE(found->empty());
  // "twin" is still held by g1, so the new key must refuse this row, with an error that
  // IsDuplicateKey recognises on each dialect.
  auto dup = db_->Create(ctx_, project_, DataGroupTable(), Group("g5", "twin"));
  ASSERT_FALSE(dup.ok());
  EXPECT_TRUE(sqldb::IsDuplicateKey(dup.error())) << dup.error().Text();
  found = db_->EnsureUniqueKeys(ctx_, project_, DataGroupTable());
  ASSERT_TRUE(found.ok() && found->empty()) << "a second run finds the key in place";
  // A project without the table has nothing to check.
  auto none = db_->EnsureUniqueKeys(ctx_, project_ + "_none", DataGroupTable());
  ASSERT_TRUE(none.ok()) << none.error().Text();
  EXPECT_TRUE(none->empty());
}

TEST(SqliteProjectsTest, EveryProjectHasItsOwnFileBesideTheConfiguredOne) {
  const std::string dir = "/tmp/ds-metadb-projects-" + testing::UniqueSuffix();
  auto c = Client::Open(test::LocalSettings(Dialect::kSQLite, dir + "/meta.db"));
  ASSERT_TRUE(c.ok()) << c.error().Text();
  auto db = c.value();
  const Ctx ctx = Ctx::WithTimeout(30s);
  const auto& t = DataGroupTable();
  auto group = [](const std::string& id, const std::string& name) {
    return Row{{"id", id}, {"name", name}, {"type", std::string("http")}};
  };
  // The same id and name in three projects, one of them named like a path.
  const std::vector<std::string> projects = {"default", "p1", "../evil/p 2"};
  for (const auto& p : projects) {
    ASSERT_TRUE(db->Save(ctx, p, t, group("g1", "same")).ok()) << p;
    // The length of the name makes this id differ per project: only-7, only-2 and only-11. Each
    // project then holds two rows, and rows leaking from a shared file would raise that count.
    ASSERT_TRUE(db->Save(ctx, p, t, group("only-" + std::to_string(p.size()), "n")).ok()) << p;
  }
  for (const auto& p : projects) {
    auto rows = db->FindFilter(ctx, p, t, QueryOption{});
    ASSERT_TRUE(rows.ok()) << rows.error().Text();
    ASSERT_EQ(rows->rows.size(), 2u) << p << " sees only its own rows";
  }
  ASSERT_TRUE(db->DeleteByID(ctx, "p1", t, "g1").ok());
  EXPECT_TRUE(db->FindByID(ctx, "default", t, "g1")->has_value()) << "a delete stays in its project";
  // An empty project name reads the same file as "default", where g1 was not deleted.
  EXPECT_TRUE(db->FindByID(ctx, "", t, "g1")->has_value()) << "no project is the default one";

  // The configured file stays the default project's; the others lie beside it, never outside.
  std::set<std::string> files;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir))
    files.insert(e.path().lexically_relative(dir).string());
  // Checks that the expected files are present and does not compare the full set, as SQLite may
  // keep side files next to a database.
  EXPECT_TRUE(files.count("meta.db"));
  EXPECT_TRUE(files.count("meta.p1.db"));
  // Dots, slashes and spaces are percent-encoded: ".." becomes %2E%2E, "/" becomes %2F and the
  // space %20, so the name stays a single path component. Unencoded, it would have led from this
  // directory to /tmp/evil.
  EXPECT_TRUE(files.count("meta.%2E%2E%2Fevil%2Fp%202.db"));
  EXPECT_FALSE(std::filesystem::exists("/tmp/evil"));
  auto listed = db->ProjectsWithTable(ctx, "data_group");
  ASSERT_TRUE(listed.ok()) << listed.error().Text();
  // The names are compared with the originals, so the encoding has to be reversible: the third
  // project must come back with its slashes and space.
  EXPECT_EQ(std::set<std::string>(listed->begin(), listed->end()),
            std::set<std::string>(projects.begin(), projects.end()));

  // A transaction lives in one project's file: statements for another project are refused.
  auto crossed = db->Transaction(ctx, "p1", [&](Client& tx) -> Status {
    // This insert succeeds first, so its absence afterwards shows that refusing the next statement
    // undid it.
    DS_RETURN_IF_ERROR(tx.Create(ctx, "p1", t, group("g9", "in-p1")));
    DS_RETURN_IF_ERROR(tx.Create(ctx, "default", t, group("g9", "in-default")));
    return Ok();
  });
  EXPECT_FALSE(crossed.ok());
  EXPECT_FALSE(db->FindByID(ctx, "p1", t, "g9")->has_value()) << "rolled back";
  EXPECT_FALSE(db->FindByID(ctx, "default", t, "g9")->has_value());

  // Names too long for a file name are refused, not truncated onto another project's file.
  auto long_name = db->Save(ctx, std::string(300, 'x'), t, group("g1", "n"));
  // 300 characters exceed the 255 bytes that common file systems allow for one name.
  EXPECT_FALSE(long_name.ok());
  db->Close();
  std::filesystem::remove_all(dir);
}

TEST_P(ClientTest, DeadlineAndCancellationStopStatements) {
  Ctx done = Ctx::Background();
  done.Cancel();
  // The project has no tables yet, so the expected text also shows that the cancellation is
  // noticed before a missing table is reported.
  auto r = db_->FindMany(done, project_, DataGroupTable(), QueryOption{});
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().Text().find("context canceled"), std::string::npos) << r.error().Text();

  // A running statement is interrupted when the deadline passes.
  const char* slow[] = {
      "SELECT SLEEP(20)", "SELECT pg_sleep(20)",
      "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 2000000000) "
      "SELECT max(x) FROM c"};
  const auto start = std::chrono::steady_clock::now();
  // The statements are picked by the value of Dialect, in the order MySQL, PostgreSQL, SQLite.
  // SQLite has no sleep function in SQL, so a recursive count to two billion keeps it busy.
  auto s = db_->QueryRaw(Ctx::WithTimeout(300ms), slow[static_cast<int>(GetParam().dialect)]);
  ASSERT_FALSE(s.ok());
  EXPECT_NE(s.error().Text().find("context deadline exceeded"), std::string::npos) << s.error().Text();
  // The bound lies below the 20 seconds the servers would sleep, so a statement that merely ran to
  // its end fails the test, while a slow machine still has room.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 15s);
  // The connection is usable afterwards.
  EXPECT_TRUE(db_->Ping(ctx_).ok());
}

TEST(ClientOpenTest, ReportsUnknownKindsAndFailedConnections) {
  Settings s;
  // The kind is compared by its exact spelling: this one is refused although MySQL itself is
  // supported.
  s.db_type = "MySQL";
  auto bad = Client::Open(s);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Text(), "未知数据库类型");

  s = test::LocalSettings(Dialect::kPostgres, "");
  s.postgres.password = "wrong-password";
  auto refused = Client::Open(s);
  ASSERT_FALSE(refused.ok());
  // rfind with position 0 matches only at the start, so this tests for a prefix; the rest of the
  // text depends on the server.
  EXPECT_EQ(refused.error().Text().rfind("初始化数据库错误:", 0), 0u) << refused.error().Text();
  EXPECT_EQ(refused.error().Text().find("wrong-password"), std::string::npos) << "no credentials in errors";
  // Dsn is the printable form: the password appears as six asterisks whatever its length, and the
  // other fields stay readable.
  EXPECT_EQ(Dsn(s), "host=" + s.postgres.host + " port=" + std::to_string(s.postgres.port) +
                        " user=" + s.postgres.user + " dbname=postgres password=****** sslmode=disable");
}

TEST(ClientOpenTest, AnEmptySslModeLeavesTheClientDefault) {
  // With the client's default set to a mode this server cannot satisfy (no root certificate here), an
  // empty setting must fail to connect and an explicit "disable" must connect.
  ASSERT_EQ(setenv("PGSSLMODE", "verify-full", 1), 0);
  ASSERT_EQ(setenv("PGSSLROOTCERT", "/nonexistent/ds-test-root.crt", 1), 0);
  Settings s = test::LocalSettings(Dialect::kPostgres, "");
  // libpq consults PGSSLMODE only when the connection string gives no sslmode, so an empty setting
  // has to be left out for the environment to take effect.
  s.postgres.ssl_mode = "";
  auto empty = Client::Open(s);
  s.postgres.ssl_mode = "disable";
  auto disabled = Client::Open(s);
  // The environment belongs to the whole process. Both variables are removed before the first
  // assertion on the results, so a failure cannot leave them set for later tests.
  unsetenv("PGSSLMODE");
  unsetenv("PGSSLROOTCERT");
  EXPECT_FALSE(empty.ok()) << "an empty SSLMode was replaced instead of passed on";
  ASSERT_TRUE(disabled.ok()) << disabled.error().Text();
  (*disabled)->Close();
  if (empty.ok()) (*empty)->Close();
}

// The name of each Db becomes part of the test name, so it must be unique and limited to letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Databases, ClientTest,
                         ::testing::Values(Db{"sqlite", Dialect::kSQLite}, Db{"pg", Dialect::kPostgres},
                                           Db{"mysql", Dialect::kMySQL}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace ds::metadb
