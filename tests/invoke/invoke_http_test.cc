// Invocation of "db" interfaces end to end: the real data-service over HTTP with the stand-in platform,
// SQLite metadata, and fixture tables in the local PostgreSQL, MariaDB and a SQLite file.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include "auth/token_service.h"
#include "http/test_client.h"
#include "sqldb/db.h"
#include "support/http_upstream.h"
#include "support/process.h"
#include "support/service_process.h"
#include "support/test_env.h"

namespace {

namespace fs = std::filesystem;
using ds::http::testing::Reply;
using ds::http::testing::Send;
using nlohmann::json;

// One external database with the fixture table `items` (id key, name, amount, flag, created).
struct Target {
  std::string dialect;  // "postgres", "mariadb", "sqlite3"
  json setting;         // the "db" group's setting
  // The test's own connection, used to prepare and check rows without going through the service.
  // It is null when opening failed.
  std::shared_ptr<ds::sqldb::DB> db;
  // Known only after the group has been created through the service, so it starts out empty.
  std::string group_id;
};

// Uses EXPECT because an ASSERT cannot be used in a function that returns a value. The failure is
// recorded with its error text and the caller gets null.
std::shared_ptr<ds::sqldb::DB> MustOpen(const std::string& driver, const std::string& dsn) {
  auto db = ds::sqldb::Open(driver, dsn);
  EXPECT_TRUE(db.ok()) << db.error().Text();
  return db.ok() ? *db : nullptr;
}

// Fixture around one service process and three external databases, all created once for the suite.
// Each database is reached in two ways: by the service through a "db" group, and by the test
// through Target::db, so effects of an invocation can be checked independently of the service's
// answers. SetUp restores the rows before each test.
class InvokeHttpTest : public ::testing::Test {
 protected:
  // The order is fixed by what each step needs: the suffix names the databases, the service must
  // answer before groups can be posted, and the tables and groups come last. A fatal failure stops
  // halfway, which the teardown allows for.
  static void SetUpTestSuite() {
    // Part of the names of databases and groups, so that several runs can share the same servers.
    suffix_ = ds::testing::UniqueSuffix();
    // The two Invoke limits are what later tests run into: one second per statement in
    // StatementTimeoutCancelsOnTheServer and 50 rows in RowBoundIsAClearError. Changing them here
    // changes what those tests must expect.
    svc_ = new ds::testing::ServiceProcess(
        {.name = "invoke-http",
         .redis_prefix = "inv:revoked:",
         .app = "  Sources: {SqliteFolder: $DIR}\n  Script: {PackagesDir: " + std::string(DS_SOURCE_DIR) +
                "/packages}\n  Invoke: {StatementTimeoutSec: 1, MaxRows: 50}\n"});
    ASSERT_TRUE(svc_->ok()) << svc_->error();
    dir_ = svc_->dir();
    port_ = svc_->port();
    // Sent with each request made through Call.
    auth_ = {{"Authorization", "Bearer " + svc_->Token("default", "u-invoke")},
             {"Content-Type", "application/json"}};

    // Fixture databases: one of each dialect, named after this run.
    const std::string dbname = "ds_inv_" + suffix_;
    // CREATE DATABASE has to be issued from a session on some existing database, so this one
    // connects to "postgres" and is closed again afterwards.
    auto pg_admin = MustOpen(
        "postgres", "host=" + ds::testing::PgHost() + " port=" + std::to_string(ds::testing::PgPort()) +
                        " user=" + ds::testing::PgUser() + " password=" + ds::testing::PgPassword() +
                        " dbname=postgres sslmode=disable");
    ASSERT_TRUE(pg_admin->Exec("CREATE DATABASE " + dbname).ok());
    pg_admin->Close();
    // Ends in "/", so that either options alone or a database name with options can be appended.
    const std::string my_base = ds::testing::MysqlUser() + ":" + ds::testing::MysqlPassword() + "@tcp(" +
                                ds::testing::MysqlHost() + ":" + std::to_string(ds::testing::MysqlPort()) +
                                ")/";
    auto my_admin = MustOpen("mysql", my_base + "?charset=utf8mb4");
    ASSERT_TRUE(my_admin->Exec("CREATE DATABASE " + dbname + " CHARACTER SET utf8mb4").ok());
    my_admin->Close();

    targets_ = new std::vector<Target>();
    // The setting is what the service will connect with, and the handle beside it is the test's
    // own connection to the same database. The position in the list matters: tests take index 0
    // for PostgreSQL, 1 for MariaDB and 2 for SQLite.
    targets_->push_back(
        {"postgres",
         {{"driverType", "Postgres"},
          {"ip", ds::testing::PgHost()},
          {"port", ds::testing::PgPort()},
          {"username", ds::testing::PgUser()},
          {"password", ds::testing::PgPassword()},
          {"dbName", dbname}},
         MustOpen("postgres",
                  "host=" + ds::testing::PgHost() + " port=" + std::to_string(ds::testing::PgPort()) +
                      " user=" + ds::testing::PgUser() + " password=" + ds::testing::PgPassword() +
                      " dbname=" + dbname + " sslmode=disable"),
         ""});
    // The dialect name and the driver name differ here: tests compare with "mariadb", while the
    // connection is opened with the "mysql" driver.
    targets_->push_back({"mariadb",
                         {{"driverType", "MariaDB"},
                          {"ip", ds::testing::MysqlHost()},
                          {"port", ds::testing::MysqlPort()},
                          {"username", ds::testing::MysqlUser()},
                          {"password", ds::testing::MysqlPassword()},
                          {"dbName", dbname}},
                         MustOpen("mysql", my_base + dbname + "?charset=utf8mb4&parseTime=true"),
                         ""});
    const std::string file = (dir_ / "ext.db").string();
    std::ofstream(file).close();  // sources open an existing SQLite file only
    targets_->push_back(
        {"sqlite3", {{"driverType", "SQLite3"}, {"filePath", file}}, MustOpen("sqlite3", file), ""});
    // Taken by reference, since the group's id is written back into the target at the end of each
    // round.
    for (auto& t : *targets_) {
      // MustOpen has reported the reason already; this stops before the null handle is used.
      ASSERT_NE(t.db, nullptr) << t.dialect;
      // PostgreSQL has no DATETIME type, so the column's type depends on the dialect.
      const std::string created =
          t.dialect == "postgres" ? "TIMESTAMP" : (t.dialect == "mariadb" ? "DATETIME" : "DATETIME");
      auto st = t.db->Exec(
          "CREATE TABLE items (id INTEGER PRIMARY KEY, name VARCHAR(100), amount DECIMAL(10,2), "
          "flag BOOLEAN, created " +
          created + ")");
      ASSERT_TRUE(st.ok()) << t.dialect << ": " << st.error().Text();
      json g = {{"name", "inv-" + t.dialect}, {"type", "db"}, {"setting", t.setting}};
      // The table exists before the group is posted, so the service gets a database that is ready
      // to be queried.
      Reply r = Call("POST", "/ds/group", g);
      ASSERT_EQ(r.status, 200) << t.dialect << ": " << r.body;
      // Interfaces are attached to the group by this id.
      t.group_id = r.Json()["InsertedID"];
    }
  }

  // Undoes the setup in an order that frees the databases first: the service stops, the test's
  // handles close, then the databases are dropped. The null checks cover a setup that ended early.
  static void TearDownTestSuite() {
    // The exit status is part of the test: the service has to end with 0 after all the invocations
    // before it.
    if (svc_) EXPECT_EQ(svc_->Stop(), 0);
    if (targets_) {
      for (auto& t : *targets_)
        if (t.db) t.db->Close();
      delete targets_;
      targets_ = nullptr;
    }
    // Built the same way as in SetUpTestSuite; a difference would leave the databases behind.
    const std::string dbname = "ds_inv_" + suffix_;
    // Opened with Open and not MustOpen, so a server that cannot be reached does not add a failure
    // during cleanup. WITH (FORCE) makes PostgreSQL end sessions still connected, which would
    // otherwise block the drop.
    if (auto pg = ds::sqldb::Open(
            "postgres", "host=" + ds::testing::PgHost() + " port=" + std::to_string(ds::testing::PgPort()) +
                            " user=" + ds::testing::PgUser() + " password=" + ds::testing::PgPassword() +
                            " dbname=postgres sslmode=disable");
        pg.ok()) {
      (void)(*pg)->Exec("DROP DATABASE IF EXISTS " + dbname + " WITH (FORCE)");
      (*pg)->Close();
    }
    if (auto my = ds::sqldb::Open("mysql", ds::testing::MysqlUser() + ":" + ds::testing::MysqlPassword() +
                                               "@tcp(" + ds::testing::MysqlHost() + ":" +
                                               std::to_string(ds::testing::MysqlPort()) + ")/");
        my.ok()) {
      (void)(*my)->Exec("DROP DATABASE IF EXISTS " + dbname);
      (*my)->Close();
    }
    // The process object goes last and the pointer is cleared, as was done for targets_.
    delete svc_;
    svc_ = nullptr;
  }

  // Gives each test the same three rows in each database, so tests may change them freely and run
  // in any order. Row 3 has a name but NULL in the other columns.
  void SetUp() override {
    // The targets are created partway through the suite's setup and may be missing if that stopped
    // before them.
    ASSERT_NE(targets_, nullptr);
    for (auto& t : *targets_) {
      ASSERT_TRUE(t.db->Exec("DELETE FROM items").ok());
      ASSERT_TRUE(t.db->Exec("INSERT INTO items (id, name, amount, flag, created) VALUES "
                             "(1, 'a', 1.50, TRUE, '2024-05-01 00:00:00'), (2, 'b', 2.00, FALSE, "
                             "'2024-05-01 10:20:30'), (3, 'c', NULL, NULL, NULL)")
                      .ok());
    }
  }

  // A null body is sent as an empty one, which suits GET and DELETE. An empty JSON object is
  // different: it is sent as "{}".
  static Reply Call(const std::string& method, const std::string& target, const json& body = nullptr) {
    return Send(port_, method, target, auth_, body.is_null() ? "" : body.dump());
  }
  // Creates an interface of the group under a fresh key and returns the key.
  static std::string Interface(const Target& t, const json& setting) {
    // Keys are fresh for each interface, so tests and the rounds over the dialects do not collide
    // within the one service.
    const std::string key = "k" + ds::testing::UniqueSuffix(10);
    Reply r = Call("POST", "/ds/interface",
                   {{"name", key}, {"key", key}, {"dataGroup", {{"id", t.group_id}}}, {"setting", setting}});
    // Not fatal, since the function must return a value. After a failure the key is returned all
    // the same, and the invocation that follows will fail on it.
    EXPECT_EQ(r.status, 200) << r.body;
    return key;
  }
  // The data is the request body itself, and the interface is chosen by the key in the path.
  static Reply Invoke(const std::string& key, const json& data) { return Call("POST", "/ds/p/" + key, data); }
  // Reads the table through the test's own connection, in id order, so a whole table can be
  // compared with one list.
  static std::vector<std::string> Names(const Target& t) {
    auto r = t.db->Query("SELECT name FROM items ORDER BY id");
    std::vector<std::string> names;
    // A failed query comes back as a single name in angle brackets, so the comparison in the test
    // fails and prints the database's error.
    if (!r.ok()) return {"<" + r.error().Text() + ">"};
    // Expects text in each row; std::get throws for a NULL name.
    for (const auto& row : r->rows) names.push_back(std::get<std::string>(row[0]));
    return names;
  }

  static inline std::string suffix_;
  static inline fs::path dir_;
  static inline int port_ = 0;
  static inline ds::testing::ServiceProcess* svc_ = nullptr;
  static inline ds::http::testing::HeaderList auth_;
  // Held by pointer, so the handles are closed and released in TearDownTestSuite and not at
  // program exit.
  static inline std::vector<Target>* targets_ = nullptr;
};

// The answer of a raw query has four parts that are checked here: the rows, the description of the
// columns, the statement as it ran, and the arguments.
TEST_F(InvokeHttpTest, RawQueryAnswersRowsFieldsAndTheStatement) {
  for (const auto& t : *targets_) {
    SCOPED_TRACE(t.dialect);
    const std::string key =
        Interface(t, {{"sendType", "query"},
                      {"rawMode", true},
                      {"sql",
                       "SELECT id, name, amount, flag, created FROM items WHERE id <= {{max}} "
                       "ORDER BY id"}});
    Reply r = Invoke(key, {{"max", 2}});
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.Header("content-type"), "application/json; charset=utf-8");
    json j = r.Json();
    ASSERT_TRUE(j.is_object()) << r.body;
    // The value was written into the statement's text, as the next check shows with "id <= 2", so
    // there are no arguments to report.
    EXPECT_EQ(j["args"], nullptr);
    EXPECT_EQ(j["sql"], "SELECT id, name, amount, flag, created FROM items WHERE id <= 2 ORDER BY id");
    ASSERT_EQ(j["data"].size(), 2u) << r.body;
    EXPECT_EQ(j["data"][0][0], 1);
    EXPECT_EQ(j["data"][0][1], "a");
    // The DECIMAL value 1.50 arrives as the JSON number 1.5 in each dialect, not as text.
    EXPECT_EQ(j["data"][0][2], 1.5);
    ASSERT_EQ(j["fields"].size(), 5u);
    EXPECT_EQ(j["fields"][0]["originalName"], "id");
    EXPECT_EQ(j["fields"][0]["biType"], "int");
    EXPECT_EQ(j["fields"][1]["biType"], "string");
    EXPECT_EQ(j["fields"][2]["biType"], "float");
    EXPECT_EQ(j["fields"][4]["biType"], "time");
    EXPECT_EQ(j["fields"][4]["originalName"], "created");
    // SQLite stores neither booleans nor dates as types of their own, so the values of these two
    // columns are checked for the other dialects alone.
    if (t.dialect != "sqlite3") {
      EXPECT_EQ(j["data"][0][3], true);
      EXPECT_EQ(j["data"][0][4], "2024-05-01T00:00:00Z");
      EXPECT_EQ(j["fields"][4]["biTypeFmt"], "precision:ms");  // TS2Date is off
    }
  }
}

// Runs insert, upsert and delete in a row on the same table. The steps build on each other: row 4,
// added first, is still expected in the later lists, so their order cannot be changed without
// changing the expectations.
TEST_F(InvokeHttpTest, BuiltStatementsChangeRows) {
  for (const auto& t : *targets_) {
    SCOPED_TRACE(t.dialect);
    // Insert from template values; a conflicting row is ignored.
    const std::string ins = Interface(
        t, {{"sendType", "insert"},
            {"tableName", "items"},
            {"tags", {{{"field", "id"}, {"value", "{{id}}"}}, {{"field", "name"}, {"value", "{{name}}"}}}}});
    // The name holds a single quote, a backslash and double quotes, which the dialects treat
    // differently in literals. It must come back exactly as sent.
    Reply r = Invoke(ins, {{"id", 4}, {"name", "O'Neil \\ \"x\""}});
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.Json()["rowsAffected"], 1) << r.body;
    EXPECT_EQ(r.Json()["rowsAffectedErr"], "");
    // Id 4 is taken, so the call succeeds while the row keeps its first name, as the list below
    // shows.
    r = Invoke(ins, {{"id", 4}, {"name", "again"}});
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(Names(t), (std::vector<std::string>{"a", "b", "c", "O'Neil \\ \"x\""}));
    // A boolean value cannot be inserted.
    r = Invoke(ins, {{"id", true}, {"name", "n"}});
    // The refusal comes as an error answer with a code, in contrast to the conflict above, which
    // counts as success.
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.Json()["code"], 160030052) << r.body;

    // Upsert: a new key inserts, an existing key updates.
    const std::string up = Interface(t, {{"sendType", "update"},
                                         {"tableName", "items"},
                                         {"tags",
                                          {{{"field", "id"}, {"value", "{{id}}"}, {"isPrimaryKey", true}},
                                           {{"field", "name"}, {"value", "{{name}}"}}}}});
    // Id 2 exists, so its name becomes "bb". Id 5 in the next call does not, so a row "e" is
    // added. The tag marked isPrimaryKey decides which of the two happens.
    r = Invoke(up, {{"id", 2}, {"name", "bb"}});
    ASSERT_EQ(r.status, 200) << r.body;
    r = Invoke(up, {{"id", 5}, {"name", "e"}});
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(Names(t), (std::vector<std::string>{"a", "bb", "c", "O'Neil \\ \"x\"", "e"}));
    // The key is the only tag, so no column remains to be updated, and the statement is refused
    // instead of being run without effect.
    const std::string only_key =
        Interface(t, {{"sendType", "update"},
                      {"tableName", "items"},
                      {"tags", {{{"field", "id"}, {"value", 1}, {"isPrimaryKey", true}}}}});
    r = Invoke(only_key, json::object());
    EXPECT_EQ(r.Json()["code"], 160030052) << r.body;
    EXPECT_NE(r.body.find("没有数据，无法更新"), std::string::npos) << r.body;

    // Delete: OR of two conditions, then everything.
    const std::string del_or =
        Interface(t, {{"sendType", "delete"},
                      {"tableName", "items"},
                      {"exOr", true},
                      {"tags",
                       {{{"field", "id"}, {"value", "{{id}}"}},
                        {{"field", "name"}, {"value", "{{name}}"}, {"operator", "eq"}}}}});
    // Row 1 is named "a" and "e" belongs to row 5, so the two conditions hit two different rows.
    // Joined with AND they would match none. One tag names the operator "eq" and the other gives
    // none; both compare for equality.
    r = Invoke(del_or, {{"id", 1}, {"name", "e"}});
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.Json()["rowsAffected"], 2) << r.body;
    EXPECT_EQ(Names(t), (std::vector<std::string>{"bb", "c", "O'Neil \\ \"x\""}));
    // An interface without tags has no conditions, so its delete empties the table.
    const std::string del_all = Interface(t, {{"sendType", "delete"}, {"tableName", "items"}});
    r = Invoke(del_all, json::object());
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(Names(t), std::vector<std::string>{});
  }
}

// Values that contain quotes, comments and SQL must stay values, in quoted and unquoted places of
// a raw statement and in a built one.
TEST_F(InvokeHttpTest, HostileValuesLeaveTheStatementUnchanged) {
  for (const auto& t : *targets_) {
    SCOPED_TRACE(t.dialect);
    const std::string by_name = Interface(
        t, {{"sendType", "query"}, {"rawMode", true}, {"sql", "SELECT id FROM items WHERE name = '{{s}}'"}});
    // Each text tries to end the literal it is placed in, some with a backslash before the quote,
    // which matters where the backslash is an escape character. Taken as plain names they match no
    // row, so any row in the answer would mean that the condition was altered.
    for (const char* hostile :
         {"x' OR '1'='1", "x\\' OR 1=1 -- ", "x\\'; DELETE FROM items; -- ", "a\" OR \"1\"=\"1"}) {
      Reply r = Invoke(by_name, {{"s", hostile}});
      ASSERT_EQ(r.status, 200) << hostile << ": " << r.body;
      EXPECT_EQ(r.Json()["data"], json::array()) << hostile;
    }
    const std::string by_id = Interface(
        t, {{"sendType", "query"}, {"rawMode", true}, {"sql", "SELECT id FROM items WHERE id = {{id}}"}});
    Reply r = Invoke(by_id, {{"id", "0 OR 1=1"}});
    // No quotes surround the template here, so what becomes of a text compared with a number
    // depends on the dialect. An error is accepted; a successful answer must have no rows,
    // although the text contains 1=1.
    if (r.status == 200) EXPECT_EQ(r.Json()["data"], json::array()) << r.body;
    // The same interface with a real number still finds its row.
    r = Invoke(by_id, {{"id", 2}});
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.Json()["data"], json::array({json::array({2})}));
    // Deletes bind their values.
    const std::string del = Interface(t, {{"sendType", "delete"},
                                          {"tableName", "items"},
                                          {"tags", {{{"field", "name"}, {"value", "{{s}}"}}}}});
    r = Invoke(del, {{"s", "x' OR '1'='1"}});
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.Json()["rowsAffected"], 0);
    // All three rows are left, which covers this delete and also the DELETE hidden in one of the
    // names above.
    EXPECT_EQ(Names(t).size(), 3u);
  }
}

TEST_F(InvokeHttpTest, ScriptsReshapeDataAndResults) {
  // The scripts run the same way for each dialect, so one database is enough; this is PostgreSQL.
  const Target& t = targets_->front();
  const json query = {
      {"sendType", "query"}, {"rawMode", true}, {"sql", "SELECT name FROM items WHERE id = {{id}}"}};
  // Takes the setting by value, so query itself stays without a script for the next use.
  auto with = [&](json s, const char* key, const char* script) {
    s[key] = script;
    return s;
  };
  // Input script: the returned value becomes the data.
  std::string key = Interface(t, with(query, "inputScript", "function handler(d) { return {id: d.n + 1}; }"));
  // The script turns n = 1 into id = 2, which selects "b". The statement is rendered with the
  // script's result, not with the data sent.
  Reply r = Invoke(key, {{"n", 1}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.Json()["data"], json::array({json::array({"b"})}));
  // Output scripts: a number is answered as JSON, an object as its JSON bytes, a boolean is refused.
  key = Interface(t, with(query, "outputScript", "function handler(res) { return 42; }"));
  r = Invoke(key, {{"id", 1}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.Json(), 42);
  key =
      Interface(t, with(query, "outputScript", "function handler(res) { return {first: res.data[0][0]}; }"));
  r = Invoke(key, {{"id", 1}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.Json(), json({{"first", "a"}}));
  key = Interface(t, with(query, "outputScript", "function handler(res) { return true; }"));
  r = Invoke(key, {{"id", 1}});
  EXPECT_EQ(r.status, 400);
  // The script itself ran without error; what is refused is the type of its result. This has a
  // code different from that of a script that throws, checked below.
  EXPECT_EQ(r.Json()["code"], 160030043) << r.body;
  key = Interface(t, with(query, "outputScript", "function handler(res) { throw new Error('boom'); }"));
  EXPECT_EQ(Invoke(key, {{"id", 1}}).Json()["code"], 160030042);
  // A script without handler changes nothing.
  key = Interface(t, with(query, "inputScript", "var x = 1;"));
  r = Invoke(key, {{"id", 3}});
  EXPECT_EQ(r.Json()["data"], json::array({json::array({"c"})})) << r.body;

  // The engines prepared and the runs, failed ones apart, are in the metrics.
  const std::string metrics = Send(port_, "GET", "/metrics").body;
  // Finds the line that starts with the full series name and returns its value. The 2 added to the
  // length skips the newline and the blank around the name. A missing series gives -1, which fails
  // each of the lower bounds below.
  auto series = [&](const std::string& name) {
    const auto at = metrics.find("\n" + name + " ");
    return at == std::string::npos ? -1.0 : std::stod(metrics.substr(at + name.size() + 2));
  };
  // Five scripts with a handler were used above. The bounds are minimums, as other tests share the
  // service and its counters.
  EXPECT_GE(series("ds_script_engines_prepared_total{result=\"ok\"}"), 5) << metrics;
  // The four good runs are the input script and the ones returning 42, an object and true; the
  // boolean was refused after its run. The throwing script is the one expected under "error".
  EXPECT_GE(series("ds_script_run_duration_seconds_count{result=\"ok\"}"), 4) << metrics;
  EXPECT_GE(series("ds_script_run_duration_seconds_count{result=\"error\"}"), 1) << metrics;
  EXPECT_GE(series("ds_script_engines"), 1) << metrics;
}

// An interface's own script is used first and the group's when the interface has none. Each script
// forces a different id, so the name returned tells which one ran.
TEST_F(InvokeHttpTest, GroupScriptIsTheFallback) {
  const Target& t = (*targets_)[2];
  json setting = t.setting;
  setting["inputScript"] = "function handler(d) { return {id: 3}; }";
  Reply r =
      Call("POST", "/ds/group", {{"name", "inv-script-" + suffix_}, {"type", "db"}, {"setting", setting}});
  ASSERT_EQ(r.status, 200) << r.body;
  // Copies the target and swaps the group's id, so that Interface attaches to the new group, which
  // uses the same SQLite file.
  Target g = t;
  g.group_id = r.Json()["InsertedID"];
  const json query = {
      {"sendType", "query"}, {"rawMode", true}, {"sql", "SELECT name FROM items WHERE id = {{id}}"}};
  r = Invoke(Interface(g, query), {{"id", 1}});
  ASSERT_EQ(r.status, 200) << r.body;
  // Id 1 was sent, but the group's script returns id 3.
  EXPECT_EQ(r.Json()["data"], json::array({json::array({"c"})}));
  json own = query;
  own["inputScript"] = "function handler(d) { return {id: 2}; }";
  // Now the interface's script decides, and row 2 is returned.
  r = Invoke(Interface(g, own), {{"id", 1}});
  EXPECT_EQ(r.Json()["data"], json::array({json::array({"b"})})) << r.body;
  // An empty script counts as having none, so the group's script applies again.
  own["inputScript"] = "";
  r = Invoke(Interface(g, own), {{"id", 1}});
  EXPECT_EQ(r.Json()["data"], json::array({json::array({"c"})})) << r.body;
}

TEST_F(InvokeHttpTest, UnknownKeyAndOperationLog) {
  Reply r = Invoke("no-such-key-" + suffix_, json::object());
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.Json()["code"], 160030006) << r.body;
  // "%25" is an encoded percent sign, so the decoded key is "bad%zzkey". It gets an error of its
  // own, distinct from the one for a well-formed key that does not exist.
  EXPECT_EQ(Call("POST", "/ds/p/bad%25zzkey", json::object()).Json()["code"], 160030001);

  const std::string key =
      Interface(targets_->front(), {{"sendType", "query"}, {"rawMode", true}, {"sql", "SELECT 1"}});
  ASSERT_EQ(Invoke(key, json::object()).status, 200);
  bool found = false;
  // The log entry may arrive after the answer, so this looks up to 100 times with 50 ms between,
  // about five seconds in all.
  for (int i = 0; i < 100 && !found; ++i) {
    // Key and operation text must be in the same entry; the unique key keeps the entries of other
    // tests from matching.
    for (const auto& e : svc_->stub().Logs())
      if (e.dump().find(key) != std::string::npos && e.dump().find("运行数据接口") != std::string::npos)
        found = true;
    if (!found) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(found) << "IF_EXEC_LOG entry for " << key;
}

TEST_F(InvokeHttpTest, StatementTimeoutCancelsOnTheServer) {
  const Target& pg = (*targets_)[0];
  const Target& my = (*targets_)[1];
  // The alias names this run's statements, so runs elsewhere on the shared servers are not counted.
  const std::string tag = "slept_" + suffix_;
  // The pairs hold pointers, so the targets are not copied with their handles. Each statement
  // would sleep for 20 seconds, far beyond the service's limit of one.
  for (const auto& [t, sql] :
       {std::pair{&pg, "SELECT pg_sleep(20) AS " + tag}, std::pair{&my, "SELECT SLEEP(20) AS " + tag}}) {
    SCOPED_TRACE(t->dialect);
    const std::string key = Interface(*t, {{"sendType", "query"}, {"rawMode", true}, {"sql", sql}});
    const auto start = std::chrono::steady_clock::now();
    Reply r = Invoke(key, json::object());
    // Half of the sleep: loose enough for a slow machine, yet impossible to meet if the service
    // waited for the statement to finish.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.Json()["code"], 160030054) << r.body;
    EXPECT_NE(r.body.find("取消"), std::string::npos) << r.body;
    // Nothing of it is left running on the server (a killed statement may take a moment to leave the
    // server's list; it must be gone well before its 20 s would have ended).
    const std::string count =
        t->dialect == "postgres"
            ? "SELECT count(*) FROM pg_stat_activity WHERE state = 'active' AND query LIKE '%" + tag +
                  "%' AND pid <> pg_backend_pid()"
            : "SELECT count(*) FROM information_schema.PROCESSLIST WHERE INFO LIKE '%" + tag +
                  "%' AND ID <> CONNECTION_ID() AND COMMAND <> 'Killed'";
    // Starts at a value other than 0, so the loop makes at least one query and a count that was
    // never taken cannot pass.
    std::int64_t running = -1;
    for (int i = 0; i < 50 && running != 0; ++i) {
      if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
      // The counting statement contains the tag itself, which is why it leaves out its own
      // session. It runs on the test's connection, so it sees the server's view and not the
      // service's.
      auto left = t->db->Query(count);
      ASSERT_TRUE(left.ok()) << left.error().Text();
      running = std::get<std::int64_t>(left->rows[0][0]);
    }
    EXPECT_EQ(running, 0);
  }
}

// Depends on the order of its steps: the group is posted first, its database is created
// afterwards, and the invocation comes last.
TEST_F(InvokeHttpTest, FirstUseOpensTheConnection) {
  // A group whose database does not exist yet is stored without a pooled connection; once the
  // database exists, the first invocation opens and stores it.
  const std::string late = "ds_inv_" + suffix_ + "_late";
  json setting = targets_->front().setting;
  setting["dbName"] = late;
  Reply r =
      Call("POST", "/ds/group", {{"name", "inv-late-" + suffix_}, {"type", "db"}, {"setting", setting}});
  // Storing the group succeeds although its database cannot be reached at this time.
  ASSERT_EQ(r.status, 200) << r.body;
  Target g = targets_->front();
  g.group_id = r.Json()["InsertedID"];
  // The statement returns the name of the database it runs in, so the answer proves that the new
  // connection goes to the late one.
  const std::string key =
      Interface(g, {{"sendType", "query"}, {"rawMode", true}, {"sql", "SELECT current_database()"}});
  auto admin = MustOpen("postgres",
                        "host=" + ds::testing::PgHost() + " port=" + std::to_string(ds::testing::PgPort()) +
                            " user=" + ds::testing::PgUser() + " password=" + ds::testing::PgPassword() +
                            " dbname=postgres sslmode=disable");
  ASSERT_TRUE(admin->Exec("CREATE DATABASE " + late).ok());
  r = Invoke(key, json::object());
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.Json()["data"], json::array({json::array({late})})) << r.body;
  // The group goes, and with it the connection, before its database.
  (void)Call("DELETE", "/ds/group/" + g.group_id);
  (void)admin->Exec("DROP DATABASE IF EXISTS " + late + " WITH (FORCE)");
  admin->Close();
}

// The statement yields exactly n rows, which allows a test right at the limit: 50 rows pass and 51
// fail. The failure is an error answer; the list is not shortened to 50 without a word.
TEST_F(InvokeHttpTest, RowBoundIsAClearError) {
  const std::string key =
      Interface(targets_->front(),
                {{"sendType", "query"}, {"rawMode", true}, {"sql", "SELECT generate_series(1, {{n}}) AS n"}});
  Reply r = Invoke(key, {{"n", 50}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.Json()["data"].size(), 50u);
  r = Invoke(key, {{"n", 51}});
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.Json()["code"], 160030054) << r.body;
  EXPECT_NE(r.body.find("上限"), std::string::npos) << r.body;
}

// An "http" group end to end: the upstream's status and headers relayed, the token fetched once and
// cached, and fetched again after the interface changed.
TEST_F(InvokeHttpTest, HttpInterfaceRelaysUpstreamAndCachesItsToken) {
  // Declared before the upstream, whose handler refers to it, so it outlives the handler.
  std::atomic<int> fetches{0};
  ds::testing::HttpUpstream upstream(
      [&](const ds::testing::UpstreamRequest& r) -> ds::testing::UpstreamAnswer {
        if (r.Path() == "/token") return {200, {}, "tok-" + std::to_string(++fetches)};
        // The answer repeats the token it was called with, so the body of an invocation shows
        // which token was used. Status 202 is unusual enough to show that it was relayed.
        return {202, {{"Content-Type", "text/plain"}, {"X-Upstream", "yes"}}, "auth=" + r.Header("X-Token")};
      });
  Reply g =
      Call("POST", "/ds/group",
           {{"name", "inv-http-" + suffix_}, {"type", "http"}, {"setting", {{"baseUrl", upstream.Base()}}}});
  ASSERT_EQ(g.status, 200) << g.body;
  const std::string key = "h" + ds::testing::UniqueSuffix(10);
  // No extraction script is set, so the text answered by "/token" is the token itself. It may be
  // reused for 60 seconds, longer than the two calls below should take.
  json setting = {{"url", "/items/{{id}}"},
                  {"authorization",
                   {{"type", "DynamicToken"},
                    {"data",
                     {{"key", "X-Token"},
                      {"addTo", "Header"},
                      {"tokenRequestSetting", {{"url", "/token"}, {"expire", 60}}}}}}}};
  // Posted directly and not through Interface, because that returns the key, and the change below
  // needs the id.
  Reply c = Call(
      "POST", "/ds/interface",
      {{"name", key}, {"key", key}, {"dataGroup", {{"id", g.Json()["InsertedID"]}}}, {"setting", setting}});
  ASSERT_EQ(c.status, 200) << c.body;
  const std::string id = c.Json()["InsertedID"];

  // The second round must get the same token as the first, with the count of fetches staying at 1.
  for (int i = 0; i < 2; ++i) {
    Reply r = Invoke(key, {{"id", 7}});
    EXPECT_EQ(r.status, 202) << r.body;
    EXPECT_EQ(r.body, "auth=tok-1");
    EXPECT_EQ(r.Header("x-upstream"), "yes");
    EXPECT_EQ(r.Header("content-type"), "text/plain");
  }
  EXPECT_EQ(upstream.Last().Path(), "/items/7");
  EXPECT_EQ(fetches, 1);

  // The change has nothing to do with the authorization, yet the stored token is given up when the
  // interface is saved, and the next call carries "tok-2".
  setting["timeout"] = 10;
  Reply u = Call("PATCH", "/ds/interface/" + id, {{"setting", setting}});
  ASSERT_EQ(u.status, 200) << u.body;
  Reply r = Invoke(key, {{"id", 7}});
  EXPECT_EQ(r.body, "auth=tok-2");
  EXPECT_EQ(fetches, 2);

  // Invocations are counted per group kind, never per key.
  const std::string metrics = Send(port_, "GET", "/metrics").body;
  // The search text ends with the blank before the value, so the series must be there with exactly
  // these labels, whatever its count.
  EXPECT_NE(metrics.find("ds_invocations_total{kind=\"http\",result=\"ok\"} "), std::string::npos) << metrics;
  EXPECT_NE(metrics.find("ds_invocation_duration_seconds_count{kind=\"http\",result=\"ok\"} "),
            std::string::npos);
  // A label for each key would add a new series with each interface, so the key must not appear
  // anywhere in the metrics.
  EXPECT_EQ(metrics.find(key), std::string::npos);
}

}  // namespace
