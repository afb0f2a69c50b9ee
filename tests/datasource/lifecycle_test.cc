// The data-source lifecycle on a PostgreSQL metadata database: the built-in source, start-up loading
// with an in-test platform, and create/update/delete keeping the pool in step.
#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "common/log.h"
#include "dataset/tables.h"
#include "datasource/bibe_sources.h"
#include "datasource/builtin_source.h"
#include "datasource/connections.h"
#include "support/log_capture.h"
#include "support/sockets.h"
#include "support/test_env.h"

namespace ds::datasource {
namespace {

using namespace std::chrono_literals;
using ds::testing::SilentListener;
using ds::testing::UniqueSuffix;

// Both project queries return the configurable result below; the other calls answer with empty
// JSON or success, so a test controls only which projects the platform reports.
class FakePlatform final : public platform::PlatformClient {
 public:
  // A test sets this either to an array of objects with an "id" or to an error that stands for a
  // failing platform. The default is an empty project list.
  Result<nlohmann::json> projects = nlohmann::json::array();

  Result<nlohmann::json> QueryProject() override { return projects; }
  Result<nlohmann::json> QueryProjectAvailable() override { return projects; }
  Result<nlohmann::json> QuerySetting(const std::string&) override { return nlohmann::json::array(); }
  Result<nlohmann::json> GetTableSchema(const std::string&, const std::string&) override {
    return nlohmann::json::object();
  }
  Status CreateLog(const std::string&, const nlohmann::json&) override { return Ok(); }
  Result<nlohmann::json> GetRecord(const std::string&, const std::string&, const std::string&) override {
    return nlohmann::json::object();
  }
  Result<nlohmann::json> GetSystemVariable(const std::string&, const std::string&) override {
    return nlohmann::json::object();
  }
};

metadb::Settings PgMeta() {
  metadb::Settings s;
  s.db_type = "postgres";
  s.postgres.host = ds::testing::PgHost();
  s.postgres.port = ds::testing::PgPort();
  s.postgres.user = ds::testing::PgUser();
  s.postgres.password = ds::testing::PgPassword();
  s.postgres.db_name = "postgres";
  return s;
}

// These settings come from the built-in source itself, so a source using them has the same DSN and
// shares the built-in connection. The connection counts in the tests below rely on this.
DBSettings PgSource() {
  return BuiltinSource(PgMeta()).config;
}

// The password is a parameter so that a test can store a source whose login fails beside one that
// works.
DBSettings MariaSource(const std::string& password) {
  DBSettings s;
  s.driver_type = DBType::DS_MariaDB;
  s.username = ds::testing::MysqlUser();
  s.password = password;
  s.ip = ds::testing::MysqlHost();
  s.port = ds::testing::MysqlPort();
  return s;
}

// Only the port differs from the working settings. Nothing is expected to listen on port 1, so the
// source is well formed but cannot connect.
DBSettings Refused() {
  DBSettings s = PgSource();
  s.port = 1;
  return s;
}

metadb::Ctx Ctx() {
  return metadb::Ctx::WithTimeout(15s);
}

// The fixture shares its pool, store and platform with the BiBeSources made by Make, so tests can
// change the platform's answer and look straight into the pool and the stored rows.
class LifecycleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = metadb::Client::Open(PgMeta());
    ASSERT_TRUE(db.ok()) << db.error().Text();
    meta_ = *db;
    platform_ = std::make_shared<FakePlatform>();
    pool_ = std::make_shared<Connections>();
    store_ = std::make_shared<DBDSG>(meta_);
    // The project id is also the name of its schema in the metadata database, as TearDown shows.
    // Unique names keep runs on the same server apart.
    p1_ = "dsl_" + UniqueSuffix();
    p2_ = "dsl_" + UniqueSuffix();
  }
  void TearDown() override {
    // The metadata client closes last because the schema drops go through it.
    pool_->CloseAll();
    for (const auto& p : {p1_, p2_}) {
      (void)meta_->ExecRaw(metadb::Ctx::WithTimeout(30s), "DROP SCHEMA IF EXISTS \"" + p + "\" CASCADE");
    }
    meta_->Close();
  }

  // Init opens the built-in source in the shared pool, so the pool already holds one connection
  // when this returns. The start-up tests pass a shorter deadline to limit the wait on sources
  // that do not answer.
  std::unique_ptr<BiBeSources> Make(std::chrono::milliseconds deadline = 10s) {
    BiBeSourcesDeps deps{platform_, pool_, store_, false, deadline};
    auto be = BiBeSources::Init(deps, BuiltinSource(PgMeta()));
    EXPECT_TRUE(be.ok()) << be.error().Text();
    return std::move(be).value();
  }

  // Stores a source row directly, as an earlier run of the service would have.
  void Store(const std::string& project, const std::string& name, const DBSettings& s) {
    DBDataSource src;
    src.project_id = project;
    src.name = name;
    src.config = s;
    // The row is written without touching the pool and no id is set here, so tests find the id
    // through IdOf.
    ASSERT_TRUE(store_->CreateDBDataSource(Ctx(), src).ok());
  }

  // Returns an empty string when the project has no source of that name.
  std::string IdOf(const std::string& project, const std::string& name) {
    auto all = store_->FindDataSources(Ctx(), project, nlohmann::json::object());
    EXPECT_TRUE(all.ok());
    for (const auto& s : *all)
      if (s.name == name) return s.id;
    return "";
  }

  std::shared_ptr<metadb::Client> meta_;
  std::shared_ptr<FakePlatform> platform_;
  std::shared_ptr<Connections> pool_;
  std::shared_ptr<DBDSG> store_;
  std::string p1_, p2_;
};

TEST_F(LifecycleTest, BuiltinSourceMustBeUsable) {
  metadb::Settings none;
  // BuiltinSource gives this database type the kind Unknown, which Init refuses by kind, with no
  // mention of a connection.
  none.db_type = "oracle";
  auto bad = BiBeSources::Init({platform_, pool_, store_}, BuiltinSource(none));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Text(), "内置数据源类型不符合要求:Unknown");

  metadb::Settings refused = PgMeta();
  // Here the kind is accepted and the connection fails, so the error carries the ping failure
  // behind the built-in source's own prefix.
  refused.postgres.port = 1;
  bad = BiBeSources::Init({platform_, pool_, store_}, BuiltinSource(refused));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Text().rfind("内置数据源无法连接: 数据库ping错误:", 0), 0u) << bad.error().Text();

  metadb::Settings lite;
  lite.db_type = "sqlite3";
  lite.sqlite3.path = "/tmp/x.db";
  // For SQLite the DSN is just the file path; only the text is compared and nothing is opened.
  EXPECT_EQ(BuiltinSource(lite).config.DSN(), "/tmp/x.db");

  auto be = Make();
  // With use_builtin set the given id does not matter: "anything" is stored nowhere, yet the
  // built-in connection comes back.
  auto c = be->LoadUpConn(p1_, "anything", /*use_builtin=*/true);
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c->id, kPredefinedID);
  EXPECT_TRUE(be->LoadUpConn(p2_, kPredefinedID, false).ok());
  EXPECT_EQ(be->LoadUpConn(p1_, "nope", false).error().Text(), "使用数据源配置无法创建可用连接:nope");
}

TEST_F(LifecycleTest, StartLoadsEveryProjectAndReports) {
  // Capturing begins before Start so that the whole start-up report is recorded.
  ds::testing::LogCapture capture;
  ASSERT_TRUE(capture.ok());

  // The listener's port goes into otherwise working PostgreSQL settings, and Start must get past
  // that source within the 3 s deadline given to Make.
  SilentListener silent;
  DBSettings unreachable = PgSource();
  unreachable.port = silent.port();
  DBSettings api;
  api.driver_type = DBType::DS_API;
  Store(p1_, "pg-a", PgSource());
  Store(p1_, "bad-password", MariaSource("wrong-" + UniqueSuffix()));
  Store(p1_, "api", api);
  Store(p2_, "pg-b", PgSource());  // same DSN as pg-a: one connection
  Store(p2_, "maria", MariaSource(ds::testing::MysqlPassword()));
  Store(p2_, "silent", unreachable);
  platform_->projects = nlohmann::json::array({{{"id", p1_}}, {{"id", p2_}}});

  auto be = Make(3s);
  auto stop = be->Start();
  const std::string logged = capture.Text();

  const auto a = pool_->LoadConnection(p1_, IdOf(p1_, "pg-a"));
  const auto b = pool_->LoadConnection(p2_, IdOf(p2_, "pg-b"));
  ASSERT_TRUE(a && b);
  // The pointers are compared because equal settings alone would not prove that the two projects
  // share a handle.
  EXPECT_EQ(a->SqlDB(), b->SqlDB());
  EXPECT_TRUE(pool_->LoadConnection(p2_, IdOf(p2_, "maria")).has_value());
  EXPECT_FALSE(pool_->LoadConnection(p1_, IdOf(p1_, "bad-password")).has_value());
  EXPECT_FALSE(pool_->LoadConnection(p1_, IdOf(p1_, "api")).has_value());
  EXPECT_FALSE(pool_->LoadConnection(p2_, IdOf(p2_, "silent")).has_value());
  // The built-in source and the PostgreSQL settings share one connection, MariaDB has its own.
  EXPECT_EQ(pool_->ConnectionsCount(), 2);

  EXPECT_NE(logged.find("存在项目2个"), std::string::npos);
  EXPECT_NE(logged.find("平台存在DB数据源配置6个"), std::string::npos);
  EXPECT_NE(logged.find(
                fmt::format("[p {}]初始化外部数据库连接失败: 不支持创建数据库连接: name=api, type=API", p1_)),
            std::string::npos);
  // Six sources are stored. Leaving out "api" makes five valid, and pg-a and pg-b share a DSN,
  // which makes four distinct. Of those, the bad password and the silent listener fail, so two
  // connect: PostgreSQL and MariaDB.
  EXPECT_NE(
      logged.find("数据库连接加载完毕，数据源配置共6个，有效配置5个，去重后连接配置4个，成功创建连接2个"),
      std::string::npos)
      << logged;
  // The bad password was built with this prefix, so finding the prefix would reveal it in any log
  // line.
  EXPECT_EQ(logged.find("wrong-"), std::string::npos);  // no password in the log

  // Stopping also closes the built-in connection, so the count falls to 0. The copy in "a" still
  // holds the handle and shows that it was closed.
  stop();
  EXPECT_EQ(pool_->ConnectionsCount(), 0);
  EXPECT_EQ(a->SqlDB()->Query("SELECT 1").error().Text(), "sql: database is closed");
}

TEST_F(LifecycleTest, StartWithoutProjectsUsesDefaultAndSurvivesPlatformFailure) {
  platform_->projects = nlohmann::json::array();
  auto be = Make(3s);
  auto stop = be->Start();  // reads "default"; whatever it holds, the built-in source stays
  EXPECT_TRUE(pool_->LoadConnection("default", kPredefinedID).has_value());
  stop();
  // The pool is shared by both rounds, so it is emptied here to make the count of 1 below come
  // from the second round alone.
  pool_->CloseAll();

  // A failed project query must not make Start fail or remove the built-in connection.
  platform_->projects = Error::Plain("platform down");
  be = Make(3s);
  stop = be->Start();
  EXPECT_EQ(pool_->ConnectionsCount(), 1);  // the built-in source only
  stop();
}

TEST_F(LifecycleTest, CreateUpdateDeleteKeepThePoolInStep) {
  auto be = Make();
  DataSourceUpsertReq req;
  req.project_id = p1_;
  req.name = "orders";
  req.config = MariaSource(ds::testing::MysqlPassword());
  // The result reports storing and connecting separately, because a source may be stored even when
  // its connection fails.
  UpsertResult made = be->SaveDatasource(Ctx(), req);
  ASSERT_TRUE(made.store_status.ok()) << made.store_status.error().Text();
  ASSERT_TRUE(made.conn_status.ok());
  const std::string id = made.source.id;
  EXPECT_EQ(id.size(), 36u);
  EXPECT_TRUE(made.source.valid);
  // Kept to compare handles after the rename, which must not reopen the connection.
  auto pooled = pool_->LoadConnection(p1_, id);
  ASSERT_TRUE(pooled.has_value());
  EXPECT_EQ(be->GetDataSourceById(Ctx(), p1_, id)->config.DSN(), req.config.DSN());

  // A source that cannot connect is stored without a connection.
  DataSourceUpsertReq down = req;
  down.name = "down";
  down.config = Refused();
  UpsertResult stored_down = be->SaveDatasource(Ctx(), down);
  ASSERT_TRUE(stored_down.store_status.ok());
  EXPECT_FALSE(stored_down.conn_status.ok());
  EXPECT_FALSE(stored_down.source.valid);
  EXPECT_FALSE(pool_->LoadConnection(p1_, stored_down.source.id).has_value());

  // A duplicate name fails to store; the connection it opened is closed, the pool unchanged.
  UpsertResult dup = be->SaveDatasource(Ctx(), req);
  EXPECT_FALSE(dup.store_status.ok());
  EXPECT_EQ(dup.store_status.error().Code(), 160010001);
  // The two are the built-in PostgreSQL connection and the MariaDB one of "orders"; neither "down"
  // nor the duplicate adds any.
  EXPECT_EQ(pool_->ConnectionsCount(), 2);

  // Kinds that cannot be created.
  DataSourceUpsertReq ts = req;
  ts.config.driver_type = DBType::DS_VORTEL_TS;
  EXPECT_EQ(be->SaveDatasource(Ctx(), ts).store_status.error().Text(), "不允许手动创建内部数据源");
  EXPECT_EQ(be->UpdateDataSource(Ctx(), ts, id).store_status.error().Text(), "不允许手动修改内部数据源");
  DataSourceUpsertReq unknown = req;
  unknown.config.driver_type = DBType::DS_Unknown;
  EXPECT_EQ(be->SaveDatasource(Ctx(), unknown).store_status.error().Text(), "数据库类型未知");

  // Renaming keeps the connection.
  DataSourceUpsertReq rename;
  // The settings are left at their defaults, which the update takes as no change to the stored
  // ones.
  rename.project_id = p1_;
  rename.name = "orders-2";
  UpsertResult renamed = be->UpdateDataSource(Ctx(), rename, id);
  ASSERT_TRUE(renamed.store_status.ok());
  EXPECT_EQ(renamed.source.name, "orders-2");
  EXPECT_EQ(pool_->LoadConnection(p1_, id)->SqlDB(), pooled->SqlDB());

  // Unreachable settings are stored and leave the source without a connection.
  DataSourceUpsertReq broken;
  broken.project_id = p1_;
  broken.config = Refused();
  UpsertResult changed = be->UpdateDataSource(Ctx(), broken, id);
  ASSERT_TRUE(changed.store_status.ok());
  EXPECT_EQ(changed.conn_status.error().Code(), 160010023);
  // The new settings replace the stored ones although they do not work, and the old MariaDB
  // connection must go so that the pool does not serve outdated settings.
  EXPECT_EQ(be->GetDataSourceById(Ctx(), p1_, id)->config.port, 1);
  EXPECT_FALSE(pool_->LoadConnection(p1_, id).has_value());

  // Back to working settings: connected again.
  DataSourceUpsertReq fixed;
  fixed.project_id = p1_;
  fixed.config = PgSource();
  ASSERT_TRUE(be->UpdateDataSource(Ctx(), fixed, id).conn_status.ok());
  // These settings equal the built-in source's, so the source is now bound to that shared
  // connection.
  EXPECT_EQ(pool_->LoadConnection(p1_, id)->Type(), DBType::DS_Postgres);

  auto by_kind = be->FindDataSources(Ctx(), p1_, "", "postgres");
  ASSERT_TRUE(by_kind.ok()) << by_kind.error().Text();
  EXPECT_EQ(by_kind->size(), 2u);  // this one and "down"
  // The only source that was on MariaDB has moved to PostgreSQL, so this kind matches nothing. An
  // empty id or kind, as in the calls around it, means no filter, and the kind is matched without
  // regard to letter case.
  EXPECT_EQ(be->FindDataSources(Ctx(), p1_, "", "MySQL")->size(), 0u);
  EXPECT_EQ(be->FindDataSources(Ctx(), p1_, id, "")->size(), 1u);
  EXPECT_EQ(be->FindDataSources(Ctx(), p1_, "", "")->size(), 2u);
  EXPECT_EQ(be->GetDataSourceById(Ctx(), p1_, "missing").error().Text(), "数据源不存在: missing");

  // Deleting marks the source's datasets and removes its connection.
  metadb::Row dataset{{"id", std::string("ds-1")}, {"dataSourceId", id}, {"name", std::string("n")}};
  // This dataset names another source and shows that only datasets of the deleted source are
  // marked.
  metadb::Row other{{"id", std::string("ds-2")}, {"dataSourceId", std::string("elsewhere")}};
  ASSERT_TRUE(meta_->Save(Ctx(), p1_, dataset::DatasetTableDef(), dataset).ok());
  ASSERT_TRUE(meta_->Save(Ctx(), p1_, dataset::DatasetTableDef(), other).ok());
  auto deleted = be->DeleteDataSource(Ctx(), p1_, id);
  ASSERT_TRUE(deleted.ok()) << deleted.error().Text();
  EXPECT_EQ(deleted->id, id);
  EXPECT_FALSE(pool_->LoadConnection(p1_, id).has_value());
  EXPECT_FALSE(be->GetDataSourceById(Ctx(), p1_, id).ok());
  auto marked = meta_->FindByID(Ctx(), p1_, dataset::DatasetTableDef(), "ds-1");
  ASSERT_TRUE(marked.ok() && marked->has_value());
  // The mark records what was lost as "dataSource:" followed by the source id; an unaffected
  // dataset reads as an empty string.
  EXPECT_EQ(metadb::GetString(**marked, "corrupt"), "dataSource:" + id);
  EXPECT_EQ(metadb::GetString(**meta_->FindByID(Ctx(), p1_, dataset::DatasetTableDef(), "ds-2"), "corrupt"),
            "");
  // A missing source deletes nothing and still succeeds.
  EXPECT_TRUE(be->DeleteDataSource(Ctx(), p1_, id).ok());

  // A successful preview clears the mark in the background.
  be->ClearCorruptAsync(dataset::kDatasetTable, "ds-1", p1_);
  // The non-empty start value makes the loop run at least once. The clearing happens in the
  // background, so the row is read again every 50 ms, up to 100 times, or about 5 s.
  std::string corrupt = "?";
  for (int i = 0; i < 100 && !corrupt.empty(); ++i) {
    std::this_thread::sleep_for(50ms);
    corrupt = metadb::GetString(**meta_->FindByID(Ctx(), p1_, dataset::DatasetTableDef(), "ds-1"), "corrupt");
  }
  EXPECT_EQ(corrupt, "");
}

// No dataset was ever saved in this project, so deleting a source must cope with there being
// nothing to mark.
TEST_F(LifecycleTest, DeleteInProjectWithoutDatasetsSucceeds) {
  auto be = Make();
  DataSourceUpsertReq req;
  req.project_id = p2_;
  req.name = "solo";
  req.config = PgSource();
  UpsertResult made = be->SaveDatasource(Ctx(), req);
  ASSERT_TRUE(made.store_status.ok());
  auto deleted = be->DeleteDataSource(Ctx(), p2_, made.source.id);
  ASSERT_TRUE(deleted.ok()) << deleted.error().Text();
  // Validation alone reports the same error code as an update with unreachable settings.
  EXPECT_EQ(be->ValidateSource(Ctx(), Refused()).error().Code(), 160010023);
  EXPECT_TRUE(be->ValidateSource(Ctx(), PgSource()).ok());
}

}  // namespace
}  // namespace ds::datasource
