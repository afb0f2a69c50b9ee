// One project's caller against the real data-service over HTTP (SQLite metadata and sources, the
// stand-in platform, whose project "default" has the system variable siteName and the user u1 and
// whose project "demo" has neither): invocation data that names another project, tokens of every type
// naming another project or none, and raw statements whose values sit flush against an operator.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "auth/token_service.h"
#include "http/test_client.h"
#include "support/service_process.h"
#include "support/test_env.h"

namespace {

namespace fs = std::filesystem;
using ds::http::testing::HeaderList;
using ds::http::testing::Reply;
using ds::http::testing::Send;
using nlohmann::json;

class IsolationHttpTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    svc_ = new ds::testing::ServiceProcess(
        {.name = "isolation",
         .app = "  Root: {UserName: iso-root}\n  Sources: {SqliteFolder: $DIR/sources}\n"});
    ASSERT_TRUE(svc_->ok()) << svc_->error();
    fs::create_directories(svc_->dir() / "sources");
  }
  static void TearDownTestSuite() {
    if (svc_) EXPECT_EQ(svc_->Stop(), 0);
    delete svc_;
    svc_ = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(svc_ != nullptr && svc_->ok()); }

  // A token signed with the service's key; an empty type leaves "custom.tokenType" empty.
  static std::string Token(const std::string& project, const std::string& type) {
    ds::auth::TokenService ts({"HS512", svc_->key(), 3600, ""}, nullptr);
    auto t = ts.Issue("u-iso", project, type);
    EXPECT_TRUE(t.ok());
    return t.ok() ? t->access_token : std::string();
  }
  static HeaderList As(const std::string& project) {
    return {{"Authorization", "Bearer " + Token(project, "project")},
            {"x-request-project", project},
            {"Content-Type", "application/json"}};
  }
  static Reply Call(const std::string& project, const std::string& method, const std::string& target,
                    const json& body = nullptr) {
    return Send(svc_->port(), method, target, As(project), body.is_null() ? "" : body.dump());
  }

  // A "db" group over a fresh SQLite file in the project, with one raw query interface under `key`.
  static void RawInterface(const std::string& project, const std::string& key, const std::string& sql) {
    const fs::path file = svc_->dir() / "sources" / (key + "-" + project + ".db");
    std::ofstream(file).close();
    Reply r = Call(project, "POST", "/ds/group",
                   {{"name", key + "-group"},
                    {"type", "db"},
                    {"setting", {{"driverType", "SQLite3"}, {"filePath", file.string()}}}});
    ASSERT_EQ(r.status, 200) << r.body;
    r = Call(project, "POST", "/ds/interface",
             {{"name", key},
              {"key", key},
              {"dataGroup", {{"id", r.Json()["InsertedID"]}}},
              {"setting", {{"sendType", "query"}, {"rawMode", true}, {"sql", sql}}}});
    ASSERT_EQ(r.status, 200) << r.body;
  }

  static inline ds::testing::ServiceProcess* svc_ = nullptr;
};

// The templates read system variables and records of the project "#project" names; a caller writing
// another project there must still read only its own.
TEST_F(IsolationHttpTest, InvocationDataCannotNameAnotherProject) {
  struct Case {
    const char* what;
    const char* sql;
    json data;
    const char* other;  // what "default" holds and "demo" must never see
  } cases[] = {
      {"system variable", "SELECT {{#$systemVariable.siteName}} AS v", json::object(), "上海工厂"},
      {"record reference",
       "SELECT {{a.#$user.name}} AS v",
       {{"a", {{"#$userid", "u1"}, {"#$user_tableName", "user"}}}},
       "张三"},
  };
  for (const auto& c : cases) {
    const std::string key = "iso-" + ds::testing::UniqueSuffix();
    RawInterface("default", key, c.sql);
    RawInterface("demo", key, c.sql);
    json data = c.data;
    data["#project"] = "default";

    // Read in its own project, "default" gets the value: the template works.
    Reply own = Call("default", "POST", "/ds/p/" + key, data);
    ASSERT_EQ(own.status, 200) << c.what << ": " << own.body;
    EXPECT_EQ(own.Json()["data"][0][0], c.other) << c.what << ": " << own.body;

    Reply other = Call("demo", "POST", "/ds/p/" + key, data);
    EXPECT_EQ(other.body.find(c.other), std::string::npos) << c.what << ": " << other.body;
  }

  // "#project" itself reads the request's project, whatever the body said.
  const std::string key = "iso-project-" + ds::testing::UniqueSuffix();
  RawInterface("demo", key, "SELECT '{{#project}}' AS p");
  Reply r = Call("demo", "POST", "/ds/p/" + key, {{"#project", "default"}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.Json()["data"][0][0], "demo") << r.body;
}

// Only the platform's service tokens act for any project; a token of any other type acts only on the
// project it names.
TEST_F(IsolationHttpTest, EveryTokenButServiceTokensIsBoundToItsProject) {
  // The answer a project token of another project gets is the one every mismatch gets.
  Reply mismatch =
      Send(svc_->port(), "GET", "/ds/group",
           {{"Authorization", "Bearer " + Token("default", "project")}, {"x-request-project", "demo"}});
  ASSERT_EQ(mismatch.status, 401) << mismatch.body;
  ASSERT_EQ(mismatch.Json()["code"], 100010002) << mismatch.body;

  struct Case {
    const char* what;
    std::string token;
    std::string project;  // the "x-request-project" header
    int status;           // 401: refused as the mismatch above
  } cases[] = {
      {"user token of another project", Token("default", "user"), "demo", 401},
      {"untyped token of another project", Token("default", ""), "demo", 401},
      {"unknown type of another project", Token("default", "robot"), "demo", 401},
      {"user token naming no project", Token("", "user"), "demo", 401},
      {"untyped token naming no project", Token("", ""), "default", 401},
      {"project token naming no project", Token("", "project"), "default", 401},
      {"user token of its own project", Token("demo", "user"), "demo", 200},
      {"untyped token of its own project", Token("demo", ""), "demo", 200},
      {"service token for any project", Token("", "spm"), "demo", 200},
  };
  for (const auto& c : cases) {
    const HeaderList headers = {{"Authorization", "Bearer " + c.token}, {"x-request-project", c.project}};
    for (const char* method : {"GET", "POST"}) {
      const json group = {{"name", "iso-token-" + ds::testing::UniqueSuffix()},
                          {"type", "http"},
                          {"setting", {{"baseUrl", "http://example.invalid"}}}};
      Reply r =
          Send(svc_->port(), method, "/ds/group", headers, std::string(method) == "POST" ? group.dump() : "");
      EXPECT_EQ(r.status, c.status) << c.what << " (" << method << "): " << r.body;
      if (c.status == 401 && r.status == 401) {
        EXPECT_EQ(r.Json()["code"], 100010002) << c.what << ": " << r.body;
        EXPECT_EQ(r.Json()["message"], mismatch.Json()["message"]) << c.what << ": " << r.body;
      }
    }
  }
}

// A negative number after "-" once became "--", a comment hiding the rest of the condition: every
// row was answered.
TEST_F(IsolationHttpTest, NegativeValueAfterMinusKeepsTheCondition) {
  const std::string key = "iso-minus-" + ds::testing::UniqueSuffix();
  RawInterface(
      "default", key,
      "SELECT n FROM (SELECT 1 AS n UNION ALL SELECT 2 UNION ALL SELECT 3) AS t WHERE n >= 1-{{x}} AND "
      "n < 3 ORDER BY n");
  Reply r = Call("default", "POST", "/ds/p/" + key, {{"x", -1}});
  ASSERT_EQ(r.status, 200) << r.body;
  const json out = r.Json();
  ASSERT_EQ(out["data"].size(), 1u) << r.body;
  EXPECT_EQ(out["data"][0][0].dump(), out["data"][0][0].is_string() ? "\"2\"" : "2") << r.body;
  EXPECT_EQ(out["sql"].get<std::string>().find("--"), std::string::npos) << r.body;
}

}  // namespace
