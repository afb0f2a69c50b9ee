#include "catalog/secrets.h"

namespace ds::catalog {
namespace {

void MaskKey(nlohmann::json& obj, const char* key) {
  if (!obj.is_object()) return;
  auto it = obj.find(key);
  if (it != obj.end() && it->is_string() && !it->get<std::string>().empty()) *it = kMask;
}

void MaskAuthorization(nlohmann::json& auth) {
  if (!auth.is_object()) return;
  auto data = auth.find("data");
  if (data == auth.end() || !data->is_object()) return;
  const std::string type = auth.value("type", "");
  MaskKey(*data, "password");
  MaskKey(*data, "token");
  MaskKey(*data, "signKey");
  if (type == "APIKey") MaskKey(*data, "value");
  // A token request may carry its own credentials.
  if (auto req = data->find("tokenRequestSetting"); req != data->end()) MaskSettingSecrets(*req);
}

}  // namespace

void MaskDBSettings(nlohmann::json& j) {
  if (!j.is_object()) return;
  MaskKey(j, "password");
  if (auto s = j.find("setting"); s != j.end()) MaskKey(*s, "password");
}

void MaskSettingSecrets(nlohmann::json& setting) {
  if (!setting.is_object()) return;
  MaskKey(setting, "password");
  if (auto a = setting.find("authorization"); a != setting.end()) MaskAuthorization(*a);
}

void RestoreMaskedSecrets(nlohmann::json& incoming, const nlohmann::json& stored) {
  if (incoming.is_object()) {
    for (auto& [k, v] : incoming.items()) {
      if (v.is_string() && v.get<std::string>() == kMask) {
        if (stored.is_object() && stored.contains(k)) v = stored.at(k);
      } else if (stored.is_object() && stored.contains(k)) {
        RestoreMaskedSecrets(v, stored.at(k));
      }
    }
  } else if (incoming.is_array() && stored.is_array()) {
    for (size_t i = 0; i < incoming.size() && i < stored.size(); ++i)
      RestoreMaskedSecrets(incoming[i], stored[i]);
  }
}

bool HasMaskedValue(const nlohmann::json& j) {
  if (j.is_string()) return j.get<std::string>() == kMask;
  if (j.is_object() || j.is_array()) {
    for (const auto& v : j) {
      if (HasMaskedValue(v)) return true;
    }
  }
  return false;
}

}  // namespace ds::catalog
