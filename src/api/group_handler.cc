#include "api/group_handler.h"

#include "api/request_ctx.h"
#include "catalog/codes.h"
#include "catalog/secrets.h"
#include "http/envelope.h"
#include "http/request_helpers.h"
#include "model/db_settings.h"

namespace ds::api {
namespace {

nlohmann::json Shown(const DataGroupSchema& g) {
  nlohmann::json j = g;
  catalog::MaskAnswerSecrets(j);
  return j;
}

}  // namespace

Answer GroupHandler::ValidateDBSetting(http::Context& ctx) {
  DS_ASSIGN_OR_RETURN(nlohmann::json body, http::WrappedBody(ctx));
  auto settings = DBSettingsFromJson(body);
  if (!settings.ok()) return http::WrappedBodyError(settings.error().Text());
  DS_RETURN_IF_ERROR(groups_->ValidateDBSetting(*settings));
  return http::Reply::Json(nlohmann::json{{"valid", true}, {"msg", "配置有效"}});
}

Answer GroupHandler::Query(http::Context& ctx) {
  DS_ASSIGN_OR_RETURN(metadb::QueryOption option, ListOption(ctx, catalog::kCodeGroupQuery));
  DS_ASSIGN_OR_RETURN(auto page, groups_->Query(MetaCtx(ctx), http::ProjectOf(ctx), std::move(option)));
  nlohmann::json items = nlohmann::json::array();
  for (const auto& g : page.items) items.push_back(Shown(g));
  const int64_t count = page.Total();
  return http::Reply::Json(items).WithHeader("Count", std::to_string(count));
}

Answer GroupHandler::Get(http::Context& ctx) {
  DS_ASSIGN_OR_RETURN(auto g, groups_->Get(MetaCtx(ctx), http::ProjectOf(ctx), ctx.Param("id")));
  return http::Reply::Json(Shown(g));
}

bool GroupHandler::GetAnswersFromMemory(const http::Context& ctx) const {
  return groups_->Cached(http::ProjectOf(ctx), ctx.Param("id"));
}

Answer GroupHandler::Create(http::Context& ctx) {
  DS_ASSIGN_OR_RETURN(DataGroupSchema g, http::BindWrapped<DataGroupSchema>(ctx));
  DS_ASSIGN_OR_RETURN(oplog::OperationTrace trace, BuildOperationTrace(ctx));
  DS_RETURN_IF_ERROR(groups_->Create(MetaCtx(ctx), http::ProjectOf(ctx), g, trace));
  return http::Reply::Json(nlohmann::json{{"InsertedID", g.id}});
}

Answer GroupHandler::Update(http::Context& ctx) {
  return ChangeStored(ctx, *groups_, http::BindWrapped<DataGroupSchema>(ctx), false,
                      catalog::kCodeGroupSecretReplay);
}
Answer GroupHandler::Replace(http::Context& ctx) {
  return ChangeStored(ctx, *groups_, http::BindWrapped<DataGroupSchema>(ctx), true,
                      catalog::kCodeGroupSecretReplay);
}

Answer GroupHandler::Delete(http::Context& ctx) {
  DS_ASSIGN_OR_RETURN(oplog::OperationTrace trace, BuildOperationTrace(ctx));
  return StatusAnswer(groups_->Delete(MetaCtx(ctx), http::ProjectOf(ctx), ctx.Param("id"), trace));
}

Answer GroupHandler::DeleteMany(http::Context& ctx) {
  DS_ASSIGN_OR_RETURN(metadb::QueryOption option, ListOption(ctx, catalog::kCodeGroupQuery));
  DS_ASSIGN_OR_RETURN(oplog::OperationTrace trace, BuildOperationTrace(ctx));
  return StatusAnswer(groups_->DeleteMany(MetaCtx(ctx), http::ProjectOf(ctx), option));
}

}  // namespace ds::api
