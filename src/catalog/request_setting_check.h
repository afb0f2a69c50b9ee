// The stored parts of outbound HTTP requests checked when a group or interface is written: methods
// from the allowed list, no line break or NUL in a URL, a header or a parameter. The same checks run
// again on the templated request at invocation; refusing the stored form early tells the author at
// once instead of at the first call.
#pragma once

#include <nlohmann/json.hpp>

#include "common/result.h"

namespace ds::catalog {

// Walks an http group's or interface's setting (token request settings included). Values holding a
// template ("{{...}}") are checked for line breaks only; their final form is checked at invocation. An
// "OAuth2" authorization must name its endpoint, client and secret (catalog/oauth2_setting.h).
Status CheckStoredRequestSetting(const nlohmann::json& setting);

}  // namespace ds::catalog
