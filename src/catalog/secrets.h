// Stored secrets never travel back to HTTP clients in the clear: the password of a "db" group's settings
// and the secret values of an authorization (`password`, `token`, `signKey`, an API key's `value`) are
// shown as kMask. A change that sends kMask back keeps the stored secret.
#pragma once

#include <nlohmann/json.hpp>

#include "model/data_group.h"

namespace ds::catalog {

inline constexpr const char* kMask = "******";

// Masks "password" of a settings object (or of its "setting" member).
void MaskDBSettings(nlohmann::json& j);
// Masks the secrets of a group's or an interface's `setting` in place.
void MaskSettingSecrets(nlohmann::json& setting);
// Replaces every kMask of `incoming` by the value at the same place in `stored`.
void RestoreMaskedSecrets(nlohmann::json& incoming, const nlohmann::json& stored);
// True when any value of the settings is kMask.
bool HasMaskedValue(const nlohmann::json& j);

}  // namespace ds::catalog
