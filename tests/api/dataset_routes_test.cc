// The dataset and view routes over a real socket with the real handlers and BI back end: SQLite
// metadata, a PostgreSQL fixture table as the external source, tokens checked against the local Redis.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>

#include "api/dataset_handler.h"
#include "api/routes.h"
#include "api/view_handler.h"
#include "auth/token_service.h"
#include "datasource/builtin_source.h"
#include "datasource/connections.h"
#include "http/engine.h"
#include "http/test_client.h"
#include "http/test_redis.h"
#include "i18n/i18n.h"
#include "i18n/messages.h"
#include "oplog/fake_platform.h"
#include "sqldb/db.h"
#include "support/external_dbs.h"
#include "support/test_env.h"

namespace ds::api {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using http::testing::HeaderList;
using http::testing::Reply;
using http::testing::Send;
using nlohmann::json;

// Signing key of the suite's token service, which both issues the tokens in Auth and checks them
// in the server.
constexpr char kKey[] = "dataset-routes-test-key";
// Given to RegisterRoutes and sent back by the import test in its x-ds-migrate-pw header.
constexpr char kMigrate[] = "dataset-routes-migrate";

// Percent-encodes a query value byte by byte, keeping letters, digits, '-', '_' and '.'. The text
// {"a goes out as %7B%22a. The loop variable is unsigned because isalnum is undefined for negative
// values, which the bytes of UTF-8 text can be where char is signed.
std::string Escape(const std::string& in) {
  std::string out;
  for (unsigned char c : in) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.') {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

using ds::testing::PgDsn;

// One Suite serves all tests of the class, so they share the server, the metadata database and the
// project. Tests therefore add a unique suffix to the names they create and look up their own
// records instead of counting everything stored.
class DatasetRoutesTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { s_ = new Suite(); }
  static void TearDownTestSuite() {
    delete s_;
    s_ = nullptr;
  }

  struct Suite {
    // A constructor cannot report failure, so a failing step just returns and leaves port at 0,
    // which SetUp then checks. The order follows the dependencies: external table, metadata,
    // stores, back end, data source, tokens and finally the server.
    Suite() {
      dir = fs::temp_directory_path() / ("ds-dsroutes-" + ds::testing::UniqueSuffix());
      fs::create_directories(dir);
      // The external source: one table in a database of its own.
      auto admin = sqldb::Open("postgres", PgDsn("postgres"));
      // The database has to be created over a connection to another one, here the postgres
      // maintenance database.
      if (!admin.ok() || !(*admin)->Exec("CREATE DATABASE " + fixture).ok()) return;
      (*admin)->Close();
      auto ext = sqldb::Open("postgres", PgDsn(fixture));
      if (!ext.ok()) return;
      if (!(*ext)->Exec("CREATE TABLE items (id INTEGER PRIMARY KEY, name VARCHAR(50))").ok()) return;
      // The single row is what the expected values rest on: id 1 and name bolt, hence a count of 1
      // in the view test.
      if (!(*ext)->Exec("INSERT INTO items VALUES (1, 'bolt')").ok()) return;
      (*ext)->Close();

      metadb::Settings meta;
      meta.db_type = "sqlite3";
      // The metadata file lives in the suite's own directory, so each run starts with no stored
      // datasets or views.
      meta.sqlite3.path = (dir / "meta.db").string();
      auto db = metadb::Client::Open(meta);
      if (!db.ok()) return;
      metadb = *db;
      platform = std::make_shared<oplog::testing::FakePlatform>();
      oplog = std::make_shared<oplog::OperationLogger>(
          platform, std::make_shared<i18n::I18n>(std::make_shared<i18n::Messages>()));
      pool = std::make_shared<datasource::Connections>();
      auto sources =
          datasource::BiBeSources::Init({platform, pool, std::make_shared<datasource::DBDSG>(metadb), false},
                                        datasource::BuiltinSource(meta));
      if (!sources.ok()) return;
      lifecycle = std::move(sources).value();
      // The dataset, field and view stores share this one cache, so the tests also cover reads
      // that follow a change through the cache.
      auto cache = std::make_shared<cache::LocalCache>(60s);
      bi::BiBeDeps deps;
      deps.sources = lifecycle;
      deps.platform = platform;
      deps.datasets = std::make_shared<bi::DASTG>(metadb, cache);
      deps.fields = std::make_shared<bi::DASTFG>(metadb, cache);
      deps.relations = std::make_shared<bi::DSRLG>(metadb);
      deps.oplog = oplog;
      be = std::make_shared<bi::BiBe>(std::move(deps));
      // Uses the same back end, data sources and log as the dataset handler, so views can refer to
      // datasets created through the dataset routes.
      views = std::make_shared<view::BiBeViews>(
          view::BiBeViewsDeps{be, lifecycle, std::make_shared<view::DASTVG>(metadb, cache), oplog});
      DataSourceUpsertReq req;
      req.project_id = project;
      req.name = "pg";
      req.config.driver_type = DBType::DS_Postgres;
      req.config.ip = ds::testing::PgHost();
      req.config.port = ds::testing::PgPort();
      req.config.username = ds::testing::PgUser();
      req.config.password = ds::testing::PgPassword();
      req.config.db_name = fixture;
      // Stored and connected through the data-source lifecycle, as a "db" group would be.
      auto saved = lifecycle->SaveDatasource(metadb::Ctx::WithTimeout(20s), req);
      // Storing and connecting are reported separately, and both are needed: without the
      // connection the previews have nothing to query.
      if (!saved.store_status.ok() || !saved.conn_status.ok()) return;
      source = saved.source.id;

      // The revocation prefix carries a unique suffix because the Redis server may hold keys of
      // other runs.
      tokens = std::make_shared<auth::TokenService>(
          auth::TokenSettings{"HS512", kKey, 3600,
                              "ds-dsroutes-revoked-" + ds::testing::UniqueSuffix() + ":"},
          std::make_shared<http::testing::TestRedis>(ds::testing::RedisAddr()));
      http::ServerOptions server;
      server.host = "127.0.0.1";
      // Port 0 lets the system pick a free port, so parallel runs do not collide; Start returns
      // the port chosen.
      server.port = 0;
      server.workers = 4;
      http::EngineOptions opts;
      opts.description = Description();
      // The dataset and view handlers are the two set here; the tests call no other group of
      // routes.
      ApiHandlers h;
      h.dataset = std::make_shared<DatasetHandler>(be);
      h.view = std::make_shared<ViewHandler>(views);
      service = std::make_unique<http::HttpService>(server, opts,
                                                    http::EngineDeps{tokens, nullptr, nullptr, nullptr},
                                                    [&](http::Router& r) { RegisterRoutes(r, h, kMigrate); });
      auto p = service->Start();
      if (!p.ok()) return;
      // Set as the very last step, so a positive port means that everything before it succeeded.
      port = *p;
    }
    // Runs after a partial setup too, hence the null checks. The server stops first, so that no
    // request is still using the log, the pool or the metadata when they are closed.
    ~Suite() {
      if (service) service->Stop();
      if (oplog) oplog->Stop();
      if (pool) pool->CloseAll();
      if (metadb) metadb->Close();
      // Dropped from the maintenance database, since PostgreSQL refuses to drop the database a
      // session is connected to. IF EXISTS covers a setup that failed before creating it, and
      // FORCE ends sessions still open on it.
      if (auto admin = sqldb::Open("postgres", PgDsn("postgres")); admin.ok()) {
        (void)(*admin)->Exec("DROP DATABASE IF EXISTS " + fixture + " WITH (FORCE)");
        (*admin)->Close();
      }
      // Comes after the metadata client is closed, because the SQLite file lies in this directory.
      fs::remove_all(dir);
    }

    fs::path dir;
    // Used unquoted in CREATE DATABASE and unchanged in the connection settings. PostgreSQL folds
    // unquoted names to lower case, so the suffix must be lower case for both to mean the same
    // database.
    std::string fixture = "dsroutes_" + ds::testing::UniqueSuffix();
    // The project that tokens are issued for and that Auth names in the request header; both have
    // to agree with the one the data source was saved under.
    std::string project = "dsroutes_" + ds::testing::UniqueSuffix();
    std::shared_ptr<metadb::Client> metadb;
    std::shared_ptr<oplog::testing::FakePlatform> platform;
    std::shared_ptr<oplog::OperationLogger> oplog;
    std::shared_ptr<datasource::Connections> pool;
    std::shared_ptr<datasource::BiBeSources> lifecycle;
    std::shared_ptr<bi::BiBe> be;
    std::shared_ptr<view::BiBeViews> views;
    std::shared_ptr<auth::TokenService> tokens;
    std::unique_ptr<http::HttpService> service;
    std::string source;
    int port = 0;
  };

  // A fatal failure in SetUp makes GoogleTest skip the test body, so a broken environment shows up
  // as this message and not as a null pointer in Call.
  void SetUp() override { ASSERT_TRUE(s_ && s_->port > 0 && !s_->source.empty()) << "fixture not ready"; }

  // Issues a new token for every request, so no test depends on a token another one used.
  HeaderList Auth() {
    return {{"Authorization", "Bearer " + s_->tokens->Issue("u1", s_->project, "project")->access_token},
            {"x-request-project", s_->project},
            {"Content-Type", "application/json"}};
  }
  // A null body sends no content at all, while json::object() sends "{}"; the unchanged-field
  // check in FieldsAndPreviews needs the latter. Extra headers are appended after the standard
  // ones.
  Reply Call(const std::string& method, const std::string& target, const json& body = nullptr,
             HeaderList extra = {}) {
    HeaderList h = Auth();
    h.insert(h.end(), extra.begin(), extra.end());
    return Send(s_->port, method, target, h, body.is_null() ? "" : body.dump());
  }

  // The body that creates a dataset over the fixture table.
  static json SqlDataset(const std::string& name) {
    // Sets the fields that creation needs in these tests. The query names its columns in a fixed
    // order, which later checks on field order and row order build on.
    return {{"name", name},
            {"datasetType", "sql"},
            {"dataSourceId", s_->source},
            {"syncMode", 1},
            {"config", {{"sql", "SELECT id, name FROM items"}}}};
  }

  static Suite* s_;
};

DatasetRoutesTest::Suite* DatasetRoutesTest::s_ = nullptr;

TEST_F(DatasetRoutesTest, CreateReadListEditDelete) {
  const std::string name = "items_" + ds::testing::UniqueSuffix();
  json create = SqlDataset(name);
  Reply made = Call("POST", "/ds/dataset/table", create);
  ASSERT_EQ(made.status, 200) << made.body;
  const std::string id = made.Json()["id"];
  EXPECT_EQ(made.Json()["name"], name);
  EXPECT_FALSE(made.Json()["sql"].get<std::string>().empty());

  // Sending the identical body again must fail on the name alone, with the code for a duplicate
  // dataset name.
  Reply dup = Call("POST", "/ds/dataset/table", create);
  EXPECT_EQ(dup.status, 400) << dup.body;
  EXPECT_EQ(dup.Json()["code"], 160040002) << dup.body;

  Reply got = Call("GET", "/ds/dataset/table/" + id);
  ASSERT_EQ(got.status, 200) << got.body;
  EXPECT_EQ(got.Json()["id"], id);
  EXPECT_EQ(got.Json()["config"]["sql"], "SELECT id, name FROM items");

  // The filter is JSON inside a query parameter, so it has to be escaped. The unique name makes
  // exactly one match certain even though other tests add datasets to the project.
  Reply listed = Call("GET", "/ds/dataset/table?query=" + Escape(json{{"filter", {{"name", name}}}}.dump()));
  ASSERT_EQ(listed.status, 200) << listed.body;
  ASSERT_EQ(listed.Json().size(), 1u) << listed.body;
  // %7Bbad decodes to {bad, which is not valid JSON, so the request is refused while its query is
  // being read.
  Reply bad_query = Call("GET", "/ds/dataset/table?query=%7Bbad");
  EXPECT_EQ(bad_query.status, 400);
  EXPECT_EQ(bad_query.Json()["code"], 160010006) << bad_query.body;

  // Reading the dataset above may have cached it, so the new name in this answer also shows that
  // an old copy is not returned.
  Reply renamed = Call("PATCH", "/ds/dataset/table/" + id, {{"name", name + "_2"}});
  ASSERT_EQ(renamed.status, 200) << renamed.body;
  EXPECT_EQ(renamed.Json()["name"], name + "_2");

  Reply deleted = Call("DELETE", "/ds/dataset/table/" + id);
  ASSERT_EQ(deleted.status, 200) << deleted.body;
  EXPECT_EQ(deleted.Json()["id"], id);
  // Deleting twice is an error and not a silent success: the second call finds no row.
  Reply again = Call("DELETE", "/ds/dataset/table/" + id);
  EXPECT_EQ(again.status, 400);
  EXPECT_EQ(again.Json()["code"], 160040003) << again.body;
}

TEST_F(DatasetRoutesTest, ImportNeedsTheMigrationPassword) {
  // The fixed id cannot clash, as the metadata database is new for each run. The query selects
  // from a table the fixture does not have, so a successful import shows that the query need not
  // work at that time.
  json body = {{"table",
                {{"id", "7d1f2c1e-0000-4000-8000-" + std::string("00000000abcd")},
                 {"name", "imported_" + ds::testing::UniqueSuffix()},
                 {"datasetType", "sql"},
                 {"dataSourceId", s_->source},
                 {"syncMode", 1},
                 {"config", {{"sql", "SELECT * FROM nowhere"}}}}},
               {"fields", json::array({{{"originalName", "a"}, {"name", "A"}, {"biType", "int"}}})}};
  // Auth supplies a valid token here as well, so the 401 comes from the missing migration header
  // and not from the login.
  Reply refused = Call("PUT", "/ds/dataset/table", body);
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(refused.Json(), (json{{"error", "Invalid secret"}}));

  // The same body now passes, which leaves the header as the one difference between the two calls.
  Reply ok = Call("PUT", "/ds/dataset/table", body, {{"x-ds-migrate-pw", kMigrate}});
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(ok.Json(), (json{{"success", true}}));
  Reply got = Call("GET", "/ds/dataset/table/7d1f2c1e-0000-4000-8000-00000000abcd");
  ASSERT_EQ(got.status, 200) << got.body;
  // An imported dataset starts with the damage mark "migrate".
  EXPECT_EQ(got.Json()["corrupt"], "migrate");
}

TEST_F(DatasetRoutesTest, FieldsAndPreviews) {
  Reply made = Call("POST", "/ds/dataset/table", SqlDataset("fields_" + ds::testing::UniqueSuffix()));
  ASSERT_EQ(made.status, 200) << made.body;
  const std::string id = made.Json()["id"];

  Reply listed = Call("GET", "/ds/dataset/field/list/" + id);
  ASSERT_EQ(listed.status, 200) << listed.body;
  ASSERT_EQ(listed.Json().size(), 2u) << listed.body;
  std::string id_field, name_field;
  // Picks the variable to assign by the column's original name, so the test does not depend on the
  // order of the list.
  for (const auto& f : listed.Json()) (f["originalName"] == "id" ? id_field : name_field) = f["id"];

  // The expression refers to a field by its id in brackets, not by its name. For the fixture row
  // it yields 1 + 1 = 2.
  Reply custom = Call("POST", "/ds/dataset/field/custom/" + id,
                      {{"name", "next"}, {"expression", "[" + id_field + "] + 1"}, {"biType", "int"}});
  ASSERT_EQ(custom.status, 200) << custom.body;
  EXPECT_EQ(custom.Json()["colIndex"], 10003);
  EXPECT_EQ(custom.Json()["calculated"], true);
  const std::string fid = custom.Json()["id"];
  // The name is missing while the expression is valid, so the code belongs to the name check.
  Reply unnamed = Call("POST", "/ds/dataset/field/custom/" + id, {{"expression", "1"}});
  EXPECT_EQ(unnamed.status, 400);
  EXPECT_EQ(unnamed.Json()["code"], 160050007) << unnamed.body;

  // A change without any content answers 204 with an empty body, unlike the rename below, which
  // returns the changed field.
  Reply unchanged = Call("PATCH", "/ds/dataset/field/custom/" + id + "/" + fid, json::object());
  EXPECT_EQ(unchanged.status, 204);
  EXPECT_TRUE(unchanged.body.empty()) << unchanged.body;
  Reply renamed = Call("PATCH", "/ds/dataset/field/custom/" + id + "/" + fid, {{"name", "following"}});
  ASSERT_EQ(renamed.status, 200) << renamed.body;
  EXPECT_EQ(renamed.Json()["name"], "following");

  // Unchecks the name column. The saved preview and the reload further down both rely on this
  // step.
  Reply batch = Call("PATCH", "/ds/dataset/field/batch/" + id,
                     json::array({{{"fieldId", name_field}, {"checked", false}}}));
  ASSERT_EQ(batch.status, 200) << batch.body;
  EXPECT_EQ(batch.Json(), (json{{"count", 1}}));

  // The saved dataset: checked fields only, marked as the default preview, no SQL without the switch.
  Reply saved = Call("POST", "/ds/dataset/table/preview?id=" + id);
  ASSERT_EQ(saved.status, 200) << saved.body;
  EXPECT_EQ(saved.Json()["isDefault"], true);
  ASSERT_EQ(saved.Json()["fields"].size(), 2u) << saved.body;
  EXPECT_EQ(saved.Json()["fields"][1]["name"], "following");
  // The row holds the id 1 and the calculated 2; bolt is absent because its column was unchecked.
  EXPECT_EQ(saved.Json()["data"], json::parse(R"([[1, 2]])"));
  EXPECT_FALSE(saved.Json().contains("sql"));
  EXPECT_FALSE(saved.Json().contains("args"));

  // Live mode takes the configuration from the body, so neither the unchecked column nor the
  // calculated field of the saved dataset has any effect, and name is previewed again.
  Reply live = Call("POST", "/ds/dataset/table/preview?mode=live",
                    {{"datasetType", "sql"},
                     {"dataSourceId", s_->source},
                     {"syncMode", 1},
                     {"config", {{"sql", "SELECT name FROM items"}}}});
  ASSERT_EQ(live.status, 200) << live.body;
  EXPECT_FALSE(live.Json().contains("isDefault"));
  EXPECT_FALSE(live.Json().contains("sql"));
  EXPECT_EQ(live.Json()["data"], json::parse(R"([["bolt"]])"));
  ASSERT_EQ(live.Json()["fields"].size(), 1u);
  // Fields of an unsaved configuration carry the year 1 timestamp in place of a real creation
  // time.
  EXPECT_EQ(live.Json()["fields"][0]["createdAt"], "0001-01-01T00:00:00Z");
  // Without mode=live the route needs an id, and the message has to say that it is missing.
  Reply no_id = Call("POST", "/ds/dataset/table/preview");
  EXPECT_EQ(no_id.status, 400);
  EXPECT_NE(no_id.body.find("请求参数中没有id"), std::string::npos) << no_id.body;

  // Reloading reads the columns from the source again but must keep what the user set: the
  // calculated field stays last with its id, and the name column stays unchecked.
  Reply reloaded = Call("POST", "/ds/dataset/field/reload/" + id);
  ASSERT_EQ(reloaded.status, 200) << reloaded.body;
  ASSERT_EQ(reloaded.Json().size(), 3u) << reloaded.body;
  EXPECT_EQ(reloaded.Json()[2]["id"], fid);
  EXPECT_EQ(reloaded.Json()[1]["checked"], false);

  Reply deleted = Call("DELETE", "/ds/dataset/field/custom/" + id + "/" + fid);
  ASSERT_EQ(deleted.status, 200) << deleted.body;
  EXPECT_EQ(deleted.Json()["id"], fid);
  // Deleting the calculated field leaves the two source columns in place.
  EXPECT_EQ(Call("GET", "/ds/dataset/field/list/" + id).Json().size(), 2u);
}

TEST_F(DatasetRoutesTest, ViewCreatePreviewListChangeDelete) {
  Reply ds = Call("POST", "/ds/dataset/table",
                  {{"name", "items_" + ds::testing::UniqueSuffix()},
                   {"datasetType", "table"},
                   {"dataSourceId", s_->source},
                   {"syncMode", 1},
                   {"config", {{"table", "items"}}}});
  ASSERT_EQ(ds.status, 200) << ds.body;
  const std::string name = "view_" + ds::testing::UniqueSuffix();
  // Counts rows per name. With one row in the table the answer is [["bolt", 1]]. All four keys are
  // given, noGroupBy included, because the stored configuration is later compared with this object
  // as a whole.
  const json config = {{"group", {"name"}},
                       {"fields", {{{"name", "*"}, {"option", {{"aggregator", "COUNT"}}}}}},
                       {"echartType", "bar"},
                       {"noGroupBy", false}};
  json create = {{"name", name}, {"datasetId", ds.Json()["id"]}, {"config", config}, {"style", {{"k", 1}}}};

  // Previewed before anything is stored. As noGroupBy is false, the request takes the grouped
  // path, which sets grouped in the statistics.
  Reply live = Call("POST", "/ds/view/preview?mode=live", create);
  ASSERT_EQ(live.status, 200) << live.body;
  EXPECT_EQ(live.Json()["data"], json::array({json::array({"bolt", 1})})) << live.body;
  EXPECT_EQ(live.Json()["style"], create["style"]);
  EXPECT_EQ(live.Json()["stat"]["grouped"], true);

  // Succeeds with the name the live preview has just used, so that preview stored no view.
  Reply made = Call("POST", "/ds/view", create);
  ASSERT_EQ(made.status, 200) << made.body;
  const std::string id = made.Json()["id"];
  // The configuration survives the trip through its record and back to JSON without gaining or
  // losing a key.
  EXPECT_EQ(made.Json()["config"], config) << made.body;
  Reply dup = Call("POST", "/ds/view", create);
  EXPECT_EQ(dup.status, 400);
  EXPECT_EQ(dup.Json()["code"], 160070002) << dup.body;
  // A name longer than its column (50 characters) is refused, at creation and at a change.
  json too_long = create;
  // One character more than the column holds, so the check is tested right at its limit.
  too_long["name"] = std::string(51, 'v');
  Reply refused = Call("POST", "/ds/view", too_long);
  EXPECT_EQ(refused.status, 400) << refused.body;
  EXPECT_EQ(refused.Json()["code"], 160070004) << refused.body;
  // Creation and change report the same fault under different codes, so both paths are checked.
  Reply unrenamed = Call("PATCH", "/ds/view/" + id, {{"name", std::string(51, 'v')}});
  EXPECT_EQ(unrenamed.status, 400) << unrenamed.body;
  EXPECT_EQ(unrenamed.Json()["code"], 160070005) << unrenamed.body;

  Reply preview = Call("POST", "/ds/view/preview?id=" + id);
  ASSERT_EQ(preview.status, 200) << preview.body;
  // The stored view holds the same dataset and configuration as the live request, so both previews
  // must give the same rows.
  EXPECT_EQ(preview.Json()["data"], live.Json()["data"]);
  Reply no_id = Call("POST", "/ds/view/preview");
  EXPECT_EQ(no_id.status, 400);
  EXPECT_EQ(no_id.Json(), (json{{"error", "请求参数中没有id"}}));
  // The store answers an unknown id with an empty view; ViewPreview has to turn that into an error
  // with its own code.
  Reply unknown = Call("POST", "/ds/view/preview?id=nope");
  EXPECT_EQ(unknown.status, 400);
  EXPECT_EQ(unknown.Json()["code"], 160070009) << unknown.body;

  Reply listed = Call("GET", "/ds/view?query=" + Escape(json{{"filter", {{"name", name}}}}.dump()));
  ASSERT_EQ(listed.status, 200) << listed.body;
  ASSERT_EQ(listed.Json().size(), 1u);
  Reply bad_query = Call("GET", "/ds/view?query=%7Bbad");
  EXPECT_EQ(bad_query.status, 400);
  EXPECT_EQ(bad_query.Json()["code"], 160010006) << bad_query.body;
  // Reading a single view by id answers 200 without a body; the test holds the route to exactly
  // that.
  Reply get = Call("GET", "/ds/view/" + id);
  EXPECT_EQ(get.status, 200);
  EXPECT_TRUE(get.body.empty()) << get.body;

  Reply renamed = Call("PATCH", "/ds/view/" + id, {{"name", name + "_2"}});
  ASSERT_EQ(renamed.status, 200) << renamed.body;
  EXPECT_EQ(renamed.Json()["name"], name + "_2");
  // Sent without Call, so that the project header is there but no token is: the header alone must
  // not be enough.
  Reply untraced = Send(s_->port, "PATCH", "/ds/view/" + id, {{"x-request-project", s_->project}}, "{}");
  EXPECT_EQ(untraced.status, 401);

  Reply deleted = Call("DELETE", "/ds/view/" + id);
  ASSERT_EQ(deleted.status, 200) << deleted.body;
  EXPECT_EQ(deleted.Json()["id"], id);
  // The row is already gone, so the store has nothing to delete and answers with its code for that
  // case.
  Reply again = Call("DELETE", "/ds/view/" + id);
  EXPECT_EQ(again.status, 400);
  EXPECT_EQ(again.Json()["code"], 160070003) << again.body;
}

TEST_F(DatasetRoutesTest, JsonSchemaAndTableQuery) {
  Reply made = Call("POST", "/ds/dataset/table", SqlDataset("jst_" + ds::testing::UniqueSuffix()));
  ASSERT_EQ(made.status, 200) << made.body;
  const std::string id = made.Json()["id"];

  // Without a format the answer is the form layout: a list of the fields in query order plus the
  // input control of each property.
  Reply schema = Call("GET", "/ds/dataset/jst/schema/" + id);
  ASSERT_EQ(schema.status, 200) << schema.body;
  EXPECT_EQ(schema.Json()["tableId"], id);
  EXPECT_EQ(schema.Json()["schema"]["key"], "modelProperties");
  EXPECT_EQ(schema.Json()["schema"]["form"], json::parse(R"(["id","name"])"));
  EXPECT_EQ(schema.Json()["schema"]["properties"]["id"]["fieldType"], "inputNumber");
  // The standard format drops the form list and adds what a JSON Schema validator reads.
  Reply standard = Call("GET", "/ds/dataset/jst/schema/" + id + "?format=standard");
  ASSERT_EQ(standard.status, 200) << standard.body;
  EXPECT_FALSE(standard.Json()["schema"].contains("form"));
  EXPECT_EQ(standard.Json()["schema"]["title"], "模型属性");
  // A JSON Schema of a row: the columns' settings, with the value types rows hold.
  EXPECT_EQ(standard.Json()["schema"]["$schema"], "http://json-schema.org/draft-07/schema#");
  // Null is part of each type because a column of a row may be empty.
  EXPECT_EQ(standard.Json()["schema"]["properties"]["id"]["type"], json::parse(R"(["integer","null"])"));
  EXPECT_EQ(standard.Json()["schema"]["properties"]["name"]["type"], json::parse(R"(["string","null"])"));
  EXPECT_EQ(standard.Json()["schema"]["properties"]["id"]["fieldType"], "inputNumber");

  // The rows are the body as the query wrote them: keys in schema order.
  Reply all = Call("GET", "/ds/dataset/jst/data/" + id);
  ASSERT_EQ(all.status, 200) << all.body;
  // Compared as text on purpose: comparing parsed objects would ignore the order of the keys.
  EXPECT_EQ(all.body, R"([{"id":1,"name":"bolt"}])");
  EXPECT_EQ(all.Header("content-type"), "application/json");
  EXPECT_FALSE(all.HasHeader("x-ds-limit-cut"));
  EXPECT_FALSE(all.Header("x-ds-page-rows").empty());
  // A limit above the page size is cut, and the answer says so.
  const std::string page = all.Header("x-ds-page-rows");
  // Asks for 5 rows more than the page size taken from the answer, so the test holds for any
  // setting. With a page of 1000 it asks for 1005, and the header must repeat 1005, the limit
  // requested.
  Reply cut = Call(
      "GET", "/ds/dataset/jst/data/" + id + "?query=" + Escape(json{{"limit", std::stoll(page) + 5}}.dump()));
  ASSERT_EQ(cut.status, 200) << cut.body;
  EXPECT_EQ(cut.Header("x-ds-limit-cut"), std::to_string(std::stoll(page) + 5));
  Reply within = Call("GET", "/ds/dataset/jst/data/" + id + "?query=" + Escape(R"({"limit": 1})"));
  ASSERT_EQ(within.status, 200) << within.body;
  EXPECT_FALSE(within.HasHeader("x-ds-limit-cut"));
  // The word bolt contains an o but no quote, so the pattern matches nothing. The quote also shows
  // that such a character in a pattern does not break the SQL statement.
  Reply filtered = Call(
      "GET", "/ds/dataset/jst/data/" + id + "?query=" +
                 Escape(json{{"filter", {{"name", {{"$regex", "o'"}}}}}, {"project", {{"name", 1}}}}.dump()));
  ASSERT_EQ(filtered.status, 200) << filtered.body;
  EXPECT_EQ(filtered.body, "[]");

  // An unknown sort column is refused by name and not ignored, so a typing mistake cannot pass as
  // an unsorted result.
  Reply unknown = Call("GET", "/ds/dataset/jst/data/" + id + "?query=" + Escape(R"({"sort": {"nope": 1}})"));
  EXPECT_EQ(unknown.status, 400);
  EXPECT_NE(unknown.body.find("queryOption中存在未知key: nope"), std::string::npos) << unknown.body;
  Reply malformed = Call("GET", "/ds/dataset/jst/data/" + id + "?query=%7Bbad");
  EXPECT_EQ(malformed.status, 400) << malformed.body;
  // This route reports malformed JSON with the plain code 400, while the list routes above answer
  // 160010006 for the same input.
  EXPECT_EQ(malformed.Json()["code"], 400) << malformed.body;
}

}  // namespace
}  // namespace ds::api
