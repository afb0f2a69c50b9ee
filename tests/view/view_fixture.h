// The view operations on real databases: a metadata database (SQLite, PostgreSQL or MariaDB), the
// dataset and view stores and back ends, and — for previews — the fixture table `sales` in one
// PostgreSQL and one MariaDB database as external sources. The platform's log service is a fake.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include "bi/bibe.h"
#include "datasource/bibe_sources.h"
#include "datasource/builtin_source.h"
#include "datasource/connections.h"
#include "i18n/i18n.h"
#include "i18n/messages.h"
#include "metadb/test_db.h"
#include "oplog/fake_platform.h"
#include "sqldb/db.h"
#include "support/external_dbs.h"
#include "support/test_env.h"
#include "view/views.h"

namespace ds::view::test {

using namespace std::chrono_literals;
using nlohmann::json;

// Waits (polling) until `done` holds or the limit passes; true when it held.
inline bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds limit = 15s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// The back ends over one metadata database, with a project of the test's own.
class ViewEnv {
 public:
  explicit ViewEnv(metadb::Dialect dialect) {
    dir_ = std::filesystem::temp_directory_path() / ("ds-view-" + testing::UniqueSuffix());
    std::filesystem::create_directories(dir_);
    settings_ = metadb::test::LocalSettings(dialect, (dir_ / "meta.db").string());
    settings_.max_open_conns = 24;
    settings_.max_idle_conns = 24;
    auto db = metadb::Client::Open(settings_);
    EXPECT_TRUE(db.ok()) << db.error().Text();
    if (!db.ok()) return;
    db_ = *db;
    project = "dsview_" + testing::UniqueSuffix();
    platform = std::make_shared<oplog::testing::FakePlatform>();
    oplog = std::make_shared<oplog::OperationLogger>(
        platform, std::make_shared<i18n::I18n>(std::make_shared<i18n::Messages>()));
    pool_ = std::make_shared<datasource::Connections>();
    auto sources =
        datasource::BiBeSources::Init({platform, pool_, std::make_shared<datasource::DBDSG>(db_), true},
                                      datasource::BuiltinSource(settings_));
    EXPECT_TRUE(sources.ok()) << sources.error().Text();
    if (!sources.ok()) return;
    sources_ = std::move(sources).value();
    auto cache = std::make_shared<cache::LocalCache>(60s);
    bi::BiBeDeps deps;
    deps.sources = sources_;
    deps.platform = platform;
    deps.datasets = std::make_shared<bi::DASTG>(db_, cache);
    deps.fields = std::make_shared<bi::DASTFG>(db_, cache);
    deps.relations = std::make_shared<bi::DSRLG>(db_);
    deps.oplog = oplog;
    be = std::make_shared<bi::BiBe>(std::move(deps));
    store = std::make_shared<DASTVG>(db_, cache);
    views = std::make_shared<BiBeViews>(BiBeViewsDeps{be, sources_, store, oplog});
    trace.project = project;
    trace.from_web = true;
    trace.user = "u1";
    ready = true;
  }
  ~ViewEnv() {
    if (oplog) oplog->Stop();
    if (pool_) pool_->CloseAll();
    if (db_) metadb::test::DropAndClose(*db_, project, "");
    std::filesystem::remove_all(dir_);
  }

  // A source over the fixture database of the kind ("pg" or "maria").
  std::string AddSource(const std::string& kind, const std::string& db_name) {
    DataSourceUpsertReq req;
    req.project_id = project;
    req.name = kind + "_" + testing::UniqueSuffix();
    const bool pg = kind == "pg";
    req.config.driver_type = pg ? DBType::DS_Postgres : DBType::DS_MariaDB;
    req.config.ip = pg ? testing::PgHost() : testing::MysqlHost();
    req.config.port = pg ? testing::PgPort() : testing::MysqlPort();
    req.config.username = pg ? testing::PgUser() : testing::MysqlUser();
    req.config.password = pg ? testing::PgPassword() : testing::MysqlPassword();
    req.config.db_name = db_name;
    auto out = sources_->SaveDatasource(Ctx(), req);
    EXPECT_TRUE(out.store_status.ok()) << out.store_status.error().Text();
    EXPECT_TRUE(out.conn_status.ok()) << out.conn_status.error().Text();
    return out.source.id;
  }

  // A table dataset over `table` of the source (its fields read from the database).
  bi::DatasetTable TableDataset(const std::string& source, const std::string& table) {
    dataset::DbDatasetCreateReq r;
    r.ProjectId = project;
    r.Name = table + "_" + testing::UniqueSuffix();
    r.DatasetType = "table";
    r.DataSourceId = source;
    r.Mode = model::SYNC_Direct;
    r.Config.Table = table;
    auto d = be->SaveDataset(Ctx(), trace, r);
    EXPECT_TRUE(d.ok()) << d.error().Text();
    return d.ok() ? *d : bi::DatasetTable{};
  }

  // A dataset row imported without a source (enough for the view store's dataset check).
  std::string ImportedDataset() {
    bi::DatasetTable t;
    t.Name = "imported_" + testing::UniqueSuffix();
    t.DatasetType = "sql";
    t.Config.Sql = "SELECT 1";
    t.ViewName = "imported";
    auto st = be->DumpDataset(Ctx(), project, t, {});
    EXPECT_TRUE(st.ok()) << st.error().Text();
    std::vector<bi::DatasetTable> all;
    EXPECT_TRUE(be->datasets().FindDatasets(Ctx(), project, all, json{{"name", t.Name}}).ok());
    return all.empty() ? "" : all.front().ID;
  }

  ViewCreateReq CreateReq(const std::string& dataset_id, const std::string& name,
                          const std::string& catalog = "") {
    ViewCreateReq r;
    r.ProjectId = project;
    r.DatasetId = dataset_id;
    r.Name = name;
    r.Catalog.id = catalog;
    return r;
  }

  bool Logged(const std::string& key) {
    oplog->WaitIdle();
    for (const auto& l : platform->Logs())
      if (l.entry.dump().find(key) != std::string::npos) return true;
    return false;
  }

  static metadb::Ctx Ctx() { return metadb::Ctx::WithTimeout(30s); }
  metadb::Client& db() { return *db_; }

  bool ready = false;
  std::string project;
  std::shared_ptr<oplog::testing::FakePlatform> platform;
  std::shared_ptr<oplog::OperationLogger> oplog;
  std::shared_ptr<bi::BiBe> be;
  std::shared_ptr<DASTVG> store;
  std::shared_ptr<BiBeViews> views;
  oplog::OperationTrace trace;

 private:
  std::filesystem::path dir_;
  metadb::Settings settings_;
  std::shared_ptr<metadb::Client> db_;
  std::shared_ptr<datasource::Connections> pool_;
  std::shared_ptr<datasource::BiBeSources> sources_;
};

}  // namespace ds::view::test
