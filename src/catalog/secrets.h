// Stored secrets never travel back to HTTP clients in the clear, nor out through the list query
// language. Answers show them as kMask: the password of a "db" group's settings, the secret values of
// an authorization (`password`, `token`, `signKey`, an API key's `value`), every member whose name
// says it holds a credential wherever it sits, header and query-parameter entries whose names carry
// credentials, and everything a token request sends (its headers, query parameters and body): the rule of
// secrets/setting_secrets.h, the same one that seals them at rest. A change that sends kMask back keeps
// the stored secret, unless it also points the record at another target. Stateless; thread-safe.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "catalog/data_interface.h"
#include "common/result.h"
#include "metadb/query_option.h"
#include "model/data_group.h"

namespace ds::catalog {

inline constexpr const char* kMask = "******";

// True for header and query-parameter names that carry a credential ("Authorization", "X-Api-Key",
// "access_token", "Cookie", ...); their values are masked wherever a request is logged.
bool IsCredentialName(std::string_view name);

// Masks "password" of a settings object (or of its "setting" member).
void MaskDBSettings(nlohmann::json& j);
// Masks the secrets of a group's or an interface's `setting` in place.
void MaskSettingSecrets(nlohmann::json& setting);
// Masks every secret of a whole catalogue answer item (a group or an interface with its group): the
// settings as above, and any member anywhere whose name says it holds a credential.
void MaskAnswerSecrets(nlohmann::json& item);
// Replaces every kMask of `incoming` by the value at the same place in `stored`; entries of a
// key/value list are matched by their "key".
void RestoreMaskedSecrets(nlohmann::json& incoming, const nlohmann::json& stored);
// True when any value of the settings is kMask or a sealed stored value: either stands for a stored
// secret, so both may only stay with the record's own target.
bool HasMaskedValue(const nlohmann::json& j);

// Restores the masked secrets of a changed group from the stored one; refused (400, `code`) when the
// change also moves the group to another kind, host, port, database, file, user or base URL, since the
// stored secret would then be sent to a target its owner never gave it for.
Status RestoreGroupSecrets(DataGroupSchema& incoming, const DataGroupSchema& stored, int code);
// The same for an interface: refused when it moves to another group or its URLs (its own or its token
// request's) to another origin.
Status RestoreInterfaceSecrets(DataInterfaceSchema& incoming, const DataInterfaceSchema& stored, int code);

// Refuses (400, `code`, field "query") a list query that uses the `setting` column, where secrets are
// kept, in any option: filter, sort, projection, grouping, aggregation or distinct values. Filters may
// still compare the JSON paths that hold no secret (the driver kind of a "db" group).
Status RefuseSecretColumns(const metadb::QueryOption& option, int code);

}  // namespace ds::catalog
