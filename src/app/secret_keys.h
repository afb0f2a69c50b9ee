// The keys of stored secrets, read at start-up from App.Secrets and the environment: the current key
// is App.Secrets.Key, else the environment variable DS_SECRETS_KEY, else the file App.Secrets.KeyFile
// (Base64 of 32 bytes; surrounding blanks and line ends ignored); App.Secrets.KeyId names it (derived
// from the key when empty) and App.Secrets.OldKeys ("id:base64") still open what earlier keys sealed.
#pragma once

#include "common/result.h"
#include "config/config.h"
#include "secrets/key_ring.h"

namespace ds::app {

// Refuses a malformed key, an unreadable key file, and a key given both in the configuration and in
// DS_SECRETS_KEY with different values. No key at all gives an empty ring (secrets stay in the clear).
Result<secrets::KeyRing> LoadKeyRing(const config::SecretsConfig& c, char** envp);

}  // namespace ds::app
