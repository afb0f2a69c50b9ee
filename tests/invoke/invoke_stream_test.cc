// Large query results through the real data-service with the default read bounds (App.Invoke.MaxRows
// 100000): rows are read one by one, so a result past the bound is refused without being read, its
// statement no longer runs on the server, and the service's memory does not grow with the result.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <map>
#include <thread>

#include "http/test_client.h"
#include "sqldb/db.h"
#include "support/service_process.h"
#include "support/test_env.h"

namespace {

namespace fs = std::filesystem;
using ds::http::testing::Reply;
using ds::http::testing::Send;
using nlohmann::json;

// A figure of /proc/<pid>/status in KiB ("VmRSS", "VmHWM"); -1 when unreadable.
long StatusKib(pid_t pid, const std::string& key) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind(key + ":", 0) == 0) return std::stol(line.substr(key.size() + 1));
  }
  return -1;
}

// The peak resident memory (KiB) of `pid` while `run` runs: the kernel's high-water mark, reset first,
// or VmRSS sampled on a thread where the mark cannot be reset.
template <typename Fn>
long PeakKib(pid_t pid, Fn&& run) {
  if (std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5" << std::flush) {
    run();
    return StatusKib(pid, "VmHWM");
  }
  std::atomic<bool> done{false};
  long peak = 0;
  std::thread sampler([&] {
    while (!done) {
      peak = std::max(peak, StatusKib(pid, "VmRSS"));
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  run();
  done = true;
  sampler.join();
  return peak;
}

std::string PgDsn(const std::string& db) {
  return "host=" + ds::testing::PgHost() + " port=" + std::to_string(ds::testing::PgPort()) +
         " user=" + ds::testing::PgUser() + " password=" + ds::testing::PgPassword() + " dbname=" + db +
         " sslmode=disable";
}
std::string MysqlDsn(const std::string& db) {
  return ds::testing::MysqlUser() + ":" + ds::testing::MysqlPassword() + "@tcp(" + ds::testing::MysqlHost() +
         ":" + std::to_string(ds::testing::MysqlPort()) + ")/" + db;
}

class InvokeStreamTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    suffix_ = ds::testing::UniqueSuffix();
    svc_ = new ds::testing::ServiceProcess(
        {.name = "invoke-stream", .app = "  Sources: {SqliteFolder: $DIR}\n"});
    ASSERT_TRUE(svc_->ok()) << svc_->error();
    auth_ = {{"Authorization", "Bearer " + svc_->Token("default", "u-stream")},
             {"Content-Type", "application/json"}};
    dbname_ = "ds_stream_" + suffix_;
    auto my = ds::sqldb::Open("mysql", MysqlDsn(""));
    ASSERT_TRUE(my.ok()) << my.error().Text();
    ASSERT_TRUE((*my)->Exec("CREATE DATABASE " + dbname_).ok());
    (*my)->Close();
    const std::string file = (svc_->dir() / "ext.db").string();
    std::ofstream(file).close();  // sources open an existing SQLite file only
    const json settings[] = {
        {{"driverType", "Postgres"},
         {"ip", ds::testing::PgHost()},
         {"port", ds::testing::PgPort()},
         {"username", ds::testing::PgUser()},
         {"password", ds::testing::PgPassword()},
         {"dbName", "postgres"}},
        {{"driverType", "MariaDB"},
         {"ip", ds::testing::MysqlHost()},
         {"port", ds::testing::MysqlPort()},
         {"username", ds::testing::MysqlUser()},
         {"password", ds::testing::MysqlPassword()},
         {"dbName", dbname_}},
        {{"driverType", "SQLite3"}, {"filePath", file}},
    };
    for (const auto& s : settings) {
      Reply r =
          Call("POST", "/ds/group",
               {{"name", "stream-" + s["driverType"].get<std::string>()}, {"type", "db"}, {"setting", s}});
      ASSERT_EQ(r.status, 200) << r.body;
      groups_[s["driverType"].get<std::string>()] = r.Json()["InsertedID"];
    }
  }

  static void TearDownTestSuite() {
    if (svc_) EXPECT_EQ(svc_->Stop(), 0);
    if (auto my = ds::sqldb::Open("mysql", MysqlDsn("")); my.ok()) {
      (void)(*my)->Exec("DROP DATABASE IF EXISTS " + dbname_);
      (*my)->Close();
    }
    delete svc_;
    svc_ = nullptr;
  }

  static Reply Call(const std::string& method, const std::string& target, const json& body = nullptr) {
    return Send(svc_->port(), method, target, auth_, body.is_null() ? "" : body.dump());
  }
  // A raw query interface on the group of `kind`; returns its key.
  static std::string Interface(const std::string& kind, const std::string& sql) {
    const std::string key = "k" + ds::testing::UniqueSuffix(10);
    Reply r = Call("POST", "/ds/interface",
                   {{"name", key},
                    {"key", key},
                    {"dataGroup", {{"id", groups_[kind]}}},
                    {"setting", {{"sendType", "query"}, {"rawMode", true}, {"sql", sql}}}});
    EXPECT_EQ(r.status, 200) << r.body;
    return key;
  }
  static Reply Invoke(const std::string& key, const json& data = json::object()) {
    return Call("POST", "/ds/p/" + key, data);
  }
  static void ExpectRowBound(const Reply& r) {
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.Json()["code"], 160030054) << r.body;
    EXPECT_NE(r.body.find("100000行的上限"), std::string::npos) << r.body;
  }

  static inline std::string suffix_, dbname_;
  static inline ds::testing::ServiceProcess* svc_ = nullptr;
  static inline ds::http::testing::HeaderList auth_;
  static inline std::map<std::string, std::string> groups_;
};

// 2 000 000 rows are refused at the 100 000-row bound without being read: the service's peak resident
// memory stays within 64 MB of its idle figure (reading them all took about 800 MB).
TEST_F(InvokeStreamTest, RowBoundKeepsMemoryFlat) {
  const std::string key = Interface("Postgres", "SELECT n FROM generate_series(1, {{n}}) n");
  Reply r = Invoke(key, {{"n", 10}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.Json()["data"].size(), 10u);
  const pid_t pid = svc_->process().pid();
  const long idle = StatusKib(pid, "VmRSS");
  ASSERT_GT(idle, 0);
  const long peak = PeakKib(pid, [&] { r = Invoke(key, {{"n", 2000000}}); });
  ExpectRowBound(r);
  EXPECT_LE(peak, idle + 64 * 1024) << "idle " << idle << " KiB, peak " << peak << " KiB";
}

// Past the bound the statement is cancelled where it runs: endless statements end with the bound's
// error, and the servers no longer run them afterwards.
TEST_F(InvokeStreamTest, RowBoundCancelsTheStatement) {
  struct Case {
    std::string kind;
    std::string sql;      // endless; "TAG" names this run's statement
    std::string running;  // counts the statement while the server runs it; empty: no server
    std::string admin;    // driver and DSN of the counting connection
  };
  const std::string tag = "endless_" + suffix_;
  const Case cases[] = {
      {"Postgres", "SELECT generate_series(1, 1000000000) AS TAG",
       "SELECT count(*) FROM pg_stat_activity WHERE state = 'active' AND query LIKE '%TAG%' AND pid <> "
       "pg_backend_pid()",
       "postgres"},
      {"MariaDB", "SELECT seq AS TAG FROM seq_1_to_1000000000",
       "SELECT count(*) FROM information_schema.PROCESSLIST WHERE INFO LIKE '%TAG%' AND ID <> "
       "CONNECTION_ID() "
       "AND COMMAND <> 'Killed'",
       "mysql"},
      {"SQLite3",
       "WITH RECURSIVE s(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM s WHERE n < 1000000000) SELECT n AS TAG "
       "FROM s",
       "", ""},
  };
  auto tagged = [&](std::string text) {
    for (size_t at; (at = text.find("TAG")) != std::string::npos;) text.replace(at, 3, tag);
    return text;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    ExpectRowBound(Invoke(Interface(c.kind, tagged(c.sql))));
    if (c.running.empty()) continue;
    auto admin = ds::sqldb::Open(c.admin, c.admin == "postgres" ? PgDsn("postgres") : MysqlDsn(""));
    ASSERT_TRUE(admin.ok()) << admin.error().Text();
    // A cancelled statement takes a moment to leave the server's list; an uncancelled one would run
    // for minutes.
    std::int64_t running = -1;
    for (int i = 0; i < 100 && running != 0; ++i) {
      if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
      auto left = (*admin)->Query(tagged(c.running));
      ASSERT_TRUE(left.ok()) << left.error().Text();
      running = std::get<std::int64_t>(left->rows[0][0]);
    }
    EXPECT_EQ(running, 0);
    (*admin)->Close();
  }
  // Under the bound the same sources answer as before.
  for (const char* kind : {"Postgres", "MariaDB", "SQLite3"}) {
    SCOPED_TRACE(kind);
    Reply r = Invoke(Interface(kind, "SELECT 1 AS one, 'x' AS two"));
    ASSERT_EQ(r.status, 200) << r.body;
    ASSERT_EQ(r.Json()["data"].size(), 1u) << r.body;
    EXPECT_EQ(r.Json()["data"][0][1], "x") << r.body;
  }
}

}  // namespace
