// The route table of the service under the prefix "/ds": every business route, bound to the handler
// objects of its area. The wiring hands RegisterRoutes to the HTTP frame, which knows no route of its
// own; adding an area's routes edits this table, never the frame.
#pragma once

#include <string>

#include "api/areas.h"
#include "http/envelope.h"
#include "http/router.h"
#include "http/swagger.h"
#include "invoke/project_limiter.h"

namespace ds::api {

// The five handler objects; a null member is served by the defaults (every route answers 501).
struct ApiHandlers {
  std::shared_ptr<GroupApi> group;
  std::shared_ptr<InterfaceApi> interface;
  std::shared_ptr<InvokeApi> invoke;
  std::shared_ptr<DatasetApi> dataset;
  std::shared_ptr<ViewApi> view;
  // The slots of each project that invocations, previews and table queries run in (shared with the
  // gRPC front end); null: no per-project limit.
  std::shared_ptr<invoke::ProjectLimiter> limiter;
};

// Registers every route; `migrate_password` guards PUT /ds/dataset/table.
void RegisterRoutes(http::Router& router, const ApiHandlers& handlers, const std::string& migrate_password);

// The route's part of POST /ds/p/:key around InvokeApi::Proxy (exposed for tests).
http::Answer HandleInvoke(http::Context& ctx, InvokeApi& api);

// The answer relaying an invocation's result: the upstream status and headers (no Content-Length;
// its Content-Type becomes the answer's) with raw bytes; a JSON value is answered 200.
http::Reply RelayInvocation(InvocationResult result);

// The API description's title and text for the swagger document of this service.
http::ApiDescription Description();

}  // namespace ds::api
