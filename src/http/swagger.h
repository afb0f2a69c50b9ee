// The OpenAPI 2.0 description of the routes and the API page: Swagger UI's static files (npm
// swagger-ui-dist, copied into packages/swagger-ui by scripts/packages.sh) under a page and an initializer
// of our own, or, where those files are missing, a small self-contained page. Nothing is loaded from
// outside the service. Plain functions and immutable values: thread-safe.
#pragma once

#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "common/result.h"
#include "http/router.h"

namespace ds::http {

// What the description says about the service itself (the owner's texts; the frame has none).
struct ApiDescription {
  std::string title;
  std::string description;
  std::string version;
  std::string base_path;  // stripped from the route patterns in "paths"
  // What the owner knows about its records: "definitions" of the document, and per route
  // ("GET /ds/group/:id") its body schema, answer schema and query parameters.
  struct Operation {
    nlohmann::ordered_json body;    // schema of the request body; null: the method's default
    nlohmann::ordered_json answer;  // schema of the 200 answer; null: none described
    nlohmann::ordered_json query = nlohmann::ordered_json::array();  // swagger "query" parameters
    std::string description;
    bool body_required = true;  // false: the body may be left out (e.g. previews by id)
  };
  nlohmann::ordered_json definitions = nlohmann::ordered_json::object();
  std::map<std::string, Operation> operations;
};

nlohmann::ordered_json SwaggerDocument(const std::vector<RouteInfo>& routes, const ApiDescription& about);
// `title` must be plain text without markup (it is placed in the page as it is).
std::string SwaggerPage(const std::string& doc_url, const std::string& title);

// One file of the API page.
struct StaticFile {
  std::string content_type;
  std::string body;
};
// The Swagger UI page by file name ("index.html", "swagger-ui-bundle.js", ...), read from `dir` (the
// folder scripts/packages.sh fills) and completed with our index page and initializer, which load
// `doc_url`. An error names the missing file.
Result<std::map<std::string, StaticFile>> LoadSwaggerUi(const std::string& dir, const std::string& doc_url,
                                                        const std::string& title);
// Where the Swagger UI files are: "<packages_dir>/swagger-ui" when a packages folder is configured, else
// "packages/swagger-ui" beside the executable, then under the working directory (the first that exists).
std::string FindSwaggerUiDir(const std::string& packages_dir);

}  // namespace ds::http
