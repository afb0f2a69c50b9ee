// The BI back end over real databases for the tests of tests/bi: one PostgreSQL and one MariaDB
// fixture database as external sources (a source of each kind stored per test), the metadata in SQLite
// or PostgreSQL (the test parameter), a project and a catalogue of its own per test.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "bi/bibe.h"
#include "dataset/tables.h"
#include "datasource/bibe_sources.h"
#include "datasource/builtin_source.h"
#include "datasource/connections.h"
#include "i18n/i18n.h"
#include "i18n/messages.h"
#include "oplog/fake_platform.h"
#include "sqldb/db.h"
#include "support/external_dbs.h"
#include "support/test_env.h"

namespace ds::bi {

using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

using testing::MyDsn;
using testing::PgDsn;

// Records a failure without ending the test and returns null, so callers have to check the result
// before using it.
inline std::shared_ptr<sqldb::DB> MustOpen(const std::string& driver, const std::string& dsn) {
  auto db = sqldb::Open(driver, dsn);
  EXPECT_TRUE(db.ok()) << driver << ": " << (db.ok() ? "" : db.error().Text());
  return db.ok() ? *db : nullptr;
}

// One PostgreSQL and one MariaDB database with the fixture tables, shared by every test of the suite.
class Fixtures {
 public:
  // The databases are prepared on the first call and then kept for the whole test process, so
  // changes a test makes to their tables are seen by later tests. The rows pair up on id =
  // item_id: bolt with ann, nut with bob.
  static testing::ExternalDatabases& Get() {
    static testing::ExternalDatabases f(
        "dsbi_" + testing::UniqueSuffix(),
        {"CREATE TABLE items (id INTEGER PRIMARY KEY, name VARCHAR(50), price DOUBLE PRECISION)",
         "CREATE TABLE owners (item_id INTEGER, owner VARCHAR(50))",
         "INSERT INTO items VALUES (1, 'bolt', 1.5), (2, 'nut', 0.25)",
         "INSERT INTO owners VALUES (1, 'ann'), (2, 'bob')"});
    return f;
  }
};

// The test parameter names the metadata database. SetUp takes "sqlite3" for SQLite and anything
// else for PostgreSQL, whereas TearDown drops the project's schema for "postgres" alone, so suites
// should use just these two values.
class BiTest : public ::testing::TestWithParam<std::string> {
 protected:
  // Builds from the bottom up: metadata client, platform and logger, sources, tables, then the
  // back end, and last the two external sources, which need sources_ and project_. A failed ASSERT
  // returns at once and leaves the later members null, which TearDown has to cope with.
  void SetUp() override {
    ASSERT_TRUE(Fixtures::Get().ready) << "fixture databases could not be prepared";
    // The unique suffix keeps parallel test processes out of each other's metadata file.
    dir_ = fs::temp_directory_path() / ("ds-bi-" + testing::UniqueSuffix());
    fs::create_directories(dir_);
    if (GetParam() == "sqlite3") {
      meta_settings_.db_type = "sqlite3";
      meta_settings_.sqlite3.path = (dir_ / "meta.db").string();
    } else {
      meta_settings_.db_type = "postgres";
      meta_settings_.postgres = {testing::PgHost(),     testing::PgPort(), testing::PgUser(),
                                 testing::PgPassword(), "postgres",        "disable"};
    }
    auto db = metadb::Client::Open(meta_settings_);
    ASSERT_TRUE(db.ok()) << db.error().Text();
    db_ = *db;
    project_ = "dsbi_" + testing::UniqueSuffix();
    platform_ = std::make_shared<oplog::testing::FakePlatform>();
    oplog_ = std::make_shared<oplog::OperationLogger>(
        platform_, std::make_shared<i18n::I18n>(std::make_shared<i18n::Messages>()));
    pool_ = std::make_shared<datasource::Connections>();
    // sql_debug_ is read at this point, so changing it after SetUp has no effect on the sources.
    auto sources = datasource::BiBeSources::Init(
        {platform_, pool_, std::make_shared<datasource::DBDSG>(db_), sql_debug_},
        datasource::BuiltinSource(meta_settings_));
    ASSERT_TRUE(sources.ok()) << sources.error().Text();
    sources_ = std::move(sources).value();
    // Datasets and fields share this one cache, while relations are built without any.
    cache_ = std::make_shared<cache::LocalCache>(60s);
    datasets_ = std::make_shared<DASTG>(db_, cache_);
    fields_ = std::make_shared<DASTFG>(db_, cache_);
    relations_ = std::make_shared<DSRLG>(db_);
    // Projects may run their own SQL on the built-in source here (the setting on).
    builtin_ = std::make_shared<datasource::BuiltinScope>(
        datasource::BuiltinScopeOptions{.raw_sql = true, .database = meta_settings_, .client = {}});
    // Deps() copies the pointers as they are now, so the members it reads must be set before this
    // line.
    be_ = std::make_shared<BiBe>(Deps());
    trace_.project = project_;
    trace_.from_web = true;
    trace_.user = "u1";
    pg_source_ = AddSource("pg", DBType::DS_Postgres, testing::PgHost(), testing::PgPort(), testing::PgUser(),
                           testing::PgPassword());
    my_source_ = AddSource("maria", DBType::DS_MariaDB, testing::MysqlHost(), testing::MysqlPort(),
                           testing::MysqlUser(), testing::MysqlPassword());
  }

  // Runs even when SetUp stopped half way, hence the null checks. Logger and pools are shut down
  // first; the metadata client stays open until the project's schema is dropped, and the directory
  // goes last because the SQLite file lies in it.
  void TearDown() override {
    if (oplog_) oplog_->Stop();
    if (pool_) pool_->CloseAll();
    if (builtin_) builtin_->Close();
    // DROP OWNED comes before DROP ROLE because PostgreSQL refuses to drop a role that still owns
    // objects or holds privileges. It has no IF EXISTS form and fails when the role was never
    // created, so the results are ignored.
    if (db_ && GetParam() == "postgres") {
      (void)db_->ExecRaw(Ctx::WithTimeout(20s), "DROP SCHEMA IF EXISTS \"" + project_ + "\" CASCADE");
      // The project's read-only role, when a test ran SQL on the built-in source.
      const std::string role = datasource::BuiltinProjectRole(meta_settings_.postgres.db_name, project_);
      (void)db_->ExecRaw(Ctx::WithTimeout(20s), "DROP OWNED BY \"" + role + "\"");
      (void)db_->ExecRaw(Ctx::WithTimeout(20s), "DROP ROLE IF EXISTS \"" + role + "\"");
    }
    if (db_) db_->Close();
    fs::remove_all(dir_);
  }

  // Stores a source that points at the shared fixture database and returns its id. Storing and
  // connecting are reported separately, and both must succeed.
  std::string AddSource(const std::string& name, DBType type, const std::string& host, int port,
                        const std::string& user, const std::string& password) {
    DataSourceUpsertReq req;
    req.project_id = project_;
    req.name = name + "_" + testing::UniqueSuffix();
    req.config.driver_type = type;
    req.config.ip = host;
    req.config.port = port;
    req.config.username = user;
    req.config.password = password;
    req.config.db_name = Fixtures::Get().db;
    auto out = sources_->SaveDatasource(Ctx::WithTimeout(20s), req);
    EXPECT_TRUE(out.store_status.ok()) << out.store_status.error().Text();
    EXPECT_TRUE(out.conn_status.ok()) << out.conn_status.error().Text();
    return out.source.id;
  }

  // Leaves Config empty: the caller fills in the part that fits the type, such as Sql, Table or
  // Union. The catalogue is the test's own, so name checks do not meet other tests' datasets.
  dataset::DbDatasetCreateReq Req(const std::string& name, const std::string& type,
                                  const std::string& source) {
    dataset::DbDatasetCreateReq r;
    r.ProjectId = project_;
    r.Name = name;
    r.DatasetType = type;
    r.DataSourceId = source;
    r.Mode = model::SYNC_Direct;
    r.Catalog.id = catalog_;
    return r;
  }
  // Hands the result back unchecked, for tests that expect a refusal; MustCreate is for datasets a
  // test relies on.
  Result<DatasetTable> Create(dataset::DbDatasetCreateReq r) {
    return be_->SaveDataset(Ctx(), trace_, std::move(r));
  }
  DatasetTable MustCreate(dataset::DbDatasetCreateReq r) {
    auto d = Create(std::move(r));
    EXPECT_TRUE(d.ok()) << d.error().Text();
    // After a failure the test goes on with an empty dataset, so follow-up failures may appear;
    // the first one shows the cause.
    return d.ok() ? *d : DatasetTable{};
  }
  // name is the dataset's own name, table the one it reads in the external database.
  DatasetTable Table(const std::string& name, const std::string& table, const std::string& source) {
    auto r = Req(name, "table", source);
    r.Config.Table = table;
    return MustCreate(r);
  }
  std::vector<DatasetField> Fields(const std::string& id) {
    auto f = fields_->FindDSFieldsByDsIds(Ctx(), project_, {id});
    EXPECT_TRUE(f.ok()) << f.error().Text();
    return f.ok() ? *f : std::vector<DatasetField>{};
  }
  // Field ids are generated when a dataset is created, so tests find them through the column name.
  // A missing column is recorded as a failure and gives an empty id.
  std::string FieldId(const std::vector<DatasetField>& fields, const std::string& original) {
    for (const auto& f : fields)
      if (f.OriginalName == original) return f.ID;
    ADD_FAILURE() << "no field " << original;
    return "";
  }
  // The relations in which the given dataset is the target, that is, the datasets it depends on.
  std::vector<dataset::DatasetRelation> RelationsOf(const std::string& target) {
    auto r = relations_->FindRelations(Ctx(), project_, {{"targetDs", target}});
    EXPECT_TRUE(r.ok()) << r.error().Text();
    return r.ok() ? *r : std::vector<dataset::DatasetRelation>{};
  }
  // A stored dataset read past the cache.
  DatasetTable Stored(const std::string& id) {
    auto list = datasets_->FindDatasetByIds(Ctx(), project_, {id});
    EXPECT_TRUE(list.ok() && list->size() == 1);
    return list.ok() && !list->empty() ? list->front() : DatasetTable{};
  }
  // A union over the items (root) and owners datasets joined on items.id = owners.item_id.
  dataset::DbDatasetCreateReq UnionReq(const std::string& name, const DatasetTable& items,
                                       const DatasetTable& owners) {
    // The join and the field lists refer to stored field ids, so both datasets must exist before
    // the request is built.
    auto fi = Fields(items.ID);
    auto fo = Fields(owners.ID);
    dataset::UnionConfig child;
    child.Dataset = owners.ID;
    child.Fields = {FieldId(fo, "owner"), FieldId(fo, "item_id")};
    // In the pair the parent's field comes first and the child's second.
    child.Rel2Parent = dataset::DsRelation{"left", {{FieldId(fi, "id"), FieldId(fo, "item_id")}}};
    dataset::UnionConfig root;
    root.Dataset = items.ID;
    root.Fields = {FieldId(fi, "id"), FieldId(fi, "name")};
    // Children receives a copy, so child must be complete by now. With two fields from each side
    // the union has four.
    root.Children = {child};
    auto r = Req(name, "union", "");
    r.Config.Union = root;
    return r;
  }
  bool Logged(const std::string& key) {
    // Without the wait, a false result could just mean that an entry is still on its way. The key
    // is then searched for in the entry's whole JSON text.
    oplog_->WaitIdle();
    for (const auto& l : platform_->Logs())
      if (l.entry.dump().find(key) != std::string::npos) return true;
    return false;
  }
  // Makes a new context for each use, so the 30 seconds apply to one operation and not to the
  // whole test.
  static metadb::Ctx Ctx() { return metadb::Ctx::WithTimeout(30s); }
  // The collaborators of the fixture's back end, for a second one with other settings.
  BiBeDeps Deps() const {
    // The pointers are shared, not cloned: a second back end works on the same metadata, cache,
    // log and sources as be_.
    BiBeDeps deps;
    deps.sources = sources_;
    deps.builtin = builtin_;
    deps.platform = platform_;
    deps.datasets = datasets_;
    deps.fields = fields_;
    deps.relations = relations_;
    deps.oplog = oplog_;
    return deps;
  }
  // Runs statements in the fixture database of the driver ("postgres" or "mysql").
  void ExecExternal(const std::string& driver, const std::vector<std::string>& statements) {
    auto t = MustOpen(
        driver, driver == std::string("postgres") ? PgDsn(Fixtures::Get().db) : MyDsn(Fixtures::Get().db));
    // A failed ASSERT leaves only this helper; the calling test continues.
    ASSERT_TRUE(t);
    for (const auto& s : statements) {
      auto st = t->Exec(s);
      EXPECT_TRUE(st.ok()) << s << ": " << (st.ok() ? "" : st.error().Text());
    }
    t->Close();
  }

  fs::path dir_;
  metadb::Settings meta_settings_;
  std::shared_ptr<metadb::Client> db_;
  // Also the name of the project's PostgreSQL schema. It must be unique, since TearDown drops that
  // schema with all it contains.
  std::string project_;
  // SQLite metadata shares one set of tables between projects: a catalogue per test keeps names apart.
  std::string catalog_ = "cat_" + testing::UniqueSuffix();
  std::shared_ptr<oplog::testing::FakePlatform> platform_;
  std::shared_ptr<oplog::OperationLogger> oplog_;
  std::shared_ptr<datasource::Connections> pool_;
  std::shared_ptr<datasource::BuiltinScope> builtin_;
  std::shared_ptr<datasource::BiBeSources> sources_;
  std::shared_ptr<cache::LocalCache> cache_;
  std::shared_ptr<DASTG> datasets_;
  std::shared_ptr<DASTFG> fields_;
  std::shared_ptr<DSRLG> relations_;
  std::shared_ptr<BiBe> be_;
  oplog::OperationTrace trace_;
  std::string pg_source_, my_source_;
  bool sql_debug_ = false;  // set by a derived fixture's constructor
};

}  // namespace ds::bi
