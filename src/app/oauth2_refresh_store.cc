#include "app/oauth2_refresh_store.h"

#include "catalog/oauth2_setting.h"

namespace ds::app {
namespace {

using nlohmann::json;

// The refresh token member of an OAuth2 authorization of `setting`; null when it has none.
json* RefreshTokenOf(json& setting) {
  if (!setting.is_object()) return nullptr;
  auto auth = setting.find("authorization");
  if (auth == setting.end() || !auth->is_object() || auth->value("type", json()) != catalog::kOAuth2Type)
    return nullptr;
  auto data = auth->find("data");
  if (data == auth->end() || !data->is_object()) return nullptr;
  auto token = data->find("refreshToken");
  return token == data->end() || !token->is_string() ? nullptr : &*token;
}

// Whether the clear form of the stored token is one the rotation replaced.
bool Replaceable(json clear_setting, const std::set<std::string>& replaced) {
  const json* token = RefreshTokenOf(clear_setting);
  return token && replaced.count(token->get<std::string>()) > 0;
}

}  // namespace

Status CatalogRefreshTokenStore::ReplaceRefreshToken(const Deadline& deadline, const std::string& project,
                                                     const invoke::OAuth2Owner& owner,
                                                     const std::set<std::string>& replaced,
                                                     const std::string& rotated,
                                                     const oplog::OperationTrace& trace) {
  // Read sealed, compared in the clear, written back sealed except for the new token, which the update
  // seals: the other secrets go back exactly as they were stored.
  if (owner.kind == invoke::OAuth2Owner::Kind::kGroup) {
    DS_ASSIGN_OR_RETURN(DataGroupSchema stored, groups_->Get(deadline, project, owner.id));
    json* token = RefreshTokenOf(stored.setting);
    if (stored.id.empty() || !token) return Ok();  // deleted or changed meanwhile
    DataGroupSchema clear = stored;
    DS_RETURN_IF_ERROR(groups_->OpenSecrets(clear));
    if (!Replaceable(clear.setting, replaced)) return Ok();
    *token = rotated;
    DataGroupSchema change;
    change.type = "http";
    change.setting = std::move(stored.setting);
    return groups_->Update(deadline, project, owner.id, std::move(change), trace);
  }
  DS_ASSIGN_OR_RETURN(catalog::DataInterfaceSchema stored, interfaces_->Get(deadline, project, owner.id));
  json* token = RefreshTokenOf(stored.setting);
  if (stored.id.empty() || !token) return Ok();
  catalog::DataInterfaceSchema clear = stored;
  DS_RETURN_IF_ERROR(interfaces_->OpenSecrets(clear));
  if (!Replaceable(clear.setting, replaced)) return Ok();
  *token = rotated;
  catalog::DataInterfaceSchema change;
  change.setting = std::move(stored.setting);
  return interfaces_->Update(deadline, project, owner.id, std::move(change), trace);
}

}  // namespace ds::app
