// Main paths of invocations through the real data-service (SQLite metadata and a SQLite file as the
// external source, a local upstream, the stand-in platform): the failures a caller meets when an
// interface's settings, its group or its connection cannot be used, and the answers an output script's
// value gives, over a "db" and an "http" interface alike.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "http/test_client.h"
#include "support/http_upstream.h"
#include "support/service_process.h"
#include "support/test_env.h"

namespace {

namespace fs = std::filesystem;
using ds::http::testing::Reply;
using ds::http::testing::Send;
using ds::testing::HttpUpstream;
using ds::testing::UpstreamAnswer;
using ds::testing::UpstreamRequest;
using nlohmann::json;

class InvokeMainPathsHttpTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    upstream_ = new HttpUpstream([](const UpstreamRequest&) {
      return UpstreamAnswer{200, {{"Content-Type", "application/json"}}, "{}"};
    });
    svc_ = new ds::testing::ServiceProcess(
        {.name = "invoke-paths", .app = "  Sources: {SqliteFolder: $DIR/data/sources}\n"});
    ASSERT_TRUE(svc_->ok()) << svc_->error();
  }
  static void TearDownTestSuite() {
    if (svc_) {
      EXPECT_EQ(svc_->Stop(), 0) << "the service did not stop cleanly";
    }
    delete svc_;
    svc_ = nullptr;
    delete upstream_;
    upstream_ = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(svc_ != nullptr && svc_->ok());
    auth_ = {{"Authorization", "Bearer " + svc_->Token("default", "u-paths")},
             {"Content-Type", "application/json"}};
  }

  Reply Call(const std::string& method, const std::string& target, const json& body = nullptr) {
    return Send(svc_->port(), method, target, auth_, body.is_null() ? "" : body.dump());
  }
  // A "db" group over a SQLite file of the source folder (made with one table unless `make` is false).
  std::string DbGroup(bool make = true) {
    const fs::path folder = svc_->dir() / "data" / "sources";
    fs::create_directories(folder);
    const std::string path = (folder / ("s" + ds::testing::UniqueSuffix(8) + ".db")).string();
    if (make) {
      sqlite3* db = nullptr;
      EXPECT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
      EXPECT_EQ(sqlite3_exec(db, "CREATE TABLE t (a INTEGER); INSERT INTO t VALUES (1);", nullptr, nullptr,
                             nullptr),
                SQLITE_OK);
      sqlite3_close(db);
    }
    return Group({{"driverType", "SQLite3"}, {"filePath", path}}, "db");
  }
  std::string HttpGroup() {
    return Group({{"baseUrl", "http://127.0.0.1:" + std::to_string(upstream_->port())}}, "http");
  }
  std::string Group(const json& setting, const std::string& type) {
    Reply r =
        Call("POST", "/ds/group",
             {{"name", "paths-" + ds::testing::UniqueSuffix(10)}, {"type", type}, {"setting", setting}});
    EXPECT_EQ(r.status, 200) << r.body;
    return r.Json().value("InsertedID", "");
  }
  std::string Interface(const std::string& group, const json& setting) {
    const std::string key = "p" + ds::testing::UniqueSuffix(10);
    Reply r = Call("POST", "/ds/interface",
                   {{"name", key}, {"key", key}, {"dataGroup", {{"id", group}}}, {"setting", setting}});
    EXPECT_EQ(r.status, 200) << r.body;
    return key;
  }
  Reply Invoke(const std::string& key, const json& data = json::object()) {
    return Call("POST", "/ds/p/" + key, data);
  }

  static inline HttpUpstream* upstream_ = nullptr;
  static inline ds::testing::ServiceProcess* svc_ = nullptr;
  ds::http::testing::HeaderList auth_;
};

json Query(const std::string& sql) {
  return {{"sendType", "query"}, {"rawMode", true}, {"sql", sql}};
}

// Settings that cannot be used fail the invocation with the code of the step that failed.
TEST_F(InvokeMainPathsHttpTest, UnusableSettingsFailWithTheirStepsCode) {
  const std::string group = DbGroup();
  const struct {
    const char* name;
    json setting;
    int code;
  } cases[] = {
      {"a template that does not parse", Query("SELECT {{.a"), 160030050},
      {"a setting that is no operation", {{"sendType", 5}, {"sql", "SELECT 1"}}, 160030051},
      {"a built statement of an unknown kind", {{"sendType", "query"}, {"sql", "SELECT 1"}}, 160030052},
      {"a statement the database refuses", Query("SELECT FROM nowhere"), 160030054},
  };
  for (const auto& c : cases) {
    Reply r = Invoke(Interface(group, c.setting));
    EXPECT_EQ(r.status, 400) << c.name << ": " << r.body;
    EXPECT_EQ(r.Json().value("code", 0), c.code) << c.name << ": " << r.body;
  }
}

// The group of an interface is gone, or its connection cannot be made: the invocation says which.
TEST_F(InvokeMainPathsHttpTest, AMissingGroupOrConnectionFailsTheInvocation) {
  const std::string group = DbGroup();
  const std::string key = Interface(group, Query("SELECT a FROM t"));
  ASSERT_EQ(Invoke(key).status, 200);
  ASSERT_EQ(Call("DELETE", "/ds/group/" + group).status, 200);
  Reply gone = Invoke(key);
  EXPECT_EQ(gone.status, 400) << gone.body;
  EXPECT_EQ(gone.Json().value("code", 0), 160030005) << gone.body;
  EXPECT_EQ(gone.Json().value("message", ""), "分组标识为空") << gone.body;

  // A file that is not there: the connection is built at the first invocation and fails there.
  const std::string missing = Interface(DbGroup(/*make=*/false), Query("SELECT 1"));
  Reply unbuilt = Invoke(missing);
  EXPECT_EQ(unbuilt.status, 400) << unbuilt.body;
  EXPECT_EQ(unbuilt.Json().value("code", 0), 160010023) << unbuilt.body;
  EXPECT_EQ(unbuilt.Json().value("detail", "").rfind("构建连接失败: ", 0), 0u) << unbuilt.body;
}

// What an output script returns decides the answer: a number is answered as the number over "db" and
// "http" interfaces alike; a boolean is refused after a query and answered as it is after an upstream.
TEST_F(InvokeMainPathsHttpTest, OutputScriptNumbersAndBooleans) {
  const std::string db = DbGroup();
  const std::string http = HttpGroup();
  const struct {
    const char* name;
    bool over_http;
    const char* script;
    int status;
    std::string body;  // the whole answer, or the error's code when the status is 400
  } cases[] = {
      {"db: an integer", false, "function handler(r) { return 42 }", 200, "42"},
      {"db: a fraction", false, "function handler(r) { return 2.5 }", 200, "2.5"},
      {"db: a boolean", false, "function handler(r) { return true }", 400, "160030043"},
      {"http: an integer", true, "function handler(r) { return 42 }", 200, "42"},
      {"http: a fraction", true, "function handler(r) { return 2.5 }", 200, "2.5"},
      {"http: a boolean", true, "function handler(r) { return false }", 200, "false"},
  };
  for (const auto& c : cases) {
    json setting = c.over_http ? json{{"url", "/x"}, {"method", "GET"}} : Query("SELECT a FROM t");
    setting["outputScript"] = c.script;
    Reply r = Invoke(Interface(c.over_http ? http : db, setting));
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    if (c.status == 200) {
      EXPECT_EQ(r.body, c.body) << c.name;
    } else {
      EXPECT_EQ(std::to_string(r.Json().value("code", 0)), c.body) << c.name << ": " << r.body;
      EXPECT_EQ(r.Json().value("message", ""), "后置脚本执行输出格式未知") << c.name << ": " << r.body;
    }
  }
}

// At the info level (the service's here) an invocation leaves its access line, never its statement: the
// statement line carries the caller's values and is written at debug level only.
TEST_F(InvokeMainPathsHttpTest, StatementLinesStayOutOfTheInfoLog) {
  const std::string key = Interface(DbGroup(), Query("SELECT a FROM t WHERE 'statement-probe' <> ''"));
  Reply r = Invoke(key);
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string access = "access method=POST route=/ds/p/:key status=200";
  for (int i = 0; i < 100 && svc_->Output().find(access) == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const std::string out = svc_->Output();
  EXPECT_NE(out.find(access), std::string::npos);
  EXPECT_EQ(out.find("statement-probe"), std::string::npos);
}

}  // namespace
