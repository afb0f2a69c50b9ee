// The API page's files: what the service needs from packages/swagger-ui, and the operation names of
// the description.
#include "http/swagger.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace ds::http {
namespace {

namespace fs = std::filesystem;

TEST(SwaggerUiTest, LoadsTheCopiedFilesAndNamesAMissingOne) {
  // The process id keeps test runs at the same time from sharing a directory.
  const fs::path dir = fs::temp_directory_path() / ("ds-swagger-ui-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  // Three of the four needed files are written; favicon-16x16.png is held back so that the first
  // load fails.
  for (const char* name : {"swagger-ui-bundle.js", "swagger-ui.css", "favicon-32x32.png"}) {
    // The temporary stream is closed at the end of the statement, so the file is complete on disk
    // before LoadSwaggerUi reads it.
    std::ofstream(dir / name) << "x";
  }
  auto missing = LoadSwaggerUi(dir.string(), "doc.json", "T");
  ASSERT_FALSE(missing.ok());
  // The error has to name the absent file, so that whoever deploys the service knows what to copy.
  EXPECT_NE(missing.error().Text().find("favicon-16x16.png"), std::string::npos) << missing.error().Text();

  std::ofstream(dir / "favicon-16x16.png") << "x";
  // The directory is complete now. The second and third arguments end up in the generated files:
  // the description's URL in swagger-initializer.js and the title in index.html, where the
  // non-ASCII text must come through unchanged.
  auto files = LoadSwaggerUi(dir.string(), "doc.json", "数据源服务");
  ASSERT_TRUE(files.ok()) << files.error().Text();
  EXPECT_NE(files->at("index.html").body.find("<title>数据源服务</title>"), std::string::npos);
  EXPECT_EQ(files->at("index.html").content_type, "text/html; charset=utf-8");
  EXPECT_NE(files->at("swagger-initializer.js").body.find("url: \"doc.json\""), std::string::npos);
  EXPECT_EQ(files->at("swagger-ui.css").content_type, "text/css; charset=utf-8");
  EXPECT_EQ(files->count("LICENSE"), 0u) << "only the files the page loads are served";
  fs::remove_all(dir);
  // This path need not exist for the call to return it; the expected result is the packages
  // directory with swagger-ui appended.
  EXPECT_EQ(FindSwaggerUiDir("/opt/ds/packages"), "/opt/ds/packages/swagger-ui");
}

// An operation id is the lower-case method and the path below the base, joined by underscores with
// parameter marks dropped: GET /ds/group/:id becomes get_group_id.
TEST(SwaggerUiTest, OperationIdsAndDescribedRecords) {
  std::vector<RouteInfo> routes = {{"GET", "/ds/group/:id", "get", "group"},
                                   {"DELETE", "/ds/group/many", "del", "group"},
                                   {"POST", "/ds/other", "post", "other"}};
  // The last value is the base path. It is cut from the documented paths, so /ds/group/many is
  // listed as /group/many.
  ApiDescription about{"T", "D", "1", "/ds"};
  about.definitions["Thing"] = {{"type", "object"}};
  // Operations are keyed by method, a space and the route's pattern in router form, with :id and
  // the base path, not by the {id} form used in the document.
  about.operations["GET /ds/group/:id"].answer = {{"$ref", "#/definitions/Thing"}};
  const auto doc = SwaggerDocument(routes, about);
  EXPECT_EQ(doc["paths"]["/group/{id}"]["get"]["operationId"], "get_group_id");
  EXPECT_EQ(doc["paths"]["/group/many"]["delete"]["operationId"], "delete_group_many");
  EXPECT_EQ(doc["paths"]["/group/{id}"]["get"]["responses"]["200"]["schema"]["$ref"], "#/definitions/Thing");
  EXPECT_TRUE(doc["definitions"].contains("Thing"));
  EXPECT_TRUE(doc["definitions"].contains("ErrorItem")) << "the frame's own records stay";
  // A route the owner did not describe keeps the generic body.
  EXPECT_EQ(doc["paths"]["/other"]["post"]["parameters"].back()["schema"],
            nlohmann::ordered_json({{"type", "object"}}));
}

}  // namespace
}  // namespace ds::http
