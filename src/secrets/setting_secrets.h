// Which members of a data group's or a data interface's `setting` hold secrets, and their sealing for
// storage. One rule serves both the answers that mask secrets (catalog/secrets.h) and the storage that
// seals them, so that what is hidden from callers and what is encrypted at rest never drift apart:
//   - "password" of the settings (a "db" group's, or any settings object's);
//   - of an authorization's data: "password", "token", "signKey", and an API key's "value"; a token
//     request's settings by the same rule, and everything it sends (its headers, query parameters and
//     body);
//   - anywhere: members named like credentials ("secret", "apiKey", "access_token", ...) and the values
//     of key/value entries whose key names a credential ("Authorization", "X-Api-Key", "Cookie", ...).
// Only values that are set count (not null, "", objects or lists). Stateless; thread-safe.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "secrets/key_ring.h"

namespace ds::secrets {

struct SecretPlace {
  nlohmann::json::json_pointer at;  // where the value sits in the searched JSON
  // The value's name in its sealed form's associated data: members by name, entries of key/value lists
  // by their key (so reordering a list keeps every secret openable, and none moves to another key).
  std::string path;
};

// The secrets of a group's or an interface's settings, each once.
std::vector<SecretPlace> FindSettingSecrets(const nlohmann::json& setting);
// Only the by-name part of the rule, anywhere below `j` (for whole answer items).
std::vector<SecretPlace> FindNamedSecrets(const nlohmann::json& j);

// True for header and query-parameter names that carry a credential ("Authorization", "X-Api-Key",
// "access_token", "Cookie", ...).
bool IsCredentialName(std::string_view name);

// The stored record a setting belongs to: together with a value's path, the place its seal is bound to.
struct RecordRef {
  std::string_view table;
  std::string_view id;
};
std::string PlaceOf(RecordRef record, std::string_view path);

struct SealCounts {
  int sealed = 0;    // clear values sealed
  int resealed = 0;  // values moved from an earlier key to the current one
  int kept = 0;      // values already under the current key
};

// Prepares a setting for storage: every clear secret is sealed under the current key (none without a
// key: the setting stays as it is). A value that is already sealed must open for this record and place
// (else that error: a sealed value copied from elsewhere is refused) and is sealed again under the
// current key when an earlier key sealed it.
Result<SealCounts> SealSetting(const KeyRing& keys, nlohmann::json& setting, RecordRef record);
// Opens every sealed secret of a setting in place for its use; clear values stay. Fails on the first
// value that does not open (its key is not configured, or it was sealed for another place).
Status OpenSetting(const KeyRing& keys, nlohmann::json& setting, RecordRef record);
// Whether any secret of the setting is sealed.
bool HasSealedSecret(const nlohmann::json& setting);

}  // namespace ds::secrets
