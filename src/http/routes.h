// The route table of the service under the prefix "/ds".
#pragma once

#include <string>

#include "http/handlers.h"
#include "http/router.h"

namespace ds::http {

// Registers every route; `migrate_password` guards PUT /ds/dataset/table.
void RegisterRoutes(Router& router, const ApiHandlers& handlers, const std::string& migrate_password);

// The frame's part of POST /ds/p/:key around InvokeApi::Proxy (exposed for tests).
void HandleInvoke(Context& ctx, InvokeApi& api);

}  // namespace ds::http
