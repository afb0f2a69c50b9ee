/*
 * Answers the data-group routes by passing decoded requests to the group service and masking
 * secrets in the records it returns. Reads go through Shown, and changes of a stored group go
 * through ChangeStored, which puts stored secrets back where the client sent the mask. Validation
 * splits by type: "http" bodies go to ValidateHttpSetting, which may call the OAuth2 token
 * endpoint, and the others are read as database settings. Neither path saves the settings it was
 * given.
 */
#include "api/group_handler.h"

#include "api/request_ctx.h"
#include "catalog/codes.h"
#include "catalog/oauth2_setting.h"
#include "catalog/request_setting_check.h"
#include "catalog/secrets.h"
#include "common/errors.h"
#include "http/envelope.h"
#include "http/request_helpers.h"
#include "model/db_settings.h"

namespace ds::api {
namespace {

// Masks a JSON copy, so the record itself keeps its secrets. Records must pass through here before
// they are put in an answer.
nlohmann::json Shown(const DataGroupSchema& g) {
  nlohmann::json j = g;
  catalog::MaskAnswerSecrets(j);
  return j;
}

}  // namespace

Answer GroupHandler::ValidateDBSetting(http::Context& ctx) {
  DS_ASSIGN_OR_RETURN(nlohmann::json body, http::WrappedBody(ctx));
  // The is_object test comes first because value() throws on a json that is not an object. The
  // json default lets a "type" that is missing or not a string simply compare unequal, so such a
  // body is read as database settings.
  if (body.is_object() && body.value("type", nlohmann::json()) == "http")
    return ValidateHttpSetting(ctx, body);
  auto settings = DBSettingsFromJson(body);
  if (!settings.ok()) return http::WrappedBodyError(settings.error().Text());
  DS_RETURN_IF_ERROR(groups_->ValidateDBSetting(*settings));
  return http::Reply::Json(nlohmann::json{{"valid", true}, {"msg", "配置有效"}});
}

// {"type": "http", "setting": {...}, "id": "..."}: the settings are checked as a create would check them;
// an OAuth2 authorization asks its token endpoint once. With the id of a stored group, masked secrets
// ("******") stand for that group's, and what the endpoint answers is kept for the group (its token, and
// a rotated refresh token, which is stored).
Answer GroupHandler::ValidateHttpSetting(http::Context& ctx, const nlohmann::json& body) {
  auto bad = [](const std::string& why) {
    return Error::New(400, catalog::kCodeHttpValidateBody, {{"reason", why}}, "http分组校验请求无效: " + why);
  };
  const std::string project = http::ProjectOf(ctx);
  DataGroupSchema incoming;
  incoming.type = "http";
  // A missing "setting" becomes {} and goes on to the checks below, while an explicit null stays
  // null and is refused by the next line.
  incoming.setting = body.value("setting", nlohmann::json::object());
  if (!incoming.setting.is_object()) return bad("setting不是对象");
  // An id that is not a string is ignored, and the request is then treated as one for an unsaved
  // group.
  if (auto id = body.find("id"); id != body.end() && id->is_string()) incoming.id = id->get<std::string>();
  if (!incoming.id.empty()) {
    DS_ASSIGN_OR_RETURN(DataGroupSchema stored, groups_->Get(MetaCtx(ctx), project, incoming.id));
    // A lookup can succeed with an empty record, so an empty id is taken to mean that the group
    // does not exist.
    if (stored.id.empty()) return errors::NotFound();
    if (stored.type != "http") return bad("分组" + incoming.id + "不是http分组");
    // Restoring runs before OpenSecrets so that the secrets taken from the stored group are opened
    // along with the rest. Both must be done before the setting checks and the token request,
    // which would otherwise work on "******".
    DS_RETURN_IF_ERROR(catalog::RestoreGroupSecrets(incoming, stored, catalog::kCodeGroupSecretReplay));
    DS_RETURN_IF_ERROR(groups_->OpenSecrets(incoming));
  } else if (catalog::HasMaskedValue(incoming.setting)) {
    // Without an id there is no stored group to take the real secret from, so a masked value
    // cannot be resolved.
    return bad("密钥显示为******: 请发送密钥本身, 或已保存分组的id");
  }
  DS_RETURN_IF_ERROR(catalog::CheckStoredRequestSetting(incoming.setting));
  const nlohmann::json auth = incoming.setting.value("authorization", nlohmann::json());
  std::string msg = "配置有效";
  // Settings without an OAuth2 authorization skip this block: they need no trace and contact no
  // token endpoint.
  if (auth.is_object() && auth.value("type", nlohmann::json()) == catalog::kOAuth2Type) {
    DS_ASSIGN_OR_RETURN(
        catalog::OAuth2Setting setting,
        catalog::ReadOAuth2Setting(auth.value("data", nlohmann::json()), "setting.authorization.data"));
    // Tested only after the authorization has been read, so a malformed one is reported as such
    // even when no token service is configured.
    if (!oauth2_) return Error::New400(catalog::kCodeOAuth2Unavailable, "OAuth2认证未配置");
    DS_ASSIGN_OR_RETURN(oplog::OperationTrace trace, BuildOperationTrace(ctx));
    invoke::OAuth2Call call{
        MetaCtx(ctx), project, {invoke::OAuth2Owner::Kind::kGroup, incoming.id}, ctx.log, trace};
    const bool stored = !incoming.id.empty();
    bool rotated = false;
    DS_RETURN_IF_ERROR(oauth2_->Probe(call, setting, stored, &rotated));
    // For an unsaved group there is no record to hold the rotated refresh token, so the caller is
    // told that the one just sent may no longer work.
    if (rotated && !stored) msg = "配置有效; 令牌端点换发了刷新令牌, 所给的刷新令牌可能已失效";
  }
  return http::Reply::Json(nlohmann::json{{"valid", true}, {"msg", msg}});
}

Answer GroupHandler::Query(http::Context& ctx) {
  DS_ASSIGN_OR_RETURN(metadb::QueryOption option, ListOption(ctx, catalog::kCodeGroupQuery));
  DS_ASSIGN_OR_RETURN(auto page, groups_->Query(MetaCtx(ctx), http::ProjectOf(ctx), std::move(option)));
  nlohmann::json items = nlohmann::json::array();
  for (const auto& g : page.items) items.push_back(Shown(g));
  // The Count header takes the page's own total, not the number of items in this answer.
  const int64_t count = page.Total();
  return http::Reply::Json(items).WithHeader("Count", std::to_string(count));
}

Answer GroupHandler::Get(http::Context& ctx) {
  DS_ASSIGN_OR_RETURN(auto g, groups_->Get(MetaCtx(ctx), http::ProjectOf(ctx), ctx.Param("id")));
  return http::Reply::Json(Shown(g));
}

// Uses the same project and id as Get, so the two must change together if the lookup key ever
// does.
bool GroupHandler::GetAnswersFromMemory(const http::Context& ctx) const {
  return groups_->Cached(http::ProjectOf(ctx), ctx.Param("id"));
}

Answer GroupHandler::Create(http::Context& ctx) {
  DS_ASSIGN_OR_RETURN(DataGroupSchema g, http::BindWrapped<DataGroupSchema>(ctx));
  DS_ASSIGN_OR_RETURN(oplog::OperationTrace trace, BuildOperationTrace(ctx));
  DS_RETURN_IF_ERROR(groups_->Create(MetaCtx(ctx), http::ProjectOf(ctx), g, trace));
  // Read after Create has run, so the answer carries the id that g holds once the group is stored.
  return http::Reply::Json(nlohmann::json{{"InsertedID", g.id}});
}

Answer GroupHandler::Update(http::Context& ctx) {
  // The decoding result is passed on unchecked because ChangeStored returns its error first. The
  // flag picks the service call: false runs Update, true runs Replace.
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
  // Built before the delete, so a request whose token cannot be verified removes no groups.
  DS_ASSIGN_OR_RETURN(oplog::OperationTrace trace, BuildOperationTrace(ctx));
  return StatusAnswer(groups_->DeleteMany(MetaCtx(ctx), http::ProjectOf(ctx), option));
}

}  // namespace ds::api
