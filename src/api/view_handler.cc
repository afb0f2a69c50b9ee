/*
 * Serves the view routes: each method decodes its input, takes the project from the request
 * context, calls an operation of the shared BiBeViews and turns the outcome into a reply. An error
 * returns at once, so later steps do not run.
 */
#include "api/view_handler.h"

#include "api/preview_reply.h"
#include "api/request_ctx.h"
#include "http/envelope.h"
#include "http/request_helpers.h"

namespace ds::api {
namespace {

// The "query" parameter of the view list: invalid JSON answers this code.
constexpr int kCodeViewQuery = 160010006;

http::Reply Json(const view::DatasetView& v) {
  return http::Reply::Json(nlohmann::json(v));
}

}  // namespace

// mode=live previews the view described in the body; any other value, or none, previews the stored
// view named by `id`.
Answer ViewHandler::Preview(Context& ctx) {
  if (ctx.req.Query("mode") == "live") {
    DS_ASSIGN_OR_RETURN(view::ViewCreateReq req, http::BindPlain<view::ViewCreateReq>(ctx));
    // Written after decoding, so a project id in the body never counts.
    req.ProjectId = http::ProjectOf(ctx);
    DS_ASSIGN_OR_RETURN(auto preview, views_->ViewLivePreview(MetaCtx(ctx), req, WantsFresh(ctx)));
    return PreviewReply(preview);
  }
  const std::string id = ctx.req.Query("id");
  if (id.empty()) return http::Reply::Json(nlohmann::json{{"error", "请求参数中没有id"}}, 400);
  DS_ASSIGN_OR_RETURN(auto preview,
                      views_->ViewPreview(MetaCtx(ctx), http::ProjectOf(ctx), id, WantsFresh(ctx)));
  return PreviewReply(preview);
}

Answer ViewHandler::QueryViews(Context& ctx) {
  DS_ASSIGN_OR_RETURN(metadb::QueryOption option, ListOption(ctx, kCodeViewQuery));
  DS_ASSIGN_OR_RETURN(auto list, views_->QueryViews(MetaCtx(ctx), http::ProjectOf(ctx), option.filter));
  // Made an array up front: an empty list is then answered as [] and not null.
  nlohmann::json items = nlohmann::json::array();
  for (const auto& v : list) items.push_back(v);
  return http::Reply::Json(items);
}

Answer ViewHandler::UpdateView(Context& ctx) {
  DS_ASSIGN_OR_RETURN(view::ViewUpdateReq req, http::BindPlain<view::ViewUpdateReq>(ctx));
  // The path and the request's project replace whatever ids the body carried, so the URL decides
  // which view is updated.
  req.ViewId = ctx.Param("id");
  req.ProjectId = http::ProjectOf(ctx);
  DS_ASSIGN_OR_RETURN(oplog::OperationTrace trace, BuildOperationTrace(ctx));
  DS_ASSIGN_OR_RETURN(auto v, views_->UpdateView(MetaCtx(ctx), trace, std::move(req)));
  return Json(v);
}

Answer ViewHandler::SaveView(Context& ctx) {
  DS_ASSIGN_OR_RETURN(view::ViewCreateReq req, http::BindPlain<view::ViewCreateReq>(ctx));
  req.ProjectId = http::ProjectOf(ctx);
  DS_ASSIGN_OR_RETURN(oplog::OperationTrace trace, BuildOperationTrace(ctx));
  DS_ASSIGN_OR_RETURN(auto v, views_->SaveView(MetaCtx(ctx), trace, req));
  return Json(v);
}

Answer ViewHandler::DeleteView(Context& ctx) {
  // Built before the deletion, so a failing trace leaves the view in place.
  DS_ASSIGN_OR_RETURN(oplog::OperationTrace trace, BuildOperationTrace(ctx));
  DS_ASSIGN_OR_RETURN(auto v, views_->DeleteView(MetaCtx(ctx), http::ProjectOf(ctx), trace, ctx.Param("id")));
  return Json(v);
}

}  // namespace ds::api
