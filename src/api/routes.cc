/*
 * Connects the service's HTTP routes under /ds to the methods of its handler objects.
 * RegisterRoutes wraps those methods with Bind, or with BindLimited when the work must first take
 * a slot of the caller's project. An invocation takes a longer path: HandleInvoke decodes the key,
 * prepares the body and the trace, calls InvokeApi::Proxy and gives the result to RelayInvocation,
 * which builds the reply. A step that fails returns its error, and the steps after it do not run.
 */
#include "api/routes.h"

#include <algorithm>

#include "api/api_schemas.h"
#include "api/request_ctx.h"
#include "http/middleware.h"
#include "http/request_helpers.h"

namespace ds::api {

using http::Handler;
using http::Reply;
using http::RouteGroup;
using http::Router;

// POST /ds/p/:key: the key is not a valid percent-encoded text.
constexpr int kCodeInvokeKeyEscape = 160030001;

Answer AnswerNotImplemented(const Context& ctx) {
  return http::NotImplemented(ctx.req.method + " " + ctx.route);
}

Result<InvocationResult> InvokeApi::Proxy(Context& ctx, const std::string&, nlohmann::json,
                                          const oplog::OperationTrace&) {
  return http::NotImplemented(ctx.req.method + " " + ctx.route);
}

// Gathers the upstream's headers before the reply exists, because Reply::Raw takes the content
// type and status when it is made. Without an upstream a string value goes out labelled JSON with
// status 200.
Reply RelayInvocation(InvocationResult result) {
  std::string content_type = http::kJsonContentType;
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  if (result.upstream) {
    status = result.upstream->status;
    for (auto& [name, value] : result.upstream->headers) {
      if (http::EqualsIgnoreCase(name, "Content-Length")) continue;
      // One value per name over HTTP: the first, as the upstream sent it.
      if (std::any_of(headers.begin(), headers.end(),
                      [&](const auto& h) { return http::EqualsIgnoreCase(h.first, name); }))
        continue;
      if (http::EqualsIgnoreCase(name, "Content-Type")) {
        content_type = value;
        continue;
      }
      // Names are compared without case and stored in one canonical form, so an upstream sending
      // X-Trace: a and then x-trace: b yields a single header with the value a.
      headers.emplace_back(http::CanonicalHeaderName(name), value);
    }
  }
  // Only the raw branch uses the upstream's status and content type. With an upstream 404, a
  // string value is answered 404 and a JSON value 200.
  Reply reply = std::holds_alternative<std::string>(result.value)
                    ? Reply::Raw(content_type, std::move(std::get<std::string>(result.value)), status)
                    : Reply::Json(std::get<nlohmann::json>(result.value), 200);
  for (auto& [name, value] : headers) reply.WithHeader(std::move(name), std::move(value));
  // The pair holds the hit flag and the age: {true, 12} gives X-Cache: hit with Age: 12, while
  // {false, 0} gives X-Cache: miss and no Age.
  if (result.cache) {
    reply.WithHeader("X-Cache", result.cache->first ? "hit" : "miss");
    if (result.cache->first) reply.WithHeader("Age", std::to_string(result.cache->second));
  }
  if (result.upstream) {
    // A relayed body is the upstream's, served under this service's origin: never sniffed into HTML and
    // never run as a page of this origin.
    reply.WithHeader("X-Content-Type-Options", "nosniff");
    reply.WithHeader("Content-Security-Policy", "sandbox");
  }
  return reply;
}

// The order of the steps decides which error a caller sees: a bad key is reported before the body
// is decoded, and a bad body before Proxy runs.
Answer HandleInvoke(Context& ctx, InvokeApi& api) {
  std::string key;
  // A key such as a%2Fb fits in one path segment and decodes to a/b; a broken escape such as %zz
  // answers 400, and the message quotes the key as it arrived.
  if (!http::PercentDecode(ctx.Param("key"), &key)) {
    return Error::NewWithField(400, kCodeInvokeKeyEscape, "key", nlohmann::json::object(),
                               "invalid URL escape in key \"" + ctx.Param("key") + "\"");
  }
  ctx.log.key = key;
  DS_ASSIGN_OR_RETURN(nlohmann::json body, http::WrappedBody(ctx));
  // "#project" names the project whose system variables and records the templates read: it is always
  // the project the token was checked for, never one the caller wrote into the body.
  if (body.is_object()) body["#project"] = http::ProjectOf(ctx);
  DS_ASSIGN_OR_RETURN(oplog::OperationTrace trace, BuildOperationTrace(ctx));
  DS_ASSIGN_OR_RETURN(InvocationResult result, api.Proxy(ctx, key, std::move(body), trace));
  return RelayInvocation(std::move(result));
}

http::ApiDescription Description() {
  http::ApiDescription d;
  d.title = "数据源服务";
  d.description =
      "云平台数据源服务接口文档 · The data service's HTTP API (answers in the caller's Accept-Language)";
  // Serve in the application overwrites this with config::kVersion before the HTTP service gets
  // the description.
  d.version = "4.0.0";
  d.base_path = "/ds";
  DescribeRecords(d);
  return d;
}

namespace {

// Binds a method of an area's handler object, setting the area's module name in the log context; the
// frame writes what the method returns.
template <typename Api>
Handler Bind(std::shared_ptr<Api> api, Answer (Api::*method)(Context&), const char* module) {
  // The lambda's copy of the shared pointer keeps the handler object alive as long as the route.
  // The call through the member pointer is virtual, so &ViewApi::Preview runs ViewHandler's
  // override. `module` is kept as a bare pointer and must outlive the route, as a constant does.
  return http::Respond([api, method, module](Context& ctx) {
    http::SetModule(ctx, module);
    return ((*api).*method)(ctx);
  });
}

// The work of `answer` done holding a slot of the request's project: a caller past the project's
// share waits (within the request's deadline) or is answered 429 before anything is read or run.
http::AnswerHandler Limited(std::shared_ptr<invoke::ProjectLimiter> limiter, invoke::SlotKind kind,
                            http::AnswerHandler answer) {
  if (!limiter) return answer;
  return [limiter = std::move(limiter), kind, answer = std::move(answer)](Context& ctx) -> Answer {
    // `slot` is not read again: the named local holds the slot until `answer` has returned. When
    // Acquire fails, its error is returned and `answer` is not called.
    DS_ASSIGN_OR_RETURN(invoke::ProjectLimiter::Slot slot,
                        limiter->Acquire(http::ProjectOf(ctx), kind, ctx.deadline));
    return answer(ctx);
  };
}

// Bind for the routes that run in a project's slot.
template <typename Api>
Handler BindLimited(std::shared_ptr<invoke::ProjectLimiter> limiter, invoke::SlotKind kind,
                    std::shared_ptr<Api> api, Answer (Api::*method)(Context&), const char* module) {
  return http::Respond(Limited(std::move(limiter), kind, [api, method, module](Context& ctx) {
    http::SetModule(ctx, module);
    return ((*api).*method)(ctx);
  }));
}

}  // namespace

// The routes copy the shared pointers they need, so `h` itself need not outlive this call.
void RegisterRoutes(Router& router, const ApiHandlers& h, const std::string& migrate_password) {
  auto group = h.group ? h.group : std::make_shared<GroupApi>();
  auto iface = h.interface ? h.interface : std::make_shared<InterfaceApi>();
  auto invoke = h.invoke ? h.invoke : std::make_shared<InvokeApi>();
  auto dataset = h.dataset ? h.dataset : std::make_shared<DatasetApi>();
  auto view = h.view ? h.view : std::make_shared<ViewApi>();

  RouteGroup g(router, "/ds/group", "group");
  g.Add("POST", "/validate", "校验数据库配置 · Validate a database setting",
        Bind(group, &GroupApi::ValidateDBSetting, kModuleGroup));
  g.Add("GET", "", "查询分组 · List data groups", Bind(group, &GroupApi::Query, kModuleGroup));
  // A cached group is answered on the I/O thread; a load waits on the metadata database.
  g.Add("GET", "/:id", "获取分组 · Get a data group", Bind(group, &GroupApi::Get, kModuleGroup), {},
        [group](const Context& ctx) { return group->GetAnswersFromMemory(ctx); });
  g.Add("POST", "", "创建分组 · Create a data group", Bind(group, &GroupApi::Create, kModuleGroup));
  g.Add("PATCH", "/:id", "更新分组 · Update a data group", Bind(group, &GroupApi::Update, kModuleGroup));
  g.Add("PUT", "/:id", "替换分组 · Replace a data group", Bind(group, &GroupApi::Replace, kModuleGroup));
  g.Add("DELETE", "/:id", "删除分组 · Delete a data group", Bind(group, &GroupApi::Delete, kModuleGroup));
  // "/many" also has the shape of "/:id", so this route needs the router to choose the fixed
  // segment; otherwise Delete would be called with the id many.
  g.Add("DELETE", "/many", "批量删除分组 · Delete data groups",
        Bind(group, &GroupApi::DeleteMany, kModuleGroup));

  RouteGroup i(router, "/ds/interface", "interface");
  i.Add("GET", "", "查询接口 · List data interfaces", Bind(iface, &InterfaceApi::Query, kModuleInterface));
  i.Add("GET", "/:id", "获取接口 · Get a data interface", Bind(iface, &InterfaceApi::Get, kModuleInterface),
        {}, [iface](const Context& ctx) { return iface->GetAnswersFromMemory(ctx); });
  i.Add("POST", "", "创建接口 · Create a data interface",
        Bind(iface, &InterfaceApi::Create, kModuleInterface));
  i.Add("PATCH", "/:id", "更新接口 · Update a data interface",
        Bind(iface, &InterfaceApi::Update, kModuleInterface));
  i.Add("PUT", "/:id", "替换接口 · Replace a data interface",
        Bind(iface, &InterfaceApi::Replace, kModuleInterface));
  i.Add("DELETE", "/:id", "删除接口 · Delete a data interface",
        Bind(iface, &InterfaceApi::Delete, kModuleInterface));
  i.Add("DELETE", "/many", "批量删除接口 · Delete data interfaces",
        Bind(iface, &InterfaceApi::DeleteMany, kModuleInterface));

  RouteGroup p(router, "/ds/p", "invoke");
  // HandleInvoke is a free function and not a method of InvokeApi, so BindLimited cannot take it
  // and the same wrapping is written out here.
  p.Add("POST", "/:key", "调用接口 · Invoke a data interface by its key",
        http::Respond(Limited(h.limiter, invoke::SlotKind::kInvoke, [invoke](Context& ctx) {
          http::SetModule(ctx, kModuleInvoke);
          return HandleInvoke(ctx, *invoke);
        })));

  RouteGroup d(router, "/ds/dataset", "dataset");
  // Four routes run in a project slot: invocation, this preview, the table query and the view
  // preview, each under its own SlotKind. The others are bound without one.
  d.Add("POST", "/table/preview", "预览数据集 · Preview a dataset",
        BindLimited(h.limiter, invoke::SlotKind::kDatasetPreview, dataset, &DatasetApi::Preview,
                    kModuleDataset));
  d.Add("GET", "/table", "查询数据集 · List datasets",
        Bind(dataset, &DatasetApi::QueryDatasets, kModuleDataset));
  d.Add("GET", "/table/:id", "获取数据集 · Get a dataset",
        Bind(dataset, &DatasetApi::FindDatasetById, kModuleDataset));
  d.Add("PATCH", "/table/:id", "编辑数据集 · Edit a dataset",
        Bind(dataset, &DatasetApi::EditDataset, kModuleDataset));
  d.Add("POST", "/table", "创建数据集 · Create a dataset",
        Bind(dataset, &DatasetApi::SaveDataset, kModuleDataset));
  d.Add("DELETE", "/table/:id", "删除数据集 · Delete a dataset",
        Bind(dataset, &DatasetApi::DeleteDatasetTable, kModuleDataset));
  // The only route in this table with an extra step; the password is handed to that step here, at
  // registration.
  d.Add("PUT", "/table", "导入数据集 · Import a dataset (migration)",
        Bind(dataset, &DatasetApi::DumpDataset, kModuleDataset),
        {http::MigratePasswordStep(migrate_password)});
  // The dataset's id is called tableId in the field and jst paths but id in the table paths: a
  // handler must ask ctx.Param for the name written in its route.
  d.Add("GET", "/field/list/:tableId", "数据集字段 · List a dataset's fields",
        Bind(dataset, &DatasetApi::FieldsByTable, kModuleDataset));
  d.Add("PATCH", "/field/batch/:tableId", "批量更新字段 · Update fields",
        Bind(dataset, &DatasetApi::UpdateBatchFields, kModuleDataset));
  d.Add("POST", "/field/reload/:tableId", "重新加载字段 · Reload fields from the source",
        Bind(dataset, &DatasetApi::ReloadFields, kModuleDataset));
  d.Add("POST", "/field/custom/:tableId", "创建计算字段 · Create a computed field",
        Bind(dataset, &DatasetApi::CreateCustomField, kModuleDataset));
  d.Add("PATCH", "/field/custom/:tableId/:fid", "更新计算字段 · Update a computed field",
        Bind(dataset, &DatasetApi::UpdateCustomField, kModuleDataset));
  d.Add("DELETE", "/field/custom/:tableId/:fid", "删除计算字段 · Delete a computed field",
        Bind(dataset, &DatasetApi::DeleteCustomField, kModuleDataset));
  d.Add("GET", "/jst/schema/:tableId", "数据集JSON Schema · A dataset's JSON schema",
        Bind(dataset, &DatasetApi::JSONSchema, kModuleDataset));
  d.Add(
      "GET", "/jst/data/:tableId", "查询数据集数据 · Query a dataset's rows",
      BindLimited(h.limiter, invoke::SlotKind::kTableQuery, dataset, &DatasetApi::QueryData, kModuleDataset));

  RouteGroup v(router, "/ds/view", "view");
  // Takes a slot for a stored view as well as for a live one, since ViewHandler::Preview tells the
  // two apart only once it runs.
  v.Add("POST", "/preview", "预览视图 · Preview a view",
        BindLimited(h.limiter, invoke::SlotKind::kViewPreview, view, &ViewApi::Preview, kModuleView));
  v.Add("GET", "", "查询视图 · List views", Bind(view, &ViewApi::QueryViews, kModuleView));
  // This route has no operation of its own: after the common steps it answers 200 with no body.
  v.Add("GET", "/:id", "获取视图 · Get a view", http::Respond([](Context& ctx) -> Answer {
          http::SetModule(ctx, kModuleView);
          return Reply::Empty(200);
        }));
  v.Add("PATCH", "/:id", "更新视图 · Update a view", Bind(view, &ViewApi::UpdateView, kModuleView));
  v.Add("POST", "", "创建视图 · Create a view", Bind(view, &ViewApi::SaveView, kModuleView));
  v.Add("DELETE", "/:id", "删除视图 · Delete a view", Bind(view, &ViewApi::DeleteView, kModuleView));
}

}  // namespace ds::api
