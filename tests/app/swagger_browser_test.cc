// The API page of the real data-service: Swagger UI's files served beside the API description, every
// reference of the description resolving, and the page driven in headless Chromium (operations shown,
// "Authorize" with a token, "Try it out" of GET /ds/group answered 200).
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <functional>
#include <set>

#include "http/test_client.h"
#include "support/service_process.h"

namespace {

namespace fs = std::filesystem;
using ds::http::testing::Reply;
using ds::http::testing::Send;

// The tests share one service process, started before the first and stopped after the last, so a
// test must not leave changes in it that another would notice.
class SwaggerPageTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    svc_ = new ds::testing::ServiceProcess(
        {.name = "swagger",
         .app = "  Swagger: true\n  Script: {PackagesDir: " + std::string(DS_SOURCE_DIR) + "/packages}\n"});
  }
  static void TearDownTestSuite() {
    delete svc_;
    svc_ = nullptr;
  }
  // A failed assertion or a skip here keeps the test body from running, so the tests can use
  // `svc_` without checking it again.
  void SetUp() override {
    ASSERT_TRUE(svc_->ok()) << svc_->error();
    if (!fs::exists(fs::path(DS_SOURCE_DIR) / "packages/swagger-ui/swagger-ui-bundle.js")) {
      GTEST_SKIP() << "packages/swagger-ui is missing: run scripts/packages.sh";
    }
  }
  static inline ds::testing::ServiceProcess* svc_ = nullptr;
};

TEST_F(SwaggerPageTest, ServesSwaggerUiAndADescriptionWhoseReferencesResolve) {
  const int port = svc_->port();
  Reply index = Send(port, "GET", "/ds/swagger/");
  ASSERT_EQ(index.status, 200);
  EXPECT_NE(index.body.find("swagger-ui-bundle.js"), std::string::npos);
  EXPECT_EQ(index.body.find("src=\"http"), std::string::npos) << "nothing is loaded from elsewhere";
  // The directory address and the explicit file name have to give the same page.
  EXPECT_EQ(Send(port, "GET", "/ds/swagger/index.html").body, index.body);
  Reply bundle = Send(port, "GET", "/ds/swagger/swagger-ui-bundle.js");
  EXPECT_EQ(bundle.status, 200);
  EXPECT_NE(bundle.Header("content-type").find("javascript"), std::string::npos);
  // The size tells the real bundle from a placeholder or a short error page.
  EXPECT_GT(bundle.body.size(), 100000u);
  Reply init = Send(port, "GET", "/ds/swagger/swagger-initializer.js");
  EXPECT_NE(init.body.find("\"doc.json\""), std::string::npos);
  EXPECT_NE(init.body.find("validatorUrl: null"), std::string::npos);
  EXPECT_EQ(Send(port, "GET", "/ds/swagger/css.css").status, 404);
  // A path that climbs out of the page's directory is answered like an unknown file.
  EXPECT_EQ(Send(port, "GET", "/ds/swagger/../c.yaml").status, 404);

  Reply doc = Send(port, "GET", "/ds/swagger/doc.json");
  ASSERT_EQ(doc.status, 200);
  // `j` is const, so [] doesn't add missing keys as it would on a mutable value; it may be used
  // only with keys that exist.
  const auto j = doc.Json();
  EXPECT_EQ(j["securityDefinitions"]["ApiKeyAuth"]["name"], "Authorization");
  // The records of the routes, not bare objects.
  const auto& create = j["paths"]["/group"]["post"];
  // back() relies on the body being the last parameter of the operation.
  EXPECT_EQ(create["parameters"].back()["schema"]["$ref"], "#/definitions/DataGroupSchema") << create.dump();
  EXPECT_EQ(create["responses"]["200"]["schema"]["$ref"], "#/definitions/InsertedIDResult");
  EXPECT_EQ(j["paths"]["/group"]["get"]["responses"]["200"]["schema"]["items"]["$ref"],
            "#/definitions/DataGroupSchema");
  EXPECT_EQ(j["definitions"]["DataGroupSchema"]["properties"]["type"]["enum"],
            nlohmann::json({"db", "http"}));
  // A body schema of just {"type": "object"} would tell the reader nothing about the fields, so no
  // operation may have one.
  for (const auto& [path, methods] : j["paths"].items()) {
    for (const auto& [m, op] : methods.items()) {
      for (const auto& p : op["parameters"]) {
        if (p["in"] == "body") {
          EXPECT_NE(p["schema"], nlohmann::json({{"type", "object"}})) << m << " " << path;
        }
      }
    }
  }
  // Every "$ref" names a definition, so the page shows no resolver error.
  std::set<std::string> missing;
  // A std::function, because the lambda has to call itself by name, which a plain `auto` lambda
  // can't do here.
  std::function<void(const nlohmann::json&)> walk = [&](const nlohmann::json& v) {
    if (v.is_object()) {
      if (auto r = v.find("$ref"); r != v.end() && r->is_string()) {
        // Cuts off the 14 characters of "#/definitions/", so "#/definitions/DataGroupSchema" is
        // looked up as "DataGroupSchema". Unknown names are collected, and one failure lists them
        // all.
        const std::string name = r->get<std::string>().substr(std::string("#/definitions/").size());
        if (!j["definitions"].contains(name)) missing.insert(name);
      }
      for (const auto& [k, x] : v.items()) walk(x);
    } else if (v.is_array()) {
      for (const auto& x : v) walk(x);
    }
  };
  walk(j);
  EXPECT_TRUE(missing.empty()) << nlohmann::json(missing).dump();
  std::set<std::string> ids;
  for (const auto& [path, methods] : j["paths"].items()) {
    for (const auto& [m, op] : methods.items()) {
      // insert reports false in `second` for an id already in the set, so a repeated operationId
      // fails at its second use.
      EXPECT_TRUE(ids.insert(op["operationId"].get<std::string>()).second) << m << " " << path;
    }
  }
}

TEST_F(SwaggerPageTest, TryItOutInHeadlessChromium) {
  const std::string url = "http://127.0.0.1:" + std::to_string(svc_->port()) + "/ds/swagger/index.html";
  // The script's error output goes to a file, which leaves only its JSON on the pipe for the
  // parser below.
  const fs::path err = svc_->dir() / "browser.err";
  // The bare token, as a user pastes it: the page adds the "Bearer " the service expects.
  const std::string cmd = "python3 " + std::string(DS_SOURCE_DIR) + "/tests/app/swagger_browser.py '" + url +
                          "' '" + svc_->Token("default", "u-swagger") + "' 2>" + err.string();
  FILE* pipe = popen(cmd.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string out;
  char buf[4096];
  while (size_t n = fread(buf, 1, sizeof buf, pipe)) out.append(buf, n);
  // The pipe has been read to its end by now, so the script can't block on a full one while pclose
  // waits for it.
  const int status = pclose(pipe);
  // Only a normal exit carries an exit status; a script killed by a signal counts as -1 and fails
  // the check below.
  const int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  const std::string errors = ds::testing::ReadAll(err);
  // The script uses status 77 to ask for a skip, with the reason in its error output. This has to
  // come before the check for 0, which would report it as a failure.
  if (code == 77) GTEST_SKIP() << errors;
  ASSERT_EQ(code, 0) << errors << out;
  const auto r = nlohmann::json::parse(out);
  const auto& ops = r["operations"];
  EXPECT_NE(std::find(ops.begin(), ops.end(), "GET /group"), ops.end()) << out;
  EXPECT_NE(std::find(ops.begin(), ops.end(), "POST /p/{key}"), ops.end()) << out;
  // A lower bound, so adding routes doesn't break the test.
  EXPECT_GE(ops.size(), 30u) << out;
  // The script reports the status as text, hence the string "200".
  EXPECT_EQ(r["status"], "200") << out;
  EXPECT_EQ(r["authorized"], true) << out;
  EXPECT_EQ(r["models"], true) << out;
}

}  // namespace
