// KeyRing: the operator's keys for stored secrets, and the sealed form of one secret value.
//
// A sealed value is a self-describing text, "enc:v1:<key id>:<nonce>:<ciphertext>" (nonce and
// ciphertext in standard Base64, the ciphertext ending in the 16-byte GCM tag): AES-256-GCM under the
// key of that id, with associated data naming the value's place (record and member), so that a
// ciphertext copied to another record or member does not open. Several keys may be configured; only the
// current one seals, every one opens what it sealed, which is what rotation needs.
//
//   DS_ASSIGN_OR_RETURN(KeyRing ring, KeyRing::Make({.key = base64_of_32_bytes, .old_keys = {"k0:..."}}));
//   DS_ASSIGN_OR_RETURN(std::string sealed, ring.Seal("s3cret", place));
//   DS_ASSIGN_OR_RETURN(std::string clear, ring.Open(sealed, place));
//
// The keys never come from the metadata database: the wiring reads them from the configuration, the
// environment or a file. Immutable after Make; thread-safe.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace ds::secrets {

// Error codes of stored secrets (answers and start-up).
inline constexpr int kCodeKeyNotConfigured = 160010050;   // sealed under a key this service does not hold
inline constexpr int kCodeOpenFailed = 160010051;         // does not open at its place: moved or altered
inline constexpr int kCodeMalformed = 160010052;          // a sealed value that is not well formed
inline constexpr int kCodeSealedInNewRecord = 160010053;  // a new record that carries a sealed value
inline constexpr int kCodeSealFailed = 160010054;         // encryption itself failed

struct KeySettings {
  std::string key;                    // Base64 of 32 bytes: the current key; empty: no key at all
  std::string key_id;                 // the current key's id; empty: derived from the key
  std::vector<std::string> old_keys;  // earlier keys, "id:base64": they open, never seal
};

class KeyRing {
 public:
  static constexpr size_t kKeyBytes = 32;

  // No key: secrets stay in the clear and no sealed value opens.
  KeyRing() = default;
  // Refuses a key that is not Base64 of exactly 32 bytes, an id that is empty or holds anything but
  // letters, digits, "-", "_" and ".", an old key without a current one, and one id given two keys.
  static Result<KeyRing> Make(const KeySettings& settings);

  // Whether a current key is configured (values are sealed when stored).
  bool enabled() const { return !keys_.empty(); }
  // The id of the current key; empty when none.
  const std::string& current_id() const;
  bool Knows(std::string_view key_id) const;
  // The ids of every key, the current one first.
  std::vector<std::string> ids() const;

  // Seals under the current key; `place` is bound as associated data.
  Result<std::string> Seal(std::string_view plain, std::string_view place) const;
  // Opens a sealed value at the place it was sealed for. Errors name the key id and never the value.
  Result<std::string> Open(std::string_view sealed, std::string_view place) const;

  // The id a key is known by when none is given: derived from the key, so it stays the same wherever
  // the same key is configured.
  static std::string DerivedId(const std::array<unsigned char, kKeyBytes>& key);

 private:
  struct Key {
    std::string id;
    std::array<unsigned char, kKeyBytes> bytes{};
  };
  const Key* Find(std::string_view id) const;

  std::vector<Key> keys_;  // the current key first
};

// Whether the text has the sealed form (whatever its key).
bool IsSealed(std::string_view text);
// The key id of a sealed text; empty when the text is not sealed.
std::string_view SealedKeyId(std::string_view text);

// Standard Base64 (with padding); Decode refuses anything else.
std::string Base64Encode(std::string_view bytes);
Result<std::string> Base64Decode(std::string_view text);

}  // namespace ds::secrets
