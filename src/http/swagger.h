// The OpenAPI 2.0 description of the routes and the self-contained page that renders it (no resource
// is loaded from outside the service).
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "http/router.h"

namespace ds::http {

nlohmann::ordered_json SwaggerDocument(const std::vector<RouteInfo>& routes);
std::string SwaggerPage(const std::string& doc_url);

}  // namespace ds::http
