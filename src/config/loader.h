// Loading the configuration: the file (by extension), then the environment (dotted key paths), merged key
// by key with keys matched without regard to case; "ENC(…)" and "AES(…)" values decoded; then, when etcd
// endpoints are set, a remote pass that puts etcd's documents below the file and the environment.
#pragma once

#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.h"
#include "config/config.h"

namespace ds::config {

// A configuration tree; object keys are lower case.
using Tree = nlohmann::json;

// Parses one document whose format follows `ext` (".json", ".yaml", ".xml"); any other extension fails.
Result<Tree> ParseDocument(std::string_view text, std::string_view ext);
// Reads and parses a file.
Result<Tree> ReadDocumentFile(const std::string& path);
// The environment as a tree: NAME=VALUE with NAME a dotted key path.
Tree EnvironmentTree(char** envp);
// Merges `over` into `base`: nested objects merge, anything else replaces.
void Merge(Tree& base, const Tree& over);

// Base64 of the text inside "ENC(…)": an invalid character ends the decoding.
std::string DecodeEnc(std::string_view inner);
// AES-256-CBC of the Base64 text inside "AES(…)" under a 32-byte key whose first 16 bytes are the IV.
Result<std::string> DecryptAes(std::string_view inner, std::string_view key);
// Replaces every ENC(…) and AES(…) text of the tree. `aes_key` is needed only when an AES value occurs.
Status DecryptTree(Tree& tree, const std::optional<std::string>& aes_key);

// The key for AES(…) values comes from outside the configuration: the environment variable
// DS_CONFIG_KEY (32 bytes), or the file named by DS_CONFIG_KEY_FILE (32 bytes; one trailing newline ignored).
Result<std::optional<std::string>> AesKeyFromEnvironment(char** envp);

// Decodes a tree into Config (text converted to numbers, booleans, durations and lists).
Result<Config> Decode(const Tree& tree);
// Defaults and clamps that do not fail (CacheSec, GRPC.Limit, RunMode, API defaults, LogLevel).
void ApplyDefaults(Config& c);
// Shortest accepted token signing key: a shorter HMAC key can be guessed or searched, and then anyone
// can sign tokens.
inline constexpr size_t kMinSigningKeyBytes = 32;
// Checks that stop start-up: the run mode, a token signing key of at least kMinSigningKeyBytes bytes,
// no CORS setting that allows every origin together with credentials, and no rate
// limiter enabled with a count below 1.
Status Validate(const Config& c);

// The record as JSON (member names as keys, one space per level) with passwords, keys and secrets masked.
std::string PrintableJson(const Config& c);

// Reads every key under `prefix` from etcd as (key, value) pairs; supplied by the wiring.
using RemoteFetch = std::function<Result<std::vector<std::pair<std::string, std::string>>>(
    const EtcdSettings&, const std::string&)>;

struct LoadInput {
  std::string file;
  char** envp = nullptr;
  RemoteFetch remote;  // may be empty: no remote pass
};

// Runs the local pass and, when App.Etcd.Endpoints is set and `remote` given, the remote pass.
Result<Config> Load(const LoadInput& in);

}  // namespace ds::config
