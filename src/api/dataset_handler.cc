/*
 * Serves the dataset records themselves: listing, reading, editing, saving, deleting and importing
 * them. Each handler decodes what it needs, makes one call on the shared back end be_ and turns
 * the result into JSON, and a failing step returns its error at once. Edit, save and delete also
 * build an operation trace before that call, so a request whose token cannot be verified changes
 * nothing.
 */
#include "api/dataset_handler.h"

#include "api/request_ctx.h"
#include "http/envelope.h"
#include "http/request_helpers.h"

namespace ds::api {
namespace {

// The "query" parameter of the dataset list: invalid JSON answers this code.
constexpr int kCodeDatasetQuery = 160010006;

http::Reply Json(const dataset::DatasetTable& d) {
  return http::Reply::Json(nlohmann::json(d));
}

// The import body: {"table": DatasetTable, "fields": [DatasetField]}.
struct DumpBody {
  // Stays default-constructed when the body has no "table" or a null one.
  dataset::DatasetTable table;
  std::vector<dataset::DatasetField> fields;
};
// BindPlain's JSON conversion finds this overload by argument-dependent lookup, so it must stay in
// the namespace of DumpBody. A missing or null key is skipped: {"table": {...}} alone leaves
// fields empty instead of failing.
void from_json(const nlohmann::json& j, DumpBody& b) {
  if (auto it = j.find("table"); it != j.end() && !it->is_null()) it->get_to(b.table);
  if (auto it = j.find("fields"); it != j.end() && !it->is_null()) it->get_to(b.fields);
}

}  // namespace

Answer DatasetHandler::QueryDatasets(Context& ctx) {
  DS_ASSIGN_OR_RETURN(metadb::QueryOption option, ListOption(ctx, kCodeDatasetQuery));
  // Only the filter of the decoded option is passed on; its other settings have no effect on this
  // list.
  DS_ASSIGN_OR_RETURN(auto list, be_->QueryDatasets(MetaCtx(ctx), http::ProjectOf(ctx), option.filter));
  nlohmann::json items = nlohmann::json::array();
  for (const auto& d : list) items.push_back(d);
  return http::Reply::Json(items);
}

Answer DatasetHandler::FindDatasetById(Context& ctx) {
  DS_ASSIGN_OR_RETURN(auto d, be_->FindDatasetById(MetaCtx(ctx), http::ProjectOf(ctx), ctx.Param("id")));
  return Json(d);
}

Answer DatasetHandler::EditDataset(Context& ctx) {
  DS_ASSIGN_OR_RETURN(dataset::DatasetEditReq req, http::BindPlain<dataset::DatasetEditReq>(ctx));
  // The route's id and the request's project are written over the decoded body, so a body naming
  // another dataset cannot redirect the edit.
  req.DatasetId = ctx.Param("id");
  req.ProjectId = http::ProjectOf(ctx);
  DS_ASSIGN_OR_RETURN(oplog::OperationTrace trace, BuildOperationTrace(ctx));
  DS_ASSIGN_OR_RETURN(auto d, be_->EditDataset(MetaCtx(ctx), trace, std::move(req)));
  return Json(d);
}

Answer DatasetHandler::SaveDataset(Context& ctx) {
  DS_ASSIGN_OR_RETURN(dataset::DbDatasetCreateReq req, http::BindPlain<dataset::DbDatasetCreateReq>(ctx));
  req.ProjectId = http::ProjectOf(ctx);
  DS_ASSIGN_OR_RETURN(oplog::OperationTrace trace, BuildOperationTrace(ctx));
  DS_ASSIGN_OR_RETURN(auto d, be_->SaveDataset(MetaCtx(ctx), trace, std::move(req)));
  return Json(d);
}

Answer DatasetHandler::DeleteDatasetTable(Context& ctx) {
  DS_ASSIGN_OR_RETURN(oplog::OperationTrace trace, BuildOperationTrace(ctx));
  DS_ASSIGN_OR_RETURN(auto d,
                      be_->DeleteDatasetTable(MetaCtx(ctx), trace, http::ProjectOf(ctx), ctx.Param("id")));
  return Json(d);
}

Answer DatasetHandler::DumpDataset(Context& ctx) {
  DS_ASSIGN_OR_RETURN(DumpBody body, http::BindPlain<DumpBody>(ctx));
  DS_RETURN_IF_ERROR(
      be_->DumpDataset(MetaCtx(ctx), http::ProjectOf(ctx), std::move(body.table), std::move(body.fields)));
  return http::Reply::Json(nlohmann::json{{"success", true}});
}

}  // namespace ds::api
