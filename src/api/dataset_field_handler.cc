// The field, preview, schema and table-query routes of the dataset area.
#include "api/dataset_handler.h"
#include "api/preview_reply.h"
#include "api/request_ctx.h"
#include "http/envelope.h"
#include "http/request_helpers.h"

namespace ds::api {
namespace {

// Starting from an explicit array makes an empty field list answer [], where a default-constructed
// json would answer null.
http::Reply FieldsJson(const std::vector<dataset::DatasetField>& fields) {
  nlohmann::json items = nlohmann::json::array();
  for (const auto& f : fields) items.push_back(f);
  return http::Reply::Json(items);
}

}  // namespace

// Two routes in one: mode=live previews the definition in the body and needs no id, while any
// other mode value, or none, previews the dataset named by "id". Cache-Control is read only on the
// second path, through WantsFresh, and PreviewReply adds the cache headers only there.
Answer DatasetHandler::Preview(Context& ctx) {
  if (ctx.req.Query("mode") == "live") {
    DS_ASSIGN_OR_RETURN(dataset::PreviewReq req, http::BindPlain<dataset::PreviewReq>(ctx));
    // Set after binding, so the request's project replaces whatever the body put in this field.
    req.ProjectId = http::ProjectOf(ctx);
    DS_ASSIGN_OR_RETURN(auto p, be_->DatasetLivePreview(MetaCtx(ctx), req));
    return http::Reply::Json(nlohmann::json(p));
  }
  const std::string id = ctx.req.Query("id");
  if (id.empty()) return Error::Plain("请求参数中没有id");
  DS_ASSIGN_OR_RETURN(auto p, be_->DatasetPreview(MetaCtx(ctx), http::ProjectOf(ctx), id, WantsFresh(ctx)));
  return PreviewReply(p);
}

Answer DatasetHandler::FieldsByTable(Context& ctx) {
  DS_ASSIGN_OR_RETURN(auto fields,
                      be_->FieldsByTable(MetaCtx(ctx), http::ProjectOf(ctx), ctx.Param("tableId")));
  return FieldsJson(fields);
}

// The body is decoded straight into Updates, so it must be the bare list of changes; the table
// comes from the route and the project from the request. A trace that cannot be built ends the
// request before any field is changed.
Answer DatasetHandler::UpdateBatchFields(Context& ctx) {
  dataset::FieldBatchUpdateReq req;
  DS_ASSIGN_OR_RETURN(req.Updates, http::BindPlain<std::vector<dataset::FieldUpdateBasic>>(ctx));
  req.TableId = ctx.Param("tableId");
  req.ProjectId = http::ProjectOf(ctx);
  DS_ASSIGN_OR_RETURN(oplog::OperationTrace trace, BuildOperationTrace(ctx));
  DS_ASSIGN_OR_RETURN(int64_t count, be_->UpdateBatchFields(MetaCtx(ctx), trace, req));
  return http::Reply::Json(nlohmann::json{{"count", count}});
}

Answer DatasetHandler::ReloadFields(Context& ctx) {
  DS_ASSIGN_OR_RETURN(oplog::OperationTrace trace, BuildOperationTrace(ctx));
  // Positional initialisation: the project comes first, then the table id.
  dataset::FieldsReloadReq req{http::ProjectOf(ctx), ctx.Param("tableId")};
  DS_ASSIGN_OR_RETURN(auto fields, be_->ReloadFields(MetaCtx(ctx), trace, req));
  return FieldsJson(fields);
}

Answer DatasetHandler::CreateCustomField(Context& ctx) {
  DS_ASSIGN_OR_RETURN(dataset::FieldCreateReq req, http::BindPlain<dataset::FieldCreateReq>(ctx));
  // Project and table are assigned after decoding, so the route decides where the field is created
  // even when the body names another place.
  req.ProjectId = http::ProjectOf(ctx);
  req.TableId = ctx.Param("tableId");
  DS_ASSIGN_OR_RETURN(oplog::OperationTrace trace, BuildOperationTrace(ctx));
  DS_ASSIGN_OR_RETURN(auto f, be_->CreateCustomField(MetaCtx(ctx), trace, std::move(req)));
  return http::Reply::Json(nlohmann::json(f));
}

Answer DatasetHandler::UpdateCustomField(Context& ctx) {
  DS_ASSIGN_OR_RETURN(dataset::FieldUpdateReq req, http::BindPlain<dataset::FieldUpdateReq>(ctx));
  req.ProjectId = http::ProjectOf(ctx);
  req.TableId = ctx.Param("tableId");
  // As with the project and table above, the route's field id overrides one sent in the body.
  req.FieldId = ctx.Param("fid");
  DS_ASSIGN_OR_RETURN(oplog::OperationTrace trace, BuildOperationTrace(ctx));
  DS_ASSIGN_OR_RETURN(auto f, be_->UpdateCustomField(MetaCtx(ctx), trace, std::move(req)));
  // Nothing to change: no field, no body.
  if (f.ID.empty()) return http::Reply::Empty(204);
  return http::Reply::Json(nlohmann::json(f));
}

Answer DatasetHandler::DeleteCustomField(Context& ctx) {
  DS_ASSIGN_OR_RETURN(oplog::OperationTrace trace, BuildOperationTrace(ctx));
  DS_ASSIGN_OR_RETURN(auto f, be_->DeleteCustomField(MetaCtx(ctx), http::ProjectOf(ctx), trace,
                                                     ctx.Param("tableId"), ctx.Param("fid")));
  return http::Reply::Json(nlohmann::json(f));
}

// Only the exact value format=standard selects StandardJsonSchema; another value or a missing
// parameter falls back to ToJson. The ordered_json keeps insertion order, so "tableId" is written
// before "schema".
Answer DatasetHandler::JSONSchema(Context& ctx) {
  const std::string id = ctx.Param("tableId");
  DS_ASSIGN_OR_RETURN(auto schema, be_->DatasetJSONSchema(MetaCtx(ctx), http::ProjectOf(ctx), id));
  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  body["tableId"] = id;
  body["schema"] =
      ctx.req.Query("format") == "standard" ? dataset::StandardJsonSchema(schema) : dataset::ToJson(schema);
  return http::Reply::Json(body);
}

// Without a "query" parameter the default options go to the back end; a text that does not parse
// ends the request before any query runs.
Answer DatasetHandler::QueryData(Context& ctx) {
  const std::string text = ctx.req.Query("query");
  sql::AugmentQueryOption options;
  if (!text.empty()) {
    DS_ASSIGN_OR_RETURN(options, sql::AugmentQueryOption::Parse(text));
  }
  // Copied now because options is moved into the call below, and the header check still needs the
  // limit the caller sent.
  const std::optional<int64_t> asked = options.limit;
  DS_ASSIGN_OR_RETURN(std::string rows,
                      be_->QueryDatasetDataWOption(MetaCtx(ctx), http::ProjectOf(ctx), ctx.Param("tableId"),
                                                   std::move(options)));
  // The page size, and whether the caller's own limit was lowered to it: a page as long as the page
  // size may be followed by more rows, which "skip" reaches.
  const std::size_t page = be_->TableQueryPageRows();
  // The rows arrive as finished JSON text and are sent as they are, without being parsed and
  // written again.
  http::Reply reply = http::Reply::Raw("application/json", std::move(rows));
  reply.WithHeader("X-DS-Page-Rows", std::to_string(page));
  // With a page of 1000, a limit of 5000 adds X-DS-Limit-Cut: 5000, the limit asked for and not
  // the one applied; a limit of 1000, or none, adds no header. The page is cast to signed because
  // in an unsigned comparison a limit of -1 would turn into a huge number and count as cut.
  if (asked && *asked > static_cast<int64_t>(page))
    reply.WithHeader("X-DS-Limit-Cut", std::to_string(*asked));
  return reply;
}

}  // namespace ds::api
