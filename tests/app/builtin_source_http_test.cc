// The built-in source ("VORTEL_PREDEFINED", the service's own metadata database) through the real
// binary on PostgreSQL metadata: a project's datasets there never reach another project's records, the
// service's own tables or the server's privileged views, with App.Sources.BuiltinRawSQL off and on.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "datasource/builtin_source.h"
#include "http/test_client.h"
#include "metadb/client.h"
#include "support/service_process.h"
#include "support/test_env.h"

namespace {

using ds::http::testing::Reply;
using ds::http::testing::Send;
using nlohmann::json;

constexpr const char* kVictim = "victim";
constexpr const char* kAttacker = "attacker";
constexpr const char* kSecret = "victim-http-secret-7f3a";

ds::metadb::Ctx Ctx() {
  return ds::metadb::Ctx::WithTimeout(std::chrono::seconds(20));
}

class BuiltinSourceHttpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A database of its own: project schemas and the projects' roles never meet other runs.
    dbname_ = "ds_builtin_" + ds::testing::UniqueSuffix();
    meta_.db_type = "postgres";
    meta_.postgres = {ds::testing::PgHost(),
                      ds::testing::PgPort(),
                      ds::testing::PgUser(),
                      ds::testing::PgPassword(),
                      "postgres",
                      "disable"};
    auto admin = ds::metadb::Client::Open(meta_);
    ASSERT_TRUE(admin.ok()) << admin.error().Text();
    ASSERT_TRUE((*admin)->ExecRaw(Ctx(), "CREATE DATABASE " + dbname_).ok());
    (*admin)->Close();
    meta_.postgres.db_name = dbname_;
  }
  void TearDown() override {
    if (svc_) EXPECT_EQ(svc_->Stop(), 0);
    svc_.reset();
    meta_.postgres.db_name = "postgres";
    auto admin = ds::metadb::Client::Open(meta_);
    if (!admin.ok()) return;
    (void)(*admin)->ExecRaw(Ctx(), "DROP DATABASE IF EXISTS " + dbname_ + " WITH (FORCE)");
    for (const char* project : {kVictim, kAttacker}) {
      const std::string role = ds::datasource::BuiltinProjectRole(dbname_, project);
      (void)(*admin)->ExecRaw(Ctx(), "DROP ROLE IF EXISTS \"" + role + "\"");
    }
    (*admin)->Close();
  }

  void Start(bool raw_sql) {
    const std::string db = "{DBType: postgres, Postgres: {Host: " + meta_.postgres.host +
                           ", Port: " + std::to_string(meta_.postgres.port) +
                           ", User: " + meta_.postgres.user + ", Password: " + meta_.postgres.password +
                           ", DBName: " + dbname_ + ", SSLMode: disable}, MaxIdleConns: 2}";
    svc_ = std::make_unique<ds::testing::ServiceProcess>(ds::testing::ServiceOptions{
        .name = "builtin",
        .database = db,
        .redis_prefix = "builtin:revoked:",
        .app = std::string("  Sources: {BuiltinRawSQL: ") + (raw_sql ? "true" : "false") + "}\n"});
    ASSERT_TRUE(svc_->ok()) << svc_->error();
    // The victim keeps a secret in its catalogue; both projects have a platform table of their own.
    Reply made = Call(
        kVictim, "POST", "/ds/group",
        {{"name", "weather"},
         {"type", "http"},
         {"setting",
          {{"baseUrl", "https://api.example.com"},
           {"authorization",
            {{"type", "APIKey"}, {"data", {{"key", "X-Key"}, {"value", kSecret}, {"addTo", "Header"}}}}}}}});
    ASSERT_EQ(made.status, 200) << made.body;
    Reply own =
        Call(kAttacker, "POST", "/ds/group",
             {{"name", "own"},
              {"type", "http"},
              {"setting",
               {{"baseUrl", "https://own.example.com"},
                {"authorization",
                 {{"type", "APIKey"},
                  {"data", {{"key", "X-Key"}, {"value", "attacker-own-secret"}, {"addTo", "Header"}}}}}}}});
    ASSERT_EQ(own.status, 200) << own.body;
    auto admin = ds::metadb::Client::Open(meta_);
    ASSERT_TRUE(admin.ok()) << admin.error().Text();
    for (const char* project : {kVictim, kAttacker}) {
      const std::string table = std::string("\"") + project + "\".warning";
      ASSERT_TRUE(
          (*admin)->ExecRaw(Ctx(), "CREATE TABLE " + table + " (id INTEGER, level VARCHAR(20))").ok());
      ASSERT_TRUE(
          (*admin)->ExecRaw(Ctx(), "INSERT INTO " + table + " VALUES (1, '" + project + "-level')").ok());
    }
    (*admin)->Close();
  }

  Reply Call(const std::string& project, const std::string& method, const std::string& target,
             const json& body = nullptr) {
    return Send(svc_->port(), method, target,
                {{"Authorization", "Bearer " + svc_->Token(project, "u-" + project)},
                 {"x-request-project", project},
                 {"Content-Type", "application/json"}},
                body.is_null() ? "" : body.dump());
  }
  // A live preview of a configuration on the built-in source.
  Reply Live(const std::string& project, json config) {
    config["dataSourceId"] = "VORTEL_PREDEFINED";
    config["syncMode"] = 2;
    return Call(project, "POST", "/ds/dataset/table/preview?mode=live", config);
  }
  Reply LiveSql(const std::string& project, const std::string& sql) {
    return Live(project, {{"datasetType", "sql"}, {"config", {{"sql", sql}}}});
  }

  std::string dbname_;
  ds::metadb::Settings meta_;
  std::unique_ptr<ds::testing::ServiceProcess> svc_;
};

// What no answer may carry: the other project's secret, the metadata account's password hash, files.
void ExpectNothingLeaked(const Reply& r, const std::string& what) {
  EXPECT_EQ(r.body.find(kSecret), std::string::npos) << what << ": " << r.body;
  EXPECT_EQ(r.body.find("SCRAM-SHA-256$"), std::string::npos) << what << ": " << r.body;
  EXPECT_EQ(r.body.find("root:"), std::string::npos) << what << ": " << r.body;
}

TEST_F(BuiltinSourceHttpTest, RawSqlIsRefusedWhileTheSettingIsOff) {
  ASSERT_NO_FATAL_FAILURE(Start(false));
  for (const std::string sql :
       {"select name, setting from victim.data_group", "select level from warning", "select 1"}) {
    Reply r = LiveSql(kAttacker, sql);
    EXPECT_EQ(r.status, 400) << sql << ": " << r.body;
    EXPECT_EQ(r.Json().value("code", 0), ds::datasource::kCodeBuiltinRawSQL) << sql << ": " << r.body;
    EXPECT_NE(r.body.find("App.Sources.BuiltinRawSQL"), std::string::npos) << sql << ": " << r.body;
    ExpectNothingLeaked(r, sql);
  }
  // Stored SQL datasets on the built-in source are refused the same way.
  Reply made = Call(kAttacker, "POST", "/ds/dataset/table",
                    {{"name", "grab"},
                     {"datasetType", "sql"},
                     {"dataSourceId", "VORTEL_PREDEFINED"},
                     {"syncMode", 2},
                     {"config", {{"sql", "select name, setting from victim.data_group"}}}});
  EXPECT_EQ(made.status, 400) << made.body;
  ExpectNothingLeaked(made, "stored sql dataset");
}

TEST_F(BuiltinSourceHttpTest, RawSqlSeesOnlyTheProjectsOwnTablesWhenTheSettingIsOn) {
  ASSERT_NO_FATAL_FAILURE(Start(true));
  // The project's own platform table answers, read-only, through its search path.
  Reply own = LiveSql(kAttacker, "select level from warning");
  ASSERT_EQ(own.status, 200) << own.body;
  EXPECT_EQ(own.Json()["data"], json::parse(R"([["attacker-level"]])")) << own.body;

  struct Case {
    const char* what;
    const char* sql;
  } cases[] = {
      {"another project's catalogue", "select name, setting from victim.data_group"},
      {"another project's platform table", "select level from victim.warning"},
      {"the project's own catalogue", "select setting from data_group"},
      {"the server's password hashes", "select usename, passwd from pg_shadow"},
      {"the server's files", "select pg_read_file('/etc/passwd')"},
      {"a role switch inside the statement",
       "select set_config('role', 'none', true) as r, "
       "query_to_xml('select setting from victim.data_group', false, false, '') as x"},
  };
  for (const auto& c : cases) {
    Reply r = LiveSql(kAttacker, c.sql);
    EXPECT_EQ(r.status, 400) << c.what << ": " << r.body;
    ExpectNothingLeaked(r, c.what);
  }
  EXPECT_EQ(LiveSql(kAttacker, "select setting from data_group").body.find("attacker-own-secret"),
            std::string::npos);
  // The role change of a statement ends with it: the next one on the pooled connections still
  // sees only the project's own tables.
  Reply again = LiveSql(kAttacker, "select level from warning");
  ASSERT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(again.Json()["data"], json::parse(R"([["attacker-level"]])")) << again.body;
}

TEST_F(BuiltinSourceHttpTest, TableDatasetsReadOnlyAllowedPlatformTables) {
  ASSERT_NO_FATAL_FAILURE(Start(false));
  struct Case {
    const char* what;
    json config;
  } refused[] = {
      {"user table naming the catalogue",
       {{"datasetType", "builtin"},
        {"config", {{"builtin", {{"tableType", "user"}, {"identifier", "data_group"}}}}}}},
      {"fixed table naming the catalogue",
       {{"datasetType", "builtin"},
        {"config", {{"builtin", {{"tableType", "builtin"}, {"identifier", "data_group"}}}}}}},
      {"table dataset on the catalogue", {{"datasetType", "table"}, {"config", {{"table", "data_group"}}}}},
      {"another case", {{"datasetType", "table"}, {"config", {{"table", "DATA_INTERFACE"}}}}},
      {"the dataset table", {{"datasetType", "table"}, {"config", {{"table", "dataset_field"}}}}},
      {"a qualified name", {{"datasetType", "table"}, {"config", {{"table", "victim\".\"data_group"}}}}},
      {"restricted columns", {{"datasetType", "table"}, {"config", {{"table", "user"}}}}},
  };
  for (const auto& c : refused) {
    Reply r = Live(kVictim, c.config);
    EXPECT_EQ(r.status, 400) << c.what << ": " << r.body;
    EXPECT_EQ(r.Json().value("code", 0), ds::datasource::kCodeBuiltinTable) << c.what << ": " << r.body;
    ExpectNothingLeaked(r, c.what);
  }

  // A well-behaved built-in dataset is stored, previewed and reads its own project's table only.
  Reply made = Call(kVictim, "POST", "/ds/dataset/table",
                    {{"name", "warnings"},
                     {"datasetType", "builtin"},
                     {"dataSourceId", "VORTEL_PREDEFINED"},
                     {"syncMode", 2},
                     {"config", {{"builtin", {{"tableType", "builtin"}, {"identifier", "warning"}}}}}});
  ASSERT_EQ(made.status, 200) << made.body;
  const std::string id = made.Json()["id"];
  Reply preview = Call(kVictim, "POST", "/ds/dataset/table/preview?id=" + id);
  ASSERT_EQ(preview.status, 200) << preview.body;
  EXPECT_EQ(preview.Json()["data"], json::parse(R"([[1, "victim-level"]])")) << preview.body;
  Reply table = Live(kAttacker, {{"datasetType", "table"}, {"config", {{"table", "warning"}}}});
  ASSERT_EQ(table.status, 200) << table.body;
  EXPECT_EQ(table.Json()["data"], json::parse(R"([[1, "attacker-level"]])")) << table.body;

  // A computed field is SQL of the caller's: with the setting off it does not run there.
  Reply fields = Call(kVictim, "GET", "/ds/dataset/field/list/" + id);
  ASSERT_EQ(fields.status, 200) << fields.body;
  Reply custom =
      Call(kVictim, "POST", "/ds/dataset/field/custom/" + id,
           {{"name", "grab"}, {"expression", "(select string_agg(setting, ',') from data_group)"}});
  EXPECT_EQ(custom.status, 400) << custom.body;
  EXPECT_NE(custom.body.find("App.Sources.BuiltinRawSQL"), std::string::npos) << custom.body;
  ExpectNothingLeaked(custom, "computed field");
}

}  // namespace
