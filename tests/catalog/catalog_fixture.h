// The data-group and data-interface services on a real metadata database (the test's parameter:
// "sqlite3", "postgres" or "mysql"), with the real data-source lifecycle and connection pool; the
// platform's log service is an in-memory fake. Each test gets its own project (and SQLite folder).
#pragma once

#include <gtest/gtest.h>

#include <filesystem>

#include "app/adapters.h"
#include "catalog/data_group_service.h"
#include "catalog/data_interface_service.h"
#include "datasource/bibe_sources.h"
#include "datasource/builtin_source.h"
#include "datasource/connections.h"
#include "i18n/i18n.h"
#include "i18n/messages.h"
#include "metadb/test_db.h"
#include "oplog/fake_platform.h"
#include "support/test_env.h"

namespace ds::catalog::test {

inline metadb::Dialect DialectOf(const std::string& name) {
  metadb::Dialect d = metadb::Dialect::kSQLite;
  metadb::ParseDialect(name, &d);
  return d;
}

// Base for test suites parameterised by database name. GoogleTest makes a new object for each
// test, so none of the members below pass from one test to the next.
class CatalogFixture : public ::testing::TestWithParam<std::string> {
 protected:
  // Builds the objects in the order they need each other. A failed ASSERT leaves SetUp at once
  // with the later pointers still null. GoogleTest then skips the test body but still calls
  // TearDown, which is why the pointers are checked there.
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("ds-catalog-" + testing::UniqueSuffix());
    std::filesystem::create_directories(dir_);
    settings_ = metadb::test::LocalSettings(DialectOf(GetParam()), (dir_ / "meta.db").string());
    // Above the 20 threads that the race tests release together against this client.
    settings_.max_open_conns = 24;
    settings_.max_idle_conns = 24;
    auto db = metadb::Client::Open(settings_);
    ASSERT_TRUE(db.ok()) << db.error().Text();
    db_ = *db;
    project_ = "p_" + testing::UniqueSuffix();
    platform_ = std::make_shared<oplog::testing::FakePlatform>();
    auto i18n = std::make_shared<i18n::I18n>(std::make_shared<i18n::Messages>());
    oplog_ = std::make_shared<oplog::OperationLogger>(platform_, i18n);
    pool_ = std::make_shared<datasource::Connections>();
    // The sources work on the same pool_ and metadata client as the rest of the fixture, so a test
    // can ask pool_ directly whether creating or deleting a group opened or dropped its
    // connection.
    auto be =
        datasource::BiBeSources::Init({platform_, pool_, std::make_shared<datasource::DBDSG>(db_), false},
                                      datasource::BuiltinSource(settings_));
    ASSERT_TRUE(be.ok()) << be.error().Text();
    be_ = std::move(be).value();
    // Tests check what is cached between two calls, so entries must outlive a run of calls. With a
    // very short lifetime those checks would depend on timing.
    cache_ = std::make_shared<cache::LocalCache>(std::chrono::seconds(60));
    tokens_ = std::make_shared<TokenCache>();
    // Both services must get the same cache_ and tokens_: an interface counts as cached only while
    // its group's row is cached too, and a group change has to be seen by the interface service.
    // groups_ comes first because interfaces_ is built on it.
    groups_ = std::make_shared<DataGroupService>(db_, cache_, std::make_shared<app::DataSourceLifecycle>(be_),
                                                 tokens_, oplog_);
    interfaces_ = std::make_shared<DataInterfaceService>(db_, cache_, groups_, tokens_, oplog_);
    trace_.project = project_;
    trace_.from_web = true;
    trace_.user = "u1";
  }
  // Users of the database and folder stop before these go away: first the logger, then the pooled
  // connections, then the project's data. The folder is last because it holds meta.db and any
  // SQLite file a test made there.
  void TearDown() override {
    if (oplog_) oplog_->Stop();
    if (pool_) pool_->CloseAll();
    if (db_) metadb::test::DropAndClose(*db_, project_, "");
    std::filesystem::remove_all(dir_);
  }

  DataGroupSchema HttpGroup(const std::string& name) {
    DataGroupSchema g;
    g.name = name;
    g.type = "http";
    g.setting = {{"baseUrl", "http://127.0.0.1:1"}, {"headers", nlohmann::json::array()}};
    return g;
  }
  // Entries are sent in the background, so the list is complete only after WaitIdle. An entry
  // without "diff" gives its whole JSON text, so an unexpected entry shows up in a failed
  // comparison instead of vanishing.
  std::vector<std::string> LogKeys() {
    oplog_->WaitIdle();
    std::vector<std::string> keys;
    for (const auto& l : platform_->Logs()) keys.push_back(l.entry.value("diff", l.entry.dump()));
    return keys;
  }

  metadb::Ctx ctx_ = metadb::Ctx::WithTimeout(std::chrono::seconds(30));
  std::filesystem::path dir_;
  metadb::Settings settings_;
  std::shared_ptr<metadb::Client> db_;
  std::string project_;
  std::shared_ptr<oplog::testing::FakePlatform> platform_;
  std::shared_ptr<oplog::OperationLogger> oplog_;
  std::shared_ptr<datasource::Connections> pool_;
  std::shared_ptr<datasource::BiBeSources> be_;
  std::shared_ptr<cache::LocalCache> cache_;
  std::shared_ptr<TokenCache> tokens_;
  std::shared_ptr<DataGroupService> groups_;
  std::shared_ptr<DataInterfaceService> interfaces_;
  oplog::OperationTrace trace_;
};

}  // namespace ds::catalog::test
