// The catalog end to end: the real data-service over HTTP, with the stand-in platform, on SQLite and
// on PostgreSQL metadata.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "auth/token_service.h"
#include "http/test_client.h"
#include "metadb/client.h"
#include "model/data_group.h"
#include "support/process.h"
#include "support/service_process.h"
#include "support/test_env.h"

namespace {

namespace fs = std::filesystem;
using ds::http::testing::Reply;
using ds::http::testing::Send;

class CatalogHttpTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    project_ = "default";

    std::string db;
    if (GetParam() != "sqlite3") {
      // A database of its own so that the project schema "default" never collides with other runs.
      dbname_ = "ds_e2e_" + ds::testing::UniqueSuffix();
      meta_.db_type = "postgres";
      meta_.postgres = {ds::testing::PgHost(),
                        ds::testing::PgPort(),
                        ds::testing::PgUser(),
                        ds::testing::PgPassword(),
                        "postgres",
                        "disable"};
      auto admin = ds::metadb::Client::Open(meta_);
      ASSERT_TRUE(admin.ok()) << admin.error().Text();
      ASSERT_TRUE(
          (*admin)
              ->ExecRaw(ds::metadb::Ctx::WithTimeout(std::chrono::seconds(20)), "CREATE DATABASE " + dbname_)
              .ok());
      (*admin)->Close();
      meta_.postgres.db_name = dbname_;
      db = "{DBType: postgres, Postgres: {Host: " + meta_.postgres.host +
           ", Port: " + std::to_string(meta_.postgres.port) + ", User: " + meta_.postgres.user +
           ", Password: " + meta_.postgres.password + ", DBName: " + dbname_ +
           ", SSLMode: disable}, MaxIdleConns: 2}";
    }
    svc_ = std::make_unique<ds::testing::ServiceProcess>(
        ds::testing::ServiceOptions{.name = "cat-http", .database = db, .redis_prefix = "e2e:revoked:"});
    ASSERT_TRUE(svc_->ok()) << svc_->error();
    if (db.empty()) {
      meta_.db_type = "sqlite3";
      meta_.sqlite3.path = svc_->MetaPath();
    }
    dir_ = svc_->dir();
    port_ = svc_->port();
    auth_ = {{"Authorization", "Bearer " + svc_->Token(project_, "u-e2e")},
             {"Content-Type", "application/json"}};
  }
  void TearDown() override {
    if (svc_) EXPECT_EQ(svc_->Stop(), 0);
    svc_.reset();
    if (!dbname_.empty()) {
      meta_.postgres.db_name = "postgres";
      auto admin = ds::metadb::Client::Open(meta_);
      if (admin.ok()) {
        (void)(*admin)->ExecRaw(ds::metadb::Ctx::WithTimeout(std::chrono::seconds(20)),
                                "DROP DATABASE IF EXISTS " + dbname_ + " WITH (FORCE)");
        (*admin)->Close();
      }
    }
  }

  Reply Call(const std::string& method, const std::string& target, const nlohmann::json& body = nullptr) {
    return Send(port_, method, target, auth_, body.is_null() ? "" : body.dump());
  }
  // The stored setting of a group, read from the metadata database itself.
  nlohmann::json StoredSetting(const std::string& id) {
    auto db = ds::metadb::Client::Open(meta_);
    auto row = (*db)->FindByID(ds::metadb::Ctx::WithTimeout(std::chrono::seconds(10)), project_,
                               ds::DataGroupTable(), id);
    (*db)->Close();
    if (!row.ok() || !*row) return nullptr;
    return nlohmann::json::parse(ds::metadb::GetString(**row, "setting"));
  }

  fs::path dir_;
  std::string project_, dbname_;
  int port_ = 0;
  ds::metadb::Settings meta_;
  std::unique_ptr<ds::testing::ServiceProcess> svc_;
  ds::http::testing::HeaderList auth_;
};

TEST_P(CatalogHttpTest, GroupsAndInterfacesOverHttp) {
  // A brand-new project: empty lists, then creation makes the tables.
  Reply r = Call("GET", "/ds/group");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.Json(), nlohmann::json::array());
  EXPECT_EQ(Send(port_, "GET", "/ds/group").status, 401) << "reads need a token too";

  const nlohmann::json http_group = {
      {"name", "weather"},
      {"type", "http"},
      {"setting",
       {{"baseUrl", "https://api.example.com"},
        {"authorization",
         {{"type", "APIKey"}, {"data", {{"key", "X-Key"}, {"value", "k-secret"}, {"addTo", "Header"}}}}}}}};
  r = Call("POST", "/ds/group", http_group);
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string http_id = r.Json()["InsertedID"];
  EXPECT_EQ(http_id.size(), 24u);

  const nlohmann::json db_group = {
      {"name", "local-sqlite"},
      {"type", "db"},
      {"setting",
       {{"driverType", "SQLite3"}, {"filePath", (dir_ / "ext.db").string()}, {"password", "db-secret"}}}};
  r = Call("POST", "/ds/group", db_group);
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string db_id = r.Json()["InsertedID"];
  EXPECT_EQ(db_id.size(), 36u);

  r = Call("POST", "/ds/group", http_group);
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.Json()["code"], 160010009);
  EXPECT_TRUE(r.Json().contains("name")) << r.body;  // the field form

  // A setting that is not an object is a body that cannot be decoded (wrapped body here).
  r = Call("POST", "/ds/group", {{"name", "text-setting"}, {"type", "http"}, {"setting", "x"}});
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.Json()["code"], 100020001) << r.body;

  // Answers mask secrets; sending the mask back keeps them.
  r = Call("GET", "/ds/group/" + http_id);
  ASSERT_EQ(r.status, 200) << r.body;
  nlohmann::json shown = r.Json();
  EXPECT_EQ(shown["setting"]["authorization"]["data"]["value"], "******");
  EXPECT_EQ(r.body.find("k-secret"), std::string::npos);
  // Moving the group to another host while sending the mask would hand the secret to that host.
  shown["setting"]["baseUrl"] = "https://api2.example.com";
  r = Call("PUT", "/ds/group/" + http_id, shown);
  EXPECT_EQ(r.status, 400) << r.body;
  EXPECT_EQ(r.Json()["code"], 160010040);
  shown["setting"]["baseUrl"] = "https://api.example.com/v2";
  r = Call("PUT", "/ds/group/" + http_id, shown);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.Json(), nlohmann::json({{"status", "OK"}}));
  auto stored = StoredSetting(http_id);
  EXPECT_EQ(stored["authorization"]["data"]["value"], "k-secret");
  EXPECT_EQ(stored["baseUrl"], "https://api.example.com/v2");
  r = Call("GET", "/ds/group");
  EXPECT_EQ(r.body.find("db-secret"), std::string::npos);
  EXPECT_EQ(r.Header("count"), "2");

  // Interfaces: create, list by group, read by id after an update (the cache follows).
  r = Call("POST", "/ds/interface",
           {{"name", "forecast"},
            {"key", "forecast"},
            {"dataGroup", {{"id", http_id}}},
            {"setting", {{"url", "/f"}}}});
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string if_id = r.Json()["InsertedID"];
  r = Call("PATCH", "/ds/interface/" + if_id, {{"name", "forecast2"}});
  ASSERT_EQ(r.status, 200) << r.body;
  r = Call("GET", "/ds/interface/" + if_id);
  EXPECT_EQ(r.Json()["name"], "forecast2");
  EXPECT_EQ(r.Json()["dataGroup"]["name"], "weather");
  EXPECT_FALSE(r.Json().contains("variableSchema")) << r.body;  // empty members are left out
  // Interfaces take a plain body: the same refusal answers with the decoder's text and code 400.
  r = Call("POST", "/ds/interface",
           {{"name", "bad"}, {"key", "bad"}, {"dataGroup", {{"id", http_id}}}, {"variableSchema", "[]"}});
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.Json()["code"], 400) << r.body;
  r = Call("GET", "/ds/interface?query=%7B%22filter%22%3A%7B%22dataGroupId%22%3A%22" + http_id + "%22%7D%7D");
  ASSERT_EQ(r.status, 200) << r.body;
  ASSERT_EQ(r.Json().size(), 1u);
  r = Call("GET", "/ds/interface?query=%7Bbad");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.Json()["code"], 160020006);

  // Deleting: the db group through the data-source path, then nothing left.
  r = Call("DELETE", "/ds/group/many?query=%7B%22filter%22%3A%7B%22type%22%3A%22db%22%7D%7D");
  ASSERT_EQ(r.status, 200) << r.body;
  ASSERT_EQ(Call("DELETE", "/ds/interface/" + if_id).status, 200);
  ASSERT_EQ(Call("DELETE", "/ds/group/" + http_id).status, 200);
  EXPECT_EQ(Call("GET", "/ds/group").Json(), nlohmann::json::array());
  EXPECT_EQ(Call("DELETE", "/ds/group/" + http_id).Json()["code"], 100030002);

  // The operation log reached the platform, localised in the project's language (zh) with its parameters.
  std::vector<std::string> texts;
  for (int i = 0; i < 100 && texts.size() < 7; ++i) {
    texts.clear();
    for (const auto& e : svc_->stub().Logs()) texts.push_back(e["entry"].value("diff", ""));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::sort(texts.begin(), texts.end());
  const std::vector<std::string> want_sorted = [&] {
    std::vector<std::string> w = {
        "新增数据接口分组「weather」，类型：http",
        "新增数据接口分组「local-sqlite」，类型：db",
        "替换数据接口分组（ID：" + http_id + "），类型：http",
        "删除数据接口分组「weather」（ID：" + http_id + "），类型：http",
        "新增数据接口「forecast」，标识：forecast",
        "修改数据接口（ID：" + if_id + "），标识：",
        "删除数据接口（ID：" + if_id + "），标识：forecast",
    };
    std::sort(w.begin(), w.end());
    return w;
  }();
  EXPECT_EQ(texts, want_sorted);
}

INSTANTIATE_TEST_SUITE_P(Metadata, CatalogHttpTest, ::testing::Values("sqlite3", "postgres"));

}  // namespace
