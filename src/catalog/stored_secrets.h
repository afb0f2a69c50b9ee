// The catalogue's secrets at rest: the settings of data groups and data interfaces keep their secrets
// (the rule of secrets/setting_secrets.h) sealed in the metadata database, bound to their record and
// member. Records are read sealed; a secret is opened only where it is used (the invocation lookup, a
// "db" group's connection test) and for the answers to the platform's own services.
//
// At start-up SweepStoredSecrets checks every stored secret of every project against the configured
// keys and seals the clear ones; `data-service secrets rotate` runs it to move every value to the
// current key. Stateless functions; thread-safe.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "metadb/client.h"
#include "secrets/key_ring.h"

namespace ds::catalog {

// A setting as it is stored: clear secrets sealed under the current key (nothing to seal without one),
// sealed ones kept only when they open for this record (table, id), so a sealed value copied from
// another record or member is refused. `keys` may be null: no key.
Status SealForStorage(const secrets::KeyRing* keys, nlohmann::json& setting, std::string_view table,
                      const std::string& id);
// Opens the sealed secrets of a stored setting in place, for their use.
Status OpenForUse(const secrets::KeyRing* keys, nlohmann::json& setting, std::string_view table,
                  const std::string& id);
// A new record never carries a sealed value: a stored secret belongs to its own record only (400,
// 160010053).
Status RefuseSealedSecrets(const nlohmann::json& setting);

enum class SweepMode {
  kStartUp,  // check every sealed value's key is configured; seal clear values under the current key
  kRotate,   // also open every value sealed under another key and seal it again under the current one
};

struct SweepReport {
  int64_t projects = 0;           // projects whose tables were read
  int64_t records = 0;            // records rewritten
  int64_t sealed = 0;             // clear values sealed
  int64_t resealed = 0;           // values moved to the current key
  int64_t current = 0;            // values already under the current key
  int64_t resealed_pending = 0;   // values under an earlier (configured) key, left for a rotation
  int64_t clear = 0;              // values left in the clear (no key configured)
  int64_t changed_meanwhile = 0;  // records another writer changed between read and write (left as they are)
  std::vector<std::string> unreadable;  // "project/table/id": values that do not open at their place
};

// Runs over the groups and interfaces of every project (one transaction per project for its writes;
// each write only replaces the exact text it read, so concurrent sweeps and changes never lose a
// value). Fails, naming the key id, when a value is sealed under a key that is not configured. Safe to
// run again: values already in their target form are left.
Result<SweepReport> SweepStoredSecrets(metadb::Client& db, const secrets::KeyRing& keys,
                                       const metadb::Ctx& ctx, SweepMode mode);

}  // namespace ds::catalog
