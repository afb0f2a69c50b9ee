/*
 * Answers the data-interface routes by decoding the request, calling the interface service and
 * masking the secrets in the records it returns. List and single reads share Shown for the
 * masking. Update and Replace both hand over to ChangeStored, which restores masked secrets from
 * the stored record before the service is called. Creating and deleting build the operation trace
 * first, so an unverifiable token stops them before anything changes.
 */
#include "api/interface_handler.h"

#include "api/request_ctx.h"
#include "catalog/codes.h"
#include "catalog/secrets.h"
#include "http/envelope.h"
#include "http/request_helpers.h"

namespace ds::api {
namespace {

// The mask is applied to the JSON copy only; the service's record is left as it was.
nlohmann::json Shown(const catalog::DataInterfaceSchema& s) {
  nlohmann::json j = s;
  catalog::MaskAnswerSecrets(j);
  return j;
}

}  // namespace

Answer InterfaceHandler::Query(http::Context& ctx) {
  DS_ASSIGN_OR_RETURN(metadb::QueryOption option, ListOption(ctx, catalog::kCodeInterfaceQuery));
  DS_ASSIGN_OR_RETURN(auto page, interfaces_->Query(MetaCtx(ctx), http::ProjectOf(ctx), std::move(option)));
  nlohmann::json items = nlohmann::json::array();
  for (const auto& s : page.items) items.push_back(Shown(s));
  // Sent as the Count header, so a client that asked for one page still learns the page object's
  // total.
  const int64_t count = page.Total();
  return http::Reply::Json(items).WithHeader("Count", std::to_string(count));
}

Answer InterfaceHandler::Get(http::Context& ctx) {
  DS_ASSIGN_OR_RETURN(auto s, interfaces_->Get(MetaCtx(ctx), http::ProjectOf(ctx), ctx.Param("id")));
  return http::Reply::Json(Shown(s));
}

// Must look up the same project and id as Get, or its answer would describe a different record.
bool InterfaceHandler::GetAnswersFromMemory(const http::Context& ctx) const {
  return interfaces_->Cached(http::ProjectOf(ctx), ctx.Param("id"));
}

Answer InterfaceHandler::Create(http::Context& ctx) {
  DS_ASSIGN_OR_RETURN(auto s, http::BindPlain<catalog::DataInterfaceSchema>(ctx));
  DS_ASSIGN_OR_RETURN(oplog::OperationTrace trace, BuildOperationTrace(ctx));
  DS_RETURN_IF_ERROR(interfaces_->Create(MetaCtx(ctx), http::ProjectOf(ctx), s, trace));
  // The id is taken from s after Create returns, not from the request body.
  return http::Reply::Json(nlohmann::json{{"InsertedID", s.id}});
}

Answer InterfaceHandler::Update(http::Context& ctx) {
  // A body that failed to decode is reported by ChangeStored before it reads the stored record.
  return ChangeStored(ctx, *interfaces_, http::BindPlain<catalog::DataInterfaceSchema>(ctx), false,
                      catalog::kCodeInterfaceSecretReplay);
}
Answer InterfaceHandler::Replace(http::Context& ctx) {
  return ChangeStored(ctx, *interfaces_, http::BindPlain<catalog::DataInterfaceSchema>(ctx), true,
                      catalog::kCodeInterfaceSecretReplay);
}

Answer InterfaceHandler::Delete(http::Context& ctx) {
  DS_ASSIGN_OR_RETURN(oplog::OperationTrace trace, BuildOperationTrace(ctx));
  return StatusAnswer(interfaces_->Delete(MetaCtx(ctx), http::ProjectOf(ctx), ctx.Param("id"), trace));
}

Answer InterfaceHandler::DeleteMany(http::Context& ctx) {
  DS_ASSIGN_OR_RETURN(metadb::QueryOption option, ListOption(ctx, catalog::kCodeInterfaceQuery));
  DS_ASSIGN_OR_RETURN(oplog::OperationTrace trace, BuildOperationTrace(ctx));
  return StatusAnswer(interfaces_->DeleteMany(MetaCtx(ctx), http::ProjectOf(ctx), option));
}

}  // namespace ds::api
