// The platform's token service, shared by the HTTP and gRPC front ends: verifies HMAC-signed JWTs
// (signature, exp/iat/nbf), rejects revoked tokens (a Redis key of prefix + token), and issues tokens
// (used for the "spm" → "project" exchange). Thread-safe when the store is.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "common/clock.h"
#include "common/loop_ref.h"
#include "common/result.h"
#include "common/thread_annotations.h"

namespace ds::auth {

// The list of revoked tokens, written by the platform: does the key exist?
class RevocationStore {
 public:
  virtual ~RevocationStore() = default;
  virtual Result<bool> Exists(const std::string& key) = 0;
  // Exists for an event-loop thread: `done` is called on that thread (possibly at once) with the
  // answer, or with nullopt when this store cannot answer that way (Exists on a worker then does).
  using AsyncDone = std::function<void(std::optional<Result<bool>>)>;
  virtual void ExistsAsync(const LoopRef& loop, const std::string& key, AsyncDone done) {
    (void)loop;
    (void)key;
    done(std::nullopt);
  }
};

struct TokenSettings {
  std::string signing_method;  // "HS256", "HS384", else HS512
  std::string signing_key;
  int64_t expired_sec = 0;  // lifetime of issued tokens
  std::string redis_prefix;
};

// What a verified token says.
struct TokenClaims {
  std::string token_type;  // custom.tokenType
  std::string project_id;
  std::string user_id;  // sub
};

// `tokenInfo`: an issued token.
struct TokenInfo {
  std::string access_token;
  std::string token_type = "Bearer";
  int64_t expires_at = 0;  // Unix seconds
};

inline constexpr char kTokenTypeSpm[] = "spm";
inline constexpr char kTokenTypeProject[] = "project";

class TokenService {
 public:
  // `store` may be null: then no token counts as revoked.
  TokenService(TokenSettings settings, std::shared_ptr<RevocationStore> store,
               std::shared_ptr<const Clock> clock = DefaultClock());

  // Verifies a token: 401 with code 100010002 (empty or revoked), 100010001 (undecodable, bad
  // signature, other method, time checks) or 100010003 (store failure).
  Result<TokenClaims> Parse(const std::string& token) const;
  // Parse for an event-loop thread: the revocation lookup goes through the store's asynchronous form.
  // `done` is called on that thread with the verdict, or with nullopt when the store could not answer
  // that way (Parse on a worker then gives the verdict).
  void ParseAsync(const LoopRef& loop, const std::string& token,
                  const std::function<void(std::optional<Result<TokenClaims>>)>& done) const;

  // Issues a token; a signing failure is 401 with code 100010004.
  Result<TokenInfo> Issue(const std::string& user_id, const std::string& project_id,
                          const std::string& token_type) const;

 private:
  // A token whose signature and claims were checked once; the time checks and the revocation lookup
  // still run on every use.
  struct Verified {
    TokenClaims claims;
    std::optional<double> exp, iat, nbf;
  };
  static constexpr size_t kVerifiedCacheSize = 4096;
  Result<Verified> Verify(const std::string& token) const;
  // Everything but the revocation lookup.
  Result<TokenClaims> CheckLocally(const std::string& token) const;

  const TokenSettings settings_;
  const std::shared_ptr<RevocationStore> store_;
  const std::shared_ptr<const Clock> clock_;
  // Verifying a signature and decoding the claims cost far more than a lookup; tokens are reused
  // for many requests. Every request reads it, so readers share the lock; only a token seen for the
  // first time writes.
  mutable SharedMutex cache_mu_;
  mutable std::unordered_map<std::string, Verified> verified_ GUARDED_BY(cache_mu_);
};

}  // namespace ds::auth
