// The OpenAPI 2.0 description of the routes and the self-contained page that renders it (no resource
// is loaded from outside the service).
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "http/router.h"

namespace ds::http {

// What the description says about the service itself (the owner's texts; the frame has none).
struct ApiDescription {
  std::string title;
  std::string description;
  std::string version;
  std::string base_path;  // stripped from the route patterns in "paths"
};

nlohmann::ordered_json SwaggerDocument(const std::vector<RouteInfo>& routes, const ApiDescription& about);
// `title` must be plain text without markup (it is placed in the page as it is).
std::string SwaggerPage(const std::string& doc_url, const std::string& title);

}  // namespace ds::http
