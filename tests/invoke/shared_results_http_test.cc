// Shared query results through the real binary on the local PostgreSQL: identical queries running at
// once run once (counted by a sequence the statement advances), results kept for an interface's
// lifetime answer with X-Cache, and none of it crosses projects, outlives a change or touches writes.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "http/test_client.h"
#include "sqldb/db.h"
#include "support/external_dbs.h"
#include "support/service_process.h"
#include "support/test_env.h"

namespace {

using ds::http::testing::Reply;
using ds::http::testing::Send;
using nlohmann::json;

class SharedResultsHttpTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    db_name_ = "ds_shared_" + ds::testing::UniqueSuffix();
    auto admin = ds::sqldb::Open("postgres", ds::testing::PgDsn("postgres"));
    ASSERT_TRUE(admin.ok());
    ASSERT_TRUE((*admin)->Exec("CREATE DATABASE " + db_name_).ok());
    (*admin)->Close();
    auto db = ds::sqldb::Open("postgres", ds::testing::PgDsn(db_name_));
    ASSERT_TRUE(db.ok());
    db_ = *db;
    ASSERT_TRUE(db_->Exec("CREATE SEQUENCE runs").ok());
    ASSERT_TRUE(db_->Query("SELECT nextval('runs')").ok());  // from now on last_value counts the runs
    ASSERT_TRUE(db_->Exec("CREATE TABLE writes (v INTEGER)").ok());
    // Twenty callers of one project at once: room for all of them to run or wait together.
    svc_ = new ds::testing::ServiceProcess({.name = "shared-results",
                                            .app = "  Invoke: {MaxConcurrentPerProject: 32, "
                                                   "MaxQueuedPerProject: 64}\n  Preview: {CacheSec: 60}\n"});
    ASSERT_TRUE(svc_->ok()) << svc_->error();
  }
  static void TearDownTestSuite() {
    delete svc_;
    svc_ = nullptr;
    if (db_) db_->Close();
    if (auto admin = ds::sqldb::Open("postgres", ds::testing::PgDsn("postgres")); admin.ok()) {
      (void)(*admin)->Exec("DROP DATABASE IF EXISTS " + db_name_ + " WITH (FORCE)");
      (*admin)->Close();
    }
  }

  static Reply Call(const std::string& project, const std::string& method, const std::string& target,
                    const json& body = nullptr, ds::http::testing::HeaderList extra = {}) {
    ds::http::testing::HeaderList h = {{"Authorization", "Bearer " + svc_->Token(project, "u-shared")},
                                       {"Content-Type", "application/json"},
                                       {"X-Request-Project", project}};
    h.insert(h.end(), extra.begin(), extra.end());
    return Send(svc_->port(), method, target, h, body.is_null() ? "" : body.dump());
  }
  // A group over the test database in `project`; its id.
  static std::string Group(const std::string& project, const std::string& name) {
    Reply g = Call(project, "POST", "/ds/group",
                   {{"name", "shared-" + name},
                    {"type", "db"},
                    {"setting",
                     {{"driverType", "Postgres"},
                      {"ip", ds::testing::PgHost()},
                      {"port", ds::testing::PgPort()},
                      {"username", ds::testing::PgUser()},
                      {"password", ds::testing::PgPassword()},
                      {"dbName", db_name_}}}});
    EXPECT_EQ(g.status, 200) << g.body;
    return g.Json().value("InsertedID", "");
  }
  // A group over the test database in `project` and an interface of it; the interface's id.
  static std::string Interface(const std::string& project, const std::string& key, const json& setting) {
    Reply i = Call(
        project, "POST", "/ds/interface",
        {{"name", key}, {"key", key}, {"dataGroup", {{"id", Group(project, key)}}}, {"setting", setting}});
    EXPECT_EQ(i.status, 200) << i.body;
    return i.Json().value("InsertedID", "");
  }
  static json Query(const std::string& sql, int ttl = 0) {
    json s = {{"sendType", "query"}, {"rawMode", true}, {"sql", sql}};
    if (ttl > 0) s["cache"] = {{"ttlSec", ttl}};
    return s;
  }
  static int64_t Runs() {
    auto r = db_->Query("SELECT last_value FROM runs");
    return r.ok() ? std::get<int64_t>(r->rows.at(0).at(0)) : -1;
  }
  // The `n` of an answer: the value the sequence had when its statement ran.
  static json N(const Reply& r) { return r.Json().value("data", json::array()).at(0).at(0); }

  // `calls` run at once, each from its own thread; their answers in order.
  static std::vector<Reply> AtOnce(const std::vector<std::function<Reply()>>& calls) {
    std::vector<Reply> out(calls.size());
    std::vector<std::thread> threads;
    for (size_t i = 0; i < calls.size(); ++i) threads.emplace_back([&, i] { out[i] = calls[i](); });
    for (auto& t : threads) t.join();
    return out;
  }

  static inline std::string db_name_;
  static inline std::shared_ptr<ds::sqldb::DB> db_;
  static inline ds::testing::ServiceProcess* svc_ = nullptr;
};

constexpr const char* kSlowRun = "SELECT nextval('runs') AS n FROM pg_sleep(0.5)";

TEST_F(SharedResultsHttpTest, IdenticalQueriesAtOnceRunOncePerProject) {
  Interface("default", "slow", Query(kSlowRun));
  Interface("other", "slow", Query(kSlowRun));  // the same key and statement in another project
  const int64_t before = Runs();
  std::vector<std::function<Reply()>> calls;
  for (int i = 0; i < 20; ++i)
    calls.push_back([] { return Call("default", "POST", "/ds/p/slow", json::object()); });
  for (int i = 0; i < 5; ++i)
    calls.push_back([] { return Call("other", "POST", "/ds/p/slow", json::object()); });
  const auto answers = AtOnce(calls);
  std::set<std::string> seen_default, seen_other;
  for (size_t i = 0; i < answers.size(); ++i) {
    ASSERT_EQ(answers[i].status, 200) << answers[i].body;
    EXPECT_EQ(answers[i].Header("x-cache"), "") << "no lifetime, no cache header";
    (i < 20 ? seen_default : seen_other).insert(N(answers[i]).dump());
  }
  EXPECT_EQ(seen_default.size(), 1u) << "every caller of a project got the one run's rows";
  EXPECT_EQ(seen_other.size(), 1u);
  EXPECT_NE(*seen_default.begin(), *seen_other.begin()) << "projects never share a result";
  EXPECT_EQ(Runs() - before, 2) << "one statement per project";

  const std::string metrics = Send(svc_->port(), "GET", "/metrics").body;
  EXPECT_NE(metrics.find("ds_result_cache_requests_total{result=\"collapsed\"}"), std::string::npos);
}

// Built writes, and raw statements that write whatever their send type says, run once per call.
TEST_F(SharedResultsHttpTest, WritesNeverCollapse) {
  Interface("default", "write", Query("INSERT INTO writes (v) SELECT 1 FROM pg_sleep(0.3)"));
  json insert = {{"sendType", "insert"}, {"tableName", "writes"}, {"tags", {{{"field", "v"}, {"value", 2}}}}};
  Interface("default", "insert", insert);
  std::vector<std::function<Reply()>> calls;
  for (int i = 0; i < 6; ++i)
    calls.push_back([] { return Call("default", "POST", "/ds/p/write", json::object()); });
  for (int i = 0; i < 6; ++i)
    calls.push_back([] { return Call("default", "POST", "/ds/p/insert", json::object()); });
  for (const auto& r : AtOnce(calls)) EXPECT_EQ(r.status, 200) << r.body;
  auto rows = db_->Query("SELECT v, count(*) FROM writes GROUP BY v ORDER BY v");
  ASSERT_TRUE(rows.ok());
  ASSERT_EQ(rows->rows.size(), 2u);
  EXPECT_EQ(std::get<int64_t>(rows->rows[0][1]), 6) << "raw statements run once per call";
  EXPECT_EQ(std::get<int64_t>(rows->rows[1][1]), 6) << "built inserts run once per call";
}

// A lifetime keeps the result: later calls are hits with their age, until the interface changes or a
// caller asks for a fresh result.
TEST_F(SharedResultsHttpTest, KeptResultsUntilAChangeOrAFreshRequest) {
  const std::string kFast = "SELECT nextval('runs') AS n";
  const std::string id = Interface("default", "kept", Query(kFast, 60));
  Interface("other", "kept", Query(kFast, 60));
  auto call = [](const std::string& project, ds::http::testing::HeaderList h = {}) {
    return Call(project, "POST", "/ds/p/kept", json::object(), h);
  };
  Reply first = call("default");
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(first.Header("x-cache"), "miss");
  Reply second = call("default");
  EXPECT_EQ(second.Header("x-cache"), "hit");
  EXPECT_EQ(N(second), N(first));
  EXPECT_FALSE(second.Header("age").empty());
  Reply elsewhere = call("other");
  EXPECT_EQ(elsewhere.Header("x-cache"), "miss") << "another project's entry";
  EXPECT_NE(N(elsewhere), N(first));

  Reply fresh = call("default", {{"Cache-Control", "no-cache"}});
  EXPECT_EQ(fresh.Header("x-cache"), "miss");
  EXPECT_NE(N(fresh), N(first));
  EXPECT_EQ(N(call("default")), N(fresh)) << "the fresh result is what the others get now";

  Reply changed = Call("default", "PATCH", "/ds/interface/" + id,
                       {{"setting", Query("SELECT nextval('runs') + 0 AS n", 60)}});
  ASSERT_EQ(changed.status, 200) << changed.body;
  Reply after = call("default");
  EXPECT_EQ(after.Header("x-cache"), "miss") << "a change drops the kept result";
  EXPECT_NE(N(after), N(fresh));
}

// Previews of a project's datasets and views share their runs the same way; with a preview lifetime
// (60 s here) they keep their results until any of the project's BI records changes.
TEST_F(SharedResultsHttpTest, PreviewsShareRunsAndKeepResultsUntilAChange) {
  Reply made = Call("default", "POST", "/ds/dataset/table",
                    {{"name", "shared_ds"},
                     {"datasetType", "sql"},
                     {"dataSourceId", Group("default", "previews")},
                     {"syncMode", 1},
                     {"config", {{"sql", "SELECT nextval('runs') AS n FROM pg_sleep(0.3)"}}}});
  ASSERT_EQ(made.status, 200) << made.body;
  const std::string dataset = made.Json().value("id", "");
  const std::string preview = "/ds/dataset/table/preview?id=" + dataset;

  const int64_t before = Runs();
  std::vector<std::function<Reply()>> calls;
  for (int i = 0; i < 10; ++i) calls.push_back([&] { return Call("default", "POST", preview); });
  std::set<std::string> seen;
  for (const auto& r : AtOnce(calls)) {
    ASSERT_EQ(r.status, 200) << r.body;
    seen.insert(N(r).dump());
  }
  EXPECT_EQ(seen.size(), 1u);
  EXPECT_EQ(Runs() - before, 1) << "ten previews at once, one statement";
  Reply again = Call("default", "POST", preview);
  EXPECT_EQ(again.Header("x-cache"), "hit");
  EXPECT_EQ(N(again).dump(), *seen.begin());

  Reply view =
      Call("default", "POST", "/ds/view",
           {{"name", "shared_view"}, {"datasetId", dataset}, {"config", {{"fields", json::array()}}}});
  ASSERT_EQ(view.status, 200) << view.body;
  const std::string view_preview = "/ds/view/preview?id=" + view.Json().value("id", "");
  Reply first_view = Call("default", "POST", view_preview);
  ASSERT_EQ(first_view.status, 200) << first_view.body;
  EXPECT_EQ(first_view.Header("x-cache"), "miss");
  EXPECT_EQ(Call("default", "POST", view_preview).Header("x-cache"), "hit");
  Reply fresh_view = Call("default", "POST", view_preview, nullptr, {{"Cache-Control", "no-cache"}});
  EXPECT_EQ(fresh_view.Header("x-cache"), "miss");
  EXPECT_NE(N(fresh_view), N(first_view));

  // Any change of the project's datasets drops its kept previews.
  Reply renamed = Call("default", "PATCH", "/ds/dataset/table/" + dataset, {{"name", "shared_ds2"}});
  ASSERT_EQ(renamed.status, 200) << renamed.body;
  EXPECT_EQ(Call("default", "POST", preview).Header("x-cache"), "miss");
  EXPECT_EQ(Call("default", "POST", view_preview).Header("x-cache"), "miss");
}

}  // namespace
